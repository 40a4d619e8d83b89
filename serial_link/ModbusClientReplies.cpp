// The client's side of a finished transaction: the request is read back from the
// transaction's own query, a normal reply is checked against it and decoded, and the
// command's event fires whatever the outcome.
#include "BitPacking.h"
#include "FrameCodec.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "SerialLinkErrors.h"

#include <algorithm>

namespace {

uint8_t ReadByte(TModbusBuffer& ABuffer) {
    const uint8_t value = ABuffer.GetByte();
    ABuffer.Seek(smNextByte);
    return value;
}

uint16_t ReadWord(TModbusBuffer& ABuffer) {
    const uint16_t value = ABuffer.GetWordHiLo();
    ABuffer.Seek(smNextWord);
    return value;
}

// Runs the checks and reads of a normal reply. Whatever the library raises while doing
// so (a failed check, a read past the received data) marks the reply as not matching
// the query; values already read stay. The reads end before the error check: a reply
// shorter than its byte count says must not hand its CRC or LRC out as data.
template <typename F>
void CheckReply(TModbusTransaction& ATransaction, int32_t AErrorCheckSize, F&& AReadReply) {
    if (ATransaction.Info.Reply != srNormalReply)
        return;
    TModbusBuffer& reply = ATransaction.ReplyBuffer();
    const int32_t size = reply.Size();
    try {
        reply.SetSize(std::max(0, size - AErrorCheckSize));
        reply.SetPosition(2);
        AReadReply(reply);
    } catch (const ESerialLinkError&) {
        ATransaction.Info.Reply = srUnmatchedReply;
    }
    reply.SetSize(size);
}

void Expect(bool ACondition) {
    if (!ACondition)
        InternalError();
}

} // namespace

void TModbusClient::DoneTransaction(TModbusTransaction& Transaction) {
    CheckConnected();
    FErrorCheckSize = DetermineErrorCheckSize(FConnection->TransmissionMode());
    const uint8_t command = AcquireModbusCommand(Transaction.QueryBuffer());
    if (Transaction.Custom)
        DoneCustomTransaction(Transaction, command);
    else
        DonePublicTransaction(Transaction, command);
    DoTransactionProcessed(Transaction.Info, command, Transaction.Custom);
    KeepTrackOfConsecutiveTimeouts(Transaction.Info);
}

void TModbusClient::DonePublicTransaction(TModbusTransaction& Transaction, uint8_t Command) {
    Transaction.QueryBuffer().SetPosition(2);
    switch (Command) {
    case Cmd_ReadCoils:
    case Cmd_ReadDiscreteInputs:
        DoneReadDiscreteBits(Transaction, Command);
        break;
    case Cmd_ReadHoldingRegisters:
    case Cmd_ReadInputRegisters:
        DoneReadModbusRegisters(Transaction, Command);
        break;
    case Cmd_WriteSingleCoil:
        DoneWriteSingleCoil(Transaction);
        break;
    case Cmd_WriteSingleRegister:
        DoneWriteSingleRegister(Transaction);
        break;
    case Cmd_ReadExceptionStatus:
        DoneReadExceptionStatus(Transaction);
        break;
    case Cmd_Diagnostics:
        DoneDiagnostics(Transaction);
        break;
    case Cmd_WriteMultipleCoils:
        DoneWriteMultipleCoils(Transaction);
        break;
    case Cmd_WriteMultipleRegisters:
        DoneWriteMultipleRegisters(Transaction);
        break;
    case Cmd_ReportServerID:
        DoneReportServerID(Transaction);
        break;
    case Cmd_ReadFileRecord:
        DoneReadFileRecord(Transaction);
        break;
    case Cmd_WriteFileRecord:
        DoneWriteFileRecord(Transaction);
        break;
    case Cmd_MaskWriteRegister:
        DoneMaskWriteSingleRegister(Transaction);
        break;
    case Cmd_ReadWriteMultipleRegisters:
        DoneReadWriteMultipleRegisters(Transaction);
        break;
    default:
        break;
    }
}

void TModbusClient::DoneCustomTransaction(TModbusTransaction& Transaction, uint8_t Command) {
    const TServerReply reply = Transaction.Info.Reply;
    if (Transaction.Promiscuous &&
        (reply == srUnmatchedReply || reply == srExceptionReply || reply == srNormalReply))
        Transaction.Info.Address = AcquireServerAddress(Transaction.ReplyBuffer());
    DoCustomTransactionComplete(Transaction, Command);
}

