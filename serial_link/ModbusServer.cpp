#include "serial_link/ModbusServer.h"

#include "common/ModbusProtocol.h"
#include "serial_link/BitPacking.h"
#include "serial_link/FrameCodec.h"
#include "serial_link/ModbusConnection.h"
#include "serial_link/SerialLinkErrors.h"

#include <array>
#include <cstddef>

namespace {

// Where a query's fields sit: start address (or item address), quantity (or value),
// then, for the multiple writes, a byte count that is not relied on and the values.
constexpr int32_t FirstFieldPosition = 2;
constexpr int32_t SecondFieldPosition = 4;
constexpr int32_t ValuesPosition = 7;

// The fields of a received query. A field must lie before the error check: the buffer's
// own room check is against its capacity, and bytes past a short query are the check or
// leftovers of an earlier frame, never data to act on.
class TQueryReader {
public:
    // The usable data ends where the error check begins. An RTU read query of 8 bytes with its
    // 2-byte CRC gives an end of 6, so the word at position 4 is the last that fits. A query
    // shorter than its check gives a negative end, and no field is found in it.
    TQueryReader(TModbusBuffer& ABuffer, TTransmissionMode AMode)
        : FBuffer(ABuffer), FDataEnd(ABuffer.Size() - DetermineErrorCheckSize(AMode)) {}

    bool Holds(int32_t APosition, int32_t ASize) const {
        return APosition >= 0 && ASize >= 0 && APosition + ASize <= FDataEnd;
    }
    // Leaves AValue untouched when the word does not fit. On success the buffer's position has
    // moved, so a caller that goes on reading the buffer directly must set the position first.
    bool Word(int32_t APosition, uint16_t& AValue) {
        if (!Holds(APosition, 2))
            return false;
        FBuffer.SetPosition(APosition);
        AValue = FBuffer.GetWordHiLo();
        return true;
    }
    TModbusBuffer& Buffer() { return FBuffer; }

private:
    TModbusBuffer& FBuffer;
    int32_t FDataEnd;
};

// Clears the active transaction however processing ends.
class TActiveTransactionGuard {
public:
    // The slot is a reference to the server's own pointer, so setting and clearing it here is seen
    // at once by CheckActiveTransaction.
    TActiveTransactionGuard(TModbusTransaction*& ASlot, TModbusTransaction& ATransaction)
        : FSlot(ASlot) {
        FSlot = &ATransaction;
    }
    ~TActiveTransactionGuard() { FSlot = nullptr; }
    // A copy would clear the slot when it is destroyed, while the transaction is still being
    // processed.
    TActiveTransactionGuard(const TActiveTransactionGuard&) = delete;
    TActiveTransactionGuard& operator=(const TActiveTransactionGuard&) = delete;

private:
    TModbusTransaction*& FSlot;
};

bool IsBroadcast(const TModbusTransaction& T) {
    return T.Info.Address == BroadcastAddress;
}

// start + quantity <= 65536: the last item has an address.
bool RangeFits(uint16_t AStart, uint16_t AQuantity) {
    // Start 65535 with quantity 1 gives 65536 and fits; quantity 2 gives 65537 and does not. The
    // handlers rely on this when they cast start + i back to 16 bits: after this check the sum
    // cannot wrap to address 0.
    return uint32_t{AStart} + AQuantity <= 0x10000;
}

} // namespace

TModbusServer::~TModbusServer() {
    // Unregisters from the connection, which would otherwise keep a pointer to a destroyed server.
    SetConnection(nullptr);
}

void TModbusServer::SetAddress(uint8_t Value) {
    if (Value == FAddress)
        return;
    // A value out of range raises before the assignment, so the old address stays in force.
    if (Value < MinServerAddress || Value > MaxServerAddress)
        SerialLinkError(ekValueOutOfRange, MinServerAddress, MaxServerAddress);
    FAddress = Value;
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
    if (Value == FConnection)
        return;
    // The old connection is left before the new one is joined, so the server is not registered
    // with both. Setting the same connection again returns above and does not register twice.
    if (FConnection)
        FConnection->UnregisterServer(this);
    FConnection = Value;
    if (FConnection)
        FConnection->RegisterServer(this);
}

