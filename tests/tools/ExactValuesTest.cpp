// Registers through decoding to every output: the grid's "0.##" text, the CSV log's cell,
// the JSON line's value, rovan-poll's JSON grid and the exporter's sample. Only the grid
// rounds; every machine output reads back to the very value the gateway sent.
#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/PollLog.h"
#include "gateway/registers/PollRecord.h"
#include "gateway/registers/ValueDecode.h"
#include "tools/exporter/Exposition.h"
#include "tools/poll/PollOutput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Splits the float's bit pattern, not its numeric value, so NaN and infinity pass through like any
// other case. The high word comes first: 1.0f is 0x3F800000 and gives {0x3F80, 0x0000}.
std::vector<uint16_t> Float32Registers(float pValue) {
    const auto bits = std::bit_cast<uint32_t>(pValue);
    return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
}

// Each cast to uint16_t keeps the low 16 bits of its shifted pattern, so 1.0, which is
// 0x3FF0000000000000, gives {0x3FF0, 0, 0, 0}.
std::vector<uint16_t> Float64Registers(double pValue) {
    const auto bits = std::bit_cast<uint64_t>(pValue);
    return {static_cast<uint16_t>(bits >> 48), static_cast<uint16_t>(bits >> 32),
            static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
}

// Goes through uint32_t so that a negative value is shifted as plain bits: INT32_MIN gives
// {0x8000, 0}. The date and time rows use it too, as 20240131 gives {0x0134, 0xD703}.
std::vector<uint16_t> Int32Registers(int32_t pValue) {
    const auto bits = static_cast<uint32_t>(pValue);
    return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
}

// One row of the table: the registers as sent and the text expected at each output. The CSV and
// JSON texts are separate fields because JSON has no NaN or infinity, which become null, and
// because dates and times are quoted there.
struct TExactCase {
    const char* FName;
    ERegisterType FType;
    std::vector<uint16_t> FRegisters; // high word first (sequence 3 - 2 - 1 - 0)
    const char* FGrid;                // nullptr: not checked (309 digits)
    const char* FExact;               // the CSV cell
    const char* FJson;                // the JSON value as written
    const char* FSample;              // nullptr: no sample (dates, times)
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// TExactCase. A failure then shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const TExactCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

// A float32 entry ("f") of the map.
const float MaxFloat = std::numeric_limits<float>::max();
// The smallest subnormal, with only the lowest bit set, so its registers are {0, 1}. min() would
// give the smallest normal value and miss this edge.
const float MinFloat = std::numeric_limits<float>::denorm_min();
const double MaxDouble = std::numeric_limits<double>::max();
const double MinDouble = std::numeric_limits<double>::denorm_min();
const double Nan = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Float32 rows expect the shortest digits that identify the float: 0.987f widened to double would
// print as 0.98699998... instead. Rounding to two decimals turns 0.0042 into "0", and -0.004 also
// into "0", without a minus sign.
const TExactCase Cases[] = {
    {"current_4_2_mA", eFloat, Float32Registers(0.0042f), "0", "0.0042", "0.0042", "0.0042"},
    {"power_factor", eFloat, Float32Registers(0.987f), "0.99", "0.987", "0.987", "0.987"},
    {"energy", eDouble, Float64Registers(12345.678), "12345.68", "12345.678", "12345.678",
     "12345.678"},
    {"frequency", eDouble, Float64Registers(49.987), "49.99", "49.987", "49.987", "49.987"},
    {"small_negative_power", eFloat, Float32Registers(-0.004f), "0", "-0.004", "-0.004", "-0.004"},
    {"nan32", eFloat, Float32Registers(std::numeric_limits<float>::quiet_NaN()), "NAN", "NaN",
     "null", "NaN"},
    {"nan64", eDouble, Float64Registers(Nan), "NAN", "NaN", "null", "NaN"},
    {"inf64", eDouble, Float64Registers(Inf), "INF", "+Inf", "null", "+Inf"},
    {"minus_inf32", eFloat, Float32Registers(-std::numeric_limits<float>::infinity()), "-INF",
     "-Inf", "null", "-Inf"},
    {"largest_float32", eFloat, Float32Registers(MaxFloat),
     "340282346638528859811704183484516925440", "3.4028235e+38", "3.4028235e+38", "3.4028235e+38"},
    {"smallest_float32", eFloat, Float32Registers(MinFloat), "0", "1e-45", "1e-45", "1e-45"},
    {"lowest_float32", eFloat, Float32Registers(-MaxFloat),
     "-340282346638528859811704183484516925440", "-3.4028235e+38", "-3.4028235e+38",
     "-3.4028235e+38"},
    {"largest_float64", eDouble, Float64Registers(MaxDouble), nullptr, "1.7976931348623157e+308",
     "1.7976931348623157e+308", "1.7976931348623157e+308"},
    {"smallest_float64", eDouble, Float64Registers(MinDouble), "0", "5e-324", "5e-324", "5e-324"},
    {"word_max", eWord, {0xFFFF}, "65535", "65535", "65535", "65535"},
    {"word_min", eWord, {0}, "0", "0", "0", "0"},
    {"int32_max", eInteger, Int32Registers(INT32_MAX), "2147483647", "2147483647", "2147483647",
     "2147483647"},
    {"int32_min", eInteger, Int32Registers(INT32_MIN), "-2147483648", "-2147483648", "-2147483648",
     "-2147483648"},
    {"date", eDate, Int32Registers(20240131), "31/01/2024", "31/01/2024", "\"31/01/2024\"",
     nullptr},
    {"time", eTime, Int32Registers(93005), "09:30:05", "09:30:05", "\"09:30:05\"", nullptr},
};

class ExactValues : public testing::TestWithParam<TExactCase> {
protected:
    // The map of one entry, decoded from the case's registers.
    void SetUp() override {
        FRegs = {{"1-0:1.8.0", GetParam().FType, "Valore (u)", ""}};
        // The word order matches the high-word-first helpers, and 1000 is the address the exporter
        // test expects in its label. A fatal failure in SetUp keeps the test body from running, so
        // the tests can read FValues[0] without checking the size again.
        ASSERT_TRUE(
            DecodeRegisters(FRegs, GetParam().FRegisters, 1000, BS_3_2_1_0, false, FValues));
        ASSERT_EQ(FValues.size(), 1u);
    }

    std::vector<TConfigRecord> FRegs;
    std::vector<TGatewayValue> FValues;
};

TEST_P(ExactValues, OnlyTheGridRounds) {
    const TExactCase& c = GetParam();
    if (c.FGrid) {
        EXPECT_EQ(GridValueText(FValues[0], "."), c.FGrid);
    }
    EXPECT_EQ(ExactValueText(FValues[0]), c.FExact);
}

TEST_P(ExactValues, TheLogRowCarriesTheExactText) {
    TPollRecord record;
    record.FTime = "2024-01-31T09:30:05.000+00:00";
    record.FOutcome = PollSucceededText;
    record.FValues = &FValues;
    std::string row;
    AppendLogRow(row, record, 1);
    ASSERT_FALSE(row.empty());
    // The value is the row's last cell, so it is cut after the last comma. This holds only while
    // no expected text contains a comma itself.
    EXPECT_EQ(row.substr(row.rfind(',') + 1), std::string(GetParam().FExact) + "\n");
}

TEST_P(ExactValues, JsonLinesAndTheJsonGridCarryTheExactNumber) {
    const TExactCase& c = GetParam();
    TPollRecord record;
    record.FTime = "t";
    record.FOutcome = PollSucceededText;
    record.FValues = &FValues;
    std::string line;
    AppendJsonLine(line, record, {"v"});
    const std::string key = "\"v\":";
    const size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    // The value runs from the end of the key to the closing brace. With the key at 10, its 4
    // characters put the value at 14, and a brace at 20 leaves the 6 characters of 0.0042.
    EXPECT_EQ(line.substr(at + key.size(), line.find('}', at) - at - key.size()), c.FJson) << line;

    std::vector<TGridRow> rows = GridRows(FRegs, FValues, ".", false);
    // GridRows has to come first: it fills in the rounded text, which this call then replaces with
    // the exact one.
    UseExactValues(rows, FValues, ".");
    const std::string grid = FormatJSON(TPollInfo{}, rows, &FValues);
    const std::string valueKey = "\"Valore\":";
    const size_t v = grid.find(valueKey);
    ASSERT_NE(v, std::string::npos) << grid;
    // In this output another field follows the value, so the cut ends at a comma and not at a
    // brace.
    EXPECT_EQ(grid.substr(v + valueKey.size(), grid.find(',', v) - v - valueKey.size()), c.FJson)
        << grid;

    // What a reader gets back from the text is the gateway's own value, to the bit.
    const std::string_view json = c.FJson;
    // NaN and the infinities are written as null and have no number to read back. Words, integers,
    // dates and times match neither this block nor the next.
    if (FValues[0].FKind == vkFloat32 && json != "null") {
        float back = 0;
        // Parsing straight into a float avoids rounding twice by way of double. Requiring end to
        // reach the end of the text rejects a number that was only partly read.
        const auto [end, error] = std::from_chars(json.data(), json.data() + json.size(), back);
        EXPECT_TRUE(error == std::errc() && end == json.data() + json.size()) << json;
        // Comparing bits leaves no tolerance and would also tell -0 from 0, which == would not.
        EXPECT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(FValues[0].FFloat32));
    }
    if (FValues[0].FKind == vkFloat64 && json != "null") {
        double back = 0;
        const auto [end, error] = std::from_chars(json.data(), json.data() + json.size(), back);
        EXPECT_TRUE(error == std::errc() && end == json.data() + json.size()) << json;
        EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(FValues[0].FNumber));
    }
}

