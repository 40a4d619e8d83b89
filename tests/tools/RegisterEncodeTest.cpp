/*
 * Checks how the gateway simulator turns values into Modbus registers, from single bytes up to
 * whole entries. SmartUnswap is first paired with SmartSwap, which must restore the value. A copy
 * that reordered nothing on either side would pass that too, so EncodeValue is then held against
 * fixed registers. Last, entries of mixed types are encoded into one run of registers and read
 * back through DecodeRegisters, which also shows that both sides agree on how many registers each
 * type takes.
 */
#include "tools/gateway_sim/RegisterEncode.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

constexpr std::array<EByteSequence, 4> AllSequences{BS_1_0_3_2, BS_0_1_2_3, BS_2_3_0_1, BS_3_2_1_0};

TEST(SmartUnswap, UndoesSmartSwapForEverySizeAndSequence) {
    // Eight different bytes, so one that lands in the wrong place shows in the comparison.
    const uint8_t value[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (EByteSequence sequence : AllSequences)
        for (int size : {2, 4, 8}) {
            uint8_t transmitted[8] = {};
            uint8_t back[8] = {};
            SmartUnswap(sequence, transmitted, size, value);
            SmartSwap(sequence, back, size, transmitted);
            EXPECT_EQ(std::vector<uint8_t>(back, back + size),
                      std::vector<uint8_t>(value, value + size))
                << "sequence " << sequence << ", size " << size;
        }
}

TEST(SmartUnswap, LeavesTheDestinationAloneForAnUnknownSizeOrSequence) {
    // Size 6 is not among the sizes 2, 4 and 8, and sequence 4 is not in AllSequences. 0xEE does
    // not occur in value, so even one byte written would show.
    const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t transmitted[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    SmartUnswap(BS_0_1_2_3, transmitted, 6, value);
    SmartUnswap(static_cast<EByteSequence>(4), transmitted, 4, value);
    for (uint8_t b : transmitted)
        EXPECT_EQ(b, 0xEE);
}

// Registers the gateway must send, worked out by hand from the byte-sequence table.
struct TKnownRegisters {
    ERegisterType FType;
    // Read for eFloat and eDouble rows; the integer and word rows use FInteger and leave this at
    // 0.
    double FNumber;
    int64_t FInteger;
    EByteSequence FSequence;
    std::vector<uint16_t> FRegisters;
};

TEST(EncodeValue, GivesTheRegistersOfTheByteSequenceTable) {
    // The digits of a sequence are byte positions in the value, 0 the least significant, in
    // sending order. 1.5 as a float is 0x3FC00000, bytes 0 to 3 being 00 00 C0 3F, so BS_2_3_0_1
    // sends C0 3F 00 00.
    const TKnownRegisters cases[] = {
        {eFloat, 1.5, 0, BS_3_2_1_0, {0x3FC0, 0x0000}},
        {eFloat, 1.5, 0, BS_1_0_3_2, {0x0000, 0x3FC0}},
        {eFloat, 1.5, 0, BS_0_1_2_3, {0x0000, 0xC03F}},
        {eFloat, 1.5, 0, BS_2_3_0_1, {0xC03F, 0x0000}},
        {eDouble, 1.5, 0, BS_3_2_1_0, {0x3FF8, 0, 0, 0}},
        {eDouble, 1.5, 0, BS_1_0_3_2, {0, 0, 0, 0x3FF8}},
        {eInteger, 0, 0x12345678, BS_3_2_1_0, {0x1234, 0x5678}},
        {eInteger, 0, 0x56781234, BS_1_0_3_2, {0x1234, 0x5678}},
        {eInteger, 0, 0x78563412, BS_0_1_2_3, {0x1234, 0x5678}},
        {eInteger, 0, 0x34127856, BS_2_3_0_1, {0x1234, 0x5678}},
        {eWord, 0, 0x1234, BS_1_0_3_2, {0x1234}},
        {eWord, 0, 0x1234, BS_3_2_1_0, {0x1234}},
        {eWord, 0, 0x1234, BS_0_1_2_3, {0x3412}},
        {eWord, 0, 0x1234, BS_2_3_0_1, {0x3412}},
    };
    for (const auto& c : cases) {
        TEntryValue value;
        value.FNumber = c.FNumber;
        value.FInteger = c.FInteger;
        EXPECT_EQ(EncodeValue(c.FType, value, c.FSequence, false), c.FRegisters)
            << RegisterTypeLetter(c.FType) << " under " << ByteSequenceNames[c.FSequence];
    }
    // A date travels as the integer year * 10000 + month * 100 + day: 20240131 is 0x0134D703, high
    // register first here.
    TEntryValue date;
    date.FYear = 2024;
    date.FMonth = 1;
    date.FDay = 31;
    EXPECT_EQ(EncodeValue(eDate, date, BS_3_2_1_0, false), (std::vector<uint16_t>{0x0134, 0xD703}));
}

// Out-of-range values stop at the nearest limit instead of losing their high bits: cut to 16 bits,
// 70000 would be sent as 4464, and 1 << 40 cut to 32 bits as 0.
TEST(EncodeValue, ClampsIntegersToTheirType) {
    TEntryValue big, negative;
    big.FInteger = 70000;
    negative.FInteger = -5;
    EXPECT_EQ(EncodeValue(eWord, big, BS_3_2_1_0, false), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(EncodeValue(eWord, negative, BS_3_2_1_0, false), std::vector<uint16_t>{0});
    big.FInteger = int64_t{1} << 40;
    EXPECT_EQ(EncodeValue(eInteger, big, BS_3_2_1_0, false),
              (std::vector<uint16_t>{0x7FFF, 0xFFFF}));
}

// One entry of every type, encoded by the gateway side and decoded by the test program's
// own decode pass: the texts must be what the values were.
class EncodeRoundTrip : public ::testing::TestWithParam<std::tuple<EByteSequence, bool>> {};

TEST_P(EncodeRoundTrip, DecodesToTheEncodedValuesForEveryType) {
    const auto [sequence, float32] = GetParam();
    struct TEntry {
        ERegisterType FType;
        TEntryValue FValue;
        const char* FText;
    };
    TEntryValue word, integer, negative, single, dbl, moment;
    word.FInteger = 4660;
    integer.FInteger = 2147483647;
    negative.FInteger = -123456;
    single.FNumber = 230.1;
    dbl.FNumber = 12345.67;
    // One moment serves the date, time and time stamp entries; each type takes its own part of it.
    moment.FYear = 2024;
    moment.FMonth = 1;
    moment.FDay = 31;
    moment.FHour = 9;
    moment.FMinute = 30;
    moment.FSecond = 5;
    const TEntry entries[] = {
        {eWord, word, "4660"},           {eInteger, integer, "2147483647"},
        {eInteger, negative, "-123456"}, {eFloat, single, "230.1"},
        {eDouble, dbl, "12345.67"},      {eDate, moment, "31/01/2024"},
        {eTime, moment, "09:30:05"},     {eTime3, moment, "09:30:05"},
        {eDate3, moment, "31/01/2024"},  {eTimeStamp12, moment, ""},
        {eWord, word, "4660"}, // after the time stamp: its six registers are consumed
    };
    std::vector<TConfigRecord> regs;
    std::vector<uint16_t> registers;
    for (const auto& entry : entries) {
        regs.push_back({"x", entry.FType, "", ""});
        const auto encoded = EncodeValue(entry.FType, entry.FValue, sequence, float32);
        // A wrong count would shift the registers of the entries after it, so the test stops here.
        ASSERT_EQ(encoded.size(), static_cast<size_t>(RegisterCount(entry.FType, float32)));
        registers.insert(registers.end(), encoded.begin(), encoded.end());
    }
    std::vector<TGatewayValue> values;
    ASSERT_TRUE(DecodeRegisters(regs, registers, 1000, sequence, float32, values));
    for (size_t i = 0; i < std::size(entries); ++i)
        EXPECT_EQ(GridValueText(values[i], "."), entries[i].FText)
            << "entry " << i << " (" << RegisterTypeLetter(entries[i].FType) << ")";
    EXPECT_EQ(RawValueText(values[9]), ""); // time stamps are not decoded
    // DecodeRegisters fills in the addresses, counting from 1000. The last entry is a word of one
    // register, so its address is that of the last register.
    EXPECT_EQ(regs.back().regAddress, std::to_string(1000 + registers.size() - 1));
}

// Four sequences, each with float32 off and on, give eight runs.
INSTANTIATE_TEST_SUITE_P(EverySequence, EncodeRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(AllSequences), ::testing::Bool()));

} // namespace
