/*
 * Runs one serial port as a unit with its line settings, registered clients and servers, and
 * worker thread. Opening configures the device, derives the timing values and then starts the
 * worker; closing ends the worker before the device. Requests go through EnqueueTransaction to the
 * worker's queue, and results return as messages in the internal window, which the dispatcher
 * delivers one by one to InternalWndProc on the main thread. Timing values are shared with the
 * worker under FLock, while settings such as port and framing can be changed only when the
 * connection is not open.
 */
#include "serial_link/ModbusConnection.h"

#include "serial_link/MonitorMode.h"
#include "serial_link/SerialLinkErrors.h"
#include "serial_link/internal/ConnectionLine.h"
#include "serial_link/internal/TransactionThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

TModbusConnection::TModbusConnection(TMainThreadDispatcher& ADispatcher)
    : FDispatcher(ADispatcher), FDevice(std::make_unique<TSerialPortDevice>()),
      FLine(std::make_unique<TLine>(*this)), FInternalWindow(std::make_shared<TInternalWindow>()),
      FMonitorLoop(MonitorExecute) {
    // The window is shared with the closures given to the dispatcher and can outlive the
    // connection, so it needs this back pointer, which the destructor clears.
    FInternalWindow->FOwner = this;
}

TModbusConnection::~TModbusConnection() {
    try {
        // Virtual calls made from here reach this class's versions of the Do methods, not a
        // derived class's overrides, because the derived part is already gone.
        Close();
    } catch (...) {
        // The close events' handlers must not keep the object alive; the port and the
        // thread go in any case.
        InternalClose();
    }
    FDestroying = true;
    // The loops run over copies of the lists, since a peer may unregister itself while it is being
    // told, which would invalidate iterators into the original.
    for (TModbusClientBase* client : std::vector(FClientList))
        client->ConnectionDestroying(this);
    for (TModbusServerBase* server : std::vector(FServerList))
        server->ConnectionDestroying(this);
    // Messages still waiting go with the window, payloads included.
    std::deque<TConnectionMessage> orphans;
    {
        // Calls already posted to the dispatcher still hold the window; they find its queue empty
        // and return. The swapped-out messages are destroyed after the lock is released, so no
        // payload destructor runs under it.
        std::lock_guard guard(FInternalWindow->FLock);
        FInternalWindow->FOwner = nullptr;
        orphans.swap(FInternalWindow->FMessages);
    }
}

// ---- settings ----

void TModbusConnection::SetActive(bool Value) {
    // While settings are being restored the value is only remembered, because the port must not
    // open before the remaining settings have arrived. Loaded applies it.
    if (FLoading) {
        FStreamedActive = Value;
        return;
    }
    if (Value == FActive)
        return;
    if (Value) {
        InternalOpen();
    } else {
        // An exception from the OnBeforeClose handler stops the close here: nothing has been
        // released and the connection stays active.
        DoBeforeClose();
        InternalClose();
        DoAfterClose();
        FActive = false;
    }
}

// FLoading must be cleared first, or SetActive would merely store the value again. A port that
// fails to open is reported to the error handler instead of raising into the code that restores
// the settings.
void TModbusConnection::Loaded() {
    FLoading = false;
    try {
        SetActive(FStreamedActive);
    } catch (...) {
        if (!FDispatcher.HandleError(this, std::current_exception()))
            DoHandleException(std::current_exception());
    }
}

// While closed, a new line setting is just stored; InternalOpen performs the same two updates.
// While open, the silent interval has to follow the device settings, since it depends on rate,
// data bits, parity and stop bits.
void TModbusConnection::ApplyLineChange() {
    if (!IsOpenForUse())
        return;
    UpdateDCB();
    UpdateRealSilentInterval();
}

void TModbusConnection::SetBaudRate(TBaudRate Value) {
    if (Value == FBaudRate)
        return;
    FBaudRate = Value;
    ApplyLineChange();
}

