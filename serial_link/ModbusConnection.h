// TModbusConnection: one serial port for the link, its line settings, framing, role and
// timing, the clients and servers bound to it, and the worker thread that exists while
// the port is open.
//
// Threads. Settings, registration, requests and every event except the three *Async
// and preprocessing ones belong to the main thread, the thread that pumps the
// connection's dispatcher. The worker sees the connection only as a TWorkerLine
// (internal/WorkerLine.h, implemented by the inner TLine object): it takes the timing
// values as a snapshot under FLock for each step, so that a change made while open
// applies from the next use. Events are assigned while the connection is closed: the
// worker reads some of them.
#pragma once

#include "serial_link/ConnectionPeers.h"
#include "serial_link/FrameCodec.h"
#include "serial_link/MainThreadDispatcher.h"
#include "serial_link/MonitorMode.h"
#include "serial_link/SerialLinkHelpers.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/Transaction.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

// Priorities of the worker thread. Linux gives unprivileged threads no higher priority
// than normal, so the value is kept and reported but not applied.
enum TThreadPriority : uint8_t {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical
};

inline constexpr uint32_t MinimumRealSilentInterval = 16;
inline constexpr const char* DefaultPort = "/dev/ttyS0";

// Linux timers already have a resolution far below a millisecond, so there is nothing
// to raise; the object exists so that code written against it keeps working.
class TSystemClockResolutionEnhancer {
public:
    uint32_t TimerInterval() const { return FTimerInterval; }

private:
    uint32_t FTimerInterval = 1;
};
inline const TSystemClockResolutionEnhancer GSystemClockResolutionEnhancer;

class TSerialPortDevice;
class TTransactionThread;
struct TConnectionMessage;
struct TLineTiming;
struct TReceiveBounds;
enum TWaitResult : uint8_t;

class TModbusConnection {
public:
    using TNotifyEvent = std::function<void(TModbusConnection* Sender)>;
    using TFrameDataEvent = std::function<void(TModbusConnection* Sender, const TFrameData& Data)>;
    using TGetHookedPortHandleEvent =
        std::function<void(TModbusConnection* Sender, int& HookHandle)>;
    using TPreprocessIncomingFrameEvent = std::function<void(
        TModbusConnection* Sender, uint8_t* Buffer, uint32_t Capacity, uint32_t& DataSize)>;
    using TInspectCapturedFrameEvent =
        std::function<void(TModbusConnection* Sender, uint8_t ServerAddress, uint8_t CommandCode,
                           const TFrameData& CommandData)>;
    // Runs on the worker thread in monitor mode until the thread is told to stop.
    using TMonitorLoop = ::TMonitorLoop;

    explicit TModbusConnection(TMainThreadDispatcher& ADispatcher);
    virtual ~TModbusConnection();
    TModbusConnection(const TModbusConnection&) = delete;
    TModbusConnection& operator=(const TModbusConnection&) = delete;

