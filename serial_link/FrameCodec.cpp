/*
 * Translates between frames in a TModbusBuffer and the bytes on the line, and examines replies.
 * When sending, address and data must be in the buffer before EmitErrorCheck, since the check
 * covers what lies before the cursor; EncodeFrame then takes the buffer whole. DecodeFrame goes
 * the other way and ends in ErrorChecksEqual, after which the matching functions read address and
 * function code at fixed positions. ExpectedReplySizeRTU, CRCMatchesRTU and IsEcho work on raw
 * bytes and need no decoded buffer. No state is kept between calls.
 */
#include "serial_link/FrameCodec.h"

#include "common/ModbusProtocol.h"
#include "serial_link/Checksums.h"
#include "serial_link/SerialLinkErrors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Value of an uppercase hexadecimal digit, or -1. Anything else in an ASCII frame means
// the line garbled it, and a one-byte LRC is too weak to be the only guard.
constexpr int HexValue(uint8_t ACharacter) {
    if (ACharacter >= '0' && ACharacter <= '9')
        return ACharacter - '0';
    if (ACharacter >= 'A' && ACharacter <= 'F')
        return ACharacter - 'A' + 10;
    return -1;
}

} // namespace

int32_t DetermineHeaderSize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
    case tmASCII:
        return 1;
    }
    // Reached only with a value outside the enumeration; the other size functions end the same
    // way.
    InternalError();
}

int32_t DetermineErrorCheckSize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
        return 2;
    case tmASCII:
        return 1;
    }
    InternalError();
}

int32_t DetermineMinimumQuerySize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
        return MinQueryADUSizeRTU;
    case tmASCII:
        return MinQueryADUSizeASCII;
    }
    InternalError();
}

int32_t DetermineMinimumReplySize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
        return MinReplyADUSizeRTU;
    case tmASCII:
        return MinReplyADUSizeASCII;
    }
    InternalError();
}

int32_t DetermineMaximumFrameSize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
        return MaxFrameADUSizeRTU;
    case tmASCII:
        return MaxFrameADUSizeASCII;
    }
    InternalError();
}

int32_t DetermineInterimBufferSize(TTransmissionMode AMode) {
    switch (AMode) {
    case tmRTU:
        return InterimBufferSizeRTU;
    case tmASCII:
        return InterimBufferSizeASCII;
    }
    InternalError();
}

int32_t DetermineMinimumFrameSize(TTransmissionMode AMode, TConnectionMode ARole) {
    switch (ARole) {
    case cmClient:
        return DetermineMinimumReplySize(AMode);
    case cmServer:
        return DetermineMinimumQuerySize(AMode);
    case cmMonitor:
        // A monitor sees queries and replies alike, so the shorter limit applies: 4 bytes in RTU,
        // 3 in ASCII.
        return std::min(DetermineMinimumQuerySize(AMode), DetermineMinimumReplySize(AMode));
    }
    InternalError();
}

void EmitHeader(uint8_t AServerAddress, TModbusBuffer& Buffer) {
    Buffer.PutByte(AServerAddress);
}

void EmitErrorCheck(TTransmissionMode AMode, TModbusBuffer& Buffer) {
    switch (AMode) {
    case tmRTU:
        Buffer.PutWordLoHi(Buffer.CRC16());
        return;
    case tmASCII:
        Buffer.PutByte(Buffer.LRC8());
        return;
    }
    InternalError();
}

uint32_t EncodeFrame(TTransmissionMode AMode, const TModbusBuffer& Source,
                     std::span<uint8_t> Dest) {
    const std::span<const uint8_t> bytes = Source.Bytes();
    if (bytes.empty())
        return 0;
    switch (AMode) {
    case tmRTU:
        if (bytes.size() > Dest.size())
            SerialLinkError(ekEncodeFrameFailed);
        std::memcpy(Dest.data(), bytes.data(), bytes.size());
        return static_cast<uint32_t>(bytes.size());
    case tmASCII: {
        // Colon, two digits per byte, CR and LF: 5 bytes take 13 characters, and the largest frame
        // of 255 bytes takes 513, exactly InterimBufferSizeASCII.
        const size_t rawSize = 2 * bytes.size() + 3;
        if (rawSize > Dest.size())
            SerialLinkError(ekEncodeFrameFailed);
        uint8_t* out = Dest.data();
        *out++ = Colon;
        // High digit first: 0x1F goes out as '1', then 'F'.
        for (uint8_t b : bytes) {
            *out++ = static_cast<uint8_t>(HexDigits[b >> 4]);
            *out++ = static_cast<uint8_t>(HexDigits[b & 0x0F]);
        }
        *out++ = CarriageReturn;
        *out = LineFeed;
        return static_cast<uint32_t>(rawSize);
    }
    }
    InternalError();
}