void TModbusConnection::SetCustomBaudRate(uint32_t Value) {
    if (Value == FCustomBaudRate)
        return;
    // The silent interval divides by the rate.
    if (Value == 0)
        SerialLinkError(ekValueOutOfRange, 1, std::numeric_limits<uint32_t>::max());
    FCustomBaudRate = Value;
    FBaudRate = brCustom;
    ApplyLineChange();
}

void TModbusConnection::SetDataBits(TDataBits Value) {
    if (Value == FDataBits)
        return;
    FDataBits = Value;
    ApplyLineChange();
}

void TModbusConnection::SetParity(TParityScheme Value) {
    if (Value == FParity)
        return;
    FParity = Value;
    ApplyLineChange();
}

void TModbusConnection::SetStopBits(TStopBits Value) {
    if (Value == FStopBits)
        return;
    FStopBits = Value;
    ApplyLineChange();
}

// Affects the timing alone, so the device is not reconfigured.
void TModbusConnection::SetSilentInterval(uint32_t Value) {
    if (Value == FSilentInterval)
        return;
    FSilentInterval = Value;
    if (IsOpenForUse())
        UpdateRealSilentInterval();
}

namespace {

// The comparison comes before the check, so assigning the current value is accepted even while
// open. The field is written without FLock, unlike the timing values below, which may change while
// the worker runs.
template <typename T>
void SetRefusedWhileOpen(TModbusConnection& AConnection, T& AField, T AValue) {
    if (AValue == AField)
        return;
    AConnection.CheckClosed();
    AField = AValue;
}

} // namespace

void TModbusConnection::SetConnectionMode(TConnectionMode Value) {
    SetRefusedWhileOpen(*this, FConnectionMode, Value);
}
void TModbusConnection::SetTransmissionMode(TTransmissionMode Value) {
    SetRefusedWhileOpen(*this, FTransmissionMode, Value);
}
void TModbusConnection::SetFlowControl(TFlowControl Value) {
    SetRefusedWhileOpen(*this, FFlowControl, Value);
}
void TModbusConnection::SetDTREnabled(bool Value) {
    SetRefusedWhileOpen(*this, FDTREnabled, Value);
}
void TModbusConnection::SetRTSEnabled(bool Value) {
    SetRefusedWhileOpen(*this, FRTSEnabled, Value);
}
void TModbusConnection::SetHookExistingPort(bool Value) {
    SetRefusedWhileOpen(*this, FHookExistingPort, Value);
}
void TModbusConnection::SetInputBufferSize(int32_t Value) {
    SetRefusedWhileOpen(*this, FInputBufferSize, Value);
}
void TModbusConnection::SetOutputBufferSize(int32_t Value) {
    SetRefusedWhileOpen(*this, FOutputBufferSize, Value);
}
void TModbusConnection::SetPort(const TSerialPort& Value) {
    SetRefusedWhileOpen(*this, FPort, Value);
}

// This and the following timing values go through FLock because the main thread may change them
// while the worker is reading them.
TMaxRetries TModbusConnection::MaxRetries() const {
    return ReadLocked(FMaxRetries);
}
void TModbusConnection::SetMaxRetries(TMaxRetries Value) {
    if (Value == 0)
        SerialLinkError(ekValueOutOfRange, 1, std::numeric_limits<TMaxRetries>::max());
    WriteLocked(FMaxRetries, Value);
}
uint32_t TModbusConnection::ReceiveTimeout() const {
    return ReadLocked(FReceiveTimeout);
}
void TModbusConnection::SetReceiveTimeout(uint32_t Value) {
    WriteLocked(FReceiveTimeout, Value);
}
uint32_t TModbusConnection::SendTimeout() const {
    return ReadLocked(FSendTimeout);
}
void TModbusConnection::SetSendTimeout(uint32_t Value) {
    WriteLocked(FSendTimeout, Value);
}
uint32_t TModbusConnection::TurnaroundDelay() const {
    return ReadLocked(FTurnaroundDelay);
}
void TModbusConnection::SetTurnaroundDelay(uint32_t Value) {
    WriteLocked(FTurnaroundDelay, Value);
}
uint32_t TModbusConnection::RefetchDelay() const {
    return ReadLocked(FRefetchDelay);
}
void TModbusConnection::SetRefetchDelay(uint32_t Value) {
    WriteLocked(FRefetchDelay, Value);
}
uint32_t TModbusConnection::RTSHoldDelay() const {
    return ReadLocked(FRTSHoldDelay);
}
void TModbusConnection::SetRTSHoldDelay(uint32_t Value) {
    WriteLocked(FRTSHoldDelay, Value);
}
uint32_t TModbusConnection::RealSilentInterval() const {
    return ReadLocked(FRealSilentInterval);
}

