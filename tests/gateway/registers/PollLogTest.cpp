// rovan-poll's records over time: address lists, the time stamps, the wide CSV log with
// its header check and write errors, and the JSON lines.
#include "gateway/registers/PollLog.h"

#include "gateway/registers/GatewayValueJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Sets just the kind and the field the expected text comes from; the value's other fields keep
// what a default TGatewayValue holds.
TGatewayValue Integer(int64_t pValue) {
    TGatewayValue value;
    value.FKind = vkInteger;
    value.FInteger = pValue;
    return value;
}

TGatewayValue Float64(double pValue) {
    TGatewayValue value;
    value.FKind = vkFloat64;
    value.FNumber = pValue;
    return value;
}

// FExpected carries the verdict too: with an empty list the case expects a refusal and FErrorPart
// must appear in the message, otherwise FErrorPart goes unused. A text that is accepted but yields
// no address cannot be written as a case here.
struct TAddressCase {
    const char* FText;
    int FMin;
    std::vector<uint8_t> FExpected; // empty: refused
    const char* FErrorPart;         // what the refusal names
};

class AddressList : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(AddressList, ReadsListsAndRangesAndRefusesTheRest) {
    const TAddressCase& c = GetParam();
    // The list starts with a foreign 99 so that a successful read must replace what was there: "7"
    // has to give {7}, not {99, 7}. After a refusal the list's content is left unchecked.
    std::vector<uint8_t> addresses{99};
    std::string error;
    // The upper limit is 255 throughout, while the lower one comes from the case: "0" is read with
    // a minimum of 0 and refused with a minimum of 1.
    const bool read = ParseAddressList(c.FText, c.FMin, 255, addresses, error);
    EXPECT_EQ(read, !c.FExpected.empty()) << c.FText;
    if (read) {
        EXPECT_EQ(addresses, c.FExpected) << c.FText;
    } else {
        EXPECT_NE(error.find(c.FErrorPart), std::string::npos) << error;
    }
}

// Ranges include both ends and the written order is kept, so "5-8" gives 5, 6, 7, 8 and "9,2"
// stays {9, 2}. A refusal quotes the item at fault, not the whole list: in "1,,2" and "3," that is
// the empty item, hence the pair of quotes with nothing between. Blanks, signs and trailing
// letters are not skipped over.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressList,
    ::testing::Values(
        TAddressCase{"7", 1, {7}, ""}, TAddressCase{"1,3,5-8", 1, {1, 3, 5, 6, 7, 8}, ""},
        TAddressCase{"250-255", 0, {250, 251, 252, 253, 254, 255}, ""},
        TAddressCase{"0", 0, {0}, ""}, TAddressCase{"9,2", 1, {9, 2}, ""},
        TAddressCase{"0", 1, {}, "outside 1-255"}, TAddressCase{"256", 0, {}, "outside 0-255"},
        TAddressCase{"1-300", 1, {}, "\"1-300\" is outside"}, TAddressCase{"8-5", 1, {}, "\"8-5\""},
        TAddressCase{"1,,2", 1, {}, "\"\""}, TAddressCase{"", 1, {}, "\"\""},
        TAddressCase{"x", 1, {}, "\"x\""}, TAddressCase{"3,", 1, {}, "\"\""},
        TAddressCase{"-1", 0, {}, "\"-1\""}, TAddressCase{"1-2-3", 1, {}, "\"1-2-3\""},
        TAddressCase{" 4", 1, {}, "\" 4\""}, TAddressCase{"2x", 1, {}, "\"2x\""}));

TEST(IsoTimeText, GivesMillisecondsAndTheOffsetFromUtc) {
    const auto now = std::chrono::system_clock::now();
    const std::string text = IsoTimeText(now);
    // The date, hour and offset depend on the time zone of the machine running the test, so their
    // shape is all that is checked here.
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << text;
    // The milliseconds are the moment's own.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // A dot, three digits and the closing NUL take five bytes, so eight are enough. The zero
    // padding matters: 7 ms must read ".007".
    char expected[8];
    std::snprintf(expected, sizeof expected, ".%03d", static_cast<int>(millis));
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so the four from position 19 are the dot and
    // the milliseconds. They can be compared exactly because a zone offset does not shift the
    // fraction of a second.
    EXPECT_EQ(text.substr(19, 4), expected);
}

