// Frames on the line: the worker thread's side of the connection, behind its TLine.
#include "serial_link/ModbusConnection.h"

#include "serial_link/SerialLinkErrors.h"
#include "serial_link/internal/ConnectionLine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace {

// Stages of ASCII reception.
enum TReceiveFrameStage : uint8_t { rfsIdle, rfsCollecting, rfsCompleting, rfsCompleted };

// Errors of a device that has gone away under an open port.
bool IsDisconnection(const std::system_error& AError) {
    const int code = AError.code().value();
    return AError.code().category() == std::system_category() &&
           (code == EIO || code == ENXIO || code == ENODEV || code == EBADF);
}

// Milliseconds from now until ADeadline (0 once it has passed), never more than ALimit.
uint32_t Remaining(const TReceiveBounds& ABounds, uint32_t ALimit) {
    if (ABounds.Deadline == TReceiveBounds::TClock::time_point::max())
        return ALimit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ABounds.Deadline -
                                                                   TReceiveBounds::TClock::now())
                          .count();
    if (left <= 0)
        return 0;
    return static_cast<uint32_t>(std::min<int64_t>(left, ALimit));
}

bool Passed(const TReceiveBounds& ABounds) {
    return ABounds.Deadline != TReceiveBounds::TClock::time_point::max() &&
           TReceiveBounds::TClock::now() >= ABounds.Deadline;
}

} // namespace

void TModbusConnection::RaiseDeviceDisconnected() const {
    ::RaiseDeviceDisconnected(FDevice->Path().empty() ? std::string(FPort) : FDevice->Path());
}

bool TModbusConnection::SendFrame(const uint8_t* Buffer, uint32_t Size, uint32_t Timeout) {
    // A reply that ended by its length ended without the quiet line the next frame needs.
    if (FQuietUntil != TReceiveBounds::TClock::time_point{}) {
        FDevice->PauseUntil(FQuietUntil);
        FQuietUntil = {};
    }
    DoBeforeFrameSendAsync();
    size_t written = 0;
    try {
        if (FFlowControl == fcRtsToggle && !FDevice->SetRTS(true))
            RaiseLastOSError();
        written = FDevice->Write(Buffer, Size, Timeout);
        // RTS may only drop once the last stop bit has left the transmitter.
        FDevice->Drain(Timeout);
    } catch (const std::system_error& e) {
        if (IsDisconnection(e))
            RaiseDeviceDisconnected();
        throw;
    }
    if (FFlowControl == fcRtsToggle) {
        FDevice->Pause(RTSHoldDelay());
        if (!FDevice->SetRTS(false))
            RaiseLastOSError();
    }
    DoAfterFrameSendAsync();
    return written == Size;
}

bool TModbusConnection::WaitForData(uint32_t Timeout) {
    return WaitForLine(Timeout) == wrData;
}

void TModbusConnection::WaitForQuietLine() {
    const uint32_t silence = RealSilentInterval();
    if (FConnectionMode != cmClient || !FEndReplyByLength.load()) {
        WaitForData(silence);
        return;
    }
    // A reply that ends by its length needs no silence to find its end, so the line only
    // has to be quiet for the gap between frames before the first query: a single poll
    // then costs the line's time rather than that plus the silence. A character within
    // the gap is a frame of someone else's: dropped, and the gap starts again, bounded by
    // the silence in all as without length framing.
    uint64_t gapNs = 0;
    {
        std::shared_lock guard(FLock);
        gapNs = FInterFrameGap;
    }
    const auto gap = static_cast<uint32_t>(std::max<uint64_t>((gapNs + 999999) / 1000000, 1));
    const auto deadline = TReceiveBounds::TClock::now() + std::chrono::milliseconds(silence);
    while (WaitForData(gap) && TReceiveBounds::TClock::now() < deadline)
        ClearDeviceBuffers(true, false);
}

TWaitResult TModbusConnection::WaitForLine(uint32_t Timeout) {
    TWaitResult result;
    try {
        result = FDevice->WaitForData(Timeout);
    } catch (const std::system_error& e) {
        if (IsDisconnection(e))
            RaiseDeviceDisconnected();
        throw;
    }
    if (result == wrHangUp)
        RaiseDeviceDisconnected();
    return result;
}

bool TModbusConnection::Pause(uint32_t Duration) {
    return FDevice->Pause(Duration);
}