// Copies the fields directly instead of calling the accessors: those lock FLock too, and a thread
// must not take a std::shared_mutex that it already holds.
TLineTiming TModbusConnection::Timing() const {
    TLineTiming timing;
    std::shared_lock guard(FLock);
    timing.ReceiveTimeout = FReceiveTimeout;
    timing.SendTimeout = FSendTimeout;
    timing.TurnaroundDelay = FTurnaroundDelay;
    timing.RefetchDelay = FRefetchDelay;
    timing.MaxRetries = FMaxRetries;
    timing.RealSilentInterval = FRealSilentInterval;
    timing.MaximumFrameTime = FMaximumFrameTime;
    timing.EchoQueryBeforeReply = FEchoQueryBeforeReply.load();
    timing.TransmissionMode = FTransmissionMode;
    timing.ConnectionMode = FConnectionMode;
    return timing;
}

// In RTU the setting counts characters and is converted to milliseconds, rounded up; otherwise it
// is taken as milliseconds. With 10 bits, a setting of 4 and 1200 bit/s, 40000 / 1200 gives 34 ms.
// At 19200 bit/s the result is 3 ms, which the minimum raises to 16. The method also derives the
// longest frame time, the character time and the gap between frames.
void TModbusConnection::UpdateRealSilentInterval() {
    uint32_t interval = FSilentInterval;
    if (FTransmissionMode == tmRTU) {
        const uint64_t bits = uint64_t{CDataBits[FDataBits]} + (FParity != psNone ? 1 : 0) +
                              CStopBitCounts[FStopBits];
        const uint32_t rate = FBaudRate == brCustom ? FCustomBaudRate : CBaudRates[FBaudRate];
        // In 64 bits: a large SilentInterval must not wrap around to a short silence.
        const double milliseconds = std::ceil(static_cast<double>(bits * FSilentInterval * 1000) /
                                              std::max<uint32_t>(rate, 1));
        // Converting a double beyond the range of uint32_t is undefined, so the limit is tested
        // before the cast.
        interval = milliseconds >= std::numeric_limits<uint32_t>::max()
                       ? std::numeric_limits<uint32_t>::max() - 1
                       : static_cast<uint32_t>(milliseconds);
    }
    WriteLocked(FRealSilentInterval, std::max(interval, MinimumRealSilentInterval));
    // The longest frame: a full line buffer of characters, each with its start bit.
    const uint64_t characterBits = 1 + uint64_t{CDataBits[FDataBits]} +
                                   (FParity != psNone ? 1 : 0) + CStopBitCounts[FStopBits];
    const uint64_t rate = FBaudRate == brCustom ? FCustomBaudRate : CBaudRates[FBaudRate];
    // Adding rate - 1 before the integer division rounds up: 1000 bits at 19200 bit/s take 52.08
    // ms and count as 53, so the bound is not shorter than the frame.
    const uint64_t frameMs =
        (characterBits * static_cast<uint64_t>(DetermineInterimBufferSize(FTransmissionMode)) *
             1000 +
         std::max<uint64_t>(rate, 1) - 1) /
        std::max<uint64_t>(rate, 1);
    WriteLocked(FMaximumFrameTime, static_cast<uint32_t>(std::min<uint64_t>(frameMs, 0x7FFFFFFF)));
    // Above 19200 bit/s the quiet line between frames is a fixed 1.75 ms, as Modbus over
    // serial lines recommends; below, 3.5 character times.
    const uint64_t characterNs = characterBits * 1000000000ull / std::max<uint64_t>(rate, 1);
    // With 11 bits per character, 9600 bit/s gives 1145833 ns per character and a gap of 4010415
    // ns. Exactly 19200 bit/s still uses the 3.5 characters, 2005206 ns; the fixed gap starts
    // above it.
    const uint64_t gapNs = rate > 19200 ? 1750000ull : characterNs * 7 / 2;
    // Both values change under one lock, so a reader holding it sees a matching pair. The lock is
    // taken only now because WriteLocked above acquires the same mutex.
    std::unique_lock guard(FLock);
    FCharacterTime = static_cast<uint32_t>(std::min<uint64_t>(characterNs, 0xFFFFFFFF));
    FInterFrameGap = static_cast<uint32_t>(std::min<uint64_t>(gapNs, 0xFFFFFFFF));
}

