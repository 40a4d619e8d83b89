// Arbitrary bytes as the decoded reply to every kind of client query, straight into the
// reply checks (no line, no connection): they must not crash or read outside the
// buffers, a reply classed as anything but normal must keep its class, one that does
// not fit its query must end as srUnmatchedReply, and the worker's classification must
// agree with the address and function code bytes.
#include "serial_link/Checksums.h"
#include "serial_link/ReplyDecoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The query of each kind, without the error check (appended below).
const std::vector<std::vector<uint8_t>> Queries{
    {1, 1, 0, 0, 0, 10},
    {1, 2, 0, 5, 0, 20},
    {1, 3, 0, 100, 0, 3},
    {1, 4, 0, 0, 0, 125},
    {1, 5, 0, 9, 0xFF, 0},
    {1, 6, 0, 2, 0xBE, 0xEF},
    {1, 7},
    {1, 8, 0, 0, 0xA5, 0x37},
    {1, 8, 0, 0x0B, 0, 0},
    {1, 15, 0, 0x13, 0, 10, 2, 0xCD, 0x01},
    {1, 16, 0, 1, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD},
    {1, 17},
    {1, 20, 14, 6, 0, 4, 0, 1, 0, 2, 6, 0, 5, 0, 0, 0, 1},
    {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
    {1, 22, 0, 4, 0, 0xF2, 0, 0x25},
    {1, 23, 0, 3, 0, 6, 0, 14, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD},
};

// The largest decoded RTU frame.
constexpr size_t MaxReply = 256;
constexpr int32_t CheckSize = 2;

std::vector<uint8_t> WithCRC(std::vector<uint8_t> ABytes) {
    const uint16_t crc = ComputeCRC16(ABytes);
    ABytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    ABytes.push_back(static_cast<uint8_t>(crc >> 8));
    return ABytes;
}

// The decoder the client runs for the query's function code; the class it returns.
TServerReply Decode(uint8_t ACommand, TFrameBytes AQuery, TFrameBytes AReply,
                    TServerReply AReceived) {
    switch (ACommand) {
    case 1:
    case 2:
        return DecodeReadBitsReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 3:
    case 4: {
        const TRegistersReply r = DecodeReadRegistersReply(AQuery, AReply, AReceived, CheckSize);
        if (r.Values.size() != r.RegCount)
            std::abort();
        return r.Reply;
    }
    case 5:
        return DecodeWriteSingleCoilReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 6:
        return DecodeWriteSingleRegisterReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 7:
        return DecodeExceptionStatusReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 8:
        return DecodeDiagnosticsReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 15:
        return DecodeWriteMultipleCoilsReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 16:
        return DecodeWriteMultipleRegistersReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 17: {
        const TServerIDReply r = DecodeReportServerIDReply(AQuery, AReply, AReceived, CheckSize);
        if (static_cast<size_t>(r.Count) < r.Data.size())
            std::abort();
        // The identification bytes lie before the error check.
        if (r.Data.size() + 3 + CheckSize > AReply.size() && !r.Data.empty())
            std::abort();
        return r.Reply;
    }
    case 20:
        return DecodeReadFileRecordReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 21: {
        const TFileRecordReply r = DecodeWriteFileRecordReply(AQuery, AReply, AReceived);
        // Only an exact echo of the query is a normal reply.
        if (r.Reply == srNormalReply &&
            !std::equal(AQuery.begin(), AQuery.end(), AReply.begin(), AReply.end()))
            std::abort();
        return r.Reply;
    }
    case 22:
        return DecodeMaskWriteRegisterReply(AQuery, AReply, AReceived, CheckSize).Reply;
    case 23:
        return DecodeReadWriteRegistersReply(AQuery, AReply, AReceived, CheckSize).Reply;
    default:
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
    if (pSize < 2)
        return 0;
    const std::vector<uint8_t>& bare = Queries[pData[0] % Queries.size()];
    const std::vector<uint8_t> query = WithCRC(bare);
    const bool normal = (pData[1] & 1) != 0;
    // The reply as the frame decoder leaves it: at most one frame, error check included.
    std::vector<uint8_t> reply(pData + 2, pData + 2 + std::min(pSize - 2, MaxReply));
    // A reply reaches the client as normal only with the query's address and function
    // code: the worker has checked those already.
    if (normal && reply.size() >= 2) {
        reply[0] = bare[0];
        reply[1] = bare[1];
    }

    // The worker's classification, for any frame with an address and a function code.
    if (reply.size() >= 2) {
        const TReplyClass c = ClassifyReply(tmRTU, query, reply, false);
        const bool exceptionShaped = reply.size() == 5 && reply[1] > 0x80;
        const TServerReply expected = reply[0] != bare[0]            ? srUnexpectedReply
                                      : (reply[1] & 0x7F) != bare[1] ? srUnmatchedReply
                                      : exceptionShaped              ? srExceptionReply
                                                                     : srNormalReply;
        if (c.Reply != expected)
            std::abort();
        if (c.Reply == srExceptionReply && c.ExceptionCode != reply[2])
            std::abort();
        if (c.Reply == srExceptionReply &&
            c.Exception != (reply[2] <= seMemoryParityError
                                ? static_cast<TServerException>(reply[2])
                                : seUnknown))
            std::abort();
    }

    const TServerReply received = normal ? srNormalReply : srNone;
    const TServerReply seen = Decode(bare[1], query, reply, received);
    if (normal && seen != srNormalReply && seen != srUnmatchedReply)
        std::abort();
    if (!normal && seen != srNone)
        std::abort();
    // A register read passes only when the reply holds every register before its CRC.
    if (seen == srNormalReply && (bare[1] == 3 || bare[1] == 4)) {
        const size_t count = bare[5];
        if (reply.size() < 3 + 2 * count + 2 || reply[2] / 2 != count)
            std::abort();
    }
    // A bit read passes only with the byte count its bits take, all of them received.
    if (seen == srNormalReply && (bare[1] == 1 || bare[1] == 2)) {
        const size_t bytes = (bare[5] + 7u) / 8u;
        if (reply.size() < 3 + bytes + 2 || reply[2] != bytes)
            std::abort();
    }
    return 0;
}