void TModbusServer::ConnectionDestroying(TModbusConnection* AConnection) {
    // The connection empties its own list; only the reference goes.
    if (AConnection == FConnection)
        FConnection = nullptr;
}

void TModbusServer::CheckConnected() const {
    bool usable = FConnection && FConnection->Active();
    if (usable) {
        // The connection's own test also refuses one that is still restoring settings.
        try {
            FConnection->CheckOpened();
        } catch (const ESerialLinkError&) {
            // Whatever reason the connection gave is replaced by the single ekNoActiveConnection
            // below. Exceptions of other types pass through.
            usable = false;
        }
    }
    if (!usable)
        SerialLinkError(ekNoActiveConnection);
}

void TModbusServer::CheckActiveTransaction() const {
    // The slot is set only while ProcessTransaction runs, so this raises when called outside the
    // handling of a query.
    if (!FActiveTransaction)
        SerialLinkError(ekNoActiveTransaction);
}

// Lets code that runs during a transaction, such as an event handler, choose the exception itself.
// The reply it leaves in the buffer makes EmitNormalReply do nothing later, but it does not stop
// the handler that is under way.
void TModbusServer::EmitExceptionReply(TServerException Exception) {
    CheckActiveTransaction();
    const uint8_t command = AcquireModbusCommand(FActiveTransaction->QueryBuffer());
    BuildExceptionReply(FActiveTransaction->ReplyBuffer(), command, Exception);
}

void TModbusServer::BuildExceptionReply(TModbusBuffer& Buffer, uint8_t Command,
                                        TServerException Exception) {
    CheckConnected();
    // Starts the reply afresh, so anything written to the buffer earlier is replaced rather than
    // followed by the exception.
    Buffer.SetSize(0);
    FConnection->EmitHeader(*this, Buffer);
    // The high bit marks an exception to the client: a refused 0x03 comes back as 0x83, followed
    // by the one-byte exception code.
    Buffer.PutByte(static_cast<uint8_t>(Command | 0x80));
    Buffer.PutByte(static_cast<uint8_t>(Exception));
    FConnection->EmitErrorCheck(Buffer);
    // The event comes last, when the reply is complete.
    DoCommandHandlerException(Command, Exception, static_cast<uint8_t>(Exception));
}

void TModbusServer::Refuse(TModbusTransaction& T, uint8_t Command, TServerException Exception,
                           bool AWriteHandler) {
    // A refused broadcast write ends here without a reply, and OnCommandHandlerException is not
    // raised for it either.
    if (AWriteHandler && IsBroadcast(T))
        return;
    BuildExceptionReply(T.ReplyBuffer(), Command, Exception);
}

void TModbusServer::EmitNormalReply(TModbusTransaction& T, uint8_t Command, const uint8_t* AData,
                                    int32_t ASize) {
    TModbusBuffer& reply = T.ReplyBuffer();
    // A reply is already there, for instance from EmitExceptionReply called in an event handler.
    // It wins, and the normal data is dropped.
    if (reply.Size() != 0)
        return;
    FConnection->EmitHeader(*this, reply);
    reply.PutByte(Command);
    reply.PutBlock(AData, ASize);
    FConnection->EmitErrorCheck(reply);
}