// Stored in nanoseconds, returned in whole microseconds with the rest cut off: 2005206 becomes
// 2005.
uint32_t TModbusConnection::InterFrameGap() const {
    return ReadLocked(FInterFrameGap) / 1000;
}

// The device receives the complete set of line settings each time, even if just one has changed.
// With no open device there is nothing to configure.
void TModbusConnection::UpdateDCB() {
    if (!FDevice->IsOpen())
        return;
    TSerialLineSettings settings;
    settings.BaudRate = FBaudRate == brCustom ? FCustomBaudRate : CBaudRates[FBaudRate];
    settings.DataBits = FDataBits;
    settings.Parity = FParity;
    settings.StopBits = FStopBits;
    settings.FlowControl = FFlowControl;
    settings.DTREnabled = FDTREnabled;
    settings.RTSEnabled = FRTSEnabled;
    try {
        FDevice->Configure(settings);
    } catch (const ESerialLinkError&) {
        // Already a link error with its own message, so it passes unchanged; only other exceptions
        // are wrapped below.
        throw;
    } catch (...) {
        // The fixed message for the caller, the system's reason nested inside it.
        std::throw_with_nested(
            ESerialLinkError(ekDCBUpdateFailed, std::string(SerialLinkMessage(ekDCBUpdateFailed))));
    }
}

// ---- open and close ----

void TModbusConnection::InternalOpen() {
    // Runs before any setting is used and while the connection still counts as closed, so a
    // handler can still choose the port or change the framing.
    DoBeforeOpen();
    if (FHookExistingPort) {
        const int handle = DoGetHookedPortHandle();
        // A negative handle means that no handler supplied one. No system call has failed, so
        // there is no system error to nest.
        if (handle < 0)
            SerialLinkError(ekCouldNotOpenPort);
        if (!FDevice->Attach(handle)) {
            // The system error is raised and caught at once because throw_with_nested attaches the
            // exception being handled. It must directly follow the failed call, before another one
            // replaces the last error.
            try {
                RaiseLastOSError();
            } catch (...) {
                std::throw_with_nested(ESerialLinkError(
                    ekCouldNotOpenPort, std::string(SerialLinkMessage(ekCouldNotOpenPort))));
            }
        }
    } else if (!FDevice->Open(FPort)) {
        try {
            RaiseLastOSError();
        } catch (...) {
            std::throw_with_nested(ESerialLinkError(
                ekCouldNotOpenPort, std::string(SerialLinkMessage(ekCouldNotOpenPort))));
        }
    }
    // The order matters: the worker relies on a configured port and computed timings from its
    // first step, and it is given the number of the session it serves.
    try {
        UpdateDCB();
        UpdateRealSilentInterval();
        ++FSession;
        // Set before the thread starts; done afterwards, it could overwrite a newer state.
        FWorkerState = wsBusy;
        FThread = std::make_unique<TTransactionThread>(*FLine, FMonitorLoop, FSession);
        DoAfterOpen();
    } catch (...) {
        // Reached also when an OnAfterOpen handler throws. The worker and the port are taken down
        // again, and FActive has not yet become true.
        InternalClose();
        throw;
    }
    FActive = true;
}

