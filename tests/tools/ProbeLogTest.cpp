// The exporter's log: its logfmt lines, a probe's records, and the writer that keeps every
// thread that logs off a slow output.
#include "tools/exporter/ProbeLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ExporterLog, WritesLogfmt) {
    const std::pair<std::string, std::string> values[] = {
        {"127.0.0.1:502", "127.0.0.1:502"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash here", "\"back\\\\slash here\""},
        // A line end or another control character in a target cannot forge a line.
        {"x\nts=0 level=error", "\"x\\nts=0 level=error\""},
        {std::string("a\x01"
                     "b"),
         "\"a\\u0001b\""},
        {"città", "città"},
    };
    for (const auto& [value, written] : values)
        EXPECT_EQ(LogfmtValue(value), written) << value;

    // 2024-01-31 09:30:05.123 UTC
    const std::chrono::system_clock::time_point time{std::chrono::milliseconds(1706693405123)};
    EXPECT_EQ(LogfmtLine(time, {llWarn, "probe failed", {{"target", "a b"}, {"meter", "2"}}}),
              "ts=2024-01-31T09:30:05.123Z level=warn msg=\"probe failed\" target=\"a b\" meter=2");

    ELogLevel level = llError;
    for (const auto& [text, expected] : {std::pair{"debug", llDebug}, std::pair{"info", llInfo},
                                         std::pair{"warn", llWarn}, std::pair{"error", llError}}) {
        EXPECT_TRUE(ReadLogLevel(text, level)) << text;
        EXPECT_EQ(level, expected) << text;
    }
    for (const char* text : {"", "INFO", "warning", "fatal"})
        EXPECT_FALSE(ReadLogLevel(text, level)) << text;
}

// A failed probe: a warning naming target, module, the meter that failed first, its reason
// and the duration; a line per meter at debug; a probe that succeeds says so at debug only.
TEST(ExporterLog, ProbeRecordsNameWhatFailed) {
    TProbeReport report;
    report.FDurationSeconds = 1.25;
    report.FMeters.resize(3);
    report.FMeters[0].FMeter = 1;
    report.FMeters[0].FRead = true;
    report.FMeters[0].FAvailable = true;
    report.FMeters[1].FMeter = 2;
    report.FMeters[1].FException = true;
    report.FMeters[1].FExceptionCode = 11;
    report.FMeters[1].FError = "exception 11";
    report.FMeters[2].FMeter = 4;
    report.FMeters[2].FError = "time-out";
    report.FMeters.emplace_back();
    report.FMeters[3].FMeter = 5;
    report.FFailedMeter = 2;
    report.FError = "exception 11";
    auto text = [](const std::vector<TLogRecord>& pRecords) {
        std::vector<std::string> lines;
        for (const auto& r : pRecords)
            lines.push_back(
                LogfmtLine({}, r).substr(std::string("ts=1970-01-01T00:00:00.000Z ").size()));
        return lines;
    };
    EXPECT_EQ(text(ProbeLogRecords("10.1.0.2:502", "standard", report)),
              (std::vector<std::string>{
                  "level=debug msg=\"meter block\" target=10.1.0.2:502 module=standard meter=1 "
                  "read=true available=true",
                  "level=debug msg=\"meter block\" target=10.1.0.2:502 module=standard meter=2 "
                  "read=false exception=11 reason=\"exception 11\"",
                  "level=debug msg=\"meter block\" target=10.1.0.2:502 module=standard meter=4 "
                  "read=false reason=time-out",
                  // Not polled after a block the target did not answer.
                  "level=debug msg=\"meter block\" target=10.1.0.2:502 module=standard meter=5 "
                  "read=false reason=\"not polled\"",
                  "level=warn msg=\"probe failed\" target=10.1.0.2:502 module=standard meter=2 "
                  "reason=\"exception 11\" duration_seconds=1.250000",
              }));
    // Failed before any meter (a name not resolved): no meter named.
    TProbeReport unresolved;
    unresolved.FError = "host gw.example not found";
    EXPECT_EQ(text(ProbeLogRecords("gw.example", "names", unresolved)),
              (std::vector<std::string>{"level=warn msg=\"probe failed\" target=gw.example "
                                        "module=names reason=\"host gw.example not found\" "
                                        "duration_seconds=0.000000"}));
    TProbeReport good;
    good.FSuccess = true;
    good.FDurationSeconds = 0.5;
    EXPECT_EQ(text(ProbeLogRecords("serial:/dev/ttyUSB0", "serial", good)),
              (std::vector<std::string>{"level=debug msg=\"probe succeeded\" "
                                        "target=serial:/dev/ttyUSB0 module=serial "
                                        "duration_seconds=0.500000"}));
}

