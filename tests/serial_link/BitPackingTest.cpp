/*
 * Checks how lists of bits are packed into a Modbus buffer and unpacked again, eight to a byte
 * with the first bit lowest. One table of patterns drives both directions, so encoding and
 * decoding are held to the same bytes. The single tests cover the edges: empty lists, plain bool
 * arrays, a buffer too small for the result and data that ends too early. They also pin the
 * cursor, because both functions start at it and move it.
 */
#include "tests/serial_link/SerialLinkTestUtils.h"

namespace {

// Compiles only while the function can be evaluated at compile time.
static_assert(DetermineEncodedSize(0) == 0);

struct TSizeCase {
    int32_t FBits, FBytes;
};

class DetermineEncodedSizeTest : public testing::TestWithParam<TSizeCase> {};

TEST_P(DetermineEncodedSizeTest, RoundsUpToWholeBytes) {
    EXPECT_EQ(DetermineEncodedSize(GetParam().FBits), GetParam().FBytes);
}

// The pairs 8 and 9, 1 byte and 2, sit on either side of a byte boundary; 1976 / 8 = 247 and 2008
// / 8 = 251 divide exactly.
INSTANTIATE_TEST_SUITE_P(Sizes, DetermineEncodedSizeTest,
                         testing::Values(TSizeCase{0, 0}, TSizeCase{1, 1}, TSizeCase{7, 1},
                                         TSizeCase{8, 1}, TSizeCase{9, 2}, TSizeCase{16, 2},
                                         // Largest coil write and coil read.
                                         TSizeCase{1976, 247}, TSizeCase{2008, 251}));

struct TPackCase {
    const char* FName;
    std::vector<bool> FBits;
    TBytes FBytes;
};

class BitPackingTest : public testing::TestWithParam<TPackCase> {};

TEST_P(BitPackingTest, EncodeAppendsLeastSignificantBitFirst) {
    TModbusBuffer buffer(256);
    buffer.PutByte(0xAA); // packing starts at the cursor, after what is there
    EncodeBits(GetParam().FBits, buffer);
    TBytes expected = {0xAA};
    expected.insert(expected.end(), GetParam().FBytes.begin(), GetParam().FBytes.end());
    EXPECT_EQ(Contents(buffer), expected);
}

TEST_P(BitPackingTest, DecodeGivesTheBitsBackAndMovesPastThem) {
    TModbusBuffer buffer(256);
    Fill(buffer, GetParam().FBytes);
    buffer.PutByte(0xFF); // a following byte must stay untouched
    buffer.SetPosition(0);
    std::vector<bool> bits(GetParam().FBits.size(), false);
    DecodeBits(buffer, bits);
    EXPECT_EQ(bits, GetParam().FBits);
    EXPECT_EQ(buffer.Position(), static_cast<int32_t>(GetParam().FBytes.size()));
}

// Pattern10 shows the order: its first eight bits add up to 1 + 4 + 8 + 64 + 128 = 205, which is
// 0xCD, and the remaining true, false give 0x01 with the unused high bits zero.
INSTANTIATE_TEST_SUITE_P(
    Lists, BitPackingTest,
    testing::Values(
        TPackCase{"OneTrue", {true}, {0x01}},
        TPackCase{"EightTrue", std::vector<bool>(8, true), {0xFF}},
        TPackCase{"NineTrue", std::vector<bool>(9, true), {0xFF, 0x01}},
        TPackCase{"HighBitLast", {false, false, false, false, false, false, false, true}, {0x80}},
        TPackCase{"Pattern10",
                  {true, false, true, true, false, false, true, true, true, false},
                  {0xCD, 0x01}},
        TPackCase{"SixteenAlternate",
                  {true, false, true, false, true, false, true, false, false, true, false, true,
                   false, true, false, true},
                  {0x55, 0xAA}}),
    [](const testing::TestParamInfo<TPackCase>& info) { return info.param.FName; });

TEST(EncodeBits, EmptyListAppendsNothing) {
    TModbusBuffer buffer(4);
    buffer.PutByte(0x11);
    EncodeBits(std::vector<bool>{}, buffer);
    EXPECT_EQ(Contents(buffer), (TBytes{0x11}));
    EXPECT_EQ(buffer.Position(), 1);
}

TEST(EncodeBits, AcceptsPlainBoolArrays) {
    const bool bits[3] = {false, true, true};
    TModbusBuffer buffer(4);
    EncodeBits(std::span<const bool>(bits), buffer);
    // Bits 1 and 2 are set: 2 + 4 = 6.
    EXPECT_EQ(Contents(buffer), (TBytes{0x06}));
}

TEST(EncodeBits, WritesNothingWhenThePackedBytesDoNotAllFit) {
    TModbusBuffer buffer(3);
    buffer.PutByte(0x11);
    // 17 bits need three bytes and only two are free. The room is checked for the whole list, so
    // not even the two bytes that would fit are written; 16 bits then fill the buffer exactly.
    ExpectLinkError([&] { EncodeBits(std::vector<bool>(17, true), buffer); }, ekBufferNoSpace,
                    "There is not enough space in the buffer to perform the requested action");
    EXPECT_EQ(Contents(buffer), (TBytes{0x11}));
    EXPECT_EQ(buffer.Position(), 1);
    EncodeBits(std::vector<bool>(16, true), buffer);
    EXPECT_EQ(Contents(buffer), (TBytes{0x11, 0xFF, 0xFF}));
}

TEST(DecodeBits, IgnoresTheBitsAboveTheCountInTheLastByte) {
    TModbusBuffer buffer(4);
    Fill(buffer, {0xCD, 0x01});
    buffer.SetPosition(0);
    std::vector<bool> bits(8);
    // The list's size sets the count: eight bits use up 0xCD and the cursor stops before 0x01.
    DecodeBits(buffer, bits);
    EXPECT_EQ(bits, (std::vector<bool>{true, false, true, true, false, false, true, true}));
    EXPECT_EQ(buffer.Position(), 1);
}

TEST(DecodeBits, FillsBoolSpans) {
    TModbusBuffer buffer(4);
    Fill(buffer, {0x05});
    buffer.SetPosition(0);
    // The last two start as the opposite of what 0x05 decodes to, so the test sees false being
    // written as well as true.
    bool bits[3] = {true, true, false};
    DecodeBits(buffer, std::span<bool>(bits));
    EXPECT_TRUE(bits[0]);
    EXPECT_FALSE(bits[1]);
    EXPECT_TRUE(bits[2]);
}

// Decoding differs from encoding here: an empty list appends nothing, yet reading one moves the
// cursor by a byte.
TEST(DecodeBits, EmptyListStillStepsOverOneByte) {
    TModbusBuffer buffer(4);
    Fill(buffer, {0x01, 0x02});
    buffer.SetPosition(0);
    std::vector<bool> none;
    DecodeBits(buffer, none);
    EXPECT_EQ(buffer.Position(), 1);
}

// A reply that holds fewer bytes than the count needs: the cursor cannot pass the data.
TEST(DecodeBits, StoppingAtTheEndOfTheDataRaisesAndKeepsWhatWasRead) {
    TModbusBuffer buffer(256);
    Fill(buffer, {0xFF});
    buffer.SetPosition(0);
    std::vector<bool> bits(10, false);
    // Ten bits need two bytes but one is there. The first eight are stored, then the step to
    // position 2 is refused, so the last two keep their initial false and the cursor stays at 1.
    ExpectLinkError([&] { DecodeBits(buffer, bits); }, ekBufferPositionInvalid,
                    "Buffer position is invalid (2)");
    EXPECT_EQ(bits,
              (std::vector<bool>{true, true, true, true, true, true, true, true, false, false}));
    EXPECT_EQ(buffer.Position(), 1);

    TModbusBuffer empty(256);
    std::vector<bool> one(1);
    // With no data at all the very first step, to position 1, already fails.
    ExpectLinkError([&] { DecodeBits(empty, one); }, ekBufferPositionInvalid,
                    "Buffer position is invalid (1)");
}

} // namespace