void TModbusConnection::InternalClose() {
    // The thread is told to stop first and then interrupted wherever it waits (a reply,
    // silence, room to write, a pause): woken before the stop request, it could start
    // another attempt.
    FThread.reset();
    FWorkerState = wsNone;
    // The port closes only after the thread object is gone, because the worker uses the device
    // until it ends.
    FDevice->Close();
}

// ---- registration and line control ----

void TModbusConnection::RegisterClient(TModbusClientBase* Client) {
    if (Client && std::find(FClientList.begin(), FClientList.end(), Client) == FClientList.end())
        FClientList.push_back(Client);
}

// Transactions of the client that are still under way are not recalled here; their results are
// dropped later, when FindClientFromTransaction no longer finds the client in the list.
void TModbusConnection::UnregisterClient(TModbusClientBase* Client) {
    std::erase(FClientList, Client);
}

void TModbusConnection::RegisterServer(TModbusServerBase* Server) {
    if (Server && std::find(FServerList.begin(), FServerList.end(), Server) == FServerList.end())
        FServerList.push_back(Server);
}

void TModbusConnection::UnregisterServer(TModbusServerBase* Server) {
    std::erase(FServerList, Server);
}

TModbusClientBase* TModbusConnection::GetClient(int32_t Index) const {
    if (Index < 0 || Index >= ClientCount())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    return FClientList[static_cast<size_t>(Index)];
}

TModbusServerBase* TModbusConnection::GetServer(int32_t Index) const {
    if (Index < 0 || Index >= ServerCount())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    return FServerList[static_cast<size_t>(Index)];
}

// DTR can be set by hand only in the modes listed. Under fcDtrDsr the line belongs to the
// handshake, so the call is refused.
void TModbusConnection::ChangeDTR(bool AValue) {
    CheckOpened();
    CheckFlowControl({fcNone, fcRtsToggle, fcRtsCts});
    FDevice->SetDTR(AValue);
}

// RTS is refused under fcRtsToggle and fcRtsCts, where flow control drives it.
void TModbusConnection::ChangeRTS(bool AValue) {
    CheckOpened();
    CheckFlowControl({fcNone, fcDtrDsr});
    FDevice->SetRTS(AValue);
}

void TModbusConnection::CheckOpened() const {
    if (!IsOpenForUse())
        SerialLinkError(ekConnectionMustBeActive);
}

// During loading the connection does not count as open, so this check passes and restored settings
// can be assigned in any order.
void TModbusConnection::CheckClosed() const {
    if (IsOpenForUse())
        SerialLinkError(ekConnectionMustNotBeActive);
}

void TModbusConnection::CheckFlowControl(TFlowControls AFlowControls) const {
    if (!AFlowControls.Contains(FFlowControl))
        SerialLinkError(ekFlowControlInvalid);
}

// No client means a broadcast, which uses the broadcast address. The leading :: selects the free
// function; without it the name would resolve to these members.
void TModbusConnection::EmitHeader(const TModbusClientBase* Client, TModbusBuffer& Buffer) const {
    ::EmitHeader(Client ? Client->ServerAddress() : BroadcastAddress, Buffer);
}

void TModbusConnection::EmitHeader(const TModbusServerBase& Server, TModbusBuffer& Buffer) const {
    ::EmitHeader(Server.Address(), Buffer);
}

// ---- the queue ----

