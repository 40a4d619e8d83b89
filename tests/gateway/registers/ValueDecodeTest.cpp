/*
 * Checks how register blocks turn into typed values and the texts of the grid, from single bytes
 * up to a pass over a list of entries. Decode sends the registers of one entry through
 * DecodeValue, while DecodeTexts runs DecodeRegisters over a list and can apply the availability
 * rule before rendering. Both end in GridValueText and RawValueText, so most decode expectations
 * are plain texts. SmartSwap, DumpHex and FormatFloat2 are also tested alone, the last one against
 * Reference, which rounds the written-out digits instead of doing arithmetic.
 */
#include "gateway/registers/ValueDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using TRegs = std::vector<uint16_t>;

// What the grid shows of one entry and the registers it takes.
struct TDecodedTexts {
    std::string FValue;
    // Hex of the bytes as they arrived, last one first, before a sequence is applied.
    std::string FRaw;
    // Comes from RegisterCount and not from the decoded value, so a type with empty texts still
    // reports its size: a time stamp gives 6.
    int FRegisters = 0;
};

// Decodes one entry of the given type from registers, as the decode pass lays them out,
// and renders it as the grid does.
TDecodedTexts Decode(ERegisterType pType, const TRegs& pRegs, EByteSequence pSequence,
                     bool pFloat32 = false, const char* pSeparator = ",") {
    // DecodeValue receives a bare pointer without a length, so pRegs must hold at least as many
    // registers as the type takes.
    std::vector<uint8_t> bytes;
    for (uint16_t r : pRegs) {
        // High byte first: 0x1234 becomes 0x12, 0x34. The expected values for every sequence rest
        // on this order.
        bytes.push_back(static_cast<uint8_t>(r >> 8));
        bytes.push_back(static_cast<uint8_t>(r));
    }
    const TGatewayValue value = DecodeValue(pType, bytes.data(), pSequence, pFloat32);
    return {GridValueText(value, pSeparator), RawValueText(value), RegisterCount(pType, pFloat32)};
}

// The decode pass rendered as the grid's value and raw texts.
bool DecodeTexts(std::vector<TConfigRecord>& pRegs, const std::vector<uint16_t>& pRegisters,
                 uint16_t pBase, EByteSequence pSequence, bool pFloat32, const char* pSeparator,
                 std::vector<std::string>& pData, std::vector<std::string>& pRaw,
                 bool pAvailabilityRule = false) {
    std::vector<TGatewayValue> values;
    // A refused pass leaves before the two text lists are cleared, so they keep their old content
    // and mean nothing after false.
    if (!DecodeRegisters(pRegs, pRegisters, pBase, pSequence, pFloat32, values))
        return false;
    // Must run after the decode, since it works on decoded values, and before the rendering, or
    // its <N/A> would not reach the texts.
    if (pAvailabilityRule)
        ApplyAvailabilityRule(pRegs, values);
    pData.clear();
    pRaw.clear();
    // Both lists get one text per value in the same order, so one index serves the value, its raw
    // text and the entry.
    for (const auto& value : values) {
        pData.push_back(GridValueText(value, pSeparator));
        pRaw.push_back(RawValueText(value));
    }
    return true;
}

