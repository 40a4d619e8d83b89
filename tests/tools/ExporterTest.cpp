// rovan-exporter's pieces without a network: the exposition text, the modules file and
// the checks of a probe's query.
#include "tests/tools/SimProcess.h"
#include "tests/tools/StoppedProbes.h"
#include "tools/exporter/ExporterConfig.h"
#include "tools/exporter/Exposition.h"
#include "tools/exporter/ProbeRequest.h"
#include "tools/exporter/Prober.h"
#include "tools/exporter/WebConfig.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Every line of a page is a comment or a sample of the text format: a metric name,
// labels whose values are quoted with only \\, \" and \n escaped, and a number.
void ExpectWellFormed(const std::string& pPage) {
    // One sample line is a name, an optional label block, a space and a value. Inside a label
    // value a backslash passes only in front of a backslash, a quote or the letter n, so a raw
    // quote or a lone backslash makes the whole line fail. A comma after the last label is
    // accepted, a timestamp after the value is not.
    static const std::regex Sample(
        R"re([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? )re"
        R"re((NaN|[+-]Inf|-?[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?))re");
    // Stricter than the text format itself: a comment line passes only as HELP or TYPE, followed
    // by a metric name and some text.
    static const std::regex Comment(R"re(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)re");
    // back() on an empty string is undefined, so emptiness has to stop the helper first. The
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_FALSE(pPage.empty());
    // The loop below looks at lines without asking how the last one ended, so the closing line
    // break gets a check of its own.
    EXPECT_EQ(pPage.back(), '\n');
    for (const auto& line : Lines(pPage))
        EXPECT_TRUE(std::regex_match(line, Sample) || std::regex_match(line, Comment)) << line;
}

// Sets the four fields these tests depend on; the rest of the record keeps its defaults.
TConfigRecord Entry(std::string pObis, ERegisterType pType, std::string pDesc,
                    std::string pAddress) {
    TConfigRecord r;
    r.obis = std::move(pObis);
    r.regType = pType;
    r.desc = std::move(pDesc);
    r.regAddress = std::move(pAddress);
    return r;
}

// Puts the number in the field that belongs to its kind: FNumber for the two float kinds, FInteger
// for the others. Packed dates such as 20240131 pass through the double unharmed, since it holds
// whole numbers of that size exactly.
TGatewayValue Value(EValueKind pKind, double pNumber) {
    TGatewayValue value;
    value.FKind = pKind;
    if (pKind == vkFloat32 || pKind == vkFloat64)
        value.FNumber = pNumber;
    else
        value.FInteger = static_cast<int64_t>(pNumber);
    return value;
}

// A readout of one meter as the decode pass leaves it.
TMeterReadout Readout(int pMeter, std::vector<TGatewayValue> pValues, bool pAvailable = true) {
    TMeterReadout m;
    m.FMeter = pMeter;
    m.FRead = true;
    m.FAvailable = pAvailable;
    // The values handed in must stand in the order of these six entries, one for each. The
    // addresses follow on from each other by register width: the word at 0 takes one, the float at
    // 1 takes two, the double at 3 takes four, and the date at 7 and the time at 9 take two each.
    // The third description holds a quote, a backslash and a line break, so that all three escapes
    // appear on a whole page.
    m.FLayout = MakeMeterLayout(
        pMeter, {Entry("", eWord, std::string(FirmwareVersionDesc), "0"),
                 Entry("1-0:32.7.0", eFloat, "Tensione L1 (V)", "1"),
                 Entry("1-0:1.8.0", eDouble, "Energia \"attiva\" C:\\ (kWh)\nx", "3"),
                 Entry("0-0:1.0.0", eDate, "Data del contatore", "7"),
                 Entry("0-0:1.0.0", eTime, "Ora del contatore", "9"),
                 Entry("1-0:1.6.0", eTimeStamp12, "Data e ora della massima domanda", "11")});
    m.FValues = std::move(pValues);
    return m;
}

} // namespace

TEST(ExporterExposition, EscapesLabelValues) {
    // The fifth case puts all three special characters side by side: three characters in, six out.
    // It would catch an escape being escaped a second time. The last case shows that bytes outside
    // ASCII go through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain (V)", "plain (V)"},    {"a\"b", "a\\\"b"},        {"C:\\dir", "C:\\\\dir"},
        {"two\nlines", "two\\nlines"}, {"\\\"\n", "\\\\\\\"\\n"}, {"Straße 日", "Straße 日"},
    };
    for (const auto& [raw, escaped] : cases)
        EXPECT_EQ(EscapeLabelValue(raw), escaped) << raw;
}

TEST(ExporterExposition, WritesSampleValuesThatReadBack) {
    // 230.1 has no exact binary form, so a fixed count of 17 digits would print a tail of noise;
    // the text wanted is the short one that still reads back as the same double. The infinities
    // and NaN must have the format's own spelling.
    const std::pair<double, std::string> cases[] = {{230.1, "230.1"},      {0, "0"},
                                                    {-12.5, "-12.5"},      {12345.67, "12345.67"},
                                                    {HUGE_VAL, "+Inf"},    {-HUGE_VAL, "-Inf"},
                                                    {std::nan(""), "NaN"}, {1e21, "1e+21"}};
    // Comparing the texts also makes the NaN case work, as NaN never equals itself as a number.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(SampleValueText(value), text);
}