void TModbusConnection::EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction,
                                           TModbusClientBase* AOriginator) {
    CheckOpened();
    // Kept so that the finished transaction can find its way back: FindClientFromTransaction
    // starts from this pointer. Null is allowed and means that no client is told.
    Transaction->Originator = AOriginator;
    FThread->Enqueue(std::move(Transaction));
}

// Does nothing while closed or outside client mode; the queue belongs to the worker's thread
// object and goes with it.
void TModbusConnection::DiscardPendingTransactions(const TModbusClientBase* Client) {
    if (IsOpenForUse() && FConnectionMode == cmClient && FThread)
        FThread->DiscardPendingTransactions(Client);
}

int32_t TModbusConnection::CountPendingTransactions(const TModbusClientBase* Client) const {
    if (!IsOpenForUse() || !FThread)
        return 0;
    if (!Client)
        return FThread->CountPendingTransactions([](const TModbusTransaction&) { return true; });
    // By address, not by originator: another client with the same address counts too.
    const uint8_t address = Client->ServerAddress();
    return FThread->CountPendingTransactions(
        [address](const TModbusTransaction& T) { return T.Info.Address == address; });
}

// A broadcast reaches every registered server, any other query only the first one with its
// address, in order of registration. Without a match nothing is done here. The loop uses a copy of
// the list, so a handler may register or unregister servers.
void TModbusConnection::ProcessRemoteTransaction(TModbusTransaction& Transaction) {
    const uint8_t address = Transaction.Info.Address;
    for (TModbusServerBase* server : std::vector(FServerList)) {
        if (address == BroadcastAddress) {
            server->ProcessTransaction(Transaction);
        } else if (server->Address() == address) {
            server->ProcessTransaction(Transaction);
            return;
        }
    }
}

// ---- the internal window ----

void TModbusConnection::PostInternalMessage(TConnectionMessage AMessage) {
    {
        // The message is queued before the call is posted, so that call finds something to take.
        // The closure holds the window, not the connection, which may be gone when it runs.
        std::lock_guard guard(FInternalWindow->FLock);
        FInternalWindow->FMessages.push_back(std::move(AMessage));
    }
    FDispatcher.Post([window = FInternalWindow] { window->DispatchOne(); });
}

void TModbusConnection::TInternalWindow::DispatchOne() {
    TConnectionMessage message;
    TModbusConnection* owner;
    {
        // The lock covers only the removal. The message is handled after it is released, so a
        // handler may post further messages without a deadlock.
        std::lock_guard guard(FLock);
        if (FMessages.empty())
            return;
        message = std::move(FMessages.front());
        FMessages.pop_front();
        owner = FOwner;
    }
    // The owner is cleared on the main thread, the thread running this.
    if (owner)
        owner->InternalWndProc(message);
}

// The originator may have been destroyed since the request, so its pointer is looked up among the
// registered clients before it is dereferenced. A client whose server address has changed in the
// meantime gets no result either, as the reply belongs to the old address.
TModbusClientBase*
TModbusConnection::FindClientFromTransaction(const TModbusTransaction& Transaction) const {
    TModbusClientBase* client = Transaction.Originator;
    if (!client || std::find(FClientList.begin(), FClientList.end(), client) == FClientList.end())
        return nullptr;
    return client->ServerAddress() == Transaction.Info.Address ? client : nullptr;
}