// The source bytes count up from 0x10, so the low digit of each expected byte is its source
// position. BS_1_0_3_2 exchanges the bytes within each register, BS_2_3_0_1 reverses the order of
// the registers, BS_3_2_1_0 does both and BS_0_1_2_3 copies. With two bytes there is no register
// order to reverse, so the four sequences give only two results.
TEST(SmartSwap, PlacesBytesPerSequenceAndSize) {
    const uint8_t t[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    struct {
        EByteSequence FSequence;
        int FSize;
        std::vector<uint8_t> FExpected;
    } cases[] = {
        {BS_1_0_3_2, 2, {0x11, 0x10}},
        {BS_0_1_2_3, 2, {0x10, 0x11}},
        {BS_2_3_0_1, 2, {0x10, 0x11}},
        {BS_3_2_1_0, 2, {0x11, 0x10}},
        {BS_1_0_3_2, 4, {0x11, 0x10, 0x13, 0x12}},
        {BS_0_1_2_3, 4, {0x10, 0x11, 0x12, 0x13}},
        {BS_2_3_0_1, 4, {0x12, 0x13, 0x10, 0x11}},
        {BS_3_2_1_0, 4, {0x13, 0x12, 0x11, 0x10}},
        {BS_1_0_3_2, 8, {0x11, 0x10, 0x13, 0x12, 0x15, 0x14, 0x17, 0x16}},
        {BS_0_1_2_3, 8, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
        {BS_2_3_0_1, 8, {0x16, 0x17, 0x14, 0x15, 0x12, 0x13, 0x10, 0x11}},
        {BS_3_2_1_0, 8, {0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x10}},
    };
    for (const auto& c : cases) {
        // 0xEE does not occur in the source, so a byte that was not written shows up in the
        // comparison.
        std::vector<uint8_t> out(static_cast<size_t>(c.FSize), 0xEE);
        SmartSwap(c.FSequence, out.data(), c.FSize, t);
        EXPECT_EQ(out, c.FExpected) << "sequence " << c.FSequence << " size " << c.FSize;
    }
}

TEST(SmartSwap, LeavesTheDestinationForOtherSizesAndSequences) {
    const uint8_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int size : {0, 1, 3, 6, 16}) {
        // The full 16 bytes are compared for each size, so even one byte written for an
        // unsupported size fails the test.
        std::vector<uint8_t> out(16, 0xEE);
        SmartSwap(BS_3_2_1_0, out.data(), size, t);
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE)) << size;
    }
    std::vector<uint8_t> out(4, 0xEE);
    // 4 and -1 lie just outside the four sequences used in the table above. Both calls share one
    // buffer, which must still hold the fill after the second.
    SmartSwap(static_cast<EByteSequence>(4), out.data(), 4, t);
    SmartSwap(static_cast<EByteSequence>(-1), out.data(), 4, t);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
}

TEST(DumpHex, WritesTheLastByteFirst) {
    // Five bytes show that the length need not be a value size, and length 0 gives an empty text.
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0xAB};
    EXPECT_EQ(DumpHex(data, 2), "3412");
    EXPECT_EQ(DumpHex(data, 4), "78563412");
    EXPECT_EQ(DumpHex(data, 5), "AB78563412");
    EXPECT_EQ(DumpHex(data, 0), "");
}

