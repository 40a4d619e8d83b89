/*
 * Checks how Modbus frames are turned into line bytes and back in RTU and ASCII framing, and how a
 * reply is then judged against its query. The first part covers the size limits, EncodeFrame and
 * DecodeFrame, ending in a round trip through both. The second works on decoded frames: address
 * and command matching, exception replies and their codes. The last part takes raw received bytes
 * to recognise an echo, predict the length of an RTU reply and compare its CRC. Most checks are
 * tables of cases run through one parameterized test, so a new case is usually a new table row.
 */
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <optional>

namespace {

// The same query in both framings: server 1, function 3, start 0, one register. RTU ends in a
// two-byte CRC. ASCII ends in a one-byte LRC, the two's complement of the byte sum: 01 + 03 + 01 =
// 05, which gives FB.
const TBytes ReadOneRTU = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const TBytes ReadOneASCII = BytesOf(":010300000001FB\r\n");

// Expected sizes in bytes for one framing. The interim size is that of the line form, the others
// are those of the decoded frame with its error check.
struct TSizeCase {
    TTransmissionMode FMode;
    int32_t FErrorCheck, FMinQuery, FMinReply, FMaxFrame, FInterim;
    int32_t FMinClient, FMinServer, FMinMonitor;
};

class FrameSizes : public testing::TestWithParam<TSizeCase> {};

TEST_P(FrameSizes, FollowTheFraming) {
    const TSizeCase& c = GetParam();
    EXPECT_EQ(DetermineHeaderSize(c.FMode), 1);
    EXPECT_EQ(DetermineErrorCheckSize(c.FMode), c.FErrorCheck);
    EXPECT_EQ(DetermineMinimumQuerySize(c.FMode), c.FMinQuery);
    EXPECT_EQ(DetermineMinimumReplySize(c.FMode), c.FMinReply);
    EXPECT_EQ(DetermineMaximumFrameSize(c.FMode), c.FMaxFrame);
    EXPECT_EQ(DetermineInterimBufferSize(c.FMode), c.FInterim);
    // The role decides which minimum applies. A client receives replies, so it uses the reply
    // minimum; a server uses the query minimum. A monitor must accept both directions and so takes
    // the smaller of the two.
    EXPECT_EQ(DetermineMinimumFrameSize(c.FMode, cmClient), c.FMinClient);
    EXPECT_EQ(DetermineMinimumFrameSize(c.FMode, cmServer), c.FMinServer);
    EXPECT_EQ(DetermineMinimumFrameSize(c.FMode, cmMonitor), c.FMinMonitor);
}

// The shortest query is address, function and check: 1 + 1 + 2 = 4 bytes in RTU and 1 + 1 + 1 = 3
// in ASCII. A reply needs one byte more. An ASCII frame of 255 bytes takes a colon, 510 digits and
// CR LF on the line, which makes 513.
INSTANTIATE_TEST_SUITE_P(Framings, FrameSizes,
                         testing::Values(TSizeCase{tmRTU, 2, 4, 5, 256, 256, 5, 4, 4},
                                         TSizeCase{tmASCII, 1, 3, 4, 255, 513, 4, 3, 3}));

TEST(FrameSizes, ValuesOutsideTheEnumerationsAreInternalErrors) {
    const auto badMode = static_cast<TTransmissionMode>(7);
    const auto badRole = static_cast<TConnectionMode>(7);
    ExpectLinkError([&] { DetermineMaximumFrameSize(badMode); }, ekInternalError, "Internal error");
    ExpectLinkError([&] { DetermineMinimumFrameSize(tmRTU, badRole); }, ekInternalError,
                    "Internal error");
    TModbusBuffer dest(256);
    // The frame itself is valid, so the role is the only thing that can cause the error.
    ExpectLinkError([&] { DecodeFrame(tmRTU, badRole, ReadOneRTU, dest); }, ekInternalError,
                    "Internal error");
}

// FDestCapacity is the room offered for the line form. It is chosen to fit exactly or to fall one
// byte short where the size check is under test.
struct TEncodeCase {
    const char* FName;
    TTransmissionMode FMode;
    TBytes FFrame;
    size_t FDestCapacity;
    std::optional<TBytes> FExpected; // none: "Failed to encode frame"
};

class EncodeFrameTest : public testing::TestWithParam<TEncodeCase> {};

TEST_P(EncodeFrameTest, WritesTheLineForm) {
    const TEncodeCase& c = GetParam();
    TModbusBuffer source(256);
    Fill(source, c.FFrame);
    // The 0x55 filling makes stray writes visible, both when encoding is refused and beyond the
    // end of a frame that was written.
    TBytes dest(c.FDestCapacity, 0x55);
    if (!c.FExpected) {
        ExpectLinkError([&] { EncodeFrame(c.FMode, source, dest); }, ekEncodeFrameFailed,
                        "Failed to encode frame");
        EXPECT_EQ(dest, TBytes(c.FDestCapacity, 0x55)) << "nothing written";
        return;
    }
    const uint32_t size = EncodeFrame(c.FMode, source, dest);
    ASSERT_EQ(size, c.FExpected->size());
    EXPECT_EQ(TBytes(dest.begin(), dest.begin() + size), *c.FExpected);
    EXPECT_EQ(TBytes(dest.begin() + size, dest.end()), TBytes(dest.size() - size, 0x55))
        << "nothing written past the frame";
}

// Seven bytes in ASCII need 1 + 2 * 7 + 2 = 17 characters, so a capacity of 17 succeeds and 16
// fails. An empty source gives an empty line in both framings: ASCII writes no colon or CR LF
// either, which is why a capacity of 0 is enough.
INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeFrameTest,
    testing::Values(
        TEncodeCase{"RTUCopies", tmRTU, ReadOneRTU, 256, ReadOneRTU},
        TEncodeCase{"RTUExactFit", tmRTU, ReadOneRTU, 8, ReadOneRTU},
        TEncodeCase{"RTUOneShort", tmRTU, ReadOneRTU, 7, std::nullopt},
        TEncodeCase{"RTUEmpty", tmRTU, {}, 4, TBytes{}},
        TEncodeCase{
            "ASCIIReadOne", tmASCII, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}, 17, ReadOneASCII},
        TEncodeCase{
            "ASCIIOneShort", tmASCII, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}, 16, std::nullopt},
        TEncodeCase{"ASCIIUppercaseDigits",
                    tmASCII,
                    {0xAB, 0xCD, 0xEF, 0x9A},
                    64,
                    BytesOf(":ABCDEF9A\r\n")},
        TEncodeCase{"ASCIIEmpty", tmASCII, {}, 0, TBytes{}}),
    [](const testing::TestParamInfo<TEncodeCase>& info) { return info.param.FName; });