void TModbusConnection::InternalWndProc(TConnectionMessage& AMessage) {
    try {
        switch (AMessage.Msg) {
        case UM_TRANSACTIONCOMPLETE:
            if (AMessage.Transaction) {
                TModbusClientBase* client = FindClientFromTransaction(*AMessage.Transaction);
                // Results that arrive after a close are dropped here, and the transaction is freed
                // with its message.
                if (client && FActive && !FDestroying && !client->Destroying())
                    client->DoneTransaction(*AMessage.Transaction);
            }
            break;
        case UM_FRAMEDATA:
            if (AMessage.FrameData) {
                // The low byte of WParam tells the direction: nonzero for a frame sent, zero for
                // one received.
                if ((AMessage.WParam & 0xFF) != 0)
                    DoFrameSend(*AMessage.FrameData);
                else
                    DoFrameReceive(*AMessage.FrameData);
            }
            break;
        // The session number guards against late messages: if the worker of session 3 reports a
        // loss and the port is reopened as session 4 before this runs, the numbers differ and the
        // new port stays open.
        case UM_DEVICELOST:
            // The worker has ended; the port it served goes with it.
            if (FActive && !FDestroying && AMessage.WParam == FSession)
                Close();
            break;
        case UM_INSPECTCAPTUREDFRAME:
            if (AMessage.CapturedFrame)
                DoInspectCapturedFrame(AMessage.CapturedFrame->ServerAddress,
                                       AMessage.CapturedFrame->CommandCode,
                                       AMessage.CapturedFrame->CommandData);
            break;
        default:
            break;
        }
    } catch (...) {
        // Frees the payload before the error handler runs. Exceptions from event handlers end here
        // instead of passing into the dispatcher's loop.
        AMessage = TConnectionMessage{};
        FDispatcher.HandleError(this, std::current_exception());
    }
}

// ---- events ----

void TModbusConnection::DoAfterClose() {
    if (OnAfterClose)
        OnAfterClose(this);
}
void TModbusConnection::DoAfterFrameSendAsync() {
    if (OnAfterFrameSendAsync)
        OnAfterFrameSendAsync(this);
}
void TModbusConnection::DoAfterOpen() {
    if (OnAfterOpen)
        OnAfterOpen(this);
}
void TModbusConnection::DoBeforeClose() {
    if (OnBeforeClose)
        OnBeforeClose(this);
}
void TModbusConnection::DoBeforeFrameSendAsync() {
    if (OnBeforeFrameSendAsync)
        OnBeforeFrameSendAsync(this);
}
void TModbusConnection::DoBeforeOpen() {
    if (OnBeforeOpen)
        OnBeforeOpen(this);
}
void TModbusConnection::DoInspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                               const TFrameData& CommandData) {
    if (OnInspectCapturedFrame)
        OnInspectCapturedFrame(this, ServerAddress, CommandCode, CommandData);
}
void TModbusConnection::DoFrameReceive(const TFrameData& Data) {
    if (OnFrameReceive)
        OnFrameReceive(this, Data);
}
void TModbusConnection::DoFrameSend(const TFrameData& Data) {
    if (OnFrameSend)
        OnFrameSend(this, Data);
}
// The handle starts at -1, so an absent handler, or one that leaves it alone, makes InternalOpen
// fail with ekCouldNotOpenPort.
int TModbusConnection::DoGetHookedPortHandle() {
    int handle = -1;
    if (OnGetHookedPortHandle)
        OnGetHookedPortHandle(this, handle);
    return handle;
}
void TModbusConnection::DoInvalidFrameDiscard() {
    if (OnInvalidFrameDiscard)
        OnInvalidFrameDiscard(this);
}
// DataSize goes in as the number of bytes received and comes out as the number to use. With a
// capacity of 256, a handler's 300 becomes 256, while a smaller value, even 0, is kept.
void TModbusConnection::DoPreprocessIncomingFrame(uint8_t* Buffer, uint32_t Capacity,
                                                  uint32_t& DataSize) {
    if (OnPreprocessIncomingFrame) {
        OnPreprocessIncomingFrame(this, Buffer, Capacity, DataSize);
        // The handler may rewrite the bytes, but not claim more than the buffer holds.
        DataSize = std::min(DataSize, Capacity);
    }
}

// Standard error is the last resort, used when the dispatcher's handler reports that it did not
// take the error.
void TModbusConnection::DoHandleException(const std::exception_ptr& AError) {
    if (FDispatcher.HandleError(this, AError))
        return;
    std::fprintf(stderr, "%s\n", ErrorMessage(AError).c_str());
}