// At most two decimals, with trailing zeros and a bare separator dropped. Rounding follows the
// exact binary value and not the decimal literal: 2.675 is stored slightly below the tie and gives
// 2,67, while 0.125 is an exact tie and gives 0,13. A value that rounds to zero loses its minus
// sign. Not-a-number and the infinities become words.
TEST(FormatFloat2, ZeroPointHashHash) {
    struct {
        double FValue;
        const char* FText;
    } cases[] = {
        {100, "100"},
        {3.14159, "3,14"},
        {2.0, "2"},
        {0, "0"},
        {-0.0, "0"},
        {0.001, "0"},
        {-0.001, "0"},
        {-0.005, "-0,01"}, // -0.005000000000000000104083408558608425664715468883514404296875
        {0.125, "0,13"},   // an exact tie rounds away from zero
        {-0.125, "-0,13"},
        {2.675, "2,67"}, // 2.67499999999999982236431605997495353221893310546875
        {1.005, "1"},    // 1.00499999999999989341858963598497211933135986328125
        {0.995, "0,99"}, // 0.99499999999999999555910790149937383830547332763671875
        {9.995, "9,99"}, // 9.9949999999999992184029906638897955417633056640625
        {9.999, "10"},
        {99.996, "100"},
        {-1.5, "-1,5"},
        {1234567.891, "1234567,89"},
        {1e20, "100000000000000000000"},
        {230.1f, "230,1"}, // widened exactly: 230.1000061035156
        {0.1f, "0,1"},
        {std::numeric_limits<double>::max(),
         "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589"
         "558632766878171540458953514382464234321326889464182768467546703537516986049910576551282"
         "076245490090389328944075868508455133942304583236903222948165808559332123348274797826204"
         "144723168738177180919299881250404026184124858368"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatFloat2(c.FValue, ","), c.FText) << c.FValue;
    EXPECT_EQ(FormatFloat2(3.14159, "."), "3.14");
    // The separator is a string and may take several bytes. The literal is split because 5 is a
    // hex digit and would otherwise be read as part of the \xAB escape.
    EXPECT_EQ(FormatFloat2(3.5, "\xD9\xAB"), "3\xD9\xAB"
                                             "5"); // Arabic decimal separator
}

// The exact binary value, written out whole by the C library, rounded by hand: the
// reference for values where the integer arithmetic has its edges (ties just above and
// below, a shift of 63 bits, 2^53, subnormals).
std::string Reference(double pValue) {
    // The largest double has 309 integer digits; with the point, 1100 decimals and the terminator
    // that makes 1411 characters, which fits.
    std::vector<char> buffer(1500);
    // The smallest subnormal, 2^-1074, needs 1074 decimals, so 1100 print every double in full and
    // snprintf has nothing left to round. The sign is taken off here and put back at the end.
    std::snprintf(buffer.data(), buffer.size(), "%.1100f", std::fabs(pValue));
    std::string exact = buffer.data();
    // Relies on the C locale's decimal point; under a locale with a comma the search would find
    // nothing.
    const size_t point = exact.find('.');
    // Integer digits and two decimals are joined without the point, so that a carry can run from
    // the decimals into the integer part.
    std::string digits = exact.substr(0, point) + exact.substr(point + 1, 2);
    // The third decimal alone decides, because the digits are exact: 5 or more means at least half
    // a hundredth, and a tie goes away from zero. 1.005 is stored as 1.00499..., so its 4 rounds
    // down.
    if (exact[point + 3] >= '5') {
        size_t i = digits.size();
        // Adds one to the last digit and carries through nines. For 9.999 the digits 999 become
        // 000, then a leading 1 makes 1000, which splits into 10 and 00 and ends as "10".
        while (i-- > 0) {
            if (digits[i] != '9') {
                ++digits[i];
                break;
            }
            digits[i] = '0';
            // A carry out of the first digit makes the text one digit longer. The loop ends after
            // this, as i is already 0.
            if (i == 0)
                digits.insert(digits.begin(), '1');
        }
    }
    // The last two digits are always the decimals, even after the carry has added a digit in
    // front.
    std::string integer = digits.substr(0, digits.size() - 2);
    std::string decimals = digits.substr(digits.size() - 2);
    // Removes trailing zeros: 50 becomes 5, and 00 becomes empty, which also drops the point
    // below.
    while (!decimals.empty() && decimals.back() == '0')
        decimals.pop_back();
    // Judged on the rounded digits, not on pValue: -0.001 is negative but ends as "0" without a
    // sign.
    const bool zero = integer.find_first_not_of('0') == std::string::npos && decimals.empty();
    return ((pValue < 0 && !zero) ? "-" : "") + integer + (decimals.empty() ? "" : "." + decimals);
}

TEST(FormatFloat2, MatchesTheExactValueRoundedByHand) {
    // At 2^53 the spacing of doubles grows from 1 to 2, and 2^64 is the first value past an
    // unsigned 64-bit integer. The last two entries still have a fraction near the limit of
    // precision, one of them an exact tie.
    std::vector<double> values{std::ldexp(1.0, 53),
                               std::ldexp(1.0, 53) - 1,
                               std::ldexp(1.0, 53) + 2,
                               std::ldexp(1.0, 64),
                               std::ldexp(1.0, -10),
                               std::ldexp(1.0, -11),
                               std::ldexp(1.0, -63),
                               std::ldexp(1.0, -64),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               0.005,
                               0.015,
                               1e15 + 0.125,
                               4503599627370495.5};
    // Every thousandth up to 20 and its neighbours one step either side: the ties and
    // the values just short of them.
    for (int k = 0; k <= 20000; ++k) {
        // Thousandths put a 5 in the third decimal at every tenth step. Few of these are exact
        // ties; 0.125 is one, and its lower neighbour must give 0.12 where it gives 0.13 itself.
        const double v = k / 1000.0;
        values.push_back(v);
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, 100.0));
        // Going through single precision can move a value across the tie: 0.005 as a double lies
        // just above and gives 0.01, as a float just below and gives 0.
        values.push_back(static_cast<float>(v));
    }
    // One full mantissa over 141 exponents, from values that round to zero up to ones beyond 64
    // bits.
    for (int e = -70; e <= 70; ++e)
        values.push_back(std::ldexp(1.2345678901234567, e));
    for (const double v : values) {
        EXPECT_EQ(FormatFloat2(v, "."), Reference(v)) << v;
        // Rounding must be symmetric about zero, and for v = 0 this also passes negative zero.
        EXPECT_EQ(FormatFloat2(-v, "."), Reference(-v)) << -v;
    }
}