// The log's output as a small pipe the test reads when it chooses; the logger writes to
// its writing end.
class ExporterLogOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(FPipe, O_CLOEXEC), 0);
        // The smallest pipe the system allows, so a few lines fill it.
        ::fcntl(FPipe[1], F_SETPIPE_SZ, 4096);
    }
    void TearDown() override {
        CloseWritingEnd();
        ::close(FPipe[0]);
    }

    void CloseWritingEnd() {
        if (FPipe[1] >= 0)
            ::close(FPipe[1]);
        FPipe[1] = -1;
    }

    // Everything in the pipe until its writing end is closed.
    std::string ReadToEnd() {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(FPipe[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    static std::vector<std::string> Lines(const std::string& pText) {
        std::vector<std::string> lines;
        std::istringstream in(pText);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static TLogRecord Failure(int pWriter, int pLine) {
        return {llWarn,
                "probe failed",
                {{"target", "10.0.0." + std::to_string(pWriter) + ":502"},
                 {"n", std::to_string(pLine)},
                 {"reason", std::string(120, 'x')}}};
    }

    int FPipe[2] = {-1, -1};
};

// Lines of several threads at once reach the output whole, each once, in each thread's order;
// a line below the level is not written.
TEST_F(ExporterLogOutput, LinesOfManyThreadsArriveWhole) {
    constexpr int writers = 4, each = 300;
    std::string text;
    std::thread reader([&] { text = ReadToEnd(); });
    {
        TLogger logger(llInfo, FPipe[1]);
        std::vector<std::jthread> threads;
        for (int t = 0; t < writers; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < each; ++i) {
                    logger.Write(Failure(t, i));
                    logger.Write({llDebug, "below the level", {}});
                }
            });
    }
    CloseWritingEnd();
    reader.join();
    const std::regex whole("ts=\\S+ level=warn msg=\"probe failed\" target=10\\.0\\.0\\.(\\d):502 "
                           "n=(\\d+) reason=x{120}");
    int next[writers] = {};
    const auto lines = Lines(text);
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int writer = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[writer]++) << line;
    }
    EXPECT_EQ(lines.size(), size_t(writers * each));
}

// An output that stops reading holds no thread that logs: every line is taken at once, those
// beyond the queue's bound are dropped and counted, and once the output reads again it gets
// the kept lines whole and in order, each drop told by a warning with its count after the
// lines kept before it: kept and counted are every line.
TEST_F(ExporterLogOutput, AStalledOutputHoldsNoWriterAndCountsWhatItDropped) {
    constexpr int total = 2000; // about 400 kB against a 4 kB pipe and a 64 kB queue
    std::optional<TLogger> logger(std::in_place, llInfo, FPipe[1], 64 * 1024);
    for (int i = 0; i < total; ++i)
        logger->Write(Failure(1, i));
    // All written before anything was read: a writer the pipe held would never get here.
    std::string text;
    std::thread reader([&] { text = ReadToEnd(); });
    logger.reset();
    CloseWritingEnd();
    reader.join();

    const std::regex dropped("ts=\\S+ level=warn msg=\"log lines dropped\" count=(\\d+) "
                             "reason=\"the log output did not keep up\"");
    const std::regex failure("ts=\\S+ level=warn msg=\"probe failed\" target=10\\.0\\.0\\.1:502 "
                             "n=(\\d+) reason=x{120}");
    int kept = 0, counted = 0, notes = 0, last = -1;
    for (const auto& line : Lines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, dropped)) {
            ++notes;
            counted += std::stoi(match[1]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, match, failure)) << line;
        const int n = std::stoi(match[1]);
        // In order; the lines before it are those kept and those dropped, the ones counted
        // so far among them.
        EXPECT_GE(n, kept + counted) << line;
        EXPECT_GT(n, last) << line;
        last = n;
        ++kept;
    }
    EXPECT_GE(notes, 1);
    EXPECT_GT(counted, 0);
    EXPECT_EQ(kept + counted, total);
}

// At the end, an output that never reads again holds the logger no longer than its flush
// time; what the pipe took is there.
TEST_F(ExporterLogOutput, EndsWithinItsFlushTimeWhenTheOutputStalls) {
    const auto start = std::chrono::steady_clock::now();
    {
        TLogger logger(llInfo, FPipe[1], 64 * 1024, std::chrono::milliseconds(200));
        for (int i = 0; i < 200; ++i)
            logger.Write(Failure(2, i));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // It waited for the output (not gave up at once) and no longer than the flush time,
    // with a margin for a loaded machine far below five times the flush time.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    CloseWritingEnd();
    const auto lines = Lines(ReadToEnd());
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 200u);
    EXPECT_NE(lines.front().find("msg=\"probe failed\" target=10.0.0.2:502 n=0 "),
              std::string::npos)
        << lines.front();
}

} // namespace
