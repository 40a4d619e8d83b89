// The connection's inner parts that its public header only names: the worker thread's
// view of it (TLine) and the internal window the worker's messages wait in.
#pragma once

#include "serial_link/ModbusConnection.h"
#include "serial_link/internal/SerialPort.h"
#include "serial_link/internal/WorkerLine.h"

#include <deque>
#include <mutex>

// What the worker thread may do with its connection, and nothing more: each call goes
// to the connection's private member of the same purpose.
class TModbusConnection::TLine final : public TWorkerLine {
public:
    explicit TLine(TModbusConnection& AOwner) : FOwner(AOwner) {}

    bool SendFrame(const uint8_t* ABuffer, uint32_t ASize, uint32_t ATimeout) override {
        return FOwner.SendFrame(ABuffer, ASize, ATimeout);
    }
    uint32_t ReceiveFrame(uint8_t* ABuffer, uint32_t ACapacity, uint32_t ATimeout,
                          TReceiveBounds& ABounds) override {
        return FOwner.ReceiveFrame(ABuffer, ACapacity, ATimeout, ABounds);
    }
    using TWorkerLine::ReceiveFrame;
    void ClearDeviceBuffers(bool ARX, bool ATX) override { FOwner.ClearDeviceBuffers(ARX, ATX); }
    bool WaitForData(uint32_t ATimeout) override { return FOwner.WaitForData(ATimeout); }
    void WaitForQuietLine() override { FOwner.WaitForQuietLine(); }
    bool Pause(uint32_t ADuration) override { return FOwner.Pause(ADuration); }
    void SignalBreak() override { FOwner.FDevice->SignalBreak(); }
    void Interrupt() override { FOwner.FDevice->Interrupt(); }
    TLineTiming Timing() const override { return FOwner.Timing(); }
    void SetWorkerState(TWorkerState AState) override { FOwner.FWorkerState = AState; }

    void PostMessage(TConnectionMessage AMessage) override {
        FOwner.PostInternalMessage(std::move(AMessage));
    }
    TMainThreadDispatcher& MainThread() override { return FOwner.FDispatcher; }
    bool WantsFrameData(bool ASending) const override {
        return static_cast<bool>(ASending ? FOwner.OnFrameSend : FOwner.OnFrameReceive);
    }
    void ReportError(std::exception_ptr AError) override { FOwner.DoHandleException(AError); }
    void InvalidFrameDiscarded() override { FOwner.DoInvalidFrameDiscard(); }
    void ProcessQuery(TModbusTransaction& ATransaction) override {
        FOwner.ProcessRemoteTransaction(ATransaction);
    }

private:
    TModbusConnection& FOwner;
};

// Shared with the dispatcher calls that deliver its messages, which may run after the
// connection has gone; its messages then go with it.
struct TModbusConnection::TInternalWindow {
    std::mutex FLock;
    std::deque<TConnectionMessage> FMessages;
    TModbusConnection* FOwner = nullptr;
    void DispatchOne();
};