// One row of the decode table: the registers as received, the settings to decode them with, and
// the two texts and the register count they must give.
struct TValueCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* FName;
    ERegisterType FType;
    TRegs FRegs;
    EByteSequence FSequence;
    bool FFloat32;
    const char* FValue;
    const char* FRaw;
    int FConsumed;
};

// GoogleTest finds this overload by argument type and prints the name of the case; without it a
// failure would dump the bytes of the struct.
void PrintTo(const TValueCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

class DecodeValueTest : public testing::TestWithParam<TValueCase> {};

TEST_P(DecodeValueTest, GivesValueRawAndRegisterCount) {
    const auto& c = GetParam();
    // The separator is left at its default, a comma, which is why the table writes 1,5.
    const auto decoded = Decode(c.FType, c.FRegs, c.FSequence, c.FFloat32);
    EXPECT_EQ(decoded.FValue, c.FValue);
    EXPECT_EQ(decoded.FRaw, c.FRaw);
    EXPECT_EQ(decoded.FRegisters, c.FConsumed);
}

// To work out a row, write the registers high byte first, apply the sequence and read the result
// lowest byte first. 0x1234, 0x5678 gives 12 34 56 78; BS_1_0_3_2 turns it into 34 12 78 56, which
// reads as 0x56781234 = 1450709556. Packed dates and times are decimal numbers: 0x0134D703 is
// 20240131 and 0x00016B4D is 93005, or 09:30:05. The three-register types apply the sequence to
// each register separately.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeValueTest,
    testing::Values(
        // 0x1234, 0x5678 as a 32-bit integer under every sequence; raw text is the same.
        TValueCase{
            "int_1032", eInteger, {0x1234, 0x5678}, BS_1_0_3_2, false, "1450709556", "78563412", 2},
        TValueCase{
            "int_0123", eInteger, {0x1234, 0x5678}, BS_0_1_2_3, false, "2018915346", "78563412", 2},
        TValueCase{
            "int_2301", eInteger, {0x1234, 0x5678}, BS_2_3_0_1, false, "873625686", "78563412", 2},
        TValueCase{
            "int_3210", eInteger, {0x1234, 0x5678}, BS_3_2_1_0, false, "305419896", "78563412", 2},
        TValueCase{
            "int_negative", eInteger, {0xFFFF, 0xFFFE}, BS_3_2_1_0, false, "-2", "FEFFFFFF", 2},
        TValueCase{
            "int_min", eInteger, {0x8000, 0x0000}, BS_3_2_1_0, false, "-2147483648", "00000080", 2},
        // 1.5 as single precision in every sequence.
        TValueCase{"float_3210", eFloat, {0x3FC0, 0x0000}, BS_3_2_1_0, false, "1,5", "0000C03F", 2},
        TValueCase{"float_1032", eFloat, {0x0000, 0x3FC0}, BS_1_0_3_2, false, "1,5", "C03F0000", 2},
        TValueCase{"float_0123", eFloat, {0x0000, 0xC03F}, BS_0_1_2_3, false, "1,5", "3FC00000", 2},
        TValueCase{"float_2301", eFloat, {0xC03F, 0x0000}, BS_2_3_0_1, false, "1,5", "00003FC0", 2},
        TValueCase{"float_nan", eFloat, {0x7FC0, 0x0000}, BS_3_2_1_0, false, "NAN", "0000C07F", 2},
        TValueCase{
            "float_minus_inf", eFloat, {0xFF80, 0x0000}, BS_3_2_1_0, false, "-INF", "000080FF", 2},
        // 1.5 as double precision.
        TValueCase{"double_3210",
                   eDouble,
                   {0x3FF8, 0, 0, 0},
                   BS_3_2_1_0,
                   false,
                   "1,5",
                   "000000000000F83F",
                   4},
        TValueCase{"double_1032",
                   eDouble,
                   {0, 0, 0, 0x3FF8},
                   BS_1_0_3_2,
                   false,
                   "1,5",
                   "F83F000000000000",
                   4},
        TValueCase{"double_0123",
                   eDouble,
                   {0, 0, 0, 0xF83F},
                   BS_0_1_2_3,
                   false,
                   "1,5",
                   "3FF8000000000000",
                   4},
        TValueCase{"double_2301",
                   eDouble,
                   {0xF83F, 0, 0, 0},
                   BS_2_3_0_1,
                   false,
                   "1,5",
                   "0000000000003FF8",
                   4},
        // With "32 Bit Floating Point" an "F" entry is a single in two registers.
        TValueCase{
            "double_as_float32", eDouble, {0x3FC0, 0x0000}, BS_3_2_1_0, true, "1,5", "0000C03F", 2},
        TValueCase{"word_1032", eWord, {0x1234}, BS_1_0_3_2, false, "4660", "3412", 1},
        TValueCase{"word_3210", eWord, {0x1234}, BS_3_2_1_0, false, "4660", "3412", 1},
        TValueCase{"word_0123", eWord, {0x1234}, BS_0_1_2_3, false, "13330", "3412", 1},
        TValueCase{"word_2301", eWord, {0x1234}, BS_2_3_0_1, false, "13330", "3412", 1},
        TValueCase{"word_max", eWord, {0xFFFF}, BS_3_2_1_0, false, "65535", "FFFF", 1},
        TValueCase{"date", eDate, {0x0134, 0xD703}, BS_3_2_1_0, false, "31/01/2024", "03D73401", 2},
        TValueCase{
            "date_1032", eDate, {0xD703, 0x0134}, BS_1_0_3_2, false, "31/01/2024", "340103D7", 2},
        TValueCase{"time", eTime, {0x0001, 0x6B4D}, BS_3_2_1_0, false, "09:30:05", "4D6B0100", 2},
        // Negative packed values keep their sign in every part.
        TValueCase{"time_negative",
                   eTime,
                   {0xFFFE, 0x94B3},
                   BS_3_2_1_0,
                   false,
                   "-09:-30:-05",
                   "B394FEFF",
                   2},
        TValueCase{"time3", eTime3, {9, 30, 5}, BS_3_2_1_0, false, "09:30:05", "05001E000900", 3},
        TValueCase{"time3_swapped",
                   eTime3,
                   {0x0900, 0x1E00, 0x0500},
                   BS_0_1_2_3,
                   false,
                   "09:30:05",
                   "0005001E0009",
                   3},
        TValueCase{
            "date3", eDate3, {2024, 1, 31}, BS_3_2_1_0, false, "31/01/2024", "1F000100E807", 3},
        TValueCase{"timestamp", eTimeStamp12, {1, 2, 3, 4, 5, 6}, BS_3_2_1_0, false, "", "", 6}),
    [](const testing::TestParamInfo<TValueCase>& info) { return std::string(info.param.FName); });

