// The client's side of a finished transaction: the reply is checked against the
// transaction's own query and decoded by the free functions of ReplyDecoding.h, and the
// command's event fires whatever the outcome.
#include "serial_link/FrameCodec.h"
#include "serial_link/ModbusClient.h"
#include "serial_link/ModbusConnection.h"
#include "serial_link/ReplyDecoding.h"

// The command code is taken from the query, not from the reply, so a missing, damaged or exception
// reply still leads to the event of the command that was asked. FErrorCheckSize has to be set
// before the branch, because DonePublicTransaction copies it and hands it to the decoders.
void TModbusClient::DoneTransaction(TModbusTransaction& Transaction) {
    CheckConnected();
    FErrorCheckSize = DetermineErrorCheckSize(FConnection->TransmissionMode());
    const uint8_t command = AcquireModbusCommand(Transaction.QueryBuffer());
    if (Transaction.Custom)
        DoneCustomTransaction(Transaction, command);
    else
        DonePublicTransaction(Transaction, command);
    // Comes after the command's own event, so Info.Reply is already the decoder's final verdict
    // and, for a promiscuous custom transaction, Info.Address the server that answered.
    DoTransactionProcessed(Transaction.Info, command, Transaction.Custom);
    // Last, so that the event for too many timeouts follows the events of the transaction that
    // crossed the limit.
    KeepTrackOfConsecutiveTimeouts(Transaction.Info);
}

// Each decoder receives the verdict reached so far and returns the one to keep. It is stored in
// info.Reply before the event fires, since the handler gets info, and because info refers to the
// transaction itself, KeepTrackOfConsecutiveTimeouts later judges the same value.
void TModbusClient::DonePublicTransaction(TModbusTransaction& Transaction, uint8_t Command) {
    TTransactionInfo& info = Transaction.Info;
    const TFrameBytes query = Transaction.QueryBuffer().Bytes();
    const TFrameBytes reply = Transaction.ReplyBuffer().Bytes();
    const int32_t check = FErrorCheckSize;
    switch (Command) {
    // Coils and discrete inputs share one reply layout and one decoder; the command only selects
    // which event fires.
    case Cmd_ReadCoils:
    case Cmd_ReadDiscreteInputs: {
        const TBitsReply r = DecodeReadBitsReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        if (Command == Cmd_ReadCoils)
            DoCoilsRead(info, r.StartBit, r.BitCount, r.Values);
        else
            DoDiscreteInputsRead(info, r.StartBit, r.BitCount, r.Values);
        break;
    }
    case Cmd_ReadHoldingRegisters:
    case Cmd_ReadInputRegisters: {
        const TRegistersReply r = DecodeReadRegistersReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        if (Command == Cmd_ReadHoldingRegisters)
            DoHoldingRegistersRead(info, r.StartReg, r.RegCount, r.Values);
        else
            DoInputRegistersRead(info, r.StartReg, r.RegCount, r.Values);
        break;
    }
    case Cmd_WriteSingleCoil: {
        const TSingleCoilReply r = DecodeWriteSingleCoilReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoSingleCoilWrite(info, r.BitAddr, r.BitValue);
        break;
    }
    case Cmd_WriteSingleRegister: {
        const TSingleRegisterReply r =
            DecodeWriteSingleRegisterReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoSingleRegisterWrite(info, r.RegAddr, r.RegValue);
        break;
    }
    case Cmd_ReadExceptionStatus: {
        const TExceptionStatusReply r = DecodeExceptionStatusReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoExceptionStatusRead(info, r.Values);
        break;
    }
    case Cmd_Diagnostics: {
        const TDiagnosticsReply r = DecodeDiagnosticsReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoDiagnostics(info, r.Action, r.Result);
        break;
    }
    // A Modbus reply to this command carries just the start address and the count, so the written
    // values reported to the handler have to come from the query.
    case Cmd_WriteMultipleCoils: {
        const TBitsReply r = DecodeWriteMultipleCoilsReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoMultipleCoilsWrite(info, r.StartBit, r.BitCount, r.Values);
        break;
    }
    case Cmd_WriteMultipleRegisters: {
        const TRegistersReply r =
            DecodeWriteMultipleRegistersReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoMultipleRegistersWrite(info, r.StartReg, r.RegCount, r.Values);
        break;
    }
    case Cmd_ReportServerID: {
        const TServerIDReply r = DecodeReportServerIDReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoServerIdentificationReport(info, r.Count, r.Data);
        break;
    }
    case Cmd_ReadFileRecord: {
        const TFileRecordReply r = DecodeReadFileRecordReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoFileRecordRead(info, r.Records);
        break;
    }
    case Cmd_WriteFileRecord: {
        const TFileRecordReply r = DecodeWriteFileRecordReply(query, reply, info.Reply);
        info.Reply = r.Reply;
        DoFileRecordWrite(info, r.Records);
        break;
    }
    case Cmd_MaskWriteRegister: {
        const TMaskWriteReply r = DecodeMaskWriteRegisterReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoSingleRegisterMaskWrite(info, r.RegAddr, r.AndMask, r.OrMask);
        break;
    }
    case Cmd_ReadWriteMultipleRegisters: {
        const TReadWriteRegistersReply r =
            DecodeReadWriteRegistersReply(query, reply, info.Reply, check);
        info.Reply = r.Reply;
        DoMultipleRegistersReadWrite(info, r.StartRead, r.CountRead, r.Read, r.StartWrite,
                                     r.CountWrite, r.Written);
        break;
    }
    // A command without a case gets no event of its own and keeps its verdict; DoneTransaction
    // still reports it through DoTransactionProcessed.
    default:
        break;
    }
}

// Custom frames are not decoded here; the handler gets the whole transaction. A promiscuous one
// accepts an answer from another address, so the address found in the reply replaces the queried
// one. That happens only for the three outcomes listed, and after the connection has already used
// the queried address to find the client.
void TModbusClient::DoneCustomTransaction(TModbusTransaction& Transaction, uint8_t Command) {
    const TServerReply reply = Transaction.Info.Reply;
    if (Transaction.Promiscuous &&
        (reply == srUnmatchedReply || reply == srExceptionReply || reply == srNormalReply))
        Transaction.Info.Address = AcquireServerAddress(Transaction.ReplyBuffer());
    DoCustomTransactionComplete(Transaction, Command);
}

// Adds up Info.Retries of failed transactions in a row, not the number of transactions. With a
// limit of 3 and Retries of 2, the first failure gives 2 and the second gives 4, which exceeds 3
// and fires the event. A negative limit turns the counting off.
void TModbusClient::KeepTrackOfConsecutiveTimeouts(const TTransactionInfo& Info) {
    if (FMaxConsecutiveTimeouts < 0)
        return;
    switch (Info.Reply) {
    // Even an exception or an unmatched reply shows that something answers on the line, so it ends
    // the run.
    case srUnmatchedReply:
    case srExceptionReply:
    case srNormalReply:
        FConsecutiveTimeoutCount = 0;
        return;
    // Invalid frames and unexpected replies count towards the limit just like silence.
    case srNone:
    case srInvalidFrame:
    case srUnexpectedReply:
        break;
    }
    FConsecutiveTimeoutCount += Info.Retries;
    if (FConsecutiveTimeoutCount > static_cast<uint32_t>(FMaxConsecutiveTimeouts)) {
        // Cleared before the event, so a handler that starts new work begins a new run, and the
        // limit must be exceeded again before the next event.
        FConsecutiveTimeoutCount = 0;
        DoConsecutiveTimeoutLimitExceed();
    }
}
