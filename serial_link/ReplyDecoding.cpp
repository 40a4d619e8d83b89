#include "serial_link/ReplyDecoding.h"

#include "serial_link/BitPacking.h"
#include "serial_link/FrameCodec.h"
#include "serial_link/SerialLinkErrors.h"

#include <algorithm>

namespace {

// A frame's bytes in a buffer of their own. The room is at least one RTU frame, as in a
// transaction: a read that steps past the data fails at the cursor, not at the room.
class TFrame {
public:
    // The cursor at AStart: 2 puts it on a query's request data, after address and
    // function code.
    explicit TFrame(TFrameBytes ABytes, int32_t AStart = 0)
        : FBuffer(std::max(static_cast<int32_t>(ABytes.size()), MaxFrameADUSizeRTU)) {
        FBuffer.PutBlock(ABytes.data(), static_cast<int32_t>(ABytes.size()));
        FBuffer.SetPosition(AStart);
    }
    TModbusBuffer& operator*() { return FBuffer; }
    TModbusBuffer* operator->() { return &FBuffer; }

private:
    TModbusBuffer FBuffer;
};

// GetByte leaves the cursor where it is; the Seek makes consecutive calls walk through the frame,
// which is why the order of reads in each decoder has to follow the frame layout.
uint8_t ReadByte(TModbusBuffer& ABuffer) {
    const uint8_t value = ABuffer.GetByte();
    ABuffer.Seek(smNextByte);
    return value;
}

// The high byte comes first: 0x01 0x2C gives 300.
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
TServerReply CheckReply(TFrameBytes AReply, TServerReply AReceived, int32_t AErrorCheckSize,
                        F&& AReadReply) {
    // Any other class returns before the reply is touched, so the caller keeps the values it
    // prepared from the query.
    if (AReceived != srNormalReply)
        return AReceived;
    TFrame reply(AReply);
    try {
        // With a 2-byte check, a reply of 9 bytes that carries two registers shrinks to 7:
        // address, function code, byte count and 4 data bytes. The max keeps the size at 0 for a
        // reply shorter than its check. This stands inside the try, so an error raised by placing
        // the cursor in a very short reply also counts as a misfit.
        reply->SetSize(std::max(0, reply->Size() - AErrorCheckSize));
        reply->SetPosition(2);
        AReadReply(*reply);
    } catch (const ESerialLinkError&) {
        return srUnmatchedReply;
    }
    return srNormalReply;
}

// Reports a misfit by raising, which skips the remaining reads. Call it only from a lambda given
// to CheckReply, where the error becomes srUnmatchedReply; anywhere else it would reach the caller
// of the decoder.
void Expect(bool ACondition) {
    if (!ACondition)
        InternalError();
}

} // namespace

TReplyClass ClassifyReply(TTransmissionMode AMode, TModbusBuffer& AQuery, TModbusBuffer& AReply,
                          bool APromiscuous) {
    TReplyClass result;
    // The order of the tests decides the class: a reply that fails the address test is unexpected
    // whatever its function code is. An exception reply carries the query's function code with the
    // high bit set (0x83 for 3), so CommandsMatch has to accept that form too, or the exception
    // branch would never be reached.
    if (!IsExpectedReply(AQuery, AReply, APromiscuous)) {
        result.Reply = srUnexpectedReply;
    } else if (!CommandsMatch(AQuery, AReply)) {
        result.Reply = srUnmatchedReply;
    } else if (IsExceptionReply(AMode, AReply)) {
        result.Reply = srExceptionReply;
        AcquireServerException(AReply, result.Exception, result.ExceptionCode);
    } else {
        result.Reply = srNormalReply;
    }
    return result;
}

TReplyClass ClassifyReply(TTransmissionMode AMode, TFrameBytes AQuery, TFrameBytes AReply,
                          bool APromiscuous) {
    // Works on copies, so the cursor moves of the matching tests stay in here and the caller's
    // bytes are only read.
    TFrame query(AQuery);
    TFrame reply(AReply);
    return ClassifyReply(AMode, *query, *reply, APromiscuous);
}

TBitsReply DecodeReadBitsReply(TFrameBytes AQuery, TFrameBytes AReply, TServerReply AReceived,
                               int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TBitsReply result;
    result.StartBit = ReadWord(*query);
    result.BitCount = ReadWord(*query);
    // Sized from the query before the reply is looked at: a refused or unmatched reply still comes
    // with BitCount entries, all false unless decoding got as far as setting some. DecodeBits gets
    // no count of its own, so the vector must have its final size by then.
    result.Values.assign(result.BitCount, false);
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        // The byte count must be exactly what the requested bits need: 10 bits take 2 bytes.
        Expect(ReadByte(AData) == DetermineEncodedSize(result.BitCount));
        DecodeBits(AData, result.Values);
    });
    return result;
}