void TModbusServer::ProcessTransaction(TModbusTransaction& Transaction) {
    CheckConnected();
    // Must stand before the first event is raised, so that handlers can use EmitExceptionReply.
    // Its destructor clears the slot on every return below and when an exception leaves this
    // method.
    TActiveTransactionGuard guard(FActiveTransaction, Transaction);
    const uint8_t command = AcquireModbusCommand(Transaction.QueryBuffer());
    switch (command) {
    case Cmd_ReadCoils:
    case Cmd_ReadDiscreteInputs:
    case Cmd_ReadHoldingRegisters:
    case Cmd_ReadInputRegisters:
    case Cmd_WriteSingleCoil:
    case Cmd_WriteSingleRegister:
    case Cmd_WriteMultipleCoils:
    case Cmd_WriteMultipleRegisters:
        // The application is asked only about commands implemented here. Leaving this switch by
        // break is the one way on to the dispatch below; a refusal is answered like an unknown
        // command.
        if (DoAcceptCommand(command))
            break;
        [[fallthrough]];
    default:
        // CommandNotSupported: a broadcast is never answered, not even with this.
        if (!IsBroadcast(Transaction))
            BuildExceptionReply(Transaction.ReplyBuffer(), command, seIllegalCommand);
        return;
    }
    switch (command) {
    case Cmd_ReadCoils:
    case Cmd_ReadDiscreteInputs:
        ProcessReadDiscreteBits(Transaction, command);
        break;
    case Cmd_ReadHoldingRegisters:
    case Cmd_ReadInputRegisters:
        ProcessReadModbusRegisters(Transaction, command);
        break;
    case Cmd_WriteSingleCoil:
        ProcessWriteSingleCoil(Transaction);
        break;
    case Cmd_WriteSingleRegister:
        ProcessWriteSingleRegister(Transaction);
        break;
    case Cmd_WriteMultipleCoils:
        ProcessWriteMultipleCoils(Transaction);
        break;
    case Cmd_WriteMultipleRegisters:
        ProcessWriteMultipleRegisters(Transaction);
        break;
    default:
        // Reached only if a command is listed in the first switch but not in this one, so a new
        // command has to be added to both.
        InternalError();
    }
}

// Serves coils and discrete inputs, which differ only in the events they raise. The order of the
// checks decides which exception a client sees: a short query or bad quantity is an illegal value,
// a range past the last address an illegal address.
void TModbusServer::ProcessReadDiscreteBits(TModbusTransaction& T, uint8_t Command) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t start = 0;
    uint16_t quantity = 0;
    if (!query.Word(FirstFieldPosition, start) || !query.Word(SecondFieldPosition, quantity) ||
        quantity < 1 || quantity > MaxReadBitCount)
        return Refuse(T, Command, seIllegalDataValue, false);
    if (!RangeFits(start, quantity))
        return Refuse(T, Command, seIllegalDataAddress, false);
    const bool coils = Command == Cmd_ReadCoils;
    // Permission for the whole range is settled before the first value is fetched, so one
    // forbidden address refuses the query without any value event.
    for (uint32_t i = 0; i < quantity; ++i) {
        const auto address = static_cast<uint16_t>(start + i);
        if (!(coils ? DoCanReadCoil(address) : DoCanReadDiscreteInput(address)))
            return Refuse(T, Command, seIllegalDataAddress, false);
    }
    std::array<bool, MaxReadBitCount> values{};
    try {
        for (uint32_t i = 0; i < quantity; ++i) {
            const auto address = static_cast<uint16_t>(start + i);
            values[i] = coils ? DoGetCoilValue(address) : DoGetDiscreteInputValue(address);
        }
    } catch (...) {
        // Whatever a value handler throws ends here as a server failure instead of reaching the
        // caller of ProcessTransaction.
        if (!IsBroadcast(T))
            BuildExceptionReply(T.ReplyBuffer(), Command, seServerFailure);
        return;
    }
    // Byte count, then the bits, packed as on the line.
    TModbusBuffer data(1 + DetermineEncodedSize(MaxReadBitCount));
    // Ten bits need two bytes, so the data is three bytes long: the count 2 and the two packed
    // bytes.
    data.PutByte(static_cast<uint8_t>(DetermineEncodedSize(quantity)));
    EncodeBits(std::span<const bool>(values.data(), quantity), data);
    EmitNormalReply(T, Command, data.StartPtr(), data.Size());
}