TEST(ExporterExposition, ValuesOfAvailableMetersOnlyNeverZeroForNA) {
    TProbeReport report;
    report.FSuccess = true;
    report.FDurationSeconds = 0.25;
    // One value for each layout entry, in the same order. The date is packed as year, month, day
    // (20240131) and the time as hour, minute, second, where 93005 is 09:30:05 because an integer
    // keeps no leading zero.
    report.FMeters.push_back(
        Readout(1, {Value(vkInteger, 170), Value(vkFloat32, 230.1), Value(vkFloat64, 12345.67),
                    Value(vkDate, 20240131), Value(vkTime, 93005), Value(vkTimeStamp, 0)}));
    // The gateway has no data from meter 2: every value "<N/A>".
    report.FMeters.push_back(
        Readout(2, std::vector<TGatewayValue>(6, Value(vkNotAvailable, 0)), false));
    // This meter gets neither a layout nor values, so the page writer must get by without them for
    // a meter that answered with an exception.
    TMeterReadout failed;
    failed.FMeter = 3;
    failed.FException = true;
    failed.FExceptionCode = 11;
    report.FMeters.push_back(failed);
    const std::string page = ProbeExposition(report);
    ExpectWellFormed(page);
    const auto lines = Lines(page);
    // Compares whole lines, so a missing label, another label order or extra digits after the
    // value fail the check; a search for a substring would let some of these through.
    auto has = [&](const std::string& pLine) {
        return std::find(lines.begin(), lines.end(), pLine) != lines.end();
    };
    EXPECT_TRUE(has("rovan_probe_success 1"));
    EXPECT_TRUE(has("rovan_probe_duration_seconds 0.25"));
    // The firmware word is a property of the gateway, so its sample has no meter label, although
    // it was read along with meter 1.
    EXPECT_TRUE(has("rovan_gateway_firmware_version 170"));
    EXPECT_TRUE(has("rovan_meter_value{meter=\"1\",obis=\"1-0:32.7.0\",description=\"Tensione L1 "
                    "(V)\",address=\"1\"} 230.1"));
    // Two layers of escaping meet here. Four backslashes in the source are two on the page, which
    // stand for the single one in the description; likewise the line break appears on the page as
    // a backslash and an n.
    EXPECT_TRUE(has("rovan_meter_value{meter=\"1\",obis=\"1-0:1.8.0\",description=\"Energia "
                    "\\\"attiva\\\" C:\\\\ (kWh)\\nx\",address=\"3\"} 12345.67"));
    // 31/01/2024 09:30:05 UTC
    EXPECT_TRUE(has("rovan_meter_clock_timestamp_seconds{meter=\"1\"} 1706693405"));
    // The availability sample is written for every meter in the report, whether it was read or
    // not, so a lost meter shows as 0 instead of vanishing from the page.
    EXPECT_TRUE(has("rovan_meter_available{meter=\"1\"} 1"));
    EXPECT_TRUE(has("rovan_meter_available{meter=\"2\"} 0"));
    EXPECT_TRUE(has("rovan_meter_available{meter=\"3\"} 0"));
    EXPECT_TRUE(has("rovan_gateway_exception_code{meter=\"3\"} 11"));
    // These searches look for the start of a sample up to its meter label, so they catch an
    // unwanted sample whatever its other labels or its value are.
    for (const auto& line : lines) {
        // Unavailable and unread meters have no values and no clock; dates, times and the
        // firmware word are not values.
        EXPECT_EQ(line.find("rovan_meter_value{meter=\"2\""), std::string::npos) << line;
        EXPECT_EQ(line.find("rovan_meter_value{meter=\"3\""), std::string::npos) << line;
        EXPECT_EQ(line.find("clock_timestamp_seconds{meter=\"2\""), std::string::npos) << line;
        // The date and time entries feed only the clock sample. Their descriptions must not turn
        // up as labels, or a packed date would be published as if it were a measurement.
        EXPECT_EQ(line.find("Data del contatore"), std::string::npos) << line;
        EXPECT_EQ(line.find("massima domanda"), std::string::npos) << line;
        EXPECT_EQ(line.find(FirmwareVersionDesc), std::string::npos) << line;
    }
}

TEST(ExporterExposition, ExceptionCodeZeroIsACodeToo) {
    TProbeReport report;
    TMeterReadout answered;
    // FException, not the code, decides whether the sample is written. A test for a code other
    // than zero would lose this answer, while the silent meter below, without the flag, must yield
    // no sample.
    answered.FMeter = 2;
    answered.FException = true;
    answered.FExceptionCode = 0;
    TMeterReadout silent;
    silent.FMeter = 3;
    report.FMeters = {answered, silent};
    const std::string page = ProbeExposition(report);
    // The line break at the end of the searched text pins the value: without it a 0 followed by
    // more digits would match as well.
    EXPECT_NE(page.find("rovan_gateway_exception_code{meter=\"2\"} 0\n"), std::string::npos)
        << page;
    EXPECT_EQ(page.find("rovan_gateway_exception_code{meter=\"3\"}"), std::string::npos) << page;
}

