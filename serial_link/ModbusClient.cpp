/*
 * Turns method calls into Modbus query frames and queues them on the connection, and raises the
 * client's events for finished work. Requests follow one path: check the connection, check the
 * arguments where there is something to check, let BeginRequest create a transaction with its
 * header, put the command and its data, and let FinishRequest close and queue it. The order
 * matters, because the buffer is written strictly at its cursor and BeginRequest uses the
 * connection without testing it. The Do... methods at the end are the way back out, each handing
 * its arguments to the matching event slot.
 */
#include "serial_link/ModbusClient.h"

#include "serial_link/ModbusConnection.h"
#include "serial_link/SerialLinkErrors.h"

// ExceptionCodeToStr indexes this table with the result of CodeToServerException, so the order of
// the texts must stay in step with TServerException; entry 0 is the text for an unknown code.
const std::array<const char*, 9> ServerExceptions{
    "Unknown exception code", "Illegal command",      "Illegal data address",
    "Illegal data value",     "Server failure",       "Acknowledge",
    "Server is busy",         "Negative acknowledge", "Memory parity error"};

TModbusClient::~TModbusClient() {
    // Set before detaching, so that Destroying() already answers true while the connection is
    // unregistering this client.
    FDestroying = true;
    // Transactions still queued are carried out and dropped at delivery.
    SetConnection(nullptr);
}

void TModbusClient::SetConnection(TModbusConnection* Value) {
    if (Value == FConnection)
        return;
    // The old connection is left before the new one is joined, so the client is not registered
    // with both by this method. FConnection still names the old connection during UnregisterClient
    // and already names the new one during RegisterClient.
    if (FConnection)
        FConnection->UnregisterClient(this);
    FConnection = Value;
    if (FConnection)
        FConnection->RegisterClient(this);
}

void TModbusClient::ConnectionDestroying(TModbusConnection* AConnection) {
    // Only the connection in use clears the pointer; a notice from another one changes nothing.
    // There is no UnregisterClient call here, as the connection itself is going away.
    if (AConnection == FConnection)
        FConnection = nullptr;
}

void TModbusClient::SetServerAddress(uint8_t Value) {
    // Setting the same address again returns here, which keeps the waiting queries in the queue.
    if (Value == FServerAddress)
        return;
    // Queries still waiting for the old address are dropped unsent.
    if (FConnection)
        FConnection->DiscardPendingTransactions(this);
    FServerAddress = Value;
}

void TModbusClient::SetMaxConsecutiveTimeouts(int32_t Value) {
    // Clamping comes before the comparison, so passing -5 when the limit is already -1 counts as
    // no change and leaves the running count alone.
    if (Value < -1)
        Value = -1;
    if (Value == FMaxConsecutiveTimeouts)
        return;
    FMaxConsecutiveTimeouts = Value;
    // A changed limit starts counting afresh, so timeouts gathered under the old limit do not
    // count towards the new one.
    FConsecutiveTimeoutCount = 0;
}

void TModbusClient::CheckConnected() const {
    // The null test must stay first, since the other two conditions call through the pointer.
    // Request methods call this before BeginRequest, which dereferences FConnection unchecked.
    if (!FConnection || !FConnection->Active() || FConnection->Loading())
        SerialLinkError(ekNoActiveConnection);
}

void TModbusClient::CheckDisconnected() const {
    // The exact opposite of the condition in CheckConnected: in any given state one of the two
    // checks passes and the other raises. A connection that is still loading counts as
    // disconnected.
    if (FConnection && FConnection->Active() && !FConnection->Loading())
        SerialLinkError(ekClientMustBeDisconnected);
}

// Needs a connection, which the caller has established with CheckConnected. The transaction is
// owned by the returned pointer until FinishRequest queues it, so an exception while the request
// is being built simply destroys it and nothing is queued.
std::unique_ptr<TModbusTransaction> TModbusClient::BeginRequest(void* UserData) {
    auto transaction = std::make_unique<TModbusTransaction>(
        static_cast<uint32_t>(FConnection->DetermineMaximumFrameSize()));
    // Fields of Info that are not assigned below start from their defaults.
    transaction->Info = TTransactionInfo{};
    transaction->Info.ID = FConnection->GetNextUniqueID();
    transaction->Info.Address = FServerAddress;
    transaction->Info.UserData = UserData;
    // The header goes in first because the caller's Puts continue from the cursor it leaves
    // behind.
    FConnection->EmitHeader(this, transaction->QueryBuffer());
    return transaction;
}