    // Settings. Those refused while open raise "Connection must NOT be active ...".
    bool Active() const { return FActive; }
    void SetActive(bool Value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    // Any thread: what the worker thread is doing (wsNone while closed).
    TWorkerState WorkerState() const { return FWorkerState.load(); }
    TBaudRate BaudRate() const { return FBaudRate; }
    void SetBaudRate(TBaudRate Value);
    uint32_t CustomBaudRate() const { return FCustomBaudRate; }
    // Also selects brCustom. 0 is refused with "Value must be between 1 and 4294967295".
    void SetCustomBaudRate(uint32_t Value);
    TDataBits DataBits() const { return FDataBits; }
    void SetDataBits(TDataBits Value);
    TParityScheme Parity() const { return FParity; }
    void SetParity(TParityScheme Value);
    TStopBits StopBits() const { return FStopBits; }
    void SetStopBits(TStopBits Value);
    uint32_t SilentInterval() const { return FSilentInterval; }
    void SetSilentInterval(uint32_t Value);
    TThreadPriority ThreadPriority() const { return FThreadPriority; }
    void SetThreadPriority(TThreadPriority Value) { FThreadPriority = Value; }
    TConnectionMode ConnectionMode() const { return FConnectionMode; }
    void SetConnectionMode(TConnectionMode Value);
    TTransmissionMode TransmissionMode() const { return FTransmissionMode; }
    void SetTransmissionMode(TTransmissionMode Value);
    TFlowControl FlowControl() const { return FFlowControl; }
    void SetFlowControl(TFlowControl Value);
    bool DTREnabled() const { return FDTREnabled; }
    void SetDTREnabled(bool Value);
    bool RTSEnabled() const { return FRTSEnabled; }
    void SetRTSEnabled(bool Value);
    bool HookExistingPort() const { return FHookExistingPort; }
    void SetHookExistingPort(bool Value);
    // Kept for compatibility: the Linux serial drivers have fixed queues.
    int32_t InputBufferSize() const { return FInputBufferSize; }
    void SetInputBufferSize(int32_t Value);
    int32_t OutputBufferSize() const { return FOutputBufferSize; }
    void SetOutputBufferSize(int32_t Value);
    const TSerialPort& Port() const { return FPort; }
    void SetPort(const TSerialPort& Value);
    TMaxRetries MaxRetries() const;
    void SetMaxRetries(TMaxRetries Value);
    uint32_t ReceiveTimeout() const;
    void SetReceiveTimeout(uint32_t Value);
    // Bounds the wait for room in the driver's queue while a frame is written.
    uint32_t SendTimeout() const;
    void SetSendTimeout(uint32_t Value);
    uint32_t TurnaroundDelay() const;
    void SetTurnaroundDelay(uint32_t Value);
    uint32_t RefetchDelay() const;
    void SetRefetchDelay(uint32_t Value);
    uint32_t RTSHoldDelay() const;
    void SetRTSHoldDelay(uint32_t Value);
    bool EchoQueryBeforeReply() const { return FEchoQueryBeforeReply.load(); }
    void SetEchoQueryBeforeReply(bool Value) { FEchoQueryBeforeReply = Value; }
    // An extension of the link, off by default: a client in RTU ends a reply as soon as
    // the length its function code and byte count announce has arrived and the CRC
    // checks, instead of waiting for RealSilentInterval of silence; an exception reply
    // ends at 5 bytes. A reply whose length its first bytes do not tell, whose CRC fails
    // at that length, or that goes on past it ends by the silence as usual. Before the
    // next frame the line is left quiet for InterFrameGap. Taken at the next reception.
    bool EndReplyByLength() const { return FEndReplyByLength.load(); }
    void SetEndReplyByLength(bool Value) { FEndReplyByLength = Value; }
    // Microseconds of quiet line between frames: 3.5 character times, 1750 above
    // 19200 bit/s; 0 before the first open.
    uint32_t InterFrameGap() const;
    // Milliseconds of silence that end a frame; 0 before the first open.
    uint32_t RealSilentInterval() const;
    // Milliseconds the longest frame of the framing takes on the line at its rate.
    uint32_t MaximumFrameTime() const;

    // Settings restored from storage: Active given in between is applied by Loaded.
    void BeginLoading() { FLoading = true; }
    bool Loading() const { return FLoading; }
    void Loaded();

    // Registration (main thread); none is ignored, a second registration too.
    void RegisterClient(TModbusClientBase* Client);
    void UnregisterClient(TModbusClientBase* Client);
    void RegisterServer(TModbusServerBase* Server);
    void UnregisterServer(TModbusServerBase* Server);
    int32_t ClientCount() const { return static_cast<int32_t>(FClientList.size()); }
    int32_t ServerCount() const { return static_cast<int32_t>(FServerList.size()); }
    // std::out_of_range outside 0 to Count - 1.
    TModbusClientBase* GetClient(int32_t Index) const;
    TModbusServerBase* GetServer(int32_t Index) const;

    void ChangeDTR(bool AValue);
    void ChangeRTS(bool AValue);
    void CheckOpened() const;
    void CheckClosed() const;
    void CheckFlowControl(TFlowControls AFlowControls) const;
    // 0 first, then one more per call.
    uint32_t GetNextUniqueID() { return FNextUniqueID++; }

    // Request building (main thread).
    int32_t DetermineMaximumFrameSize() const {
        return ::DetermineMaximumFrameSize(FTransmissionMode);
    }
    void EmitHeader(const TModbusClientBase* Client, TModbusBuffer& Buffer) const;
    void EmitHeader(const TModbusServerBase& Server, TModbusBuffer& Buffer) const;
    void EmitErrorCheck(TModbusBuffer& Buffer) const {
        ::EmitErrorCheck(FTransmissionMode, Buffer);
    }

    // The queue. A transaction belongs to the connection once passed in, also when
    // queuing raises (it is then freed).
    void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction,
                            TModbusClientBase* AOriginator);
    void DiscardPendingTransactions(const TModbusClientBase* Client);
    int32_t CountPendingTransactions(const TModbusClientBase* Client) const;
    // Broadcast writes to address 0, without a client and without a completion event;
    // each returns the ID of the queued transaction.
    uint32_t WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData = nullptr);
    uint32_t WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData = nullptr);
    uint32_t WriteMultipleCoils(uint16_t StartBit, std::span<const bool> BitValues,
                                void* UserData = nullptr);
    uint32_t WriteMultipleRegisters(uint16_t StartReg, std::span<const uint16_t> RegValues,
                                    void* UserData = nullptr);

    // Main thread, server mode: hands a received query to the registered servers.
    void ProcessRemoteTransaction(TModbusTransaction& Transaction);

    // Monitor mode: the loop the worker runs (installed while closed, handed to the
    // worker when it starts); MonitorExecute unless replaced.
    void SetMonitorLoop(TMonitorLoop ALoop) { FMonitorLoop = std::move(ALoop); }

    TMainThreadDispatcher& Dispatcher() { return FDispatcher; }
    // The port while open; tests look at its modem lines and handle.
    TSerialPortDevice& Device() { return *FDevice; }

    // Events.
    TNotifyEvent OnAfterClose;
    TNotifyEvent OnAfterFrameSendAsync;
    TNotifyEvent OnAfterOpen;
    TNotifyEvent OnBeforeClose;
    TNotifyEvent OnBeforeFrameSendAsync;
    TNotifyEvent OnBeforeOpen;
    TInspectCapturedFrameEvent OnInspectCapturedFrame;
    TFrameDataEvent OnFrameReceive;
    TFrameDataEvent OnFrameSend;
    TGetHookedPortHandleEvent OnGetHookedPortHandle;
    TNotifyEvent OnInvalidFrameDiscard;
    TPreprocessIncomingFrameEvent OnPreprocessIncomingFrame;

    virtual void DoAfterClose();
    virtual void DoAfterFrameSendAsync();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoBeforeFrameSendAsync();
    virtual void DoBeforeOpen();
    virtual void DoInspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                        const TFrameData& CommandData);
    virtual void DoFrameReceive(const TFrameData& Data);
    virtual void DoFrameSend(const TFrameData& Data);
    virtual int DoGetHookedPortHandle();
    virtual void DoInvalidFrameDiscard();
    virtual void DoPreprocessIncomingFrame(uint8_t* Buffer, uint32_t Capacity, uint32_t& DataSize);
    // Main thread: shows an error of the worker (the application's error handler, or
    // standard error when none is installed).
    virtual void DoHandleException(const std::exception_ptr& AError);