void TModbusClient::DoneReadDiscreteBits(TModbusTransaction& Transaction, uint8_t Command) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t startBit = ReadWord(query);
    const uint16_t bitCount = ReadWord(query);
    TBitValues values(bitCount, false);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadByte(reply) == DetermineEncodedSize(bitCount));
        DecodeBits(reply, values);
    });
    if (Command == Cmd_ReadCoils)
        DoCoilsRead(Transaction.Info, startBit, bitCount, values);
    else
        DoDiscreteInputsRead(Transaction.Info, startBit, bitCount, values);
}

void TModbusClient::DoneReadModbusRegisters(TModbusTransaction& Transaction, uint8_t Command) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t startReg = ReadWord(query);
    const uint16_t regCount = ReadWord(query);
    TRegValues values(regCount, 0);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadByte(reply) / 2 == regCount);
        for (auto& value : values)
            value = ReadWord(reply);
    });
    if (Command == Cmd_ReadHoldingRegisters)
        DoHoldingRegistersRead(Transaction.Info, startReg, regCount, values);
    else
        DoInputRegistersRead(Transaction.Info, startReg, regCount, values);
}

void TModbusClient::DoneWriteSingleCoil(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t bitAddr = ReadWord(query);
    const uint16_t valueWord = ReadWord(query);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == bitAddr);
        Expect(ReadWord(reply) == valueWord);
    });
    DoSingleCoilWrite(Transaction.Info, bitAddr, valueWord == CoilOn);
}

void TModbusClient::DoneWriteSingleRegister(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t regAddr = ReadWord(query);
    const uint16_t regValue = ReadWord(query);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == regAddr);
        Expect(ReadWord(reply) == regValue);
    });
    DoSingleRegisterWrite(Transaction.Info, regAddr, regValue);
}

void TModbusClient::DoneReadExceptionStatus(TModbusTransaction& Transaction) {
    TExceptionStatusValues values(8, false);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        const uint8_t status = ReadByte(reply);
        for (int bit = 0; bit < 8; ++bit)
            values[static_cast<size_t>(bit)] = (status >> bit) & 1;
    });
    DoExceptionStatusRead(Transaction.Info, values);
}

void TModbusClient::DoneDiagnostics(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t subFunction = ReadWord(query);
    TDiagnosticAction action;
    // Queries built by Diagnostics always carry a known sub-function.
    if (!SubcommandToAction(subFunction, action))
        SerialLinkError(ekDiagnosticActionUnknown);
    const uint16_t data = ReadWord(query);
    if (action == daRestartCommsOption && data == ClearEventLogData)
        action = daRestartCommsOptionAndClearEventLog;
    uint16_t result = 0;
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == subFunction);
        switch (action) {
        case daReturnQueryData:
        case daRestartCommsOption:
        case daRestartCommsOptionAndClearEventLog:
        case daClearCountersAndDiagnosticRegister:
        case daClearOverrunCounterAndFlag:
            Expect(ReadWord(reply) == data);
            break;
        case daReturnDiagnosticRegister:
        case daForceListenOnlyMode:
        case daReturnBusMessageCount:
        case daReturnBusCommErrorCount:
        case daReturnBusExceptionErrorCount:
        case daReturnServerMessageCount:
        case daReturnServerNoReplyCount:
        case daReturnServerNegativeAcknowledgeCount:
        case daReturnServerBusyCount:
        case daReturnBusCharacterOverrunCount:
            result = ReadWord(reply);
            break;
        }
    });
    DoDiagnostics(Transaction.Info, action, result);
}

void TModbusClient::DoneWriteMultipleCoils(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t startBit = ReadWord(query);
    const uint16_t bitCount = ReadWord(query);
    ReadByte(query); // byte count
    TBitValues values(bitCount, false);
    DecodeBits(query, values);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == startBit);
        Expect(ReadWord(reply) == bitCount);
    });
    DoMultipleCoilsWrite(Transaction.Info, startBit, bitCount, values);
}

void TModbusClient::DoneWriteMultipleRegisters(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t startReg = ReadWord(query);
    const uint16_t regCount = ReadWord(query);
    ReadByte(query); // byte count
    TRegValues values(regCount, 0);
    for (auto& value : values)
        value = ReadWord(query);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == startReg);
        Expect(ReadWord(reply) == regCount);
    });
    DoMultipleRegistersWrite(Transaction.Info, startReg, regCount, values);
}