// Mixes entries of 1, 6, 2, 4 and 3 registers, so a wrong count for one of them shifts the values
// and addresses of all that follow. The "x" addresses must be overwritten.
TEST(DecodeRegisters, FillsEveryEntryAndMovesAddresses) {
    std::vector<TConfigRecord> regs{
        {"", eWord, "fw", "x"},   {"a", eTimeStamp12, "ts", "x"}, {"b", eInteger, "i", "x"},
        {"c", eDouble, "d", "x"}, {"e", eTime3, "t", "x"},
    };
    // Exactly the 16 registers the entries take: 0x0107 is the word 263, 1 to 6 are the time
    // stamp, and 9, 30, 5 are the time at the end.
    const std::vector<uint16_t> registers{0x0107, 1,      2, 3, 4, 5, 6,  0x1234,
                                          0x5678, 0x3FF8, 0, 0, 0, 9, 30, 5};
    std::vector<std::string> data, raw;
    ASSERT_TRUE(DecodeTexts(regs, registers, 1000, BS_3_2_1_0, false, ",", data, raw));
    EXPECT_EQ(data, (std::vector<std::string>{"263", "", "305419896", "1,5", "09:30:05"}));
    EXPECT_EQ(raw, (std::vector<std::string>{"0701", "", "78563412", "000000000000F83F",
                                             "05001E000900"}));
    std::vector<std::string> addresses;
    for (const auto& r : regs)
        addresses.push_back(r.regAddress);
    // The time stamp moves the next entry by six registers.
    EXPECT_EQ(addresses, (std::vector<std::string>{"1000", "1001", "1007", "1009", "1013"}));
}