uint32_t TModbusClient::FinishRequest(std::unique_ptr<TModbusTransaction> Transaction) {
    // This has to follow the last byte of the request: the buffer's CRC16 and LRC8 cover what lies
    // before the cursor, so anything put later would not be covered.
    FConnection->EmitErrorCheck(Transaction->QueryBuffer());
    // The ID is copied out now because the move below leaves Transaction empty.
    const uint32_t id = Transaction->Info.ID;
    FConnection->EnqueueTransaction(std::move(Transaction), this);
    return id;
}

namespace {

// Read requests of a start and a count.
void PutStartAndCount(TModbusBuffer& ABuffer, uint8_t ACommand, uint16_t AStart, uint16_t ACount) {
    // Writes five bytes, words high byte first: a start of 107 and a count of 3 give the command
    // followed by 00 6B 00 03.
    ABuffer.PutByte(ACommand);
    ABuffer.PutWordHiLo(AStart);
    ABuffer.PutWordHiLo(ACount);
}

// The checks of a file-record list; the sizes are those of the query and the reply.
void NeedValidFileRecordList(const TModbusFileRecordList& AList, bool AWrite) {
    // An empty list is refused here, so the record loops of both callers run at least once.
    if (AList.Count() < 1)
        SerialLinkError(ekFileRecordListInvalid);
    // Both sizes start at 2 for the command byte and the byte count that precede the records.
    int64_t querySize = 2;
    int64_t replySize = 2;
    for (int32_t i = 0; i < AList.Count(); ++i) {
        const int64_t regs = AList.GetItem(i).RegCount();
        // A record's fixed part is 7 bytes: reference type 1, file 2, start 2, count 2. A write
        // also carries the values, so writing one record of 3 registers takes 2 + 13 = 15 bytes,
        // while reading it takes 2 + 7 = 9.
        querySize += AWrite ? 2 * regs + 7 : 7;
        // In a read reply a record costs 2 bytes besides its values, so one record of 3 registers
        // makes 2 + 8 = 10 bytes.
        replySize += 2 * regs + 2;
    }
    // A read must fit both ways: many short records can overfill the query, a few long ones the
    // reply. The reply size computed above describes a read, so a write is judged by its query
    // alone.
    if (querySize > MaxPDUDataSize || (!AWrite && replySize > MaxPDUDataSize))
        SerialLinkError(ekFileRecordListInvalid);
}

} // namespace