bool DecodeFrame(TTransmissionMode AMode, TConnectionMode ARole, std::span<const uint8_t> Source,
                 TModbusBuffer& Dest) {
    // Without this, rejected input would leave an earlier frame in Dest that looks like the new
    // one.
    Dest.SetSize(0);
    const size_t minFrame = static_cast<size_t>(DetermineMinimumFrameSize(AMode, ARole));
    const size_t capacity = static_cast<size_t>(Dest.Capacity());
    switch (AMode) {
    case tmRTU:
        // Too few bytes are just an invalid frame, while too many for Dest raise an error. The
        // minimum also ensures that ErrorChecksEqual has a whole check to step back over.
        if (Source.size() < minFrame)
            return false;
        if (Source.size() > capacity)
            SerialLinkError(ekDecodeFrameFailed);
        std::memcpy(Dest.StartPtr(), Source.data(), Source.size());
        Dest.SetSize(static_cast<int32_t>(Source.size()));
        break;
    case tmASCII: {
        // The role's shortest frame must be there in full: two digits per byte.
        const size_t size = Source.size();
        // A client needs at least 2 * 4 + 3 = 11 characters. The length is always odd, as three
        // framing characters join an even number of digits. The size test stands first so that the
        // indexed characters exist.
        if (size < 2 * minFrame + 3 || size % 2 == 0 || Source[0] != Colon ||
            Source[size - 2] != CarriageReturn || Source[size - 1] != LineFeed)
            return false;
        const std::span<const uint8_t> digits = Source.subspan(1, size - 3);
        // All digits are tested before Dest is written, so the -1 of HexValue never reaches the
        // shift below.
        if (!std::all_of(digits.begin(), digits.end(), [](uint8_t c) { return HexValue(c) >= 0; }))
            return false;
        const size_t decoded = digits.size() / 2;
        if (decoded > capacity)
            SerialLinkError(ekDecodeFrameFailed);
        uint8_t* out = Dest.StartPtr();
        for (size_t i = 0; i < decoded; ++i)
            out[i] =
                static_cast<uint8_t>((HexValue(digits[2 * i]) << 4) | HexValue(digits[2 * i + 1]));
        Dest.SetSize(static_cast<int32_t>(decoded));
        break;
    }
    default:
        InternalError();
    }
    // When the check fails, the decoded bytes stay in Dest although the result is false.
    return ErrorChecksEqual(AMode, Dest);
}

// The cursor decides what is compared: it goes to the end and back over the check, so in a 5-byte
// RTU frame it stands at 3 and the CRC covers bytes 0 to 2. The two sides of each comparison may
// be evaluated in either order, because neither moves the cursor.
bool ErrorChecksEqual(TTransmissionMode AMode, TModbusBuffer& Buffer) {
    Buffer.Seek(smBufEnd);
    switch (AMode) {
    case tmRTU:
        Buffer.Seek(smPriorWord);
        return Buffer.CRC16() == Buffer.GetWordLoHi();
    case tmASCII:
        Buffer.Seek(smPriorByte);
        return Buffer.LRC8() == Buffer.GetByte();
    }
    InternalError();
}

uint8_t AcquireServerAddress(TModbusBuffer& Buffer) {
    Buffer.SetPosition(0);
    return Buffer.GetByte();
}

uint8_t AcquireModbusCommand(TModbusBuffer& Buffer) {
    // The header (the address) is one byte in both framings.
    Buffer.SetPosition(DetermineHeaderSize(tmRTU));
    return Buffer.GetByte();
}

bool HeadersMatch(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer) {
    return AcquireServerAddress(QueryBuffer) == AcquireServerAddress(ReplyBuffer);
}