TEST(ExporterExposition, MeterClockOnlyForRealDates) {
    // The second case worked through: 29/02/2024 is day 19782 after 01/01/1970, 19782 * 86400 =
    // 1709164800, and 23:59:59 adds 86399, which gives 1709251199. The refused ones are a leap day
    // in a common year, days and months that do not exist, hour 24, minute 60, and text that is
    // malformed or empty.
    const struct {
        const char* FDate;
        const char* FTime;
        bool FValid;
        int64_t FSeconds;
    } cases[] = {
        {"01/01/1970", "00:00:00", true, 0},  {"29/02/2024", "23:59:59", true, 1709251199},
        {"29/02/2023", "12:00:00", false, 0}, {"00/00/0000", "00:00:00", false, 0},
        {"31/04/2024", "12:00:00", false, 0}, {"01/13/2024", "12:00:00", false, 0},
        {"01/01/2024", "24:00:00", false, 0}, {"01/01/2024", "12:60:00", false, 0},
        {"1/1/2024x", "12:00:00", false, 0},  {"", "12:00:00", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value that no valid case expects. The first case wants 0, so a function that
        // returned true without writing the result would be noticed.
        int64_t seconds = -1;
        EXPECT_EQ(MeterClockSeconds(c.FDate, c.FTime, seconds), c.FValid) << c.FDate << c.FTime;
        // For a refused date only the return value counts; what is left in seconds is not part of
        // the contract checked here.
        if (c.FValid) {
            EXPECT_EQ(seconds, c.FSeconds) << c.FDate << " " << c.FTime;
        }
    }
}

// The exposition takes the clock from the decoded packed values, never from their text.
TEST(ExporterExposition, MeterClockFromThePackedValues) {
    // The same calendar rules on packed numbers: 20240229 is 2024 * 10000 + 2 * 100 + 29, and
    // 126000 is 12:60:00. A time of 0 is midnight and valid, a date of 0 is not. Negative numbers
    // must be refused before they are split into digits that might look plausible, and 100000101
    // would be a year of five digits.
    const struct {
        int64_t FDate;
        int64_t FTime;
        bool FValid;
        int64_t FSeconds;
    } cases[] = {
        {19700101, 0, true, 0},        {20240229, 235959, true, 1709251199},
        {20230229, 120000, false, 0},  {0, 0, false, 0},
        {20240431, 120000, false, 0},  {20241301, 120000, false, 0},
        {20240101, 240000, false, 0},  {20240101, 126000, false, 0},
        {-20240101, 120000, false, 0}, {20240101, -1, false, 0},
        {100000101, 120000, false, 0},
    };
    for (const auto& c : cases) {
        int64_t seconds = -1;
        EXPECT_EQ(MeterClockSeconds(c.FDate, c.FTime, seconds), c.FValid)
            << c.FDate << " " << c.FTime;
        if (c.FValid) {
            EXPECT_EQ(seconds, c.FSeconds) << c.FDate << " " << c.FTime;
        }
    }
}

TEST(ExporterConfig, ReadsAModule) {
    TExporterConfig config;
    std::string error;
    // The last argument is false here because only the settings are checked; the tests that need
    // the register map and the layouts built from it pass true.
    ASSERT_TRUE(ParseExporterConfig("modules:\n"
                                    "  plant:\n"
                                    "    map: standard\n"
                                    "    meters: [2, 5]\n"
                                    "    float32: true\n"
                                    "    byte_sequence: 3-2-1-0\n"
                                    "    unit_id: 7\n"
                                    "    timeout: 750ms\n"
                                    "    serial: {baud: 9600, parity: even, slave: 12}\n"
                                    "    allow:\n"
                                    "      networks: [10.1.0.0/16, 127.0.0.1]\n"
                                    "      serial_ports: [/dev/ttyUSB0]\n"
                                    "  meter:\n"
                                    "    map: mkmb\n",
                                    config, error, false))
        << error;
    // The calls of at() below throw for a module that is not there, so the count is asserted
    // first.
    ASSERT_EQ(config.FModules.size(), 2u);
    const auto& m = config.FModules.at("plant");
    EXPECT_EQ(m.FMeters, (std::vector<int>{2, 5}));
    EXPECT_TRUE(m.FFloat32);
    EXPECT_EQ(m.FByteSequence, BS_3_2_1_0);
    EXPECT_EQ(m.FUnitId, 7);
    EXPECT_EQ(m.FTimeoutMs, 750u);
    EXPECT_EQ(m.FBaud, br9600);
    EXPECT_EQ(m.FParity, psEven);
    EXPECT_EQ(m.FSlave, 12);
    ASSERT_EQ(m.FAllowedNetworks.size(), 2u);
    EXPECT_TRUE(m.FAllowedNetworks[0].Contains(0x0A01FFFE));
    EXPECT_FALSE(m.FAllowedNetworks[0].Contains(0x0A020001));
    EXPECT_TRUE(m.FAllowedNetworks[1].Contains(0x7F000001));
    EXPECT_FALSE(m.FAllowedNetworks[1].Contains(0x7F000002));
    EXPECT_EQ(m.FAllowedSerialPorts, (std::vector<std::string>{"/dev/ttyUSB0"}));
    // The MKMB map always reads 0 - 1 - 2 - 3.
    EXPECT_EQ(config.FModules.at("meter").FMapType, mpMKMB);
    EXPECT_EQ(config.FModules.at("meter").FByteSequence, BS_0_1_2_3);
}

// Each listed meter gets its layout with the map: the entries at that meter's block
// addresses, in the float block when the module reads floats of 32 bits.
TEST(ExporterConfig, EachMeterHasItsLayout) {
    // Both float widths are tried because the meter blocks start at other addresses in each case,
    // which the BaseAddress check below follows.
    for (const bool float32 : {false, true}) {
        TExporterConfig config;
        std::string error;
        ASSERT_TRUE(ParseExporterConfig(std::string("modules:\n  m:\n    map_file: ") +
                                            ROVAN_DATA_DIR "/map.cfg\n    meters: [2, 5]\n" +
                                            "    float32: " + (float32 ? "true" : "false") + "\n",
                                        config, error, true))
            << error;
        const TExporterModule& module = config.FModules.at("m");
        // Two layouts for the list [2, 5]: they are keyed by meter number, not by position in the
        // list, and meters that are not listed get none.
        ASSERT_EQ(module.FLayouts.size(), 2u);
        for (int meter : {2, 5}) {
            SCOPED_TRACE(meter);
            const TMeterLayout& layout = *module.FLayouts.at(meter);
            ASSERT_EQ(layout.FRegs.size(), module.FMap.FRegs.size());
            // Heads and registers go together by index, so the two lists must stay equally long
            // even where an entry has no head.
            ASSERT_EQ(layout.FSampleHeads.size(), layout.FRegs.size());
            // Meters count from 1 in the file but blocks count from 0, so meter 2 is looked up as
            // index 1 and meter 5 as index 4.
            EXPECT_EQ(layout.FRegs.front().regAddress,
                      std::to_string(BaseAddress(float32, meter - 1)));
            // A head is the beginning of a sample line, prepared once when the file is read. An
            // empty head marks an entry that gives no rovan_meter_value sample. The others must
            // already carry the number of their own meter; a head shared between meters would
            // publish values under the wrong label.
            for (size_t i = 0; i < layout.FRegs.size(); ++i) {
                if (!layout.FSampleHeads[i].empty()) {
                    EXPECT_EQ(layout.FSampleHeads[i].rfind(
                                  "rovan_meter_value{meter=\"" + std::to_string(meter) + "\",", 0),
                              0u);
                }
            }
        }
    }
}

TEST(ExporterConfig, ErrorsNameTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "line 1: the file wants"},
        {"modules: []\n", "line 1: modules wants at least one module"},
        {"modules:\n  a:\n    map: big\n", "line 3: map wants standard or mkmb"},
        {"modules:\n  a:\n    meters: [1, 6]\n", "line 3: a meter wants a whole number 1-5"},
        {"modules:\n  a:\n    meters: [1, 1]\n", "line 3: meter 1 is listed twice"},
        {"modules:\n  a:\n    meters: []\n", "line 3: meters wants a list"},
        {"modules:\n  a:\n    colour: red\n", "line 3: unknown key \"colour\" in module a"},
        {"modules:\n  a:\n    timeout: 0s\n", "line 3: timeout wants a time"},
        {"modules:\n  a:\n    timeout: 5 minutes\n", "line 3: timeout wants a time"},
        {"modules:\n  a:\n    unit_id: 256\n", "line 3: unit_id wants a whole number 0-255"},
        {"modules:\n  a:\n    float32: yes please\n", "line 3: float32 wants true or false"},
        {"modules:\n  a:\n    byte_sequence: 1-2-3-4\n", "line 3: byte_sequence wants"},
        {"modules:\n  a:\n    serial: {baud: 300}\n", "line 3: baud wants 9600"},
        {"modules:\n  a:\n    serial:\n      parity: mark\n", "line 4: parity wants none"},
        {"modules:\n  a:\n    serial: {slave: 0}\n", "line 3: slave wants a whole number 1-247"},
        {"modules:\n  a:\n    allow:\n      networks: [10.1.0.0/33]\n",
         "line 4: \"10.1.0.0/33\" is not an IPv4 network"},
        {"modules:\n  a:\n    allow:\n      networks: [gateway.local]\n", "line 4: "},
        {"modules:\n  a:\n    allow:\n      serial_ports: [ttyUSB0]\n",
         "line 4: serial port \"ttyUSB0\" is not an absolute path"},
        {"modules:\n  a:\n    map: mkmb\n    float32: true\n", "line 4: the mkmb map has no"},
        {"modules:\n  \"a b\":\n    map: mkmb\n", "line 2: module name \"a b\""},
        {"modules:\n  a:\n    map: [standard\n", "line 4: "},
        {"modules:\n  a:\n\tmap: standard\n", "line 3: "},
    };
    for (const auto& [text, expected] : cases) {
        TExporterConfig config;
        // A module put there beforehand shows whether a failed parse touched the caller's config.
        // The parser must build its result apart and hand it over only when the whole file is
        // good.
        config.FModules["kept"] = {};
        std::string error;
        EXPECT_FALSE(ParseExporterConfig(text, config, error, false)) << text;
        // rfind with position 0 can match only at the beginning, so this reads as "starts with";
        // the end of the message is left free.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << text << "\ngave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // A refused file changes nothing.
        EXPECT_EQ(config.FModules.count("kept"), 1u);
    }
}