// Follows the same order of checks as ProcessReadDiscreteBits, with holding and input registers
// told apart by the command.
void TModbusServer::ProcessReadModbusRegisters(TModbusTransaction& T, uint8_t Command) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t start = 0;
    uint16_t quantity = 0;
    if (!query.Word(FirstFieldPosition, start) || !query.Word(SecondFieldPosition, quantity) ||
        quantity < 1 || quantity > MaxReadRegisterCount)
        return Refuse(T, Command, seIllegalDataValue, false);
    if (!RangeFits(start, quantity))
        return Refuse(T, Command, seIllegalDataAddress, false);
    const bool holding = Command == Cmd_ReadHoldingRegisters;
    for (uint32_t i = 0; i < quantity; ++i) {
        const auto address = static_cast<uint16_t>(start + i);
        if (!(holding ? DoCanReadHoldingRegister(address) : DoCanReadInputRegister(address)))
            return Refuse(T, Command, seIllegalDataAddress, false);
    }
    TModbusBuffer data(1 + 2 * MaxReadRegisterCount);
    // The count goes in before the values are known. Three registers give 6, and the protocol's
    // limit of 125 gives 250, which still fits the byte.
    data.PutByte(static_cast<uint8_t>(2 * quantity));
    // Values are gathered in a local buffer, so a handler that throws halfway leaves no partial
    // data in the reply.
    try {
        for (uint32_t i = 0; i < quantity; ++i) {
            const auto address = static_cast<uint16_t>(start + i);
            data.PutWordHiLo(holding ? DoGetHoldingRegisterValue(address)
                                     : DoGetInputRegisterValue(address));
        }
    } catch (...) {
        if (!IsBroadcast(T))
            BuildExceptionReply(T.ReplyBuffer(), Command, seServerFailure);
        return;
    }
    EmitNormalReply(T, Command, data.StartPtr(), data.Size());
}

namespace {

// Turns a handler's refusal into the exception code for the client. It may be called only with a
// status other than iwsAllowWrite.
TServerException WriteRefusal(TItemWriteStatus AStatus) {
    switch (AStatus) {
    case iwsIllegalAddress:
        return seIllegalDataAddress;
    case iwsIllegalValue:
        return seIllegalDataValue;
    case iwsAllowWrite:
        break;
    }
    // Also catches a status outside the enum, since the switch has no default.
    InternalError();
}

} // namespace

void TModbusServer::ProcessWriteSingleCoil(TModbusTransaction& T) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t address = 0;
    uint16_t value = 0;
    // A coil is written with one of two fixed words. Any other value is refused rather than read
    // as on or off.
    if (!query.Word(FirstFieldPosition, address) || !query.Word(SecondFieldPosition, value) ||
        (value != CoilOff && value != CoilOn))
        return Refuse(T, Cmd_WriteSingleCoil, seIllegalDataValue, true);
    const bool on = value == CoilOn;
    const TItemWriteStatus status = DoCanWriteCoil(address, on);
    if (status != iwsAllowWrite)
        return Refuse(T, Cmd_WriteSingleCoil, WriteRefusal(status), true);
    try {
        DoSetCoilValue(address, on);
    } catch (...) {
        // Covers only the write itself: an exception thrown by the permission event above is not
        // turned into a reply here.
        return Refuse(T, Cmd_WriteSingleCoil, seServerFailure, true);
    }
    // A broadcast write has been carried out by now; only its confirmation is left out.
    if (IsBroadcast(T))
        return;
    // The confirmation repeats address and value, high byte first: address 0x0102 goes out as 01
    // 02.
    const uint8_t echo[] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    EmitNormalReply(T, Cmd_WriteSingleCoil, echo, sizeof echo);
}

void TModbusServer::ProcessWriteSingleRegister(TModbusTransaction& T) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t address = 0;
    uint16_t value = 0;
    // Any 16-bit value is well formed for a register, so only a short query is refused here;
    // whether the value suits the register is for OnCanWriteHoldingRegister to say.
    if (!query.Word(FirstFieldPosition, address) || !query.Word(SecondFieldPosition, value))
        return Refuse(T, Cmd_WriteSingleRegister, seIllegalDataValue, true);
    const TItemWriteStatus status = DoCanWriteHoldingRegister(address, value);
    if (status != iwsAllowWrite)
        return Refuse(T, Cmd_WriteSingleRegister, WriteRefusal(status), true);
    try {
        DoSetHoldingRegisterValue(address, value);
    } catch (...) {
        return Refuse(T, Cmd_WriteSingleRegister, seServerFailure, true);
    }
    if (IsBroadcast(T))
        return;
    const uint8_t echo[] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    EmitNormalReply(T, Cmd_WriteSingleRegister, echo, sizeof echo);
}