TRegistersReply DecodeReadRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TRegistersReply result;
    result.StartReg = ReadWord(*query);
    result.RegCount = ReadWord(*query);
    result.Values.assign(result.RegCount, 0);
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        // The byte count is twice the register count: 4 for two registers. As it is a single byte,
        // a query for more than 127 registers can never be matched.
        Expect(ReadByte(AData) / 2 == result.RegCount);
        // Filled in order, so if the reply ends early the registers already read stay and the rest
        // remain 0.
        for (auto& value : result.Values)
            value = ReadWord(AData);
    });
    return result;
}

TSingleCoilReply DecodeWriteSingleCoilReply(TFrameBytes AQuery, TFrameBytes AReply,
                                            TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TSingleCoilReply result;
    result.BitAddr = ReadWord(*query);
    // The raw word is kept beside the flag because the echo is compared with it. BitValue is false
    // for every word other than CoilOn, so comparing flags would let differing words pass as
    // equal.
    const uint16_t valueWord = ReadWord(*query);
    result.BitValue = valueWord == CoilOn;
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == result.BitAddr);
        Expect(ReadWord(AData) == valueWord);
    });
    return result;
}

TSingleRegisterReply DecodeWriteSingleRegisterReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                    TServerReply AReceived,
                                                    int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TSingleRegisterReply result;
    result.RegAddr = ReadWord(*query);
    result.RegValue = ReadWord(*query);
    // The normal reply repeats address and value. Both results come from the query, so a differing
    // echo changes Reply only.
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == result.RegAddr);
        Expect(ReadWord(AData) == result.RegValue);
    });
    return result;
}

TExceptionStatusReply DecodeExceptionStatusReply(TFrameBytes, TFrameBytes AReply,
                                                 TServerReply AReceived, int32_t AErrorCheckSize) {
    TExceptionStatusReply result;
    // The query holds nothing to compare with, so its parameter has no name. A status of 0x05 sets
    // entries 0 and 2; without a normal reply all eight stay false.
    result.Values.assign(8, false);
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        const uint8_t status = ReadByte(AData);
        for (int bit = 0; bit < 8; ++bit)
            result.Values[static_cast<size_t>(bit)] = (status >> bit) & 1;
    });
    return result;
}

TDiagnosticsReply DecodeDiagnosticsReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TDiagnosticsReply result;
    const uint16_t subFunction = ReadWord(*query);
    // Queries built by Diagnostics always carry a known sub-function.
    if (!SubcommandToAction(subFunction, result.Action))
        SerialLinkError(ekDiagnosticActionUnknown);
    const uint16_t data = ReadWord(*query);
    // Both restart actions share one sub-function and differ only in the data word, so the action
    // can be settled only after that word has been read.
    if (result.Action == daRestartCommsOption && data == ClearEventLogData)
        result.Action = daRestartCommsOptionAndClearEventLog;
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == subFunction);
        // There is no default branch: an action added to the enumeration needs a case here, or its
        // data word is neither checked nor returned.
        switch (result.Action) {
        case daReturnQueryData:
        case daRestartCommsOption:
        case daRestartCommsOptionAndClearEventLog:
        case daClearCountersAndDiagnosticRegister:
        case daClearOverrunCounterAndFlag:
            Expect(ReadWord(AData) == data);
            break;
        // Here the second word is not compared with the query but handed out as it came. In the
        // echoing actions above, Result stays 0.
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
            result.Result = ReadWord(AData);
            break;
        }
    });
    return result;
}

TBitsReply DecodeWriteMultipleCoilsReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TBitsReply result;
    result.StartBit = ReadWord(*query);
    result.BitCount = ReadWord(*query);
    // Read only to move the cursor on to the packed bits; how many bits are taken depends on
    // BitCount alone.
    ReadByte(*query); // byte count
    result.Values.assign(result.BitCount, false);
    DecodeBits(*query, result.Values);
    // The reply repeats just the start and the count. The written values were unpacked from the
    // query beforehand and so are present even when the reply is refused.
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == result.StartBit);
        Expect(ReadWord(AData) == result.BitCount);
    });
    return result;
}

TRegistersReply DecodeWriteMultipleRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                  TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TRegistersReply result;
    result.StartReg = ReadWord(*query);
    result.RegCount = ReadWord(*query);
    ReadByte(*query); // byte count
    result.Values.assign(result.RegCount, 0);
    // Runs before CheckReply, so a query with fewer words than RegCount raises to the caller
    // instead of yielding an unmatched reply.
    for (auto& value : result.Values)
        value = ReadWord(*query);
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == result.StartReg);
        Expect(ReadWord(AData) == result.RegCount);
    });
    return result;
}

TServerIDReply DecodeReportServerIDReply(TFrameBytes, TFrameBytes AReply, TServerReply AReceived,
                                         int32_t AErrorCheckSize) {
    TServerIDReply result;
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        // The length comes from the reply itself, with no query field to check it against. If it
        // claims 5 bytes and only 3 follow, the fourth read raises: Count stays 5, Data holds 3
        // bytes and the reply is unmatched.
        result.Count = ReadByte(AData);
        result.Data.reserve(static_cast<size_t>(result.Count));
        for (int32_t i = 0; i < result.Count; ++i)
            result.Data.push_back(ReadByte(AData));
    });
    return result;
}