// Its halves apart: the values alone leave the addresses as they are (a caller that set them
// once for a block), and give what the whole pass gives.
TEST(DecodeRegisters, ValuesAndAddressesApart) {
    // Const, so DecodeValues cannot change its addresses; the calls that assign addresses work on
    // copies.
    const std::vector<TConfigRecord> map{
        {"", eWord, "fw", "x"}, {"a", eTimeStamp12, "ts", "x"}, {"b", eFloat, "f", "x"}};
    const std::vector<uint16_t> registers{0x0107, 1, 2, 3, 4, 5, 6, 0x3FC0, 0};
    std::vector<TConfigRecord> whole = map;
    std::vector<TGatewayValue> expected, values;
    ASSERT_TRUE(DecodeRegisters(whole, registers, 400, BS_3_2_1_0, false, expected));
    ASSERT_TRUE(DecodeValues(map, registers, BS_3_2_1_0, false, values));
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The kind is compared as well as the raw text, since equal bytes could still have been
        // decoded as different types.
        EXPECT_EQ(values[i].FKind, expected[i].FKind) << i;
        EXPECT_EQ(RawValueText(values[i]), RawValueText(expected[i])) << i;
    }
    // The map takes 1 + 6 + 2 = 9 registers, so two must be refused here just as in the whole
    // pass.
    EXPECT_FALSE(DecodeValues(map, {1, 2}, BS_3_2_1_0, false, values));

    std::vector<TConfigRecord> addressed = map;
    // The word and the time stamp take seven registers, so the float lands on 400 + 7 = 407.
    AssignAddresses(addressed, 400, false);
    for (size_t i = 0; i < map.size(); ++i)
        EXPECT_EQ(addressed[i].regAddress, whole[i].regAddress) << i;
    EXPECT_EQ(addressed[2].regAddress, "407");
    // With 32-bit floats the double entries take two registers instead of four.
    std::vector<TConfigRecord> doubles{{"a", eDouble, "", ""}, {"b", eWord, "", ""}};
    AssignAddresses(doubles, 200, true);
    EXPECT_EQ(doubles[1].regAddress, "202");
}

TEST(DecodeRegisters, Float32ChangesTheDoubleEntries) {
    std::vector<TConfigRecord> regs{{"a", eDouble, "", ""}, {"b", eWord, "", ""}};
    std::vector<std::string> data, raw;
    // The flag shortens the double to two registers, so the word reads the third one, 7. Without
    // it the two entries would need five registers, and these three would be refused.
    ASSERT_TRUE(DecodeTexts(regs, {0x3FC0, 0, 7}, 200, BS_3_2_1_0, true, ".", data, raw));
    EXPECT_EQ(data, (std::vector<std::string>{"1.5", "7"}));
    EXPECT_EQ(regs[1].regAddress, "202");
}