void TModbusServer::ProcessWriteMultipleCoils(TModbusTransaction& T) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t start = 0;
    uint16_t quantity = 0;
    if (!query.Word(FirstFieldPosition, start) || !query.Word(SecondFieldPosition, quantity) ||
        quantity < 1 || quantity > MaxWriteBitCount)
        return Refuse(T, Cmd_WriteMultipleCoils, seIllegalDataValue, true);
    if (!RangeFits(start, quantity))
        return Refuse(T, Cmd_WriteMultipleCoils, seIllegalDataAddress, true);
    // The space needed follows from the quantity: 10 coils take 2 bytes at positions 7 and 8, so
    // the data must reach at least position 9. Without this check the decoder could take the error
    // check for coil values.
    if (!query.Holds(ValuesPosition, DetermineEncodedSize(quantity)))
        return Refuse(T, Cmd_WriteMultipleCoils, seIllegalDataValue, true);
    std::array<bool, MaxWriteBitCount> values{};
    // Reading the quantity left the position at 6, on the byte count, which has to be skipped.
    query.Buffer().SetPosition(ValuesPosition);
    DecodeBits(query.Buffer(), std::span<bool>(values.data(), quantity));
    // Each coil is checked together with its new value, and all of them before the first is set,
    // so a refusal leaves the coils unchanged.
    for (uint32_t i = 0; i < quantity; ++i) {
        const TItemWriteStatus status = DoCanWriteCoil(static_cast<uint16_t>(start + i), values[i]);
        if (status != iwsAllowWrite)
            return Refuse(T, Cmd_WriteMultipleCoils, WriteRefusal(status), true);
    }
    try {
        for (uint32_t i = 0; i < quantity; ++i)
            DoSetCoilValue(static_cast<uint16_t>(start + i), values[i]);
    } catch (...) {
        // Coils set before the handler threw are not put back: if the fourth of ten fails, the
        // first three have already been passed on.
        return Refuse(T, Cmd_WriteMultipleCoils, seServerFailure, true);
    }
    if (IsBroadcast(T))
        return;
    // The reply confirms start and quantity only; the values are not sent back.
    const uint8_t fields[] = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                              static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
    EmitNormalReply(T, Cmd_WriteMultipleCoils, fields, sizeof fields);
}

void TModbusServer::ProcessWriteMultipleRegisters(TModbusTransaction& T) {
    TQueryReader query(T.QueryBuffer(), FConnection->TransmissionMode());
    uint16_t start = 0;
    uint16_t quantity = 0;
    if (!query.Word(FirstFieldPosition, start) || !query.Word(SecondFieldPosition, quantity) ||
        quantity < 1 || quantity > MaxWriteRegisterCount)
        return Refuse(T, Cmd_WriteMultipleRegisters, seIllegalDataValue, true);
    if (!RangeFits(start, quantity))
        return Refuse(T, Cmd_WriteMultipleRegisters, seIllegalDataAddress, true);
    std::array<uint16_t, MaxWriteRegisterCount> values{};
    // Register i sits at position 7 + 2 * i, so the third is at 11 and 12. Each word is checked
    // against the end of the data, and a query that runs short is refused before any permission or
    // write event.
    for (int32_t i = 0; i < quantity; ++i)
        if (!query.Word(ValuesPosition + 2 * i, values[static_cast<size_t>(i)]))
            return Refuse(T, Cmd_WriteMultipleRegisters, seIllegalDataValue, true);
    // As with coils, the whole block must be allowed before the first register is written.
    for (uint32_t i = 0; i < quantity; ++i) {
        const TItemWriteStatus status =
            DoCanWriteHoldingRegister(static_cast<uint16_t>(start + i), values[i]);
        if (status != iwsAllowWrite)
            return Refuse(T, Cmd_WriteMultipleRegisters, WriteRefusal(status), true);
    }
    try {
        for (uint32_t i = 0; i < quantity; ++i)
            DoSetHoldingRegisterValue(static_cast<uint16_t>(start + i), values[i]);
    } catch (...) {
        return Refuse(T, Cmd_WriteMultipleRegisters, seServerFailure, true);
    }
    if (IsBroadcast(T))
        return;
    const uint8_t fields[] = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                              static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
    EmitNormalReply(T, Cmd_WriteMultipleRegisters, fields, sizeof fields);
}