// The first register has no OBIS code and the second has one, plus a comma in its description.
// Together they cover names with and without the bracketed code, and a header cell that must be
// quoted.
const std::vector<TConfigRecord> Regs{{"", eWord, "Versione", "1"},
                                      {"1-0:32.7.0", eDouble, "Tensione, L1 (V)", "2"}};

TEST(LogRow, HasOneColumnPerRegisterAndEmptyCellsForAFailedPoll) {
    const auto columns = RegisterColumnNames(Regs);
    ASSERT_EQ(columns, (std::vector<std::string>{"Versione", "Tensione, L1 (V) [1-0:32.7.0]"}));
    EXPECT_EQ(
        LogHeader(columns),
        "time,address,meter,duration_ms,outcome,Versione,\"Tensione, L1 (V) [1-0:32.7.0]\"\n");
    // Exact values with '.', never the grid's text: a comma never needs quoting.
    const std::vector<TGatewayValue> values{Integer(170), Float64(230.125)};
    // The record keeps a pointer to the values, so the vector has to outlive it. The duration
    // 12.345 comes out with one decimal, as 12.3.
    TPollRecord record{"2024-01-31T09:30:05.250+01:00", 3, 2, 12.345, PollSucceededText, &values};
    // Text already in the string must survive, since the function appends to its argument and does
    // not assign it.
    std::string row = "kept ";
    AppendLogRow(row, record, columns.size());
    EXPECT_EQ(row, "kept 2024-01-31T09:30:05.250+01:00,3,2,12.3,OK,170,230.125\n");
    record.FOutcome = "Eccezione Server: \"Indirizzo\" Illegale";
    // Null values mark a failed poll. The row then has no values to count, which is why the number
    // of columns is passed along: two columns give two empty cells, the ",," at the end, and the
    // row stays as wide as the header.
    record.FValues = nullptr;
    row.clear();
    AppendLogRow(row, record, columns.size());
    EXPECT_EQ(row, "2024-01-31T09:30:05.250+01:00,3,2,12.3,"
                   "\"Eccezione Server: \"\"Indirizzo\"\" Illegale\",,\n");
}

TEST(JsonLine, CarriesTheLogsFieldsAndParsesBack) {
    const auto columns = RegisterColumnNames(Regs);
    TGatewayValue time;
    time.FKind = vkTime;
    // A time is carried as the digits HHMMSS in one integer, so the leading zero is lost: 93005 is
    // 09:30:05.
    time.FInteger = 93005;
    // The time stands in the column of a register declared eDouble. The line follows the kind of
    // the value, as the function gets column names but no register types.
    const std::vector<TGatewayValue> values{Integer(170), time};
    const TPollRecord record{"2024-01-31T09:30:05.250+01:00", 7, 1, 2.06, "OK", &values};
    std::string line;
    AppendJsonLine(line, record, columns);
    ASSERT_EQ(line.back(), '\n');
    // The first line feed is also the last character, so a record takes exactly one line and a
    // reader can split the log at line ends.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["time"], "2024-01-31T09:30:05.250+01:00");
    EXPECT_EQ(parsed["address"], 7);
    EXPECT_EQ(parsed["meter"], 1);
    // The duration is rounded to one decimal here as well: 2.06 is written as 2.1.
    EXPECT_DOUBLE_EQ(parsed["duration_ms"].get<double>(), 2.1);
    EXPECT_EQ(parsed["outcome"], "OK");
    // Numbers as JSON numbers, a time as its text.
    EXPECT_EQ(parsed["values"]["Tensione, L1 (V) [1-0:32.7.0]"], "09:30:05");
    EXPECT_EQ(parsed["values"]["Versione"], 170);
    // A failed poll: no values at all, not empty texts.
    const TPollRecord failed{"t", 7, 1, 1000, "Nessuna Risposta", nullptr};
    line.clear();
    AppendJsonLine(line, failed, columns);
    const auto parsedFailed = nlohmann::json::parse(line);
    EXPECT_TRUE(parsedFailed["values"].is_null());
    EXPECT_EQ(parsedFailed["outcome"], "Nessuna Risposta");
}

// Fills both number fields, whichever the kind uses, so one helper serves the integer-coded kinds
// as well as float32.
TGatewayValue OfKind(EValueKind pKind, int64_t pInteger, double pNumber = 0) {
    TGatewayValue value;
    value.FKind = pKind;
    value.FInteger = pInteger;
    value.FNumber = pNumber;
    return value;
}