uint32_t TModbusConnection::InternalReceiveFrame(uint8_t* Buffer, uint32_t RequestedSize) {
    uint32_t result = 0;
    try {
        while (result < RequestedSize) {
            const size_t count = FDevice->ReadQueued(Buffer + result, RequestedSize - result);
            if (count == 0)
                break;
            result += static_cast<uint32_t>(count);
        }
    } catch (const std::system_error& e) {
        if (IsDisconnection(e))
            RaiseDeviceDisconnected();
        throw;
    }
    return result;
}

uint32_t TModbusConnection::ReadAfterWait(uint8_t* Buffer, uint32_t RequestedSize) {
    const uint32_t count = InternalReceiveFrame(Buffer, RequestedSize);
    // The wait said a character was there: nothing to read now is a tty at its end.
    if (count == 0 && RequestedSize > 0)
        RaiseDeviceDisconnected();
    return count;
}

void TModbusConnection::ClearDeviceBuffers(bool RX, bool TX) {
    try {
        FDevice->Purge(RX, TX);
    } catch (const std::system_error& e) {
        if (IsDisconnection(e))
            RaiseDeviceDisconnected();
        throw;
    }
}

void TModbusConnection::DrainOverflow(TReceiveBounds& Bounds, uint32_t Silence) {
    // What follows a frame that is already too long is read and dropped until the line is
    // quiet, but no longer than a receive time-out: a line that never goes quiet cannot
    // hold the worker.
    Bounds.Overflow = true;
    TReceiveBounds drain = Bounds;
    drain.Deadline = std::min(Bounds.Deadline, TReceiveBounds::TClock::now() +
                                                   std::chrono::milliseconds(ReceiveTimeout()));
    std::array<uint8_t, 256> scratch;
    for (;;) {
        const uint32_t left = Remaining(drain, Silence);
        if (left == 0 || WaitForLine(left) != wrData)
            break;
        ReadAfterWait(scratch.data(), scratch.size());
    }
    Bounds.Expired = Passed(Bounds);
}

TWaitResult TModbusConnection::WaitForFrameStart(uint32_t Timeout) {
    // A server or monitor waiting without limit for the next frame has nothing to do.
    if (Timeout != INFINITE)
        return WaitForLine(Timeout);
    struct TIdle {
        std::atomic<TWorkerState>& FState;
        ~TIdle() { FState = wsBusy; }
    } idle{FWorkerState};
    FWorkerState = wsIdle;
    return WaitForLine(Timeout);
}

TModbusConnection::TFrameWait TModbusConnection::WaitForMore(TReceiveBounds& Bounds,
                                                             uint32_t Silence) {
    const uint32_t wait = Remaining(Bounds, Silence);
    // Still arriving when the time for the whole reply is over: no reply.
    if (wait == 0) {
        Bounds.Expired = true;
        return fwAbandoned;
    }
    switch (WaitForLine(wait)) {
    case wrData:
        return fwMore;
    case wrBreak:
        return fwAbandoned;
    case wrTimeout:
    case wrHangUp:
        break;
    }
    // A wait cut short by the deadline says nothing about the frame's end.
    if (wait < Silence) {
        Bounds.Expired = true;
        return fwAbandoned;
    }
    return fwSilence;
}

uint32_t TModbusConnection::ReceiveFrameRTU(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence,
                                            uint32_t Timeout, TReceiveBounds& Bounds) {
    if (Timeout == 0)
        return 0;
    const uint32_t firstWait = Remaining(Bounds, Timeout);
    if (firstWait == 0 || WaitForFrameStart(firstWait) != wrData) {
        Bounds.Expired = Passed(Bounds);
        return 0;
    }
    uint32_t result = ReadAfterWait(Buffer, Capacity);
    bool byLength = FConnectionMode == cmClient && FEndReplyByLength.load();
    for (;;) {
        if (byLength) {
            std::chrono::nanoseconds missing{0};
            uint32_t replySize = 0;
            if (ReplyComplete(Buffer, result, byLength, missing, replySize)) {
                std::shared_lock guard(FLock);
                FQuietUntil =
                    TReceiveBounds::TClock::now() + std::chrono::nanoseconds(FInterFrameGap);
                // A reply ends at its length: bytes read with it (an adapter that hands
                // them over in batches) are the next reception's, not the reply's; they
                // are dropped, as the purge before the next query drops what follows.
                return replySize;
            }
            // The rest is on its way: let it arrive and read it in one go, rather than a
            // character or two per wake-up.
            if (missing.count() > 0) {
                auto until = TReceiveBounds::TClock::now() + missing;
                if (Bounds.Deadline != TReceiveBounds::TClock::time_point::max())
                    until = std::min(until, Bounds.Deadline);
                if (!FDevice->PauseUntil(until))
                    return 0;
            }
        }
        switch (WaitForMore(Bounds, Silence)) {
        case fwMore:
            break;
        case fwSilence:
            return result;
        case fwAbandoned:
            return 0;
        }
        if (result >= Capacity) {
            DrainOverflow(Bounds, Silence);
            return result;
        }
        result += ReadAfterWait(Buffer + result, Capacity - result);
    }
}

