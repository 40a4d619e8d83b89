// The worker thread of an open connection: it owns the line while the connection is
// open. In client mode it runs queued transactions one at a time (send, wait, classify,
// retry) and posts each finished one back; in server mode it receives queries, has them
// processed on the main thread and sends the replies; in monitor mode it runs the
// monitor loop it was given.
//
// It works through a TWorkerLine only: the line, a timing snapshot and the way back to
// the main thread. No exception leaves the thread: what a loop does not handle goes to
// HandleException, which reports it on the main thread.
#pragma once

#include "serial_link/MonitorMode.h"
#include "serial_link/Transaction.h"
#include "serial_link/internal/WorkerLine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

class TMainThreadDispatcher;
class TModbusClientBase;

// Thrown to end an operation silently: HandleException does not report it.
class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// A call from the worker that runs on the main thread while the worker waits. It is
// posted through the dispatcher, and the main thread also serves it while it waits for
// the worker to end, so that a close can never deadlock with a worker in such a call.
class TSynchronizer {
public:
    TSynchronizer();
    // Worker: runs AFunction on the main thread and waits; an exception it raised is
    // raised here again.
    void Synchronize(TMainThreadDispatcher& ADispatcher, const std::function<void()>& AFunction);
    // Worker: the thread is about to end.
    void Finish();
    // Main thread: serves synchronous calls until Finish has been called.
    void ServeUntilFinished();

private:
    struct TState {
        std::mutex FLock;
        std::condition_variable FChanged;
        const std::function<void()>* FPending = nullptr;
        std::exception_ptr FError;
        bool FDone = false;
        bool FFinished = false;
        // Main thread: runs the pending call, if there still is one.
        void ServeOne();
    };
    std::shared_ptr<TState> FState;
};

class TTransactionThread {
public:
    // Starts the thread; the line must stay alive until the thread object is destroyed.
    // AMonitorLoop is what monitor mode runs; ASession names the open the thread
    // serves, for the message that closes a lost device.
    TTransactionThread(TWorkerLine& ALine, TMonitorLoop AMonitorLoop, uint32_t ASession = 0);
    // Tells the thread to stop, wakes it, serves its synchronous calls until it has
    // ended, then frees every transaction still queued (no events).
    ~TTransactionThread();
    TTransactionThread(const TTransactionThread&) = delete;
    TTransactionThread& operator=(const TTransactionThread&) = delete;

    void Enqueue(std::unique_ptr<TModbusTransaction> Transaction);
    // None: every queued transaction; else those whose Originator is AClient.
    void DiscardPendingTransactions(const TModbusClientBase* AClient);
    // Queued transactions for which APredicate holds.
    int32_t
    CountPendingTransactions(const std::function<bool(const TModbusTransaction&)>& APredicate);

    // For the loops, including a monitor loop installed on the connection.
    TWorkerLine& Line() { return FLine; }
    bool Terminated() const { return FTerminated.load(); }
    std::span<uint8_t> InputBuffer() { return FInputBuffer; }
    uint32_t InterimBufferSize() const { return FInterimBufferSize; }
    // Posts a copy of raw line bytes for OnFrameSend or OnFrameReceive, when that event
    // has a handler and ASize > 0.
    void InitFrameDataEvent(const uint8_t* ABuffer, uint32_t ASize, bool ASending);
    void PostInspectCapturedFrame(std::unique_ptr<TInspectCapturedFrameEventArgs> AArgs);
    void Synchronize(const std::function<void()>& AFunction);
    // Reports AError on the main thread and waits (EAbort is not reported).
    void HandleException(std::exception_ptr AError);

private:
    void Execute();
    void ClientExecute();
    void ServerExecute();
    void ExecuteTransaction(TModbusTransaction& Transaction);
    void ReceiveReply(TModbusTransaction& Transaction, uint32_t AQuerySize,
                      TReceiveBounds& ABounds);
    // Ends the transaction silently when the connection is closing.
    void CheckTerminated() const;
    std::unique_ptr<TModbusTransaction> Dequeue();
    void WaitForWork();

    TWorkerLine& FLine;
    const TConnectionMode FConnectionMode;
    const TTransmissionMode FTransmissionMode;
    TMonitorLoop FMonitorLoop;
    uint32_t FSession;
    std::atomic<bool> FTerminated{false};
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    bool FEvent = false; // auto-reset: queued work or shutdown
    std::deque<std::unique_ptr<TModbusTransaction>> FTransactionQueue;
    uint32_t FInterimBufferSize;
    std::vector<uint8_t> FInputBuffer;
    std::vector<uint8_t> FOutputBuffer;
    TSynchronizer FSynchronizer;
    std::thread FThread; // last: started when everything above exists
};