TFileRecordReply DecodeReadFileRecordReply(TFrameBytes AQuery, TFrameBytes AReply,
                                           TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TFileRecordReply result;
    // Each record of the query takes 7 bytes: reference type (1), file, start register and
    // register count (2 each). A byte count of 14 means two records.
    const int32_t records = ReadByte(*query) / 7;
    int32_t expected = 0;
    for (int32_t i = 0; i < records; ++i) {
        ReadByte(*query); // reference type
        const uint16_t fileID = ReadWord(*query);
        const uint16_t startReg = ReadWord(*query);
        const uint16_t regCount = ReadWord(*query);
        result.Records.Add(fileID, startReg, regCount);
        // In the reply a record costs two bytes per register plus a length byte and a reference
        // type. Records of 2 and 3 registers give 6 + 8 = 14. A sum above 255 cannot match the
        // single byte it is compared with.
        expected += 2 * regCount + 2;
    }
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadByte(AData) == expected);
        for (int32_t i = 0; i < result.Records.Count(); ++i) {
            // Taken by reference, so the values land in the result. The reply's records name no
            // file or register and are matched to the query's by position alone.
            auto& record = result.Records.GetItem(i);
            // The length counts the reference type but not itself, hence + 1 here against + 2 in
            // the total: 5 for two registers.
            Expect(ReadByte(AData) == 2 * record.RegCount() + 1);
            Expect(ReadByte(AData) == ReferenceType);
            for (int32_t r = 0; r < record.RegCount(); ++r)
                record.SetRegValue(r, ReadWord(AData));
        }
    });
    return result;
}

TFileRecordReply DecodeWriteFileRecordReply(TFrameBytes AQuery, TFrameBytes AReply,
                                            TServerReply AReceived) {
    TFrame query(AQuery, 2);
    TFileRecordReply result;
    // The cursor counts from the start of the frame, and address, function code and byte count
    // come before the records. One record of two registers has a byte count of 7 + 4 = 11, so the
    // loop runs from position 3 to 14 and stops ahead of the error check.
    const int32_t end = 3 + ReadByte(*query);
    while (query->Position() < end) {
        ReadByte(*query); // reference type
        const uint16_t fileID = ReadWord(*query);
        const uint16_t startReg = ReadWord(*query);
        const uint16_t regCount = ReadWord(*query);
        auto& record = result.Records.Add(fileID, startReg, regCount);
        for (int32_t r = 0; r < regCount; ++r)
            record.SetRegValue(r, ReadWord(*query));
    }
    // The whole frame comes back, error check included: nothing is cut off the reply.
    result.Reply = CheckReply(AReply, AReceived, 0, [&](TModbusBuffer& AData) {
        const auto received = AData.Bytes();
        // The sizes are compared first because std::equal takes its length from the query alone
        // and would run past the end of a shorter reply.
        Expect(AQuery.size() == received.size() &&
               std::equal(AQuery.begin(), AQuery.end(), received.begin()));
    });
    return result;
}

TMaskWriteReply DecodeMaskWriteRegisterReply(TFrameBytes AQuery, TFrameBytes AReply,
                                             TServerReply AReceived, int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TMaskWriteReply result;
    result.RegAddr = ReadWord(*query);
    result.AndMask = ReadWord(*query);
    result.OrMask = ReadWord(*query);
    // The reply echoes all three words. They show that the request was accepted, not what the
    // register holds now.
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadWord(AData) == result.RegAddr);
        Expect(ReadWord(AData) == result.AndMask);
        Expect(ReadWord(AData) == result.OrMask);
    });
    return result;
}

TReadWriteRegistersReply DecodeReadWriteRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                       TServerReply AReceived,
                                                       int32_t AErrorCheckSize) {
    TFrame query(AQuery, 2);
    TReadWriteRegistersReply result;
    // The query names the read range before the write range, and the values to write come last,
    // after their byte count.
    result.StartRead = ReadWord(*query);
    result.CountRead = ReadWord(*query);
    result.StartWrite = ReadWord(*query);
    result.CountWrite = ReadWord(*query);
    ReadByte(*query); // byte count
    result.Written.assign(result.CountWrite, 0);
    for (auto& value : result.Written)
        value = ReadWord(*query);
    result.Read.assign(result.CountRead, 0);
    // Only the read registers come back, so the write range is not confirmed by the reply;
    // StartWrite, CountWrite and Written repeat what the query asked for.
    result.Reply = CheckReply(AReply, AReceived, AErrorCheckSize, [&](TModbusBuffer& AData) {
        Expect(ReadByte(AData) / 2 == result.CountRead);
        for (auto& value : result.Read)
            value = ReadWord(AData);
    });
    return result;
}