TEST(EncodeFrame, LargestASCIIFrameFillsTheInterimBuffer) {
    TModbusBuffer source(MaxFrameADUSizeASCII);
    for (int i = 0; i < MaxFrameADUSizeASCII; ++i)
        source.PutByte(static_cast<uint8_t>(i));
    // 1 + 2 * 255 + 2 = 513 characters, so the line feed must land in the very last byte.
    TBytes dest(static_cast<size_t>(InterimBufferSizeASCII));
    EXPECT_EQ(EncodeFrame(tmASCII, source, dest), static_cast<uint32_t>(InterimBufferSizeASCII));
    EXPECT_EQ(dest.back(), LineFeed);
}

// One received line with the role that reads it. FSize tells two kinds of rejection apart: 0 when
// the length or the characters are refused, and the full decoded size when only the error check is
// wrong.
struct TDecodeCase {
    const char* FName;
    TTransmissionMode FMode;
    TConnectionMode FRole;
    TBytes FLine;
    bool FValid;
    int32_t FSize; // Dest.Size afterwards
};

class DecodeFrameTest : public testing::TestWithParam<TDecodeCase> {};

TEST_P(DecodeFrameTest, ClassifiesTheLineBytes) {
    const TDecodeCase& c = GetParam();
    TModbusBuffer dest(DetermineMaximumFrameSize(c.FMode));
    Fill(dest, {0x99, 0x99, 0x99}); // an earlier frame must not survive a rejection
    EXPECT_EQ(DecodeFrame(c.FMode, c.FRole, c.FLine, dest), c.FValid);
    EXPECT_EQ(dest.Size(), c.FSize);
    if (c.FValid) {
        // After success the cursor stands on the first check byte. An 8-byte RTU frame leaves it
        // at 8 - 2 = 6, and the 7-byte ASCII form of the same query at 7 - 1 = 6.
        EXPECT_EQ(dest.Position(), c.FSize - DetermineErrorCheckSize(c.FMode))
            << "cursor at the check";
    }
}