TEST(ExporterConfig, MissingMapFileIsAnError) {
    TExporterConfig config;
    std::string error;
    // The map is asked for here, so the file must be opened while the modules are parsed. The
    // failure then appears with the line, the module and the path, and not later at the first
    // probe.
    EXPECT_FALSE(ParseExporterConfig("modules:\n  a:\n    map_file: /nonexistent/map.cfg\n", config,
                                     error, true));
    EXPECT_EQ(error.rfind("line 3: module a: ", 0), 0u) << error;
    EXPECT_NE(error.find("/nonexistent/map.cfg"), std::string::npos) << error;
}

TEST(ExporterProbeRequest, ChecksTheQuery) {
    TExporterConfig config;
    std::string error;
    // Each module opens one way in. open sets addresses for both kinds of target and has no
    // allow-list, yet it takes 127.0.0.1. lan and file list paths that are no serial devices, so a
    // refusal there comes from the look at the device and not from the list. names alone permits
    // host names.
    ASSERT_TRUE(ParseExporterConfig("modules:\n"
                                    "  open: {unit_id: 3, serial: {slave: 4}}\n"
                                    "  lan:\n"
                                    "    allow: {networks: [10.1.0.0/16], serial_ports: "
                                    "[/dev/null]}\n"
                                    "  file:\n"
                                    "    allow: {serial_ports: [/etc/hostname]}\n"
                                    "  names:\n"
                                    "    allow: {host_names: true, networks: [10.1.0.0/16]}\n",
                                    config, error, false))
        << error;
    using TParams = std::multimap<std::string, std::string>;
    // The parameters are a multimap so that a repeated one stays visible; a plain map would drop
    // the second module before it could be refused.
    const struct {
        TParams FParams;

        bool FSerial;
        const char* FWhere; // host or serial path
        uint16_t FPort;
        // The three cases show where the address comes from: 9 from the query, which goes before
        // the module; 3 from the module's unit_id; and 1 when neither names one. The port falls
        // back to 502 in the same way.
        uint8_t FAddress;
    } cases[] = {
        {{{"target", "127.0.0.1:5020"}, {"module", "open"}}, false, "127.0.0.1", 5020, 3},
        {{{"target", "gw-7.plant.example"}, {"module", "names"}, {"unit", "9"}},
         false,
         "gw-7.plant.example",
         502,
         9},
        {{{"target", "10.1.2.3"}, {"module", "lan"}}, false, "10.1.2.3", 502, 1},
    };
    // Refused, with the reason's beginning.
    const std::pair<TParams, const char*> refusals[] = {
        {{{"module", "open"}}, "the target parameter is missing"},
        {{{"target", "127.0.0.1"}}, "the module parameter is missing"},
        {{{"target", "127.0.0.1"}, {"module", "nope"}}, "unknown module \"nope\""},
        {{{"target", "127.0.0.1"}, {"module", "open"}, {"module", "lan"}},
         "parameter module given more than once"},
        {{{"target", "127.0.0.1"}, {"module", "open"}, {"colour", "red"}},
         "unknown parameter \"colour\""},
        {{{"target", "127.0.0.1:0"}, {"module", "open"}}, "port wants a number 1-65535"},
        {{{"target", "127.0.0.1:65536"}, {"module", "open"}}, "port wants a number 1-65535"},
        {{{"target", "127.0.0.1:http"}, {"module", "open"}}, "port wants a number 1-65535"},
        {{{"target", "127.0.0.1:"}, {"module", "open"}}, "port wants a number 1-65535"},
        {{{"target", "999.1.1.1"}, {"module", "open"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "a b"}, {"module", "open"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "http://x/"}, {"module", "open"}}, "port wants a number"},
        {{{"target", "-x.example"}, {"module", "open"}}, "target wants HOST or HOST:PORT"},
        {{{"target", std::string(254, 'a')}, {"module", "open"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "[::1]:502"}, {"module", "open"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "127.0.0.1"}, {"module", "open"}, {"unit", "256"}},
         "unit wants a number 0-255"},
        {{{"target", "127.0.0.1"}, {"module", "open"}, {"slave", "1"}},
         "a TCP target takes unit, not slave"},
        // The allow-lists: another network, a name where the module takes addresses only.
        {{{"target", "127.0.0.1:502"}, {"module", "lan"}},
         "target 127.0.0.1 is not in the networks module lan allows"},
        {{{"target", "gw.example:502"}, {"module", "lan"}},
         "target gw.example is a host name; module lan takes addresses only"},
        {{{"target", "gw.example:502"}, {"module", "open"}},
         "target gw.example is a host name; module open takes addresses only"},
        // Spellings the resolver reads as another address than the dotted decimal says.
        {{{"target", "10.1.0.010"}, {"module", "lan"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "10.1.0.0x8"}, {"module", "names"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "10.1.8"}, {"module", "lan"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "167837704"}, {"module", "lan"}}, "target wants HOST or HOST:PORT"},
        {{{"target", "::ffff:10.1.0.8"}, {"module", "lan"}}, "port wants a number"},
        {{{"target", "serial:/dev/zero"}, {"module", "lan"}},
         "serial port /dev/zero is not allowed by module lan"},
        {{{"target", "serial:/etc/hostname"}, {"module", "file"}},
         "/etc/hostname is not a serial device"},
        {{{"target", "serial:/dev/no-such-tty"}, {"module", "open"}},
         "module open takes no serial targets (it lists no serial_ports)"},
        {{{"target", "serial:/dev/null"}, {"module", "lan"}}, "/dev/null is not a serial device"},
        {{{"target", "serial:dev/ttyS0"}, {"module", "open"}},
         "serial target wants an absolute device path"},
        {{{"target", "serial:/dev/../etc/hostname"}, {"module", "open"}},
         "serial target wants an absolute device path"},
        {{{"target", "serial:/dev/null"}, {"module", "open"}, {"slave", "0"}},
         "slave wants a number 1-247"},
        {{{"target", "serial:/dev/null"}, {"module", "open"}, {"unit", "1"}},
         "a serial target takes slave, not unit"},

    };
    // Names a case in the failure output. Values are cut to 30 characters because one of the
    // targets is 254 characters long.
    auto queryText = [](const TParams& pParams) {
        std::string query;
        for (const auto& [k, v] : pParams)
            query += k + "=" + v.substr(0, 30) + "&";
        return query;
    };
    for (const auto& c : cases) {
        TProbeTarget target;
        std::string reason;
        // An ASSERT, because the checks after it read the target, which means nothing after a
        // refusal.
        ASSERT_TRUE(ParseProbeRequest(c.FParams, config, target, reason))
            << queryText(c.FParams) << ": " << reason;
        EXPECT_EQ(target.FSerial, c.FSerial) << queryText(c.FParams);
        EXPECT_EQ(c.FSerial ? target.FSerialPort : target.FHost, c.FWhere) << queryText(c.FParams);
        if (!c.FSerial) {
            EXPECT_EQ(target.FPort, c.FPort) << queryText(c.FParams);
            // An address is read here, once; a name is left to be resolved.
            uint32_t address = 0;
            // The same address parser supplies the expected number, and its failure tells that the
            // host is a name.
            const bool literal = ParseIPv4(c.FWhere, address);
            EXPECT_EQ(target.FHostIsName, !literal) << queryText(c.FParams);
            EXPECT_EQ(target.FIPv4, address) << queryText(c.FParams);
        }
        EXPECT_EQ(target.FAddress, c.FAddress) << queryText(c.FParams);
    }
    for (const auto& [params, expected] : refusals) {
        TProbeTarget target;
        std::string reason;
        EXPECT_FALSE(ParseProbeRequest(params, config, target, reason)) << queryText(params);
        EXPECT_EQ(reason.rfind(expected, 0), 0u) << queryText(params) << "\ngave: " << reason;
        // A reason must stay on one line.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

// A name is looked up once, within the wait given, and its address is checked against the
// module's networks before it becomes the probe's address.
TEST(ExporterProbeRequest, ResolvesNamesOnceAndChecksTheirAddress) {
    TExporterConfig config;
    std::string error;
    // The two modules differ only in their networks, so the same name, localhost, passes in one
    // and is refused in the other.
    ASSERT_TRUE(ParseExporterConfig("modules:\n"
                                    "  loop: {allow: {host_names: true, networks: [127.0.0.0/8]}}\n"
                                    "  lan: {allow: {host_names: true, networks: [10.0.0.0/8]}}\n",
                                    config, error, false))
        << error;
    // Parsing does no lookup: for a name the target comes back with its address still to be filled
    // in by ResolveProbeHost. EXPECT is used because ASSERT cannot leave a lambda that returns a
    // value.
    auto target = [&](const std::string& pHost, const std::string& pModule) {
        TProbeTarget t;
        std::string reason;
        EXPECT_TRUE(ParseProbeRequest({{"target", pHost}, {"module", pModule}}, config, t, reason))
            << reason;
        return t;
    };
    TProbeTarget loop = target("localhost", "loop");
    std::string reason;
    ASSERT_TRUE(ResolveProbeHost(loop, std::chrono::seconds(5), reason)) << reason;
    EXPECT_EQ(loop.FIPv4, 0x7F000001u);

    TProbeTarget lan = target("localhost", "lan");
    EXPECT_FALSE(ResolveProbeHost(lan, std::chrono::seconds(5), reason));
    // The reason gives both the name and the address it led to, since the name alone would not
    // explain why the network list refused it.
    EXPECT_EQ(reason, "target localhost (127.0.0.1) is not in the networks module lan allows");
    // The refused address must not be left in the target, where a later step could take it for a
    // checked one.
    EXPECT_EQ(lan.FIPv4, 0u);

    // Never found: either the resolver says so or the wait ends first.
    TProbeTarget missing = target("no-such-host.invalid", "loop");
    // The top-level domain .invalid is reserved and never resolves. How quickly that is known
    // depends on the machine's resolver, so only the start of the reason is compared.
    EXPECT_FALSE(ResolveProbeHost(missing, std::chrono::seconds(2), reason));
    EXPECT_EQ(reason.rfind("host no-such-host.invalid ", 0), 0u) << reason;
    EXPECT_EQ(missing.FIPv4, 0u);

    // An address literal needs no lookup.
    TProbeTarget literal = target("127.0.0.5", "loop");
    // A wait of zero makes the point: anything that had to be looked up would already be out of
    // time.
    EXPECT_TRUE(ResolveProbeHost(literal, std::chrono::milliseconds(0), reason));
    EXPECT_EQ(literal.FIPv4, 0x7F000005u);
}

namespace {

// A folder of its own with a pseudo-terminal, links and files that are no terminals.
class SerialTargets : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X in place, so the pattern has to be a
        // writable string, and it is the folder's real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "rovan-serial-targets.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        char name[256] = {};
        // openpty opens both ends and writes the slave's path into name. The slave end stays open
        // for the whole test: once the last opener of a slave closes it, the master reports a
        // hang-up, which a poll on the master would return as an event.
        ASSERT_EQ(::openpty(&FMaster, &FSlave, name, nullptr, nullptr), 0);
        FDevice = name;
        fs::create_symlink(FDevice, FDir / "ttyLINK");
        fs::create_symlink("/dev/null", FDir / "null-link");
        // Nothing ever creates "gone", so this link leads nowhere.
        fs::create_symlink(FDir / "gone", FDir / "dangling");
        // Opening a fifo can block until someone opens its other end, so a port check that opened
        // the path to find out what it is could hang here.
        ASSERT_EQ(::mkfifo((FDir / "fifo").c_str(), 0600), 0);
        std::ofstream(FDir / "file") << "x";
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed, so either descriptor may still be
    // -1. The error code keeps remove_all from throwing during the clean-up.
    void TearDown() override {
        if (FMaster >= 0)
            ::close(FMaster);
        if (FSlave >= 0)
            ::close(FSlave);
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }
    std::string Path(const char* pName) const { return (FDir / pName).string(); }

    fs::path FDir;
    // Path of the slave end, the device itself and not a link to it. Accepted targets are expected
    // to carry this path whichever name was asked for.
    std::string FDevice;
    int FMaster = -1, FSlave = -1;
};

} // namespace

// Probes of one serial port take turns on its bus, whatever name each gives the port: a
// probe that cannot have the bus within its time says so and polls nothing; the bus is
// free again once the probe that had it ends.
TEST_F(SerialTargets, ProbesOfOnePortTakeTurnsOnItsBus) {
    using namespace std::chrono_literals;
    // Only the link is listed, yet the test probes through the link and through the device. Both
    // must be reduced to the same device path, or each name would get a bus of its own.
    const std::string modules = "modules:\n"
                                "  line:\n"
                                "    map_file: " ROVAN_DATA_DIR "/map.cfg\n"
                                "    meters: [1]\n"
                                "    timeout: 600ms\n"
                                "    allow: {serial_ports: [" +
                                Path("ttyLINK") + "]}\n";
    TExporterConfig config;
    std::string error;
    ASSERT_TRUE(ParseExporterConfig(modules, config, error, true)) << error;
    auto target = [&](const std::string& pPort) {
        TProbeTarget parsed;
        std::string reason;
        EXPECT_TRUE(ParseProbeRequest({{"target", "serial:" + pPort}, {"module", "line"}}, config,
                                      parsed, reason))
            << reason;
        return parsed;
    };
    const std::string busy = "the serial port stayed busy for the whole time-out";
    // Nothing answers on the line: the first probe has the bus for its whole reply time.
    TProber prober;
    TProbeReport first;
    // The thread writes first, and the test must not read it before the join.
    std::thread holder([&] { first = prober.Probe(target(Path("ttyLINK")), 1000ms); });
    // Gives the holder time to get the bus. The second probe then gives up about 150 + 200 = 350
    // ms after the start, while the first is still inside its reply time of 600 ms.
    std::this_thread::sleep_for(150ms);
    const TProbeReport refused = prober.Probe(target(FDevice), 200ms);
    holder.join();
    EXPECT_EQ(refused.FError, busy);
    EXPECT_FALSE(first.FSuccess);
    // The first probe fails as well, as nobody answers, but for a reason of its own: it had the
    // bus.
    EXPECT_NE(first.FError, busy);
    // The same target and the same 200 ms as the refused probe. That it now fails with another
    // reason shows the bus was handed back even though the holder's probe had failed.
    const TProbeReport next = prober.Probe(target(FDevice), 200ms);
    EXPECT_FALSE(next.FSuccess);
    EXPECT_NE(next.FError, busy);
}

// A stop ends the probes of a bus at once, not at the end of their time: the one waiting
// for a reply and the one waiting for the bus; a probe that starts after it polls nothing.
TEST_F(SerialTargets, AStopEndsTheProbesOfABusAtOnce) {
    using namespace std::chrono_literals;
    const std::string modules = "modules:\n"
                                "  line:\n"
                                "    map_file: " ROVAN_DATA_DIR "/map.cfg\n"
                                "    meters: [1]\n"
                                "    timeout: 10s\n"
                                "    allow: {serial_ports: [" +
                                FDevice + "]}\n";
    TExporterConfig config;
    std::string error;
    ASSERT_TRUE(ParseExporterConfig(modules, config, error, true)) << error;
    TProbeTarget target;
    ASSERT_TRUE(ParseProbeRequest({{"target", "serial:" + FDevice}, {"module", "line"}}, config,
                                  target, error))
        << error;
    // Nothing answers on the line: the first probe would wait 10 s for its reply.
    TProber prober;
    // The callback tells whether the first probe has sent its request: bytes written to the slave
    // end become readable at the master. With a time-out of 0 poll only looks and does not wait.
    // This ties the stop to the moment when one probe is really waiting for a reply.
    const TStoppedProbes stopped = StopTwoProbes(prober, target, 10s, [this] {
        pollfd request{FMaster, POLLIN, 0};
        return ::poll(&request, 1, 0) > 0;
    });
    // Half of the 10 s either probe could have waited: far enough from an immediate end to allow
    // for a slow machine, and far enough from 10 s to show that the stop cut the wait short.
    EXPECT_LT(stopped.FEndedAfter, 5s);
    EXPECT_FALSE(stopped.FPolling.FSuccess);
    // The first was cut short in its wait for the reply, the second in its wait for a turn.
    EXPECT_NE(stopped.FPolling.FError, StoppingReason);
    EXPECT_EQ(stopped.FWaiting.FError, StoppingReason);
    // A stop is lasting: the same prober refuses later probes too, with the same reason.
    const TProbeReport later = prober.Probe(target, 10s);
    EXPECT_EQ(later.FError, StoppingReason);
    // The report still holds an entry for the configured meter, marked as not read; at() would
    // throw if the list were empty.
    EXPECT_FALSE(later.FMeters.at(0).FRead);
}

// Only listed ports that lead to a serial line (or a pseudo-terminal's slave) are taken,
// checked before anything opens them; a link and its device are one port, known by the
// device.
TEST_F(SerialTargets, OnlyListedTerminalsAreTaken) {
    // The module "listed" names everything, also the things that are no serial ports, so its
    // refusals must come from the look at the device. "line" names only the link, and "open" names
    // nothing.
    const std::string modules = "modules:\n"
                                "  open: {}\n"
                                "  line:\n"
                                "    allow: {serial_ports: [" +
                                Path("ttyLINK") +
                                "]}\n"
                                "  listed:\n"
                                "    allow: {serial_ports: [" +
                                FDevice + ", " + Path("fifo") + ", " + Path("file") + ", " +
                                Path("null-link") + ", " + Path("dangling") +
                                ", /dev/null, /dev/ptmx, /dev/tty, /dev/console]}\n";
    TExporterConfig config;
    std::string error;
    ASSERT_TRUE(ParseExporterConfig(modules, config, error, false)) << error;
    struct TCase {
        std::string FPath;
        const char* FModule;
        std::string FReason; // empty: taken, as the device
    };
    // The device and its link are tried against both ways of listing them. /dev/null, /dev/ptmx,
    // /dev/tty and /dev/console are character devices like a serial port, so being a character
    // device is not enough to be taken.
    const TCase cases[] = {
        {FDevice, "listed", ""},
        // Listed by its link: the device and the link are both that port.
        {Path("ttyLINK"), "line", ""},
        {FDevice, "line", ""},
        {FDevice, "open", "module open takes no serial targets (it lists no serial_ports)"},
        // Either way round: the device listed, its link taken.
        {Path("ttyLINK"), "listed", ""},
        {Path("null-link"), "line",
         "serial port " + Path("null-link") + " is not allowed by module line"},
        {Path("fifo"), "listed", Path("fifo") + " is not a serial device"},
        {Path("file"), "listed", Path("file") + " is not a serial device"},
        {Path("null-link"), "listed", Path("null-link") + " is not a serial device"},
        {Path("dangling"), "listed", Path("dangling") + " is not a serial device"},
        {"/dev/null", "listed", "/dev/null is not a serial device"},
        {"/dev/ptmx", "listed", "/dev/ptmx is not a serial device"},
        {"/dev/tty", "listed", "/dev/tty is not a serial device"},
        {"/dev/console", "listed", "/dev/console is not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FPath + " " + c.FModule);
        TProbeTarget target;
        std::string reason;
        const bool taken = ParseProbeRequest(
            {{"target", "serial:" + c.FPath}, {"module", c.FModule}}, config, target, reason);
        EXPECT_EQ(taken, c.FReason.empty());
        // The whole reason is compared here, not just its beginning, and for a port that is taken
        // it must stay empty.
        EXPECT_EQ(reason, c.FReason);
        if (taken) {
            // Whatever name came in, the device path goes out. The turns on the bus rely on this
            // to see two names as one port.
            EXPECT_EQ(target.FSerialPort, FDevice);
        }
    }
}

// The modules file as shipped reaches loopback only: no other network, no host names, no
// serial port, in every module.
TEST(ExporterConfig, ShippedModulesReachLoopbackOnly) {
    std::ifstream in(std::string(ROVAN_DATA_DIR) + "/rovan-exporter.yml");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    TExporterConfig config;
    std::string error;
    // The maps are not loaded, as only the access rules of each module matter here.
    ASSERT_TRUE(ParseExporterConfig(text.str(), config, error, false)) << error;
    ASSERT_FALSE(config.FModules.empty());
    TNetwork loopback;
    ASSERT_TRUE(ParseNetwork("127.0.0.0/8", loopback));
    for (const auto& [name, module] : config.FModules) {
        SCOPED_TRACE(name);
        // With an empty list the loop below would pass without having checked a single network.
        ASSERT_FALSE(module.FAllowedNetworks.empty());
        for (const auto& network : module.FAllowedNetworks) {
            EXPECT_GE(network.FPrefix, 8);
            EXPECT_TRUE(loopback.Contains(network.FAddress));
        }
        EXPECT_FALSE(module.FAllowHostNames);
        EXPECT_TRUE(module.FAllowedSerialPorts.empty());
    }
}

TEST(ExporterWebConfig, ReadsTlsAndUsers) {
    // Shared with the list of faults, where the user name with a colon gets this same accepted
    // hash, so that only the name can be what is refused.
    const std::string hash = "$2y$10$X0h2gQvGJ5Oqv3fVzQh2UuYy3m2Q8lB1m0n3u7P4f5bJjK6dQ1r2C";
    TWebConfig config;
    std::string error;
    // The second argument is the folder that relative paths are taken from, here /etc/rovan.
    ASSERT_TRUE(ParseWebConfig("tls_server_config:\n"
                               "  cert_file: server.crt\n"
                               "  key_file: /etc/keys/server.key\n"
                               "  min_version: TLS13\n"
                               "basic_auth_users:\n"
                               "  prometheus: " +
                                   hash + "\n",
                               "/etc/rovan", config, error))
        << error;
    EXPECT_TRUE(config.Tls());
    // server.crt was relative and is joined to the folder; the key's path was absolute and is kept
    // as written.
    EXPECT_EQ(config.FCertFile, "/etc/rovan/server.crt");
    EXPECT_EQ(config.FKeyFile, "/etc/keys/server.key");
    // The protocol's own version numbers: 0x0304 is TLS 1.3 and 0x0303, expected further down, is
    // TLS 1.2.
    EXPECT_EQ(config.FMinTlsVersion, 0x0304);
    EXPECT_EQ(config.FUsers, (std::map<std::string, std::string>{{"prometheus", hash}}));
    // Empty: plain HTTP, nobody asked for a password; TLS 1.2 is the least by default.
    ASSERT_TRUE(ParseWebConfig("", "", config, error)) << error;
    // The config still held a certificate and a user from the first parse. That both are gone
    // shows that a successful parse replaces the old settings and does not add to them.
    EXPECT_FALSE(config.Tls());
    EXPECT_TRUE(config.FUsers.empty());
    ASSERT_TRUE(
        ParseWebConfig("tls_server_config: {cert_file: a, key_file: b}\n", "", config, error));
    // Again the same object, which had 1.3 as its minimum after the first parse; the default has
    // to be set anew when the file gives no min_version.
    EXPECT_EQ(config.FMinTlsVersion, 0x0303);

    const std::pair<std::string, const char*> faults[] = {
        {"tls_server_config:\n  cert_file: a\n", "line 2: tls_server_config wants both"},
        {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS10}\n",
         "line 1: min_version wants TLS12 or TLS13, not \"TLS10\""},
        {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: "
         "TLS12}\n",
         "line 1: max_version is below min_version"},
        {"tls_server_config: {cert_file: a, key_file: b, client_ca_file: c}\n",
         "line 1: \"client_ca_file\" in tls_server_config is not supported"},
        {"http_server_config: {http2: false}\n", "line 1: \"http_server_config\" in the file is "
                                                 "not supported"},
        {"basic_auth_users:\n  alice: secret\n", "line 2: the password of alice wants a bcrypt"},
        {"basic_auth_users:\n  alice: $1$abc$0123456789012345678901\n",
         "line 2: the password of alice wants a bcrypt"},
        {"basic_auth_users:\n  'a:b': " + hash + "\n", "line 2: a user name wants no colon"},
        {"basic_auth_users: [alice]\n", "line 1: basic_auth_users wants user names"},
        {"tls_server_config: [\n", "line 2: "},
    };
    for (const auto& [text, expected] : faults) {
        EXPECT_FALSE(ParseWebConfig(text, "", config, error)) << text;
        // Only the beginning is fixed, with the line number first; the rest of the message may
        // change without breaking the test.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << text << "\ngave: " << error;
    }
}