uint32_t TModbusClient::ReadCoils(uint16_t StartBit, uint16_t BitCount, void* UserData) {
    CheckConnected();
    // The range is checked before BeginRequest, so a refused request takes no ID from the
    // connection and leaves the queue untouched. The other range-checked requests keep the same
    // order.
    CheckBitRange(StartBit, BitCount, MaxReadBitCount);
    auto t = BeginRequest(UserData);
    PutStartAndCount(t->QueryBuffer(), Cmd_ReadCoils, StartBit, BitCount);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadDiscreteInputs(uint16_t StartBit, uint16_t BitCount, void* UserData) {
    CheckConnected();
    CheckBitRange(StartBit, BitCount, MaxReadBitCount);
    auto t = BeginRequest(UserData);
    PutStartAndCount(t->QueryBuffer(), Cmd_ReadDiscreteInputs, StartBit, BitCount);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadHoldingRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData) {
    CheckConnected();
    // Registers have their own limit, separate from the bit limit used for coils and discrete
    // inputs.
    CheckRegisterRange(StartReg, RegCount, MaxRegCountToRead);
    auto t = BeginRequest(UserData);
    PutStartAndCount(t->QueryBuffer(), Cmd_ReadHoldingRegisters, StartReg, RegCount);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadInputRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData) {
    CheckConnected();
    CheckRegisterRange(StartReg, RegCount, MaxRegCountToRead);
    auto t = BeginRequest(UserData);
    PutStartAndCount(t->QueryBuffer(), Cmd_ReadInputRegisters, StartReg, RegCount);
    return FinishRequest(std::move(t));
}

// A single item has no count to check, so every 16-bit address is accepted here and the connection
// check is the only one made.
uint32_t TModbusClient::WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData) {
    CheckConnected();
    auto t = BeginRequest(UserData);
    PutWriteSingleCoil(t->QueryBuffer(), BitAddr, BitValue);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData) {
    CheckConnected();
    auto t = BeginRequest(UserData);
    PutWriteSingleRegister(t->QueryBuffer(), RegAddr, RegValue);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadExceptionStatus(void* UserData) {
    CheckConnected();
    auto t = BeginRequest(UserData);
    t->QueryBuffer().PutByte(Cmd_ReadExceptionStatus);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::Diagnostics(TDiagnosticAction Action, void* UserData) {
    CheckConnected();
    // Action indexes DiagnosticActions below, so a value cast from outside the table has to be
    // stopped first.
    if (Action >= DiagnosticActions.size())
        SerialLinkError(ekDiagnosticActionUnknown);
    auto t = BeginRequest(UserData);
    t->QueryBuffer().PutByte(Cmd_Diagnostics);
    t->QueryBuffer().PutWordHiLo(DiagnosticActions[Action]);
    // The data word depends on the action and is chosen by DiagnosticData; the caller has no say
    // in it.
    t->QueryBuffer().PutWordHiLo(DiagnosticData(Action));
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::WriteMultipleCoils(uint16_t StartBit, std::span<const bool> BitValues,
                                           void* UserData) {
    CheckConnected();
    // The size is passed as 64 bits rather than narrowed to 16, where a span of 65537 values would
    // wrap to 1 and look like a valid count.
    CheckBitRange(StartBit, static_cast<int64_t>(BitValues.size()), MaxWriteBitCount);
    auto t = BeginRequest(UserData);
    PutWriteMultipleCoils(t->QueryBuffer(), StartBit, BitValues);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::WriteMultipleRegisters(uint16_t StartReg,
                                               std::span<const uint16_t> RegValues,
                                               void* UserData) {
    CheckConnected();
    CheckRegisterRange(StartReg, static_cast<int64_t>(RegValues.size()), MaxRegCountToWrite);
    auto t = BeginRequest(UserData);
    PutWriteMultipleRegisters(t->QueryBuffer(), StartReg, RegValues);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReportServerID(void* UserData) {
    CheckConnected();
    auto t = BeginRequest(UserData);
    t->QueryBuffer().PutByte(Cmd_ReportServerID);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
    CheckConnected();
    NeedValidFileRecordList(FileRecList, false);
    auto t = BeginRequest(UserData);
    auto& q = t->QueryBuffer();
    q.PutByte(Cmd_ReadFileRecord);
    // The byte count covers the records that follow, 7 bytes apiece: three records give 21. No
    // register values are sent in a read.
    q.PutByte(static_cast<uint8_t>(7 * FileRecList.Count()));
    for (int32_t i = 0; i < FileRecList.Count(); ++i) {
        const auto& record = FileRecList.GetItem(i);
        q.PutByte(ReferenceType);
        q.PutWordHiLo(record.FileID);
        q.PutWordHiLo(record.StartReg());
        q.PutWordHiLo(static_cast<uint16_t>(record.RegCount()));
    }
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
    CheckConnected();
    NeedValidFileRecordList(FileRecList, true);
    auto t = BeginRequest(UserData);
    auto& q = t->QueryBuffer();
    // The byte count stands in front of the records, so one pass adds it up and a second writes
    // them. Records of 1 and 3 registers give 9 + 13 = 22, the same sizes NeedValidFileRecordList
    // has counted.
    int32_t byteCount = 0;
    for (int32_t i = 0; i < FileRecList.Count(); ++i)
        byteCount += 7 + 2 * FileRecList.GetItem(i).RegCount();
    q.PutByte(Cmd_WriteFileRecord);
    q.PutByte(static_cast<uint8_t>(byteCount));
    for (int32_t i = 0; i < FileRecList.Count(); ++i) {
        const auto& record = FileRecList.GetItem(i);
        q.PutByte(ReferenceType);
        q.PutWordHiLo(record.FileID);
        q.PutWordHiLo(record.StartReg());
        q.PutWordHiLo(static_cast<uint16_t>(record.RegCount()));
        for (uint16_t value : record.RegValues())
            q.PutWordHiLo(value);
    }
    return FinishRequest(std::move(t));
}

// By the Modbus rule the server computes (current AND AndMask) OR (OrMask AND NOT AndMask). With a
// register at 0x00FF, masks 0x00F0 and 0x0005 leave 0x00F5. The master sends only the masks and
// needs no prior read.
uint32_t TModbusClient::MaskWriteSingleRegister(uint16_t RegAddr, uint16_t AndMask, uint16_t OrMask,
                                                void* UserData) {
    CheckConnected();
    auto t = BeginRequest(UserData);
    auto& q = t->QueryBuffer();
    q.PutByte(Cmd_MaskWriteRegister);
    q.PutWordHiLo(RegAddr);
    q.PutWordHiLo(AndMask);
    q.PutWordHiLo(OrMask);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::ReadWriteMultipleRegisters(uint16_t StartRegToRead, uint16_t RegCountToRead,
                                                   uint16_t StartRegToWrite,
                                                   std::span<const uint16_t> RegValuesToWrite,
                                                   void* UserData) {
    CheckConnected();
    // The two ranges are independent and have different limits: the written values share the query
    // with the extra read fields.
    CheckRegisterRange(StartRegToRead, RegCountToRead, MaxRegCountToRead);
    CheckRegisterRange(StartRegToWrite, static_cast<int64_t>(RegValuesToWrite.size()),
                       MaxReadWriteRegCountToWrite);
    auto t = BeginRequest(UserData);
    auto& q = t->QueryBuffer();
    q.PutByte(Cmd_ReadWriteMultipleRegisters);
    q.PutWordHiLo(StartRegToRead);
    q.PutWordHiLo(RegCountToRead);
    q.PutWordHiLo(StartRegToWrite);
    q.PutWordHiLo(static_cast<uint16_t>(RegValuesToWrite.size()));
    // Two bytes for each register, so 4 values give a byte count of 8; the word before it holds
    // the register count itself.
    q.PutByte(static_cast<uint8_t>(2 * RegValuesToWrite.size()));
    for (uint16_t value : RegValuesToWrite)
        q.PutWordHiLo(value);
    return FinishRequest(std::move(t));
}

uint32_t TModbusClient::InitCustomTransaction(uint8_t Command, std::span<const uint8_t> RequestData,
                                              bool PromiscuousMode, void* UserData) {
    CheckConnected();
    // Compared as size_t, before the size is cast to int32_t for PutBlock, so an oversized span
    // cannot slip through by wrapping.
    if (RequestData.size() > static_cast<size_t>(MaxRequestDataSize))
        SerialLinkError(ekRequestDataSizeInvalid, static_cast<int64_t>(RequestData.size()));
    auto t = BeginRequest(UserData);
    t->Custom = true;
    t->Promiscuous = PromiscuousMode;
    t->QueryBuffer().PutByte(Command);
    // With no request data PutBlock returns at once, so the pointer of an empty span is never used
    // and the query carries the command alone.
    t->QueryBuffer().PutBlock(RequestData.data(), static_cast<int32_t>(RequestData.size()));
    return FinishRequest(std::move(t));
}

std::string TModbusClient::ExceptionCodeToStr(uint8_t ExceptionCode) {
    // The table text is copied into a string of its own, which the translation event may then
    // change without affecting ServerExceptions.
    std::string description = ServerExceptions[CodeToServerException(ExceptionCode)];
    DoTranslateExceptionCode(ExceptionCode, description);
    return description;
}

// ---- event raisers ----

namespace {

// Calls an event slot when one is assigned.
template <typename TSlot, typename... TArgs>
void Raise(const TSlot& ASlot, TModbusClient* ASender, TArgs&&... AArgs) {
    // Calling an empty std::function would throw std::bad_function_call, so an unassigned event is
    // skipped.
    if (ASlot)
        ASlot(ASender, std::forward<TArgs>(AArgs)...);
}

} // namespace

void TModbusClient::DoCoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                const TBitValues& BitValues) {
    Raise(OnCoilsRead, this, Info, StartBit, BitCount, BitValues);
}
void TModbusClient::DoConsecutiveTimeoutLimitExceed() {
    if (OnConsecutiveTimeoutLimitExceed)
        OnConsecutiveTimeoutLimitExceed(this);
}
// The handler gets the transaction itself instead of decoded values, by non-const reference, so it
// can work with the raw buffers.
void TModbusClient::DoCustomTransactionComplete(TModbusTransaction& Transaction, uint8_t Command) {
    Raise(OnCustomTransactionComplete, this, Transaction, Command);
}
void TModbusClient::DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action,
                                  uint16_t Result) {
    Raise(OnDiagnostics, this, Info, Action, Result);
}
void TModbusClient::DoDiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit,
                                         uint16_t BitCount, const TBitValues& BitValues) {
    Raise(OnDiscreteInputsRead, this, Info, StartBit, BitCount, BitValues);
}
void TModbusClient::DoExceptionStatusRead(const TTransactionInfo& Info,
                                          const TExceptionStatusValues& StatusValues) {
    Raise(OnExceptionStatusRead, this, Info, StatusValues);
}
void TModbusClient::DoFileRecordRead(const TTransactionInfo& Info,
                                     const TModbusFileRecordList& FileRecList) {
    Raise(OnFileRecordRead, this, Info, FileRecList);
}
void TModbusClient::DoFileRecordWrite(const TTransactionInfo& Info,
                                      const TModbusFileRecordList& FileRecList) {
    Raise(OnFileRecordWrite, this, Info, FileRecList);
}
void TModbusClient::DoHoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                           uint16_t RegCount, const TRegValues& RegValues) {
    Raise(OnHoldingRegistersRead, this, Info, StartReg, RegCount, RegValues);
}
void TModbusClient::DoInputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                         uint16_t RegCount, const TRegValues& RegValues) {
    Raise(OnInputRegistersRead, this, Info, StartReg, RegCount, RegValues);
}
void TModbusClient::DoMultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit,
                                         uint16_t BitCount, const TBitValues& BitValues) {
    Raise(OnMultipleCoilsWrite, this, Info, StartBit, BitCount, BitValues);
}
// Reports both halves of the combined request in one event: first the range that was read, then
// the range that was written.
void TModbusClient::DoMultipleRegistersReadWrite(const TTransactionInfo& Info,
                                                 uint16_t StartRegToRead, uint16_t RegCountToRead,
                                                 const TRegValues& RegValuesToRead,
                                                 uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                                 const TRegValues& RegValuesToWrite) {
    Raise(OnMultipleRegistersReadWrite, this, Info, StartRegToRead, RegCountToRead, RegValuesToRead,
          StartRegToWrite, RegCountToWrite, RegValuesToWrite);
}
void TModbusClient::DoMultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg,
                                             uint16_t RegCount, const TRegValues& RegValues) {
    Raise(OnMultipleRegistersWrite, this, Info, StartReg, RegCount, RegValues);
}
void TModbusClient::DoServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                                 const TServerIdentificationData& Data) {
    Raise(OnServerIdentificationReport, this, Info, Count, Data);
}
void TModbusClient::DoSingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr,
                                      bool BitValue) {
    Raise(OnSingleCoilWrite, this, Info, BitAddr, BitValue);
}
void TModbusClient::DoSingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                              uint16_t AndMask, uint16_t OrMask) {
    Raise(OnSingleRegisterMaskWrite, this, Info, RegAddr, AndMask, OrMask);
}
void TModbusClient::DoSingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                          uint16_t RegValue) {
    Raise(OnSingleRegisterWrite, this, Info, RegAddr, RegValue);
}
void TModbusClient::DoTransactionProcessed(const TTransactionInfo& Info, uint8_t Command,
                                           bool Custom) {
    Raise(OnTransactionProcessed, this, Info, Command, Custom);
}
// Description goes through by reference, so a handler edits the caller's string in place; without
// a handler the built-in text stands.
void TModbusClient::DoTranslateExceptionCode(uint8_t ExceptionCode, std::string& Description) {
    Raise(OnTranslateExceptionCode, this, ExceptionCode, Description);
}