// Takes the bytes by value, so the shared constant frames stay unchanged.
TBytes Changed(TBytes ABytes, size_t AIndex, uint8_t AValue) {
    ABytes[AIndex] = AValue;
    return ABytes;
}

// Line bytes of the frame of n bytes 0..n-3 followed by its CRC.
TBytes RTUFrameOfSize(size_t ASize) {
    TModbusBuffer frame(static_cast<int32_t>(ASize));
    // Writing the bound as i + 2 < ASize avoids ASize - 2, which would wrap to a huge unsigned
    // number for sizes below 2.
    for (size_t i = 0; i + 2 < ASize; ++i)
        frame.PutByte(static_cast<uint8_t>(i));
    EmitErrorCheck(tmRTU, frame);
    return Contents(frame);
}

// The four-byte query 01 07 41 E2 is valid for a server and a monitor but below the five bytes a
// client needs, so the role alone changes the result. A changed byte still leaves a size of 8,
// because the frame is decoded before its CRC is found wrong.
INSTANTIATE_TEST_SUITE_P(
    RTU, DecodeFrameTest,
    testing::Values(
        TDecodeCase{"ServerQuery", tmRTU, cmServer, ReadOneRTU, true, 8},
        TDecodeCase{"LastByteChanged", tmRTU, cmServer, Changed(ReadOneRTU, 7, 0x0B), false, 8},
        TDecodeCase{"DataByteChanged", tmRTU, cmClient, Changed(ReadOneRTU, 3, 0x01), false, 8},
        TDecodeCase{"BelowServerMinimum", tmRTU, cmServer, {0x01, 0x03, 0x00}, false, 0},
        TDecodeCase{"ShortestQueryForServer", tmRTU, cmServer, {0x01, 0x07, 0x41, 0xE2}, true, 4},
        TDecodeCase{"ShortestQueryForMonitor", tmRTU, cmMonitor, {0x01, 0x07, 0x41, 0xE2}, true, 4},
        TDecodeCase{
            "ShortestQueryTooShortForClient", tmRTU, cmClient, {0x01, 0x07, 0x41, 0xE2}, false, 0},
        TDecodeCase{
            "ExceptionReplyForClient", tmRTU, cmClient, {0x01, 0x83, 0x02, 0xC0, 0xF1}, true, 5},
        TDecodeCase{"Empty", tmRTU, cmMonitor, {}, false, 0},
        TDecodeCase{"LargestFrame", tmRTU, cmClient, RTUFrameOfSize(256), true, 256}),
    [](const testing::TestParamInfo<TDecodeCase>& info) { return info.param.FName; });

// A valid line has odd length: a colon, two digits for each byte, and CR LF. The extra 0 in
// EvenLength makes 18 characters and is refused before any LRC counts. The case names may repeat
// those of the RTU table because the instantiation prefix keeps the full test names apart.
INSTANTIATE_TEST_SUITE_P(
    ASCII, DecodeFrameTest,
    testing::Values(
        TDecodeCase{"ServerQuery", tmASCII, cmServer, ReadOneASCII, true, 7},
        TDecodeCase{"WrongLRC", tmASCII, cmServer, BytesOf(":010300000001FC\r\n"), false, 7},
        TDecodeCase{"EvenLength", tmASCII, cmServer, BytesOf(":010300000001FB0\r\n"), false, 0},
        TDecodeCase{"NoLeadingColon", tmASCII, cmServer, BytesOf(";010300000001FB\r\n"), false, 0},
        TDecodeCase{"EndsCRCR", tmASCII, cmServer, BytesOf(":010300000001FB\r\r"), false, 0},
        TDecodeCase{"EndsLFCR", tmASCII, cmServer, BytesOf(":010300000001FB\n\r"), false, 0},
        TDecodeCase{"LowercaseDigits", tmASCII, cmServer, BytesOf(":010300000001fb\r\n"), false, 0},
        // "0G" would come out as 0x10 by plain character arithmetic, and the LRC of
        // 10 03 00 00 00 01 is EC: a garbled frame that must still be refused.
        TDecodeCase{"NonHexDigitMatchingLRC", tmASCII, cmServer, BytesOf(":0G0300000001EC\r\n"),
                    false, 0},
        TDecodeCase{"GoodTwinOfTheAbove", tmASCII, cmServer, BytesOf(":100300000001EC\r\n"), true,
                    7},
        TDecodeCase{"ShortestQueryForServer", tmASCII, cmServer, BytesOf(":0107F8\r\n"), true, 3},
        TDecodeCase{"ShortestQueryForMonitor", tmASCII, cmMonitor, BytesOf(":0107F8\r\n"), true, 3},
        TDecodeCase{"ShortestQueryTooShortForClient", tmASCII, cmClient, BytesOf(":0107F8\r\n"),
                    false, 0},
        TDecodeCase{"ExceptionReplyForClient", tmASCII, cmClient, BytesOf(":0183027A\r\n"), true,
                    4},
        // Address and LRC alone are no Modbus frame, whatever the LRC says.
        TDecodeCase{"AddressAndLRCOnly", tmASCII, cmClient, BytesOf(":01FF\r\n"), false, 0},
        TDecodeCase{"AddressAndLRCOnlyMonitor", tmASCII, cmMonitor, BytesOf(":01FF\r\n"), false, 0},
        TDecodeCase{"ColonCRLFOnly", tmASCII, cmMonitor, BytesOf(":\r\n"), false, 0}),
    [](const testing::TestParamInfo<TDecodeCase>& info) { return info.param.FName; });