TEST(DecodeRegisters, RefusesTooFewRegistersWithoutTouchingAnything) {
    // The entries need 4 + 1 registers and get four. The first would fit by itself, so the total
    // has to be checked before anything is written.
    std::vector<TConfigRecord> regs{{"a", eDouble, "", "5"}, {"b", eWord, "", "9"}};
    std::vector<TGatewayValue> values(2);
    // A recognisable old result: a pass that decoded the first entry before noticing the shortage
    // would replace the 42.
    values[0].FKind = vkInteger;
    values[0].FInteger = 42;
    EXPECT_FALSE(DecodeRegisters(regs, {1, 2, 3, 4}, 0, BS_3_2_1_0, false, values));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].FKind, vkInteger);
    EXPECT_EQ(values[0].FInteger, 42);
    EXPECT_EQ(values[1].FKind, vkUndecoded);
    EXPECT_EQ(regs[0].regAddress, "5");
    EXPECT_EQ(regs[1].regAddress, "9");
}

// The rule looks at the first entry: unless it is a word whose decoded value differs from 0xFFFF,
// the values show as <N/A>. The test is made after the byte exchange, so 0x05FF under BS_0_1_2_3
// counts as 0xFF05 and passes.
TEST(DecodeRegisters, AvailabilityRuleOfTheSerialPath) {
    struct {
        const char* FName;
        ERegisterType FFirst;
        uint16_t FFirstRegister;
        EByteSequence FSequence;
        bool FAvailable;
    } cases[] = {
        {"firmware 0x0105", eWord, 0x0105, BS_1_0_3_2, true},
        {"firmware 0xFFFF", eWord, 0xFFFF, BS_1_0_3_2, false},
        {"0xFFFF byte-exchanged is still 0xFFFF", eWord, 0xFFFF, BS_0_1_2_3, false},
        {"0x05FF exchanged is not 0xFFFF", eWord, 0x05FF, BS_0_1_2_3, true},
        {"first entry not a word", eInteger, 0x0105, BS_1_0_3_2, false},
    };
    for (const auto& c : cases) {
        std::vector<TConfigRecord> regs{{"", c.FFirst, "", ""}, {"b", eWord, "", ""}};
        // Three registers cover both layouts: after a word the second entry reads 0, after an
        // integer it would read 7. In the first layout one register is left over, which the decode
        // accepts.
        std::vector<uint16_t> registers{c.FFirstRegister, 0, 7};
        std::vector<std::string> data, raw;
        ASSERT_TRUE(DecodeTexts(regs, registers, 1000, c.FSequence, false, ",", data, raw, true));
        // Available only with a word first: the second entry then reads register 0.
        const std::string expectedB = c.FAvailable ? "0" : "<N/A>";
        EXPECT_EQ(data[1], expectedB) << c.FName;
        if (!c.FAvailable) {
            EXPECT_EQ(data[0], "<N/A>") << c.FName;
        }
        EXPECT_FALSE(raw[0].empty()) << c.FName; // raw texts are always filled
        // Addresses follow the register counts alone and are assigned even when the values are
        // unavailable.
        EXPECT_EQ(regs[1].regAddress, c.FFirst == eWord ? "1001" : "1002") << c.FName;
    }
    // Without the rule (the TCP path) the same registers decode as they are.
    std::vector<TConfigRecord> regs{{"", eWord, "", ""}};
    std::vector<std::string> data, raw;
    ASSERT_TRUE(DecodeTexts(regs, {0xFFFF}, 0, BS_1_0_3_2, false, ",", data, raw));
    EXPECT_EQ(data[0], "65535");
}

TEST(DecodeRegisters, HighestBlockAddressesDoNotWrap) {
    std::vector<TConfigRecord> regs{{"a", eWord, "", ""}, {"b", eWord, "", ""}};
    std::vector<std::string> data, raw;
    // The second entry lies at 65535 + 1. The base is a 16-bit number, and a sum kept in 16 bits
    // would give 0 instead of 65536.
    ASSERT_TRUE(DecodeTexts(regs, {1, 2}, 65535, BS_3_2_1_0, false, ",", data, raw));
    EXPECT_EQ(regs[1].regAddress, "65536");
}

} // namespace
