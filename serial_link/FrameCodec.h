// Frames on the line and in a buffer, and the tests a worker applies to a reply.
//
// A frame in a TModbusBuffer has the same layout in both framings: server address
// (0 = broadcast), function code (bit 7 set in an exception reply), data, error check
// (RTU: CRC-16 low byte first; ASCII: LRC). On the line an RTU frame is those bytes;
// an ASCII frame is ':' followed by every byte as two uppercase hexadecimal digits,
// then CR LF, so n bytes take 2n + 3 characters.
//
// Everything here depends only on the framing and, for decoding, on the role; the
// connection passes its own settings in.
#pragma once

#include "serial_link/ModbusBuffer.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/Transaction.h"

#include <cstdint>
#include <span>

inline constexpr int32_t MinQueryADUSizeRTU = 4;   // address, function, CRC
inline constexpr int32_t MinQueryADUSizeASCII = 3; // address, function, LRC
inline constexpr int32_t MinReplyADUSizeRTU = 5;   // an exception reply is the shortest
inline constexpr int32_t MinReplyADUSizeASCII = 4;
inline constexpr int32_t MaxFrameADUSizeRTU = 256;
inline constexpr int32_t MaxFrameADUSizeASCII = 255;
// Raw line-side buffers of the worker thread: one frame as it travels on the line.
inline constexpr int32_t InterimBufferSizeRTU = 256;
inline constexpr int32_t InterimBufferSizeASCII = 2 * MaxFrameADUSizeASCII + 3;

inline constexpr uint8_t Colon = 0x3A;
inline constexpr uint8_t CarriageReturn = 0x0D;
inline constexpr uint8_t LineFeed = 0x0A;

int32_t DetermineHeaderSize(TTransmissionMode AMode);
int32_t DetermineErrorCheckSize(TTransmissionMode AMode);
int32_t DetermineMinimumQuerySize(TTransmissionMode AMode);
int32_t DetermineMinimumReplySize(TTransmissionMode AMode);
// Capacity of every transaction buffer.
int32_t DetermineMaximumFrameSize(TTransmissionMode AMode);
int32_t DetermineInterimBufferSize(TTransmissionMode AMode);
// The smallest decoded frame a role accepts: a reply for a client, a query for a
// server, either for a monitor.
int32_t DetermineMinimumFrameSize(TTransmissionMode AMode, TConnectionMode ARole);

// Writes the server address byte; a connection-level broadcast passes 0.
void EmitHeader(uint8_t AServerAddress, TModbusBuffer& Buffer);
// Appends the check of the bytes before the cursor: RTU CRC-16 low byte first, ASCII LRC.
void EmitErrorCheck(TTransmissionMode AMode, TModbusBuffer& Buffer);

// Writes the line form of Source's Size bytes into Dest and returns its length (0 for
// an empty source, nothing written). "Failed to encode frame" when it does not fit.
uint32_t EncodeFrame(TTransmissionMode AMode, const TModbusBuffer& Source, std::span<uint8_t> Dest);

// Turns line bytes into a frame in Dest and tells whether it is a valid frame for the
// role: long enough, well framed, error check matching. Dest.Size is 0 when the input
// was rejected before decoding, else the decoded size. "Failed to decode frame" when
// the decoded frame would not fit Dest.
bool DecodeFrame(TTransmissionMode AMode, TConnectionMode ARole, std::span<const uint8_t> Source,
                 TModbusBuffer& Dest);

// Compares the received check at the end of the frame with one computed over the bytes
// before it; the cursor is left at the check.
bool ErrorChecksEqual(TTransmissionMode AMode, TModbusBuffer& Buffer);

// The matching tests move the buffers' cursors and leave them there.
uint8_t AcquireServerAddress(TModbusBuffer& Buffer);
uint8_t AcquireModbusCommand(TModbusBuffer& Buffer);
bool HeadersMatch(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer);
// An exception reply matches its query: bit 7 of the reply's code is ignored.
bool CommandsMatch(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer);
bool IsExpectedReply(TModbusBuffer& QueryBuffer, TModbusBuffer& ReplyBuffer, bool PromiscuousMode);
// An exception reply has exactly the minimum reply size and a function code above 0x80.
bool IsExceptionReply(TTransmissionMode AMode, TModbusBuffer& Buffer);
void AcquireServerException(TModbusBuffer& Buffer, TServerException& Exception,
                            uint8_t& ExceptionCode);
// Length framing of RTU replies: what the first bytes of a reply say about its whole
// length. The function code, and for the reads the byte count after it, give the size of
// most replies; an exception reply is always the minimum reply size.
enum TReplyLengthState : uint8_t {
    rlKnown,    // Size holds the whole frame's size, CRC included
    rlNeedMore, // the bytes that tell have not all arrived yet
    rlUnknown   // the code does not tell, or the size would pass the largest frame
};
struct TReplyLength {
    TReplyLengthState State = rlNeedMore;
    uint32_t Size = 0;
};
TReplyLength ExpectedReplySizeRTU(std::span<const uint8_t> AReceived);
// Whether the last two of the raw RTU bytes are the CRC of those before them.
bool CRCMatchesRTU(std::span<const uint8_t> AFrame);

// True when the reply's raw bytes start with the whole query, as on a line that echoes
// what is sent.
bool IsEcho(std::span<const uint8_t> Query, std::span<const uint8_t> Reply);
