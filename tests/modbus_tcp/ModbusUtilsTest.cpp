/*
 * Checks the helpers that move 16-bit registers and single-bit coils between value arrays and byte
 * buffers. The tests prefill the target with a marker (0xEE in buffers, 9 or 7 in value arrays),
 * so an element that must stay untouched shows up in the comparison. Counts larger than the buffer
 * or the data are passed deliberately, because the smallest of the three has to end the copy.
 */
#include "modbus_tcp/ModbusUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(Swap16, ExchangesTheBytes) {
    EXPECT_EQ(Swap16(0x1234), 0x3412);
    EXPECT_EQ(Swap16(0x00FF), 0xFF00);
    EXPECT_EQ(Swap16(Swap16(0xBEEF)), 0xBEEF);
}

struct TRegisterCase {
    const char* FName;
    size_t FCount;
    size_t FBufferSize;
    std::vector<uint16_t> FData;
    std::vector<uint8_t> FExpected; // the whole buffer afterwards, from 0xEE filler
};

class PutRegistersTest : public testing::TestWithParam<TRegisterCase> {};

TEST_P(PutRegistersTest, WritesHighByteFirstWithinBothSpans) {
    const TRegisterCase& c = GetParam();
    std::vector<uint8_t> buffer(c.FBufferSize, 0xEE);
    // The count, the buffer and the data can each be the limit, and each case makes a different
    // one the smallest.
    PutRegistersIntoBuffer(buffer, c.FCount, c.FData);
    EXPECT_EQ(buffer, c.FExpected);
}

// In countBeyondBuffer three bytes hold one whole register, so the last byte keeps 0xEE: a
// register is not half written.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutRegistersTest,
    testing::Values(TRegisterCase{"two", 2, 4, {0x1234, 0xABCD}, {0x12, 0x34, 0xAB, 0xCD}},
                    TRegisterCase{"countZeroWritesNothing", 0, 2, {0x1234}, {0xEE, 0xEE}},
                    TRegisterCase{
                        "countBeyondData", 3, 6, {0x0102}, {0x01, 0x02, 0xEE, 0xEE, 0xEE, 0xEE}},
                    TRegisterCase{"countBeyondBuffer", 3, 3, {1, 2, 3}, {0x00, 0x01, 0xEE}}),
    [](const auto& pInfo) { return pInfo.param.FName; });

TEST(GetRegistersFromBuffer, ReadsPairsAndNeverWritesPastData) {
    const std::array<uint8_t, 6> buffer{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x07};
    std::array<uint16_t, 4> data{9, 9, 9, 9};
    GetRegistersFromBuffer(buffer, 2, std::span(data).first(2));
    EXPECT_EQ(data, (std::array<uint16_t, 4>{0x1234, 0xABCD, 9, 9}));

    data = {9, 9, 9, 9};
    // The buffer holds three pairs and the count asks for ten, so the two-element span is what
    // stops the read.
    GetRegistersFromBuffer(buffer, 10, std::span(data).first(2));
    EXPECT_EQ(data, (std::array<uint16_t, 4>{0x1234, 0xABCD, 9, 9})) << "Data bounds the count";

    data = {9, 9, 9, 9};
    // Five bytes make two pairs plus a lone 0x00, which must not become a third value.
    GetRegistersFromBuffer(std::span(buffer).first(5), 4, data);
    EXPECT_EQ(data, (std::array<uint16_t, 4>{0x1234, 0xABCD, 9, 9})) << "a half pair is not read";

    data = {9, 9, 9, 9};
    GetRegistersFromBuffer(buffer, 0, data);
    EXPECT_EQ(data, (std::array<uint16_t, 4>{9, 9, 9, 9}));
}

TEST(PutCoilsIntoBuffer, PacksLeastSignificantBitFirstAndClearsUnusedBits) {
    // Ten coils: 1 0 1 1 0 0 0 1 | 1 1 -> 0x8D, 0x03; the high bits of the last byte are 0
    // even though the buffer held 0xEE.
    const std::vector<uint16_t> data{1, 0, 5, 1, 0, 0, 0, 1, 1, 0xFFFF};
    std::array<uint8_t, 3> buffer{0xEE, 0xEE, 0xEE};
    // Any non-zero value sets its coil, as 5 and 0xFFFF do here. Ten coils take two bytes, so the
    // third keeps its filler.
    PutCoilsIntoBuffer(buffer, 10, data);
    EXPECT_EQ(buffer, (std::array<uint8_t, 3>{0x8D, 0x03, 0xEE}));

    // More coils than values: the missing ones are 0 and nothing past Data is read.
    buffer = {0xEE, 0xEE, 0xEE};
    // Twelve coils still span two bytes, so the second is cleared although no value reaches it.
    PutCoilsIntoBuffer(buffer, 12, std::span(data).first(2));
    EXPECT_EQ(buffer, (std::array<uint8_t, 3>{0x01, 0x00, 0xEE}));

    // A buffer too small for the count is filled and not overrun.
    buffer = {0xEE, 0xEE, 0xEE};
    PutCoilsIntoBuffer(std::span(buffer).first(1), 10, data);
    EXPECT_EQ(buffer, (std::array<uint8_t, 3>{0x8D, 0xEE, 0xEE}));
}

TEST(GetCoilsFromBuffer, UnpacksToOneOrZeroWithinData) {
    const std::array<uint8_t, 2> buffer{0x8D, 0xFF};
    std::array<uint16_t, 12> data;
    data.fill(7);
    // 0x8D is 1000 1101 in binary, read from the low end as 1 0 1 1 0 0 0 1. Two bits of 0xFF
    // follow, and the last two elements keep 7.
    GetCoilsFromBuffer(buffer, 10, data);
    EXPECT_EQ(data, (std::array<uint16_t, 12>{1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 7, 7}));

    data.fill(7);
    GetCoilsFromBuffer(buffer, 250, std::span(data).first(3));
    EXPECT_EQ(data, (std::array<uint16_t, 12>{1, 0, 1, 7, 7, 7, 7, 7, 7, 7, 7, 7}));

    data.fill(7);
    GetCoilsFromBuffer(std::span(buffer).first(1), 12, data);
    EXPECT_EQ(data, (std::array<uint16_t, 12>{1, 0, 1, 1, 0, 0, 0, 1, 7, 7, 7, 7}))
        << "bits past the buffer are not invented";
}

} // namespace