TEST(DecodeFrame, RefusesFramesLargerThanTheDestination) {
    TModbusBuffer rtu(MaxFrameADUSizeRTU);
    // A frame too large for the destination raises an error, unlike a malformed one, which just
    // returns false. Here 257 bytes meet a buffer of 256.
    ExpectLinkError([&] { DecodeFrame(tmRTU, cmClient, RTUFrameOfSize(257), rtu); },
                    ekDecodeFrameFailed, "Failed to decode frame");
    EXPECT_EQ(rtu.Size(), 0);

    // 257 bytes take 517 characters.
    TBytes line = {Colon};
    for (int i = 0; i < 257 * 2; ++i)
        line.push_back('0');
    line.push_back(CarriageReturn);
    line.push_back(LineFeed);
    TModbusBuffer ascii(MaxFrameADUSizeASCII);
    ExpectLinkError([&] { DecodeFrame(tmASCII, cmServer, line, ascii); }, ekDecodeFrameFailed,
                    "Failed to decode frame");
}

// Whatever a valid frame is, encoding it and decoding the line gives it back, in both
// framings and for every role that accepts its size.
TEST(FrameCodec, EncodeThenDecodeRoundTrips) {
    for (TTransmissionMode mode : {tmRTU, tmASCII}) {
        // One data byte gives the shortest frame that a client accepts too: 1 + 1 + 1 + 2 = 5
        // bytes in RTU and 4 in ASCII. With anything shorter the loop over all roles below would
        // fail.
        for (size_t dataSize : {size_t{1}, size_t{4}, size_t{100}}) {
            TModbusBuffer frame(DetermineMaximumFrameSize(mode));
            EmitHeader(0x11, frame);
            frame.PutByte(0x10);
            for (size_t i = 0; i < dataSize; ++i)
                frame.PutByte(static_cast<uint8_t>(i * 37));
            EmitErrorCheck(mode, frame);
            TBytes line(static_cast<size_t>(DetermineInterimBufferSize(mode)));
            const uint32_t lineSize = EncodeFrame(mode, frame, line);
            for (TConnectionMode role : {cmClient, cmServer, cmMonitor}) {
                TModbusBuffer decoded(DetermineMaximumFrameSize(mode));
                // Only the part of the line that was written is passed on. The rest of the interim
                // buffer would make the length wrong.
                EXPECT_TRUE(DecodeFrame(mode, role, std::span(line.data(), lineSize), decoded))
                    << "mode " << int(mode) << " role " << int(role) << " size " << dataSize;
                EXPECT_EQ(Contents(decoded), Contents(frame));
            }
        }
    }
}

// The matching tests, on decoded frames.
class MatchingTests : public testing::Test {
protected:
    // Replaces the buffer's content with the frame and appends the check for the mode, so a test
    // can load the same buffer twice.
    void Load(TModbusBuffer& ABuffer, TTransmissionMode AMode, TBytes AFrame) {
        Fill(ABuffer, AFrame);
        EmitErrorCheck(AMode, ABuffer);
    }
    TModbusBuffer FQuery{256};
    TModbusBuffer FReply{256};
};