private:
    // The worker's view of the connection, and the internal window: messages wait
    // there until the main thread takes them, one per posted dispatcher call, so each is
    // handled once and in order (internal/ConnectionLine.h).
    class TLine;
    struct TInternalWindow;

    // The line, for TLine (ModbusConnectionFrames.cpp); worker thread. A device that
    // has gone (end of file, hang-up, EIO) raises "Serial device ... disconnected"
    // (ekDeviceDisconnected) from every one.
    bool SendFrame(const uint8_t* Buffer, uint32_t Size, uint32_t Timeout);
    uint32_t ReceiveFrame(uint8_t* Buffer, uint32_t Capacity, uint32_t Timeout,
                          TReceiveBounds& Bounds);
    uint32_t ReceiveFrameRTU(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence, uint32_t Timeout,
                             TReceiveBounds& Bounds);
    uint32_t ReceiveFrameASCII(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence,
                               uint32_t Timeout, TReceiveBounds& Bounds);
    bool WaitForData(uint32_t Timeout);
    void WaitForQuietLine();
    uint32_t InternalReceiveFrame(uint8_t* Buffer, uint32_t RequestedSize);
    void ClearDeviceBuffers(bool RX, bool TX);
    bool Pause(uint32_t Duration);
    [[noreturn]] void RaiseDeviceDisconnected() const;
    // The timing values under one acquisition of FLock.
    TLineTiming Timing() const;
    // Any thread: the message goes to the internal window.
    void PostInternalMessage(TConnectionMessage AMessage);

    void InternalOpen();
    void InternalClose();
    TWaitResult WaitForLine(uint32_t Timeout);
    uint32_t ReadAfterWait(uint8_t* Buffer, uint32_t RequestedSize);
    void DrainOverflow(TReceiveBounds& Bounds, uint32_t Silence);
    // The wait for the next characters of a frame: more came, the silence that ends a frame
    // passed, or a close or the deadline (Bounds.Expired) ended the reception.
    enum TFrameWait : uint8_t { fwMore, fwSilence, fwAbandoned };
    TFrameWait WaitForMore(TReceiveBounds& Bounds, uint32_t Silence);
    // The wait for the first character of a frame.
    TWaitResult WaitForFrameStart(uint32_t Timeout);
    // Length framing: whether the reply in Buffer is complete (true, its size in
    // AReplySize: what follows it in Buffer is not the reply's), or how long the characters
    // still missing take to arrive (AWait; zero when unknown). AByLength becomes false once
    // the silence has to decide.
    bool ReplyComplete(const uint8_t* Buffer, uint32_t Size, bool& AByLength,
                       std::chrono::nanoseconds& AWait, uint32_t& AReplySize) const;
    void UpdateDCB();
    void UpdateRealSilentInterval();
    void ApplyLineChange();
    bool IsOpenForUse() const { return FActive && !FLoading; }
    void InternalWndProc(TConnectionMessage& AMessage);
    TModbusClientBase* FindClientFromTransaction(const TModbusTransaction& Transaction) const;
    template <typename T> T ReadLocked(const T& AValue) const {
        std::shared_lock guard(FLock);
        return AValue;
    }
    template <typename T> void WriteLocked(T& AField, T AValue) {
        std::unique_lock guard(FLock);
        AField = AValue;
    }

    TMainThreadDispatcher& FDispatcher;
    bool FActive = false;
    TBaudRate FBaudRate = br19200;
    std::vector<TModbusClientBase*> FClientList;
    TConnectionMode FConnectionMode = cmClient;
    uint32_t FCustomBaudRate = 19200;
    TDataBits FDataBits = db8;
    std::unique_ptr<TSerialPortDevice> FDevice;
    std::unique_ptr<TLine> FLine;
    bool FDestroying = false;
    bool FDTREnabled = true;
    std::atomic<bool> FEchoQueryBeforeReply{false};
    std::atomic<bool> FEndReplyByLength{false};
    // Nanoseconds one character takes on the line at the current settings, and the
    // quiet line between frames (under FLock).
    uint32_t FCharacterTime = 0;
    uint32_t FInterFrameGap = 0;
    // Worker thread: no frame may start before then (a reply ended by its length).
    std::chrono::steady_clock::time_point FQuietUntil{};
    TFlowControl FFlowControl = fcNone;
    bool FHookExistingPort = false;
    int32_t FInputBufferSize = 1024;
    std::shared_ptr<TInternalWindow> FInternalWindow;
    bool FLoading = false;
    mutable std::shared_mutex FLock;
    TMaxRetries FMaxRetries = 1;
    TMonitorLoop FMonitorLoop;
    uint32_t FNextUniqueID = 0;
    int32_t FOutputBufferSize = 1024;
    TParityScheme FParity = psEven;
    TSerialPort FPort = DefaultPort;
    uint32_t FRealSilentInterval = 0;
    uint32_t FMaximumFrameTime = 0;
    // Counts the opens: a message about a lost device closes only the session it names.
    uint32_t FSession = 0;
    uint32_t FReceiveTimeout = 1000;
    uint32_t FRefetchDelay = 0;
    bool FRTSEnabled = true;
    uint32_t FRTSHoldDelay = 0;
    std::vector<TModbusServerBase*> FServerList;
    uint32_t FSilentInterval = 4;
    TStopBits FStopBits = sb1;
    bool FStreamedActive = false;
    std::unique_ptr<TTransactionThread> FThread;
    TThreadPriority FThreadPriority = tpNormal;
    std::atomic<TWorkerState> FWorkerState{wsNone};
    TTransmissionMode FTransmissionMode = tmRTU;
    uint32_t FSendTimeout = 1000;
    uint32_t FTurnaroundDelay = 100;
};
