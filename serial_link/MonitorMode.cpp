#include "serial_link/MonitorMode.h"

#include "serial_link/ConnectionPeers.h"
#include "serial_link/FrameCodec.h"
#include "serial_link/SerialLinkErrors.h"
#include "serial_link/internal/TransactionThread.h"

#include <exception>
#include <memory>

void MonitorExecute(TTransactionThread& Thread) {
    TWorkerLine& line = Thread.Line();
    const TTransmissionMode mode = line.Timing().TransmissionMode;
    line.ClearDeviceBuffers(true, true);
    line.WaitForData(line.Timing().RealSilentInterval);
    TModbusBuffer frame(DetermineMaximumFrameSize(mode));
    const int32_t checkSize = DetermineErrorCheckSize(mode);
    const std::span<uint8_t> input = Thread.InputBuffer();
    while (!Thread.Terminated()) {
        try {
            TReceiveBounds bounds;
            const uint32_t size =
                line.ReceiveFrame(input.data(), Thread.InterimBufferSize(), INFINITE, bounds);
            Thread.InitFrameDataEvent(input.data(), size, false);
            // Address, function code and check at least: an ASCII frame of address and
            // LRC alone passes the checksum but says nothing to report.
            if (bounds.Overflow || !DecodeFrame(mode, cmMonitor, {input.data(), size}, frame) ||
                frame.Size() < 2 + checkSize) {
                Thread.Synchronize([&line] { line.InvalidFrameDiscarded(); });
                continue;
            }
            auto args = std::make_unique<TInspectCapturedFrameEventArgs>();
            frame.SetPosition(0);
            args->ServerAddress = frame.GetByte();
            frame.Seek(smNextByte);
            args->CommandCode = frame.GetByte();
            frame.Seek(smNextByte);
            // The cursor stands at 2, so this counts the bytes between function code and error
            // check: 8 bytes with a 2-byte check leave 4. The size test above keeps it from going
            // negative.
            const int32_t dataSize = frame.Size() - frame.Position() - checkSize;
            args->CommandData.resize(static_cast<size_t>(dataSize));
            frame.GetBlock(args->CommandData.data(), dataSize);
            Thread.PostInspectCapturedFrame(std::move(args));
        } catch (...) {
            // A device that has gone ends the loop; the thread reports it.
            if (IsDeviceDisconnected(std::current_exception()))
                throw;
            Thread.HandleException(std::current_exception());
        }
    }
}