// FFailed is separate from FValues because an empty vector and no vector are different inputs:
// "NoColumns" is a poll that succeeded with nothing to list, "FailedPoll" passes a null pointer.
struct TJsonLineCase {
    const char* FName;
    std::vector<std::string> FColumns;
    std::vector<TGatewayValue> FValues;
    bool FFailed;
    std::string FOutcome;
    double FDurationMs;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const TJsonLineCase& pCase, std::ostream* pOut) {
    *pOut << pCase.FName;
}

class JsonLineWriter : public ::testing::TestWithParam<TJsonLineCase> {};

TEST_P(JsonLineWriter, WritesWhatTheJsonLibraryDumps) {
    const TJsonLineCase& c = GetParam();
    const TPollRecord record{"2024-01-31T09:30:05.250+01:00", 247, 5, c.FDurationMs, c.FOutcome,
                             c.FFailed ? nullptr : &c.FValues};
    // The writer is built once from the column names and then used for several records, so
    // whatever it prepares from the names must not depend on a record.
    const TJsonLineWriter writer(c.FColumns);
    std::string line = "kept";
    // Twice: nothing of one line carries over into the next.
    writer.Append(line, record);
    writer.Append(line, record);
    // The JSON lines are written by hand for speed; the JSON library's dump of the same
    // object is what they must equal, byte for byte, whatever the texts and numbers hold.
    std::string expected;
    AppendJsonLineWithLibrary(expected, record, c.FColumns);
    EXPECT_EQ(line, "kept" + expected + expected);
    std::string single;
    // The free function must give the same line as the writer object, so both ways into the code
    // are held to the library's dump.
    AppendJsonLine(single, record, c.FColumns);
    EXPECT_EQ(single, expected);
}

const std::vector<std::string> TwoColumns{"Energia (kWh) [1-0:1.8.0]", "Stato"};

