// Arbitrary line bytes through the frame decoder in both framings and every role, then
// through everything a worker or a reply decoder does with a decoded frame. Errors of
// the library are expected outcomes; crashes, reads outside a buffer and broken
// invariants are not.
#include "serial_link/SerialLink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

void Check(bool ACondition) {
    if (!ACondition)
        std::abort();
}

// A fixed read-holding-registers query to match replies against.
void BuildQuery(TTransmissionMode AMode, TModbusBuffer& AQuery) {
    EmitHeader(0x01, AQuery);
    AQuery.PutByte(0x03);
    AQuery.PutWordHiLo(0x0000);
    AQuery.PutWordHiLo(0x000A);
    EmitErrorCheck(AMode, AQuery);
}

void ExerciseDecoded(TTransmissionMode AMode, TModbusBuffer& AFrame, std::span<const uint8_t> ALine,
                     uint8_t ASeed) {
    TModbusTransaction transaction(static_cast<uint32_t>(DetermineMaximumFrameSize(AMode)));
    BuildQuery(AMode, transaction.QueryBuffer());
    TModbusBuffer& reply = AFrame;
    (void)AcquireServerAddress(reply);
    (void)AcquireModbusCommand(reply);
    (void)IsExpectedReply(transaction.QueryBuffer(), reply, (ASeed & 1) != 0);
    (void)CommandsMatch(transaction.QueryBuffer(), reply);
    if (IsExceptionReply(AMode, reply)) {
        AcquireServerException(reply, transaction.Info.Exception, transaction.Info.ExceptionCode);
        Check(transaction.Info.Exception == CodeToServerException(transaction.Info.ExceptionCode));
    }

    TModbusBuffer query(DetermineMaximumFrameSize(AMode));
    BuildQuery(AMode, query);
    std::vector<uint8_t> queryLine(static_cast<size_t>(DetermineInterimBufferSize(AMode)));
    queryLine.resize(EncodeFrame(AMode, query, queryLine));
    (void)IsEcho(queryLine, ALine);

    // Unpack coils from byte 2 on, as a reply decoder would; the count comes from the
    // frame's own byte count when there is one.
    std::vector<bool> bits(static_cast<size_t>(ASeed) * 8 + 1);
    try {
        reply.SetPosition(2);
        DecodeBits(reply, bits);
        Check(reply.Position() <= reply.Size());
    } catch (const ESerialLinkError&) {
    }

    // A valid frame encodes back to exactly the line it came from.
    std::vector<uint8_t> again(static_cast<size_t>(DetermineInterimBufferSize(AMode)));
    const uint32_t againSize = EncodeFrame(AMode, reply, again);
    Check(againSize == ALine.size());
    Check(std::memcmp(again.data(), ALine.data(), ALine.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::span<const uint8_t> line(AData, ASize);
    const uint8_t seed = ASize > 0 ? AData[ASize / 2] : 0;
    for (TTransmissionMode mode : {tmRTU, tmASCII}) {
        for (TConnectionMode role : {cmClient, cmServer, cmMonitor}) {
            TModbusBuffer frame(DetermineMaximumFrameSize(mode));
            bool valid = false;
            try {
                valid = DecodeFrame(mode, role, line, frame);
            } catch (const ESerialLinkError& e) {
                // Only a line too long for one frame is refused with an error.
                Check(e.Kind() == ekDecodeFrameFailed);
                continue;
            }
            Check(frame.Size() <= frame.Capacity());
            if (valid) {
                Check(frame.Size() >= DetermineMinimumFrameSize(mode, role));
                ExerciseDecoded(mode, frame, line, seed);
            } else {
                // Whatever a rejected frame left, the matching tests must stay in bounds.
                try {
                    TModbusBuffer query(DetermineMaximumFrameSize(mode));
                    BuildQuery(mode, query);
                    (void)HeadersMatch(query, frame);
                    (void)CommandsMatch(query, frame);
                    (void)IsExceptionReply(mode, frame);
                } catch (const ESerialLinkError& e) {
                    Check(e.Kind() == ekBufferPositionInvalid);
                }
            }
        }
    }
    return 0;
}
