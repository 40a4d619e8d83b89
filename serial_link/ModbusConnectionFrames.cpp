// Frames on the line: the worker thread's side of the connection.
#include "ModbusConnection.h"

#include "SerialLinkErrors.h"

#include <array>
#include <cstring>

namespace {

// Stages of ASCII reception.
enum TReceiveFrameStage : uint8_t { rfsIdle, rfsCollecting, rfsCompleting, rfsCompleted };

} // namespace

bool TModbusConnection::SendFrame(const uint8_t* Buffer, uint32_t Size, uint32_t Timeout) {
    DoBeforeFrameSendAsync();
    if (FFlowControl == fcRtsToggle && !FDevice.SetRTS(true))
        RaiseLastOSError();
    const size_t written = FDevice.Write(Buffer, Size, Timeout);
    // RTS may only drop once the last stop bit has left the transmitter.
    FDevice.Drain();
    if (FFlowControl == fcRtsToggle) {
        Delay(RTSHoldDelay());
        if (!FDevice.SetRTS(false))
            RaiseLastOSError();
    }
    DoAfterFrameSendAsync();
    return written == Size;
}

bool TModbusConnection::WaitForData(uint32_t Timeout) {
    return FDevice.WaitForData(Timeout) == wrData;
}

uint32_t TModbusConnection::InternalReceiveFrame(uint8_t* Buffer, uint32_t RequestedSize) {
    uint32_t result = 0;
    while (result < RequestedSize) {
        const size_t count = FDevice.ReadQueued(Buffer + result, RequestedSize - result);
        if (count == 0)
            break;
        result += static_cast<uint32_t>(count);
    }
    return result;
}

void TModbusConnection::ClearDeviceBuffers(bool RX, bool TX) {
    FDevice.Purge(RX, TX);
}

uint32_t TModbusConnection::ReceiveFrameRTU(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence,
                                            uint32_t Timeout) {
    if (Timeout == 0 || !WaitForData(Timeout))
        return 0;
    uint32_t result = InternalReceiveFrame(Buffer, Capacity);
    if (result == 0)
        return 0;
    while (WaitForData(Silence)) {
        if (result < Capacity) {
            result += InternalReceiveFrame(Buffer + result, Capacity - result);
        } else {
            // A full buffer: what follows is dropped, so that the silence that ends the
            // frame can still be seen (poll(2) reports queued bytes until they are read).
            std::array<uint8_t, 256> overflow;
            while (InternalReceiveFrame(overflow.data(), overflow.size()) != 0) {
            }
        }
    }
    return result;
}

uint32_t TModbusConnection::ReceiveFrameASCII(uint8_t* Buffer, uint32_t Capacity, uint32_t Silence,
                                              uint32_t Timeout) {
    if (Timeout == 0)
        return 0;
    uint32_t result = 0;
    TReceiveFrameStage stage = rfsIdle;

    // Reads what is queued at Buffer + result and scans it; false when nothing came.
    auto acquireAndApply = [&]() -> bool {
        const uint32_t read = InternalReceiveFrame(Buffer + result, Capacity - result);
        if (read == 0)
            return false;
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
        return true;
    };

    while (stage == rfsIdle && WaitForData(Timeout) && acquireAndApply()) {
    }
    while ((stage == rfsCollecting || stage == rfsCompleting) && WaitForData(Silence) &&
           acquireAndApply()) {
    }
    return result;
}

uint32_t TModbusConnection::ReceiveFrame(uint8_t* Buffer, uint32_t Capacity, uint32_t Timeout) {
    const uint32_t silence = RealSilentInterval();
    uint32_t dataSize = FTransmissionMode == tmRTU
                            ? ReceiveFrameRTU(Buffer, Capacity, silence, Timeout)
                            : ReceiveFrameASCII(Buffer, Capacity, silence, Timeout);
    DoPreprocessIncomingFrame(Buffer, Capacity, dataSize);
    return dataSize;
}