// The results are compared as text, so cases that number comparison would blur still count: NaN,
// which equals nothing, and -0.0, which equals 0.0. FName becomes part of the test's name, so it
// must be unique in this list and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, JsonLineWriter,
    ::testing::Values(
        TJsonLineCase{"Integers", TwoColumns, {Integer(0), Integer(INT64_MIN)}, false, "OK", 2.06},
        TJsonLineCase{
            "IntegerExtremes", TwoColumns, {Integer(INT64_MAX), Integer(-1)}, false, "OK", 0},
        // Shortest round-trip texts, whole numbers with ".0", exponents both ways, the
        // sign of zero, a float32 as it is carried.
        TJsonLineCase{"Doubles",
                      {"a", "b", "c", "d", "e", "f", "g"},
                      {Float64(230.125), Float64(100), Float64(1e20), Float64(1.5e-7),
                       Float64(-0.0), Float64(123456789012345678.0),
                       OfKind(vkFloat32, 0, Float32AsDouble(230.1f))},
                      false,
                      "OK",
                      1e9 + 0.05},
        TJsonLineCase{"NoNumberIsNull",
                      {"nan", "inf", "-inf", "na", "stamp", "undecoded"},
                      {Float64(std::nan("")), Float64(HUGE_VAL), Float64(-HUGE_VAL),
                       OfKind(vkNotAvailable, 0), OfKind(vkTimeStamp, 1700000000),
                       OfKind(vkUndecoded, 7)},
                      false,
                      "OK",
                      3.14159},
        TJsonLineCase{"DatesAndTimesAsText",
                      TwoColumns,
                      {OfKind(vkDate, 20240131), OfKind(vkTime, 93005)},
                      false,
                      "OK",
                      12.345},
        // Escapes, UTF-8 kept, invalid UTF-8 replaced, in names and in the outcome.
        TJsonLineCase{"TextsThatNeedEscaping",
                      {"Tensione \"L1\" \\ (V)",
                       "Temperatura (\xC2\xB0"
                       "C)",
                       "tab\there\x01\x7F", "bad \xFF\xC3 byte"},
                      {Integer(1), Integer(2), Integer(3), Integer(4)},
                      false,
                      "Eccezione \"Server\"\n\xE8",
                      5},
        // More columns than values and the other way round: the shorter decides.
        TJsonLineCase{"FewerValuesThanColumns", {"a", "b", "c"}, {Integer(1)}, false, "OK", 1},
        TJsonLineCase{"FewerColumnsThanValues", {"a"}, {Integer(1), Integer(2)}, false, "OK", 1},
        TJsonLineCase{"NoColumns", {}, {}, false, "OK", 1},
        // One name twice is one key with the later value.
        TJsonLineCase{"ColumnNamedTwice",
                      {"x", "y", "x"},
                      {Integer(1), Integer(2), Integer(3)},
                      false,
                      "OK",
                      1},
        TJsonLineCase{"FailedPoll", TwoColumns, {}, true, "Nessuna Risposta", 1000}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

// Gives a test a log path that starts out absent and is deleted afterwards. SetUp removes the file
// too, as a run that was cut short may have left one under the same name.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(FPath); }
    void TearDown() override { fs::remove(FPath); }
    // Reads the file through a stream of its own, often while a TPollLogFile still has it open, so
    // the tests also require that a row has reached the file when Append returns. A missing file
    // reads as an empty text.
    std::string Contents() const {
        std::ifstream in(FPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the bytes are in the file before the next statement opens it.
    void Write(const std::string& pText) const { std::ofstream(FPath, std::ios::binary) << pText; }

    // One file per test and process: ctest runs the tests of this program side by side.
    const std::string FPath = testing::TempDir() + "/rovan_poll_log_" +
                              testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                              std::to_string(::getpid()) + ".csv";
};

TEST_F(LogFile, NewFileGetsTheHeaderOnceAndRowsAfterIt) {
    std::string error;
    {
        // The inner block ends this log's life before the second one opens the same path, as when
        // the program is stopped and started again.
        TPollLogFile log;
        ASSERT_TRUE(log.Open(FPath, "h1,h2\n", error)) << error;
        ASSERT_TRUE(log.Append("a,b\n", error)) << error;
    }
    TPollLogFile again;
    ASSERT_TRUE(again.Open(FPath, "h1,h2\n", error)) << error;
    ASSERT_TRUE(again.Append("c,d\n", error)) << error;
    EXPECT_EQ(Contents(), "h1,h2\na,b\nc,d\n");
}

TEST_F(LogFile, EmptyExistingFileGetsTheHeader) {
    Write("");
    TPollLogFile log;
    std::string error;
    ASSERT_TRUE(log.Open(FPath, "h1,h2\n", error)) << error;
    EXPECT_EQ(Contents(), "h1,h2\n");
}

TEST_F(LogFile, FileOfOtherColumnsIsRefusedAndLeftAsItIs) {
    // Four ways to differ from "h1,h2\n": another name, a column more, a column less, and the
    // right names without the line end. The last is refused as well, not completed.
    for (const std::string& other : {std::string("h1,h3\na,b\n"), std::string("h1,h2,h3\n"),
                                     std::string("h1\n"), std::string("h1,h2")}) {
        Write(other);
        TPollLogFile log;
        std::string error;
        EXPECT_FALSE(log.Open(FPath, "h1,h2\n", error)) << other;
        EXPECT_NE(error.find("another map"), std::string::npos) << error;
        EXPECT_NE(error.find(FPath), std::string::npos) << error;
        EXPECT_EQ(Contents(), other);
    }
}

TEST_F(LogFile, RowLeftWithoutItsLineEndIsClosedBeforeTheNextAndTold) {
    // The header is whole but the row "a," breaks off. Opening must accept the file, and the
    // fragment stays as a line of its own, so that "c,d" does not run on into "a,c,d".
    Write("h1,h2\na,");
    TPollLogFile log;
    std::string error, notice;
    ASSERT_TRUE(log.Open(FPath, "h1,h2\n", error, &notice)) << error;
    EXPECT_NE(notice.find("without its line end"), std::string::npos) << notice;
    ASSERT_TRUE(log.Append("c,d\n", error)) << error;
    EXPECT_EQ(Contents(), "h1,h2\na,\nc,d\n");
    // A whole file has nothing to tell.
    TPollLogFile again;
    // Emptied first, since it still holds the text from the first opening and the check below is
    // for an empty one.
    notice.clear();
    ASSERT_TRUE(again.Open(FPath, "h1,h2\n", error, &notice)) << error;
    EXPECT_EQ(notice, "");
}

// A file size limit plays the full disk: a row that does not fit is cut back, the file
// ends with the last whole row, and the next start finds nothing half written.
TEST_F(LogFile, RowThatDoesNotFitIsCutBackToTheLastWholeRow) {
    std::string error;
    TPollLogFile log;
    ASSERT_TRUE(log.Open(FPath, "h1,h2\n", error)) << error;
    ASSERT_TRUE(log.Append("1,2\n", error)) << error;
    const std::string before = Contents();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error code instead, the one whose text is "File too large".
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered; the hard one stays, so the process may raise the soft limit
    // again without special rights.
    rlimit limited = old;
    // The file holds 6 + 4 = 10 bytes, so the limit is 15 and a write of the 13-byte row can place
    // "12345" before it fails.
    limited.rlim_cur = before.size() + 5; // room for 5 of the row's 13 bytes
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit and the signal setting apply to the whole process, so the result is stored and
    // checked after both are restored. An assertion that returned in between would leave them in
    // force.
    const bool appended = log.Append("123456789.12\n", error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(appended);
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_NE(error.find("removed"), std::string::npos) << error;
    EXPECT_EQ(Contents(), before);
    // Room again: the next row follows the last whole one.
    ASSERT_TRUE(log.Append("3,4\n", error)) << error;
    EXPECT_EQ(Contents(), "h1,h2\n1,2\n3,4\n");
}

// logrotate renames the log (or it is deleted): the logger notices and writes the path
// anew, header first; the renamed file keeps what it had.
TEST_F(LogFile, RenamedOrDeletedLogIsOpenedAnew) {
    for (const bool rename : {true, false}) {
        fs::remove(FPath);
        std::string error;
        TPollLogFile log;
        ASSERT_TRUE(log.Open(FPath, "h\n", error)) << error;
        ASSERT_TRUE(log.Append("1\n", error)) << error;
        EXPECT_FALSE(log.PathMoved());
        const std::string moved = FPath + ".1";
        if (rename)
            fs::rename(FPath, moved);
        else
            fs::remove(FPath);
        EXPECT_TRUE(log.PathMoved()) << rename;
        // Reopen is not given the header again, yet the new file must begin with it, so the log
        // has to keep the one passed to Open.
        ASSERT_TRUE(log.Reopen(error)) << error;
        EXPECT_FALSE(log.PathMoved());
        ASSERT_TRUE(log.Append("2\n", error)) << error;
        EXPECT_EQ(Contents(), "h\n2\n") << rename;
        if (rename) {
            std::ifstream in(moved);
            std::ostringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), "h\n1\n");
            // TearDown deletes FPath alone, so the renamed file is removed here.
            fs::remove(moved);
        }
    }
}

// Loggers that start together on a new file write its header once.
TEST_F(LogFile, LoggersStartingTogetherWriteTheHeaderOnce) {
    // Whether the two openings really overlap is up to the scheduler, so one round would prove
    // little.
    for (int round = 0; round < 200; ++round) {
        fs::remove(FPath);
        std::atomic<int> ready{0};
        std::atomic<int> opened{0};
        auto logger = [&] {
            TPollLogFile log;
            std::string error;
            ++ready;
            // Both threads spin until the other has arrived, which brings their calls to Open as
            // close together as possible.
            while (ready.load() < 2) {
            }
            // Success is counted and asserted after the joins, because a fatal assertion in a
            // thread would end just that thread's function. Both write the same row, so the
            // expected content does not depend on who comes first.
            if (log.Open(FPath, "h1,h2\n", error) && log.Append("r\n", error))
                ++opened;
        };
        std::thread first(logger), second(logger);
        first.join();
        second.join();
        ASSERT_EQ(opened.load(), 2) << round;
        ASSERT_EQ(Contents(), "h1,h2\nr\nr\n") << round;
    }
}

TEST_F(LogFile, UnwritablePlacesGiveTheReason) {
    struct TCase {
        std::string FPath;
        const char* FReason;
    };
    // On Linux /dev/full can be opened but refuses writes for lack of space. Open must fail there
    // already, which shows that a failed header write is reported at once and not left to the
    // first Append.
    for (const TCase& c : {TCase{testing::TempDir() + "/no-such-dir/log.csv", "No such file"},
                           TCase{testing::TempDir(), "Is a directory"},
                           TCase{"/dev/full", "No space left on device"}}) {
        TPollLogFile log;
        std::string error;
        EXPECT_FALSE(log.Open(c.FPath, "h1,h2\n", error)) << c.FPath;
        EXPECT_NE(error.find(c.FReason), std::string::npos) << error;
        EXPECT_NE(error.find(c.FPath), std::string::npos) << error;
    }
}

} // namespace
