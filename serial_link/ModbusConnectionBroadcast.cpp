// The connection's own writes: broadcasts to address 0 that go through the client loop
// without any client and are never answered.
#include "serial_link/ModbusConnection.h"
#include "serial_link/ModbusRequests.h"
#include "serial_link/Transaction.h"

namespace {

// Shared tail of the four writes, which differ only in the APutFields callback that adds function
// code and data. Callers run CheckOpened and any range check first, so a refused write takes no ID
// and queues nothing.
template <typename FFields>
uint32_t QueueBroadcast(TModbusConnection& AConnection, void* AUserData, FFields&& APutFields) {
    auto transaction = std::make_unique<TModbusTransaction>(
        static_cast<uint32_t>(AConnection.DetermineMaximumFrameSize()));
    transaction->Info = TTransactionInfo{};
    transaction->Info.ID = AConnection.GetNextUniqueID();
    transaction->Info.Address = BroadcastAddress;
    transaction->Info.UserData = AUserData;
    // These three steps follow the byte order of the frame. The error check is computed over the
    // bytes before it, so it has to come last.
    AConnection.EmitHeader(nullptr, transaction->QueryBuffer());
    APutFields(transaction->QueryBuffer());
    AConnection.EmitErrorCheck(transaction->QueryBuffer());
    // Copied out before the move, after which transaction may no longer own the object.
    const uint32_t id = transaction->Info.ID;
    AConnection.EnqueueTransaction(std::move(transaction), nullptr);
    return id;
}

} // namespace

uint32_t TModbusConnection::WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData) {
    CheckOpened();
    // The lambda can capture by reference because QueueBroadcast runs it before returning and does
    // not keep it.
    return QueueBroadcast(*this, UserData,
                          [&](TModbusBuffer& B) { PutWriteSingleCoil(B, BitAddr, BitValue); });
}

uint32_t TModbusConnection::WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue,
                                                void* UserData) {
    CheckOpened();
    return QueueBroadcast(*this, UserData,
                          [&](TModbusBuffer& B) { PutWriteSingleRegister(B, RegAddr, RegValue); });
}

uint32_t TModbusConnection::WriteMultipleCoils(uint16_t StartBit, std::span<const bool> BitValues,
                                               void* UserData) {
    CheckOpened();
    // The size is passed as 64 bits, so an oversized span is refused here instead of being cut to
    // 16 bits when the count is written. An empty span is refused too.
    CheckBitRange(StartBit, static_cast<int64_t>(BitValues.size()), MaxWriteBitCount);
    return QueueBroadcast(*this, UserData,
                          [&](TModbusBuffer& B) { PutWriteMultipleCoils(B, StartBit, BitValues); });
}

uint32_t TModbusConnection::WriteMultipleRegisters(uint16_t StartReg,
                                                   std::span<const uint16_t> RegValues,
                                                   void* UserData) {
    CheckOpened();
    CheckRegisterRange(StartReg, static_cast<int64_t>(RegValues.size()), MaxRegCountToWrite);
    // The values are written into the query buffer during this call, so RegValues need not outlive
    // it.
    return QueueBroadcast(*this, UserData, [&](TModbusBuffer& B) {
        PutWriteMultipleRegisters(B, StartReg, RegValues);
    });
}