TEST_F(MatchingTests, AddressAndCommandAreReadAtTheirOffsets) {
    Load(FReply, tmRTU, {0x07, 0x03, 0x02, 0x12, 0x34});
    EXPECT_EQ(AcquireServerAddress(FReply), 0x07);
    // Reading a field leaves the cursor on that field rather than after it: 0 for the address and
    // 1 for the command.
    EXPECT_EQ(FReply.Position(), 0);
    EXPECT_EQ(AcquireModbusCommand(FReply), 0x03);
    EXPECT_EQ(FReply.Position(), 1);
}

TEST_F(MatchingTests, HeadersMatchUnlessPromiscuousAcceptsAnyAddress) {
    Load(FQuery, tmRTU, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    Load(FReply, tmRTU, {0x07, 0x03, 0x02, 0x12, 0x34});
    EXPECT_FALSE(HeadersMatch(FQuery, FReply));
    EXPECT_FALSE(IsExpectedReply(FQuery, FReply, false));
    // Promiscuous mode drops the address comparison, so a reply from server 7 to a query for
    // server 1 is accepted. The function code is 3 on both sides here.
    EXPECT_TRUE(IsExpectedReply(FQuery, FReply, true));
    Load(FReply, tmRTU, {0x01, 0x03, 0x02, 0x12, 0x34});
    EXPECT_TRUE(HeadersMatch(FQuery, FReply));
    EXPECT_TRUE(IsExpectedReply(FQuery, FReply, false));
}

struct TCommandCase {
    uint8_t FQuery, FReply;
    bool FMatch;
};

class CommandsMatchTest : public testing::TestWithParam<TCommandCase> {};

TEST_P(CommandsMatchTest, IgnoresTheExceptionBitOfTheReply) {
    TModbusBuffer query(256), reply(256);
    Fill(query, {0x01, GetParam().FQuery, 0x00, 0x00});
    Fill(reply, {0x01, GetParam().FReply, 0x00, 0x00, 0x00});
    EXPECT_EQ(CommandsMatch(query, reply), GetParam().FMatch);
}

// Clearing bit 7 of the reply turns 0x83 into 0x03, which matches a query of 0x03, while 0x84
// becomes 0x04 and does not. In the last case the reply is again reduced to 0x03 but the query
// stays 0x83, so they differ.
INSTANTIATE_TEST_SUITE_P(Codes, CommandsMatchTest,
                         testing::Values(TCommandCase{0x03, 0x03, true},
                                         TCommandCase{0x03, 0x83, true},
                                         TCommandCase{0x03, 0x04, false},
                                         TCommandCase{0x03, 0x84, false},
                                         // The query's own bit 7 is not masked.
                                         TCommandCase{0x83, 0x83, false}));

struct TExceptionReplyCase {
    const char* FName;
    TTransmissionMode FMode;
    TBytes FFrame; // without its check
    bool FException;
};

class IsExceptionReplyTest : public testing::TestWithParam<TExceptionReplyCase> {};

TEST_P(IsExceptionReplyTest, NeedsTheMinimumReplySizeAndACodeAbove0x80) {
    TModbusBuffer reply(256);
    Fill(reply, GetParam().FFrame);
    EmitErrorCheck(GetParam().FMode, reply);
    EXPECT_EQ(IsExceptionReply(GetParam().FMode, reply), GetParam().FException);
    // The cursor is left on the function code whatever the answer was.
    EXPECT_EQ(reply.Position(), 1);
}

// With its check, a three-byte frame has exactly the minimum reply size: 5 in RTU, 4 in ASCII. One
// byte more is no exception reply even with code 0x83. The code must be above 0x80, so 0x80 itself
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Frames, IsExceptionReplyTest,
    testing::Values(TExceptionReplyCase{"RTU83", tmRTU, {0x01, 0x83, 0x02}, true},
                    TExceptionReplyCase{"RTU80", tmRTU, {0x01, 0x80, 0x02}, false},
                    TExceptionReplyCase{"RTUSixBytes83", tmRTU, {0x01, 0x83, 0x02, 0x00}, false},
                    TExceptionReplyCase{"RTUNormal", tmRTU, {0x01, 0x03, 0x02}, false},
                    TExceptionReplyCase{"ASCII83", tmASCII, {0x01, 0x83, 0x02}, true},
                    TExceptionReplyCase{"ASCIIFF", tmASCII, {0x01, 0xFF, 0x0B}, true},
                    TExceptionReplyCase{
                        "ASCIIFiveBytes", tmASCII, {0x01, 0x83, 0x02, 0x00}, false}),
    [](const testing::TestParamInfo<TExceptionReplyCase>& info) { return info.param.FName; });