void TModbusClient::DoneReportServerID(TModbusTransaction& Transaction) {
    int32_t count = 0;
    TServerIdentificationData data;
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        count = ReadByte(reply);
        data.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            data.push_back(ReadByte(reply));
    });
    DoServerIdentificationReport(Transaction.Info, count, data);
}

void TModbusClient::DoneReadFileRecord(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    TModbusFileRecordList list;
    const int32_t records = ReadByte(query) / 7;
    int32_t expected = 0;
    for (int32_t i = 0; i < records; ++i) {
        ReadByte(query); // reference type
        const uint16_t fileID = ReadWord(query);
        const uint16_t startReg = ReadWord(query);
        const uint16_t regCount = ReadWord(query);
        list.Add(fileID, startReg, regCount);
        expected += 2 * regCount + 2;
    }
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadByte(reply) == expected);
        for (int32_t i = 0; i < list.Count(); ++i) {
            auto& record = list.GetItem(i);
            Expect(ReadByte(reply) == 2 * record.RegCount() + 1);
            Expect(ReadByte(reply) == ReferenceType);
            for (int32_t r = 0; r < record.RegCount(); ++r)
                record.SetRegValue(r, ReadWord(reply));
        }
    });
    DoFileRecordRead(Transaction.Info, list);
}

void TModbusClient::DoneWriteFileRecord(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    TModbusFileRecordList list;
    const int32_t end = 3 + ReadByte(query);
    while (query.Position() < end) {
        ReadByte(query); // reference type
        const uint16_t fileID = ReadWord(query);
        const uint16_t startReg = ReadWord(query);
        const uint16_t regCount = ReadWord(query);
        auto& record = list.Add(fileID, startReg, regCount);
        for (int32_t r = 0; r < regCount; ++r)
            record.SetRegValue(r, ReadWord(query));
    }
    CheckReply(Transaction, 0, [&](TModbusBuffer& reply) {
        const auto sent = Transaction.QueryBuffer().Bytes();
        const auto received = reply.Bytes();
        Expect(sent.size() == received.size() &&
               std::equal(sent.begin(), sent.end(), received.begin()));
    });
    DoFileRecordWrite(Transaction.Info, list);
}

void TModbusClient::DoneMaskWriteSingleRegister(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t regAddr = ReadWord(query);
    const uint16_t andMask = ReadWord(query);
    const uint16_t orMask = ReadWord(query);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadWord(reply) == regAddr);
        Expect(ReadWord(reply) == andMask);
        Expect(ReadWord(reply) == orMask);
    });
    DoSingleRegisterMaskWrite(Transaction.Info, regAddr, andMask, orMask);
}

void TModbusClient::DoneReadWriteMultipleRegisters(TModbusTransaction& Transaction) {
    auto& query = Transaction.QueryBuffer();
    const uint16_t startRead = ReadWord(query);
    const uint16_t countRead = ReadWord(query);
    const uint16_t startWrite = ReadWord(query);
    const uint16_t countWrite = ReadWord(query);
    ReadByte(query); // byte count
    TRegValues written(countWrite, 0);
    for (auto& value : written)
        value = ReadWord(query);
    TRegValues read(countRead, 0);
    CheckReply(Transaction, FErrorCheckSize, [&](TModbusBuffer& reply) {
        Expect(ReadByte(reply) / 2 == countRead);
        for (auto& value : read)
            value = ReadWord(reply);
    });
    DoMultipleRegistersReadWrite(Transaction.Info, startRead, countRead, read, startWrite,
                                 countWrite, written);
}

void TModbusClient::KeepTrackOfConsecutiveTimeouts(const TTransactionInfo& Info) {
    if (FMaxConsecutiveTimeouts < 0)
        return;
    switch (Info.Reply) {
    case srUnmatchedReply:
    case srExceptionReply:
    case srNormalReply:
        FConsecutiveTimeoutCount = 0;
        return;
    case srNone:
    case srInvalidFrame:
    case srUnexpectedReply:
        break;
    }
    FConsecutiveTimeoutCount += Info.Retries;
    if (FConsecutiveTimeoutCount > static_cast<uint32_t>(FMaxConsecutiveTimeouts)) {
        FConsecutiveTimeoutCount = 0;
        DoConsecutiveTimeoutLimitExceed();
    }
}