// ---- events ----

bool TModbusServer::DoAcceptCommand(uint8_t Command) {
    // Refusal is the default: without a handler, or with one that leaves the flag alone, every
    // command is answered as illegal.
    bool accept = false;
    if (OnAcceptCommand)
        OnAcceptCommand(this, Command, accept);
    return accept;
}
bool TModbusServer::DoCanReadCoil(uint16_t BitAddr) {
    // The four read permissions start as denied, so an address is readable only if a handler says
    // so; otherwise the client gets an illegal address.
    bool allow = false;
    if (OnCanReadCoil)
        OnCanReadCoil(this, BitAddr, allow);
    return allow;
}
bool TModbusServer::DoCanReadDiscreteInput(uint16_t BitAddr) {
    bool allow = false;
    if (OnCanReadDiscreteInput)
        OnCanReadDiscreteInput(this, BitAddr, allow);
    return allow;
}
bool TModbusServer::DoCanReadHoldingRegister(uint16_t RegAddr) {
    bool allow = false;
    if (OnCanReadHoldingRegister)
        OnCanReadHoldingRegister(this, RegAddr, allow);
    return allow;
}
bool TModbusServer::DoCanReadInputRegister(uint16_t RegAddr) {
    bool allow = false;
    if (OnCanReadInputRegister)
        OnCanReadInputRegister(this, RegAddr, allow);
    return allow;
}
TItemWriteStatus TModbusServer::DoCanWriteCoil(uint16_t BitAddr, bool BitValue) {
    // A write that no handler rules on is refused as an illegal address. The handler must set
    // iwsAllowWrite to let it through, or iwsIllegalValue to blame the value.
    TItemWriteStatus status = iwsIllegalAddress;
    if (OnCanWriteCoil)
        OnCanWriteCoil(this, BitAddr, BitValue, status);
    return status;
}
TItemWriteStatus TModbusServer::DoCanWriteHoldingRegister(uint16_t RegAddr, uint16_t RegValue) {
    TItemWriteStatus status = iwsIllegalAddress;
    if (OnCanWriteHoldingRegister)
        OnCanWriteHoldingRegister(this, RegAddr, RegValue, status);
    return status;
}
void TModbusServer::DoCommandHandlerException(uint8_t Command, TServerException Exception,
                                              uint8_t ExceptionCode) {
    // Purely a notification: the handler gets no means here to change the outcome through its
    // arguments.
    if (OnCommandHandlerException)
        OnCommandHandlerException(this, Command, Exception, ExceptionCode);
}
bool TModbusServer::DoGetCoilValue(uint16_t BitAddr) {
    // An allowed item whose value no handler supplies reads as off, or as 0 for registers, and is
    // not reported as an error.
    bool value = false;
    if (OnGetCoilValue)
        OnGetCoilValue(this, BitAddr, value);
    return value;
}
bool TModbusServer::DoGetDiscreteInputValue(uint16_t BitAddr) {
    bool value = false;
    if (OnGetDiscreteInputValue)
        OnGetDiscreteInputValue(this, BitAddr, value);
    return value;
}
uint16_t TModbusServer::DoGetHoldingRegisterValue(uint16_t RegAddr) {
    uint16_t value = 0;
    if (OnGetHoldingRegisterValue)
        OnGetHoldingRegisterValue(this, RegAddr, value);
    return value;
}
uint16_t TModbusServer::DoGetInputRegisterValue(uint16_t RegAddr) {
    uint16_t value = 0;
    if (OnGetInputRegisterValue)
        OnGetInputRegisterValue(this, RegAddr, value);
    return value;
}
void TModbusServer::DoSetCoilValue(uint16_t BitAddr, bool BitValue) {
    // Without a handler the value goes nowhere, and the caller carries on as after a successful
    // write. A handler reports failure by throwing, which becomes seServerFailure.
    if (OnSetCoilValue)
        OnSetCoilValue(this, BitAddr, BitValue);
}
void TModbusServer::DoSetHoldingRegisterValue(uint16_t RegAddr, uint16_t RegValue) {
    if (OnSetHoldingRegisterValue)
        OnSetHoldingRegisterValue(this, RegAddr, RegValue);
}