struct TExceptionCodeCase {
    uint8_t FCode;
    TServerException FExpected;
};

class AcquireServerExceptionTest : public testing::TestWithParam<TExceptionCodeCase> {};

TEST_P(AcquireServerExceptionTest, MapsCodesOneToEightAndKeepsTheRawCode) {
    TModbusBuffer reply(256);
    Fill(reply, {0x01, 0x83, GetParam().FCode, 0x00, 0x00});
    // Both outputs start with values that a call must replace. No case uses the code 0xEE, so an
    // unwritten code would be noticed in each of them.
    TServerException exception = seMemoryParityError;
    uint8_t code = 0xEE;
    AcquireServerException(reply, exception, code);
    EXPECT_EQ(exception, GetParam().FExpected);
    EXPECT_EQ(code, GetParam().FCode);
    // The exception code is the third byte, and the cursor stays on it.
    EXPECT_EQ(reply.Position(), 2);
    EXPECT_EQ(CodeToServerException(GetParam().FCode), GetParam().FExpected);
}

// Codes 1 to 8 have their own values. The neighbours 0 and 9 check both ends of that range, and
// 255 is the largest a byte can hold. Codes that map to seUnknown can still be told apart by the
// raw code.
INSTANTIATE_TEST_SUITE_P(
    Codes, AcquireServerExceptionTest,
    testing::Values(TExceptionCodeCase{0, seUnknown}, TExceptionCodeCase{1, seIllegalCommand},
                    TExceptionCodeCase{2, seIllegalDataAddress},
                    TExceptionCodeCase{3, seIllegalDataValue},
                    TExceptionCodeCase{4, seServerFailure}, TExceptionCodeCase{5, seAcknowledge},
                    TExceptionCodeCase{6, seServerBusy},
                    TExceptionCodeCase{7, seNegativeAcknowledge},
                    TExceptionCodeCase{8, seMemoryParityError}, TExceptionCodeCase{9, seUnknown},
                    // The gateway's own codes.
                    TExceptionCodeCase{10, seUnknown}, TExceptionCodeCase{11, seUnknown},
                    TExceptionCodeCase{255, seUnknown}));

struct TEchoCase {
    const char* FName;
    TBytes FQuery, FReply;
    bool FEcho;
};

class IsEchoTest : public testing::TestWithParam<TEchoCase> {};

TEST_P(IsEchoTest, ReplyStartsWithTheWholeQuery) {
    EXPECT_EQ(IsEcho(GetParam().FQuery, GetParam().FReply), GetParam().FEcho);
}

// An echo is recognised by prefix alone, so bytes after the query do not matter and a reply equal
// to the query counts too. A reply cut off inside the query does not count, even if all its bytes
// agree so far.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsEchoTest,
    testing::Values(TEchoCase{"EchoAlone", {1, 3, 0, 0}, {1, 3, 0, 0}, true},
                    TEchoCase{"EchoAndReply", {1, 3, 0, 0}, {1, 3, 0, 0, 1, 3, 2}, true},
                    TEchoCase{"ShorterThanQuery", {1, 3, 0, 0}, {1, 3, 0}, false},
                    TEchoCase{"DiffersInLastByte", {1, 3, 0, 0}, {1, 3, 0, 1, 9}, false},
                    TEchoCase{"ReplyOnly", {1, 3, 0, 0}, {1, 3, 2, 0x12, 0x34}, false}),
    [](const testing::TestParamInfo<TEchoCase>& info) { return info.param.FName; });

// FReceived holds the bytes that have arrived so far. FSize is the expected size of the whole RTU
// frame, check included, and is 0 unless the state is rlKnown.
struct TReplyLengthCase {
    const char* FName;
    TBytes FReceived;
    TReplyLengthState FState;
    uint32_t FSize;
};

class ExpectedReplySizeTest : public testing::TestWithParam<TReplyLengthCase> {};

TEST_P(ExpectedReplySizeTest, ComesFromTheFunctionCodeAndTheByteCount) {
    const TReplyLength length = ExpectedReplySizeRTU(GetParam().FReceived);
    EXPECT_EQ(length.State, GetParam().FState);
    EXPECT_EQ(length.Size, GetParam().FSize);
}

