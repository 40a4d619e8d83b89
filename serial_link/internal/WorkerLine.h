// What the worker thread of an open connection sees of it: the line (send a frame,
// receive one within its bounds, purge, wait, pause), a snapshot of the timing values,
// and the way back to the main thread. The connection implements it through its inner
// TLine object (ConnectionLine.h); the thread knows nothing else of the connection, so
// neither includes the other.
#pragma once

#include "serial_link/ConnectionPeers.h"
#include "serial_link/SerialLinkHelpers.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/Transaction.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

class TMainThreadDispatcher;

// The messages of the connection's internal window: what the worker hands back.
inline constexpr uint32_t WM_USER = 0x400;
inline constexpr uint32_t UM_TRANSACTIONCOMPLETE = WM_USER + 1;
inline constexpr uint32_t UM_FRAMEDATA = WM_USER + 2; // WParam 1: sent, 0: received
inline constexpr uint32_t UM_INSPECTCAPTUREDFRAME = WM_USER + 3;
// The device has gone: the connection closes (WParam: the session the worker served).
inline constexpr uint32_t UM_DEVICELOST = WM_USER + 4;

// One posted message; its payload belongs to whoever holds the message.
struct TConnectionMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    std::unique_ptr<TModbusTransaction> Transaction;
    PFrameData FrameData;
    std::unique_ptr<TInspectCapturedFrameEventArgs> CapturedFrame;
};

// What bounds one reception on the worker, and what became of it.
struct TReceiveBounds {
    using TClock = std::chrono::steady_clock;
    // The reception ends by then whatever the line does; max(): no bound beyond the
    // time-out and the silence.
    TClock::time_point Deadline = TClock::time_point::max();
    // Out: the frame grew past the largest a frame can be; what followed was dropped.
    bool Overflow = false;
    // Out: the deadline ended the reception.
    bool Expired = false;
};

// The connection's timing as the worker uses it, all read under one acquisition of the
// connection's lock. The worker takes a fresh one for each step (a send, a reception, a
// pause), so that a value changed while open applies from its next use.
struct TLineTiming {
    uint32_t ReceiveTimeout = 0;
    uint32_t SendTimeout = 0;
    uint32_t TurnaroundDelay = 0;
    uint32_t RefetchDelay = 0;
    TMaxRetries MaxRetries = 1;
    // Milliseconds of silence that end a frame.
    uint32_t RealSilentInterval = 0;
    // Milliseconds the longest frame of the framing takes on the line.
    uint32_t MaximumFrameTime = 0;
    bool EchoQueryBeforeReply = false;
    // Fixed while the connection is open.
    TTransmissionMode TransmissionMode = tmRTU;
    TConnectionMode ConnectionMode = cmClient;
};

class TWorkerLine {
public:
    virtual ~TWorkerLine() = default;

    // ---- the line (worker thread) ----
    // A device that has gone (end of file, hang-up, EIO) raises "Serial device ...
    // disconnected" (ekDeviceDisconnected) from every one of these.

    // False when not every byte could be written within ATimeout.
    virtual bool SendFrame(const uint8_t* ABuffer, uint32_t ASize, uint32_t ATimeout) = 0;
    // One frame in the connection's framing, passed through OnPreprocessIncomingFrame;
    // 0 when nothing came within ATimeout. ABounds ends it at its deadline and reports
    // an overflow (the bytes beyond ACapacity are read and dropped).
    virtual uint32_t ReceiveFrame(uint8_t* ABuffer, uint32_t ACapacity, uint32_t ATimeout,
                                  TReceiveBounds& ABounds) = 0;
    uint32_t ReceiveFrame(uint8_t* ABuffer, uint32_t ACapacity, uint32_t ATimeout) {
        TReceiveBounds bounds;
        return ReceiveFrame(ABuffer, ACapacity, ATimeout, bounds);
    }
    virtual void ClearDeviceBuffers(bool ARX, bool ATX) = 0;
    // True when a character arrived within ATimeout milliseconds.
    virtual bool WaitForData(uint32_t ATimeout) = 0;
    // Before a client's first query: the silence that ends a frame or the first character,
    // whichever comes first; with replies ended by their length, a quiet inter-frame gap
    // (characters within it are dropped and the gap starts again, up to the silence).
    virtual void WaitForQuietLine() = 0;
    // Sleeps ADuration milliseconds unless the connection is closing; false then.
    virtual bool Pause(uint32_t ADuration) = 0;
    // Ends the pending wait for data.
    virtual void SignalBreak() = 0;
    // Any thread: ends every wait of the worker from now until the next open.
    virtual void Interrupt() = 0;
    virtual TLineTiming Timing() const = 0;
    // What the worker is doing, as WorkerState shows it.
    virtual void SetWorkerState(TWorkerState AState) = 0;

    // ---- the way back to the main thread ----

    // Any thread: the message is handled once, in order, on the main thread.
    virtual void PostMessage(TConnectionMessage AMessage) = 0;
    // Runs the worker's synchronous calls on the main thread.
    virtual TMainThreadDispatcher& MainThread() = 0;
    // Whether OnFrameSend (ASending) or OnFrameReceive has a handler.
    virtual bool WantsFrameData(bool ASending) const = 0;
    // Main thread (inside a synchronous call): the application's error display.
    virtual void ReportError(std::exception_ptr AError) = 0;
    // Main thread (inside a synchronous call): OnInvalidFrameDiscard.
    virtual void InvalidFrameDiscarded() = 0;
    // Main thread (inside a synchronous call), server mode: the registered servers
    // answer the query.
    virtual void ProcessQuery(TModbusTransaction& ATransaction) = 0;
};