bool CommandsMatch(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer) {
    // Only the reply's code is masked: 0x83 answers a query with 0x03, since 0x83 & 0x7F is 0x03.
    return AcquireModbusCommand(QueryBuffer) == (AcquireModbusCommand(ReplyBuffer) & 0x7F);
}

bool IsExpectedReply(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer, bool PromiscuousMode) {
    // Compares addresses only; the function code is the business of CommandsMatch. In promiscuous
    // mode nothing is read and both cursors stay where they were.
    return PromiscuousMode || HeadersMatch(QueryBuffer, ReplyBuffer);
}

bool IsExceptionReply(TTransmissionMode AMode, TModbusBuffer& Buffer) {
    Buffer.SetPosition(1);
    return Buffer.Size() == DetermineMinimumReplySize(AMode) && Buffer.GetByte() > 0x80;
}

void AcquireServerException(TModbusBuffer& Buffer, TServerException& Exception,
                            uint8_t& ExceptionCode) {
    // Position 2 follows the address and the function code. It holds an exception code only in a
    // frame that IsExceptionReply accepts.
    Buffer.SetPosition(2);
    ExceptionCode = Buffer.GetByte();
    Exception = CodeToServerException(ExceptionCode);
}

// The size test keeps std::equal from reading past a short reply. Bytes after the query do not
// matter, and an empty query matches everything. The normal reply to a single-register write
// repeats its query, so it passes as well.
bool IsEcho(std::span<const uint8_t> Query, std::span<const uint8_t> Reply) {
    return Reply.size() >= Query.size() && std::equal(Query.begin(), Query.end(), Reply.begin());
}

TReplyLength ExpectedReplySizeRTU(std::span<const uint8_t> AReceived) {
    // Address, function code, CRC: what every reply has besides its data.
    constexpr uint32_t Frame = 4;
    if (AReceived.size() < 2)
        return {rlNeedMore, 0};
    const uint8_t code = AReceived[1];
    // Settled before the switch, because an exception reply has a fixed size whatever function it
    // answers.
    if (code & ExceptionReplyFlag)
        return {rlKnown, static_cast<uint32_t>(MinReplyADUSizeRTU)};
    // The data a reply carries after its function code.
    uint32_t data = 0;
    switch (code) {
    case Cmd_ReadCoils:
    case Cmd_ReadDiscreteInputs:
    case Cmd_ReadHoldingRegisters:
    case Cmd_ReadInputRegisters:
    case Cmd_ReportServerID:
    case Cmd_ReadFileRecord:
    case Cmd_WriteFileRecord:
    case Cmd_ReadWriteMultipleRegisters:
        // A byte count, then that many bytes.
        if (AReceived.size() < 3)
            return {rlNeedMore, 0};
        // The 1 is the count byte itself. Two holding registers give a count of 4, so data is 5
        // and the whole frame 9 bytes.
        data = 1u + AReceived[2];
        break;
    case Cmd_WriteSingleCoil:
    case Cmd_WriteSingleRegister:
    case Cmd_WriteMultipleCoils:
    case Cmd_WriteMultipleRegisters:
        data = 4; // the address and the value or the count, echoed
        break;
    case Cmd_ReadExceptionStatus:
        data = 1;
        break;
    case Cmd_MaskWriteRegister:
        // The register address, the AND mask and the OR mask, two bytes each.
        data = 6;
        break;
    default:
        // Diagnostics echo data of any length; other codes are not ours to guess.
        return {rlUnknown, 0};
    }
    const uint32_t size = Frame + data;
    // A count byte of 251 gives 4 + 1 + 251 = 256 and still fits; 252 gives 257, which no valid
    // frame has.
    if (size > static_cast<uint32_t>(MaxFrameADUSizeRTU))
        return {rlUnknown, 0};
    return {rlKnown, size};
}

bool CRCMatchesRTU(std::span<const uint8_t> AFrame) {
    // At least one byte must precede the two of the CRC; this also keeps the subtraction below
    // from wrapping.
    if (AFrame.size() < 3)
        return false;
    const size_t data = AFrame.size() - 2;
    // Low byte first: 0x34 followed by 0x12 reads as 0x1234.
    const uint16_t received = static_cast<uint16_t>(AFrame[data] | (AFrame[data + 1] << 8));
    return ComputeCRC16(AFrame.first(data)) == received;
}
