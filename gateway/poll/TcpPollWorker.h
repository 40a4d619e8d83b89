// The window's Modbus TCP polls on a thread of their own. The client stays synchronous;
// the window hands a poll over, goes on repainting and reacting, and gets the result on
// the main thread through the dispatcher. Stopping never waits for the gateway: the
// client's waits are cancelled and the result of the poll in flight is dropped.
#pragma once

#include "gateway/poll/GatewayPoll.h"
#include "serial_link/MainThreadDispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TTcpPollWorker {
public:
    struct TRequest {
        std::string FHost;
        uint16_t FPort = 0;
        uint16_t FBaseAddress = 0;
        uint16_t FCount = 0;
        bool FLeaveOpen = false;
        // The first poll since polling started: a kept-open connection is made, not
        // expected to be there.
        bool FFirstTime = false;
    };
    // Runs on the main thread with the result of a poll that was not cancelled.
    using TDelivery = std::function<void(const TPollResult&)>;

    // The technician's diagnostic read: one request for pLength registers from pStart
    // (none: a connection test), on a connection of its own that is closed again.
    struct TDiagnosticRequest {
        std::string FHost;
        uint16_t FStart = 0;
        uint16_t FLength = 0;
    };
    struct TDiagnosticResult {
        bool FRead = false;
        std::vector<uint16_t> FValues;
        // What the connection or the client threw, to be reported on the main thread.
        std::exception_ptr FError;
    };
    using TDiagnosticDelivery = std::function<void(const TDiagnosticResult&)>;

    // pTimeOutMs bounds each reply. The dispatcher must outlive the worker.
    TTcpPollWorker(TMainThreadDispatcher& pDispatcher, uint32_t pTimeOutMs);
    // Cancels what is in flight and ends the thread; a kept-open connection is closed.
    ~TTcpPollWorker();
    TTcpPollWorker(const TTcpPollWorker&) = delete;
    TTcpPollWorker& operator=(const TTcpPollWorker&) = delete;

    // Main thread. Hands a poll to the thread; false (and nothing done) while the result
    // of an earlier one is still to come.
    bool Start(TRequest pRequest, TDelivery pDelivery);
    // Main thread. The same for a diagnostic read; the client keeps the port it has.
    bool StartDiagnostic(TDiagnosticRequest pRequest, TDiagnosticDelivery pDelivery);
    // Main thread: the rows of the traffic of the polls and reads handed over from now on
    // reach pObserver on the main thread, through the dispatcher, one post a row (the poll
    // thread never waits for them); none: the client copies nothing.
    void SetTrafficObserver(TTrafficObserver pObserver) {
        FMainSide->FTraffic = std::move(pObserver);
    }

    // Main thread: a poll was handed over and its result has not been delivered yet.
    bool Busy() const { return FMainSide->FBusy; }
    // Main thread: the poll in flight stops waiting at once and its result is never
    // delivered; a connection it kept open is closed. Nothing happens when idle.
    void Cancel();

    // Any thread: the thread has no poll to run and none running (a cancelled one may
    // still be finishing after Cancel: the client belongs to the thread until then).
    bool Idle() const;
    // Main thread, only while Idle: the client the polls use (settings, diagnostics).
    TModbusTcpClient& Client() { return FTransport.Client(); }

private:
    // Main-thread state, shared with the deliveries already posted: one that arrives
    // after a cancel (or after the worker has gone) finds another generation and does
    // nothing.
    struct TMainSide {
        uint64_t FGeneration = 0;
        bool FBusy = false;
        TTrafficObserver FTraffic;
    };

    // Runs on the thread with the transport and gives back what runs on the main thread.
    using TWork = std::function<std::function<void()>(TTcpPollTransport&)>;
    bool StartWork(TWork pWork);
    void Run();

    TMainThreadDispatcher& FDispatcher;
    std::shared_ptr<TMainSide> FMainSide = std::make_shared<TMainSide>();
    TTcpPollTransport FTransport;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    TWork FJob;
    uint64_t FJobGeneration = 0;
    bool FRunning = false;
    bool FStopping = false;
    // Last: started once everything above exists.
    std::thread FThread;
};