// Replies with a byte count are 3 + count + 2 long: a count of 4 gives 9, and 0xFB = 251 gives
// 256, the largest frame. They need three bytes before the size is known. Exceptions and
// fixed-length replies need only the function code: 5 bytes for an exception, 8 for the writes, 10
// for the mask write.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExpectedReplySizeTest,
    testing::Values(
        TReplyLengthCase{"NothingYet", {}, rlNeedMore, 0},
        TReplyLengthCase{"AddressOnly", {0x01}, rlNeedMore, 0},
        TReplyLengthCase{"ReadWithoutByteCount", {0x01, 0x03}, rlNeedMore, 0},
        TReplyLengthCase{"ReadHoldingRegisters", {0x01, 0x03, 0x04}, rlKnown, 9},
        TReplyLengthCase{"ReadOf125Registers", {0x01, 0x03, 0xFA, 0x00}, rlKnown, 255},
        TReplyLengthCase{"ReadCoils", {0x01, 0x01, 0x01}, rlKnown, 6},
        TReplyLengthCase{"ReadInputRegistersEmpty", {0x01, 0x04, 0x00}, rlKnown, 5},
        TReplyLengthCase{"ReadWriteRegisters", {0x01, 0x17, 0x06}, rlKnown, 11},
        TReplyLengthCase{"ReportServerID", {0x01, 0x11, 0x03}, rlKnown, 8},
        TReplyLengthCase{"ExceptionBeforeItsCode", {0x01, 0x83}, rlKnown, 5},
        TReplyLengthCase{"ExceptionOfAnyCode", {0x07, 0xAB, 0x01}, rlKnown, 5},
        TReplyLengthCase{"WriteSingleCoil", {0x01, 0x05}, rlKnown, 8},
        TReplyLengthCase{"WriteSingleRegister", {0x01, 0x06}, rlKnown, 8},
        TReplyLengthCase{"WriteMultipleCoils", {0x01, 0x0F}, rlKnown, 8},
        TReplyLengthCase{"WriteMultipleRegisters", {0x01, 0x10}, rlKnown, 8},
        TReplyLengthCase{"ReadExceptionStatus", {0x01, 0x07}, rlKnown, 5},
        TReplyLengthCase{"MaskWriteRegister", {0x01, 0x16}, rlKnown, 10},
        // Diagnostics echo data of any length: the silence ends them.
        TReplyLengthCase{"Diagnostics", {0x01, 0x08, 0x00, 0x00}, rlUnknown, 0},
        TReplyLengthCase{"UnknownCode", {0x01, 0x41, 0x02}, rlUnknown, 0},
        // 3 + 252 + 2 = 257 bytes: longer than any frame, so no length to end it at.
        TReplyLengthCase{"ByteCountBeyondTheLargestFrame", {0x01, 0x03, 0xFC}, rlUnknown, 0},
        TReplyLengthCase{"LargestByteCount", {0x01, 0x03, 0xFF}, rlUnknown, 0},
        TReplyLengthCase{"ByteCountFillingTheLargestFrame", {0x01, 0x03, 0xFB}, rlKnown, 256}),
    [](const testing::TestParamInfo<TReplyLengthCase>& info) { return info.param.FName; });

struct TCRCCase {
    const char* FName;
    TBytes FFrame;
    bool FMatches;
};

class CRCMatchesTest : public testing::TestWithParam<TCRCCase> {};

TEST_P(CRCMatchesTest, ComparesTheLastTwoBytesWithTheCRCOfTheRest) {
    EXPECT_EQ(CRCMatchesRTU(GetParam().FFrame), GetParam().FMatches);
}

// The CRC travels low byte first, so the right two bytes in swapped order must not match. Two
// bytes alone leave no frame content before the CRC and are refused.
INSTANTIATE_TEST_SUITE_P(
    Frames, CRCMatchesTest,
    testing::Values(
        TCRCCase{"ReadQuery", ReadOneRTU, true},
        TCRCCase{"LastByteChanged", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}, false},
        TCRCCase{"BytesSwapped", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84}, false},
        TCRCCase{"ExceptionReply", {0x01, 0x83, 0x02, 0xC0, 0xF1}, true},
        TCRCCase{"TooShort", {0x01, 0x03}, false}),
    [](const testing::TestParamInfo<TCRCCase>& info) { return info.param.FName; });

} // namespace