bool TModbusConnection::ReplyComplete(const uint8_t* Buffer, uint32_t Size, bool& AByLength,
                                      std::chrono::nanoseconds& AWait, uint32_t& AReplySize) const {
    const TReplyLength length = ExpectedReplySizeRTU({Buffer, Size});
    switch (length.State) {
    case rlNeedMore:
        return false;
    case rlUnknown:
        AByLength = false;
        return false;
    case rlKnown:
        break;
    }
    if (Size < length.Size) {
        // The last of them arrives after this many character times.
        AWait =
            std::chrono::nanoseconds(uint64_t{ReadLocked(FCharacterTime)} * (length.Size - Size));
        return false;
    }
    if (CRCMatchesRTU({Buffer, length.Size})) {
        AReplySize = length.Size;
        return true;
    }
    // A CRC that fails at the announced length: not a reply that can be trusted to have
    // ended; the silence decides where the frame ends.
    AByLength = false;
    return false;
}

uint32_t TModbusConnection::ReceiveFrameASCII(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence,
                                              uint32_t Timeout, TReceiveBounds& Bounds) {
    if (Timeout == 0)
        return 0;
    uint32_t result = 0;
    TReceiveFrameStage stage = rfsIdle;

    // Reads what is queued at Buffer + result and scans it.
    auto acquireAndApply = [&]() {
        const uint32_t read = ReadAfterWait(Buffer + result, Capacity - result);
        uint8_t* chunk = Buffer + result;
        uint8_t* relocBase = nullptr;
        uint32_t count = 0;
        for (uint32_t i = 0; i < read && stage != rfsCompleted; ++i) {
            const uint8_t b = chunk[i];
            if (b == Colon) {
                stage = rfsCollecting;
                relocBase = chunk + i;
                count = 1;
            } else if (stage == rfsCollecting) {
                ++count;
                if (b == CarriageReturn)
                    stage = rfsCompleting;
            } else if (stage == rfsCompleting) {
                if (b == LineFeed) {
                    ++count;
                    stage = rfsCompleted;
                } else {
                    stage = rfsIdle;
                    relocBase = nullptr;
                    count = 0;
                }
            }
        }
        if (relocBase) {
            std::memmove(Buffer, relocBase, count);
            result = count;
        } else {
            result += count;
        }
    };

    // Characters before the colon are read and dropped while the reply is awaited.
    while (stage == rfsIdle) {
        const uint32_t wait = Remaining(Bounds, Timeout);
        if (wait == 0 || WaitForFrameStart(wait) != wrData) {
            Bounds.Expired = Passed(Bounds);
            return 0;
        }
        acquireAndApply();
    }
    while (stage == rfsCollecting || stage == rfsCompleting) {
        if (result >= Capacity) {
            // No room left and no end of line: the frame is longer than any frame can be.
            DrainOverflow(Bounds, Silence);
            return result;
        }
        const TFrameWait waited = WaitForMore(Bounds, Silence);
        if (waited == fwAbandoned)
            return 0;
        if (waited == fwSilence)
            break;
        acquireAndApply();
    }
    return result;
}

uint32_t TModbusConnection::ReceiveFrame(uint8_t* Buffer, uint32_t Capacity, uint32_t Timeout,
                                         TReceiveBounds& Bounds) {
    const uint32_t silence = RealSilentInterval();
    uint32_t dataSize = FTransmissionMode == tmRTU
                            ? ReceiveFrameRTU(Buffer, Capacity, silence, Timeout, Bounds)
                            : ReceiveFrameASCII(Buffer, Capacity, silence, Timeout, Bounds);
    DoPreprocessIncomingFrame(Buffer, Capacity, dataSize);
    return dataSize;
}

uint32_t TModbusConnection::MaximumFrameTime() const {
    return ReadLocked(FMaximumFrameTime);
}