TEST_P(ExactValues, TheExporterSampleIsExact) {
    const TExactCase& c = GetParam();
    TProbeReport report;
    report.FSuccess = true;
    TMeterReadout meter;
    meter.FMeter = 1;
    meter.FRead = true;
    meter.FAvailable = true;
    meter.FLayout = MakeMeterLayout(1, FRegs);
    meter.FValues = FValues;
    report.FMeters.push_back(meter);
    const std::string page = ProbeExposition(report);
    // The label carries the whole description with its unit, while the JSON grid's key above is
    // only "Valore".
    const std::string prefix = "rovan_meter_value{meter=\"1\",obis=\"1-0:1.8.0\",description="
                               "\"Valore (u)\",address=\"1000\"} ";
    const size_t at = page.find(prefix);
    if (!c.FSample) {
        // Dates and times must leave no sample at all, so the whole page is searched for the label
        // set.
        EXPECT_EQ(at, std::string::npos) << page;
        return;
    }
    ASSERT_NE(at, std::string::npos) << page;
    const size_t start = at + prefix.size();
    EXPECT_EQ(page.substr(start, page.find('\n', start) - start), c.FSample);
}

INSTANTIATE_TEST_SUITE_P(Table, ExactValues, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TExactCase>& pInfo) {
                             // The name becomes the end of the test's name, as in
                             // Table/ExactValues.OnlyTheGridRounds/nan32. GoogleTest wants it
                             // unique and made of letters, digits and underscores, so a new row's
                             // FName must keep to that.
                             return std::string(pInfo.param.FName);
                         });

// A plain TEST, so it has no fixture or table row and builds its own map of two entries.
TEST(ExactValues, ADecimalPointForASpreadsheetOnlyWhenAsked) {
    std::vector<TConfigRecord> regs{{"", eFloat, "x", ""}, {"", eWord, "y", ""}};
    std::vector<TGatewayValue> values;
    std::vector<uint16_t> registers = Float32Registers(0.987f);
    // The float takes the first two registers and the word the third.
    registers.push_back(7);
    ASSERT_TRUE(DecodeRegisters(regs, registers, 0, BS_3_2_1_0, false, values));
    std::vector<TGridRow> rows = GridRows(regs, values, ",", false);
    EXPECT_EQ(rows[0][GridValueColumn], "0,99");
    UseExactValues(rows, values, ",");
    EXPECT_EQ(rows[0][GridValueColumn], "0,987");
    // The text is made afresh from the values and not edited in the row, so a second call can
    // change "0,987" back to a point.
    UseExactValues(rows, values, ".");
    EXPECT_EQ(rows[0][GridValueColumn], "0.987");
    EXPECT_EQ(rows[1][GridValueColumn], "7");
}

} // namespace
