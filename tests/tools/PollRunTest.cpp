// rovan-poll as a field logger, run as a program against the simulated gateway: polling
// goes on through failed polls, the log and the JSON lines take one record per poll,
// address lists, the refusals that come before any poll, and a stop by signal that
// leaves complete output.
#include "tests/peers/MisbehavingDevice.h"
#include "tests/tools/SimProcess.h"
#include "tools/gateway_sim/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

std::string FileText(const std::string& pPath) {
    std::ifstream in(pPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The outcome column of every row of a log (the header left out).
std::vector<std::string> LogOutcomes(const std::string& pPath) {
    std::vector<std::string> outcomes;
    const auto lines = Lines(FileText(pPath));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> cells;
        std::istringstream fields(lines[i]);
        for (std::string cell; std::getline(fields, cell, ',');)
            cells.push_back(cell);
        outcomes.push_back(cells.size() > 4 ? cells[4] : "");
    }
    return outcomes;
}

class PollRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rovan-poll-run.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FWorkDir = pattern;
        FLog = FWorkDir + "/log.csv";
    }

    void TearDown() override {
        if (FSim.FChild.Running())
            FSim.FChild.Terminate(5000);
        std::error_code error;
        fs::remove_all(FWorkDir, error);
    }

    void StartSim(std::vector<std::string> pExtra = {}) {
        std::vector<std::string> args{ROVAN_GATEWAY_SIM, "--frozen",  "--modbus-port", "0",
                                      "--no-ftp",        "--workdir", FWorkDir};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        std::string error;
        ASSERT_TRUE(FSim.Start(args, error)) << error;
    }

    std::vector<std::string> TcpArgs(std::vector<std::string> pExtra) const {
        std::vector<std::string> args{ROVAN_POLL,       "--host",          "127.0.0.1", "--port",
                                      FSim.FModbusPort, "--decimal-point", "."};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        return args;
    }

    // Stops a running rovan-poll with SIGTERM, which it must end by cleanly; returns what
    // it wrote on its error output.
    static std::string Terminate(TChildProcess& pPoll) {
        EXPECT_EQ(::kill(pPoll.Pid(), SIGTERM), 0);
        std::string out, err;
        EXPECT_TRUE(pPoll.ReadAll(out, err, 10000));
        int status = 0;
        EXPECT_TRUE(pPoll.Wait(5000, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
        return err;
    }

    std::vector<std::string> SerialArgs(std::vector<std::string> pExtra) const {
        std::vector<std::string> args{ROVAN_POLL, "--serial-port", FSim.FSerialLink,
                                      "--decimal-point", "."};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        return args;
    }

    std::string FWorkDir;
    std::string FLog;
    TSimProcess FSim;
};

// Every poll is made and reported: a gateway that never answers costs each poll its
// time-out, and the run goes on to its count.
TEST_F(PollRun, FailedPollsDoNotEndARun) {
    StartSim({"--silent"});
    for (const bool serial : {false, true}) {
        fs::remove(FLog);
        const std::vector<std::string> extra{"--count",  "3",     "--interval", "0",
                                             "--format", "jsonl", "--log",      FLog};
        std::vector<std::string> args = serial ? SerialArgs(extra) : TcpArgs(extra);
        if (!serial) {
            args.push_back("--timeout");
            args.push_back("300");
        }
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.FStatus, 1) << run.FErr;
        EXPECT_EQ(run.FErr, "Nessuna Risposta\nNessuna Risposta\nNessuna Risposta\n");
        const auto lines = Lines(run.FOut);
        ASSERT_EQ(lines.size(), 3u) << run.FOut;
        for (const auto& line : lines) {
            const auto record = nlohmann::json::parse(line);
            EXPECT_EQ(record["outcome"], "Nessuna Risposta");
            EXPECT_TRUE(record["values"].is_null());
            EXPECT_EQ(record["address"], serial ? 1 : 0);
        }
        EXPECT_EQ(LogOutcomes(FLog), std::vector<std::string>(3, "Nessuna Risposta"));
    }
}

// A gateway that answers, fails and answers again: three polls, three rows, and the
// values of the good ones.
TEST_F(PollRun, AnswerFailureAnswerLogsThreeRows) {
    // Each connection is closed after one answer: the second poll finds it gone, the
    // third connects again.
    StartSim({"--drop-after", "1"});
    TRun run = RunProgram(TcpArgs(
        {"--leave-open", "--count", "3", "--interval", "0", "--log", FLog, "--format", "csv"}));
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_EQ(run.FErr, "Connessione col dispositivo interrotta\n");
    EXPECT_EQ(LogOutcomes(FLog),
              (std::vector<std::string>{"OK", "Connessione col dispositivo interrotta", "OK"}));
    // The grid of polls 1 and 3, with one header.
    EXPECT_EQ(run.FOut.find("Poll,"), 0u);
    EXPECT_EQ(run.FOut.find("Poll,", 1), std::string::npos);
    EXPECT_NE(run.FOut.find("\n1,1,FLOAT32,1-0:32.7.0,230.1,"), std::string::npos) << run.FOut;
    EXPECT_NE(run.FOut.find("\n3,1,FLOAT32,1-0:32.7.0,230.1,"), std::string::npos) << run.FOut;
    EXPECT_EQ(run.FOut.find("\n2,"), std::string::npos) << run.FOut;
    const auto rows = Lines(FileText(FLog));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].rfind("time,address,meter,duration_ms,outcome,Versione Firmware ROVAN", 0),
              0u)
        << rows[0];
    EXPECT_NE(rows[1].find(",OK,170,230.1,"), std::string::npos) << rows[1];
    EXPECT_NE(rows[3].find(",OK,170,230.1,"), std::string::npos) << rows[3];
    EXPECT_NE(rows[2].find(",Connessione col dispositivo interrotta,,,"), std::string::npos);

    // Over serial, slave 9 does not answer between two reads of the gateway at 1, on a
    // port kept open: each record tagged with its address.
    fs::remove(FLog);
    run = RunProgram(SerialArgs({"--slave", "1,9,1", "--format", "jsonl", "--log", FLog}));
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_EQ(run.FErr, "slave 9: Nessuna Risposta\n");
    EXPECT_EQ(LogOutcomes(FLog), (std::vector<std::string>{"OK", "Nessuna Risposta", "OK"}));
    const auto lines = Lines(run.FOut);
    ASSERT_EQ(lines.size(), 3u) << run.FOut;
    const int expected[] = {1, 9, 1};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["address"], expected[i]);
    EXPECT_EQ(nlohmann::json::parse(lines[2])["values"]["Tensione L1 (V) [1-0:32.7.0] FLOAT32"],
              230.1);
}

// Replies that end by their length or by the silence after them bring the same values,
// poll after poll on the port kept open.
// The framing decides where a reply ends: a device that lets a stray byte follow its reply
// within the line's silence is read with length framing (the reply ends at its announced
// length and good CRC) and refused with silence framing (the stray byte joins the frame).
// A run of several polls frames by length unless told; a single poll as the window does.
// (The polls of a run are a second apart: the stray byte is gone before the next query.)
TEST(PollFraming, DecidesWhereAReplyEnds) {
    struct TCase {
        std::vector<std::string> FOptions;
        const char* FOutcome;
    } cases[] = {
        {{"--framing", "length", "--count", "1"}, "OK"},
        {{"--framing", "silence", "--count", "1"}, "Frame non valido"},
        {{"--count", "2", "--interval", "1"}, "OK"},
        {{"--count", "1"}, "Frame non valido"},
        {{"--framing", "silence", "--count", "2", "--interval", "1"}, "Frame non valido"},
    };
    for (const auto& c : cases) {
        TMisbehavingDevice device(TMisbehavingDevice::dkStrayByteAfterReply);
        std::vector<std::string> args{ROVAN_POLL, "--serial-port", device.Port(), "--format",
                                      "jsonl"};
        args.insert(args.end(), c.FOptions.begin(), c.FOptions.end());
        const TRun run = RunProgram(args);
        std::string what;
        for (const auto& option : c.FOptions)
            what += option + " ";
        const auto lines = Lines(run.FOut);
        ASSERT_FALSE(lines.empty()) << what << run.FErr;
        for (const auto& line : lines) {
            const auto record = nlohmann::json::parse(line);
            EXPECT_EQ(record["outcome"], c.FOutcome) << what;
            if (std::string(c.FOutcome) == "OK" && record["outcome"] == "OK") {
                EXPECT_EQ(record["values"]["Versione Firmware ROVAN INT16"], 0x0107) << what;
            }
        }
        EXPECT_EQ(run.FStatus, std::string(c.FOutcome) == "OK" ? 0 : 1) << what << run.FErr;
    }
}

// Several unit ids behind one gateway in one process, tagged in every output.
TEST_F(PollRun, UnitListIsPolledInTurnAndTagged) {
    StartSim();
    const TRun run = RunProgram(TcpArgs({"--unit", "3,5-6", "--format", "csv"}));
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(run.FOut.find("Poll,Indirizzo Modbus,Indirizzo,"), 0u) << run.FOut;
    for (const char* unit : {"3", "5", "6"})
        EXPECT_NE(run.FOut.find(std::string("\n1,") + unit + ",1,FLOAT32,1-0:32.7.0,230.1,"),
                  std::string::npos)
            << unit;
}

struct TRefusalCase {
    std::vector<std::string> FArgs;
    const char* FMessage;
};

class PollRefusal : public PollRun, public ::testing::WithParamInterface<TRefusalCase> {};

// Wrong addresses and a broadcast over serial are refused at once, before any poll and
// before the log is touched.
TEST_P(PollRefusal, EndsAtOnceWithStatusTwo) {
    const TRefusalCase& c = GetParam();
    // Nothing listens and no serial line is there: a poll could only fail slowly.
    std::vector<std::string> args{ROVAN_POLL, "--log", FLog, "--timeout", "5000"};
    for (const auto& arg : c.FArgs)
        args.push_back(arg == "TTY" ? FWorkDir + "/tty" : arg);
    const auto start = TClock::now();
    const TRun run = RunProgram(args);
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(run.FStatus, 2);
    EXPECT_NE(run.FErr.find(c.FMessage), std::string::npos) << run.FErr;
    EXPECT_NE(run.FErr.find("usage: rovan-poll"), std::string::npos) << run.FErr;
    EXPECT_EQ(run.FOut, "");
    EXPECT_FALSE(fs::exists(FLog));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollRefusal,
    ::testing::Values(
        TRefusalCase{{"--serial-port", "TTY", "--slave", "0"}, "broadcast"},
        TRefusalCase{{"--serial-port", "TTY", "--unit", "0"}, "broadcast"},
        TRefusalCase{{"--serial-port", "TTY", "--slave", "3,0-2"}, "broadcast"},
        TRefusalCase{{"--serial-port", "TTY", "--slave", "1,,2"}, "wrong address list"},
        TRefusalCase{{"--serial-port", "TTY", "--slave", "x"}, "\"x\""},
        TRefusalCase{{"--serial-port", "TTY", "--slave", "256"}, "outside 0-255"},
        TRefusalCase{{"--serial-port", "TTY", "--framing", "fast"}, "--framing"},
        TRefusalCase{{"--host", "127.0.0.1", "--unit", "7-3"}, "\"7-3\""},
        TRefusalCase{{"--host", "127.0.0.1", "--unit", "1-300"}, "outside 0-255"},
        TRefusalCase{{"--host", "127.0.0.1", "--unit", "-1"}, "\"-1\""},
        TRefusalCase{{"--host", "127.0.0.1", "--unit", "1", "--slave", "2"}, "not both"},
        TRefusalCase{{"--host", "127.0.0.1", "--count", "-2"}, "--count"},
        TRefusalCase{{"--host", "127.0.0.1", "--format", "xml"}, "--format"},
        TRefusalCase{{"--host", "127.0.0.1", "--no-such-option"}, "--no-such-option"}));

TEST_F(PollRun, LogOfAnotherMapIsRefusedAndKept) {
    StartSim();
    TRun run = RunProgram(TcpArgs({"--log", FLog}));
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    const std::string kept = FileText(FLog);
    ASSERT_EQ(Lines(kept).size(), 2u);
    for (const std::vector<std::string>& other :
         {std::vector<std::string>{"--float32"}, std::vector<std::string>{"--mkmb"}}) {
        std::vector<std::string> extra{"--log", FLog};
        extra.insert(extra.end(), other.begin(), other.end());
        run = RunProgram(TcpArgs(extra));
        EXPECT_EQ(run.FStatus, 1) << other[0];
        EXPECT_NE(run.FErr.find("columns of another map"), std::string::npos) << run.FErr;
        EXPECT_EQ(run.FOut, "");
        EXPECT_EQ(FileText(FLog), kept);
    }
    // The same map goes on in the same file.
    run = RunProgram(TcpArgs({"--log", FLog, "--meter", "2"}));
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(FileText(FLog).rfind(kept, 0), 0u);
    EXPECT_EQ(LogOutcomes(FLog), (std::vector<std::string>{"OK", "OK"}));
}

// A log or an output that cannot be written ends the run with the reason and status 1.
TEST_F(PollRun, UnwritableLogAndFullDiskEndTheRunWithTheReason) {
    StartSim();
    // The log file's own errors are the log's tests; here, that the program ends on one
    // with the reason and writes nothing else.
    const TRun unwritable = RunProgram(TcpArgs({"--log", "/dev/full"}));
    EXPECT_EQ(unwritable.FStatus, 1);
    EXPECT_NE(unwritable.FErr.find("/dev/full"), std::string::npos) << unwritable.FErr;
    EXPECT_NE(unwritable.FErr.find("No space left on device"), std::string::npos)
        << unwritable.FErr;
    EXPECT_EQ(unwritable.FOut, "");
    // The output on a full disk: the rows already logged stay, the run ends at once.
    std::string command = "exec";
    for (const auto& arg :
         TcpArgs({"--count", "5", "--interval", "0", "--format", "jsonl", "--log", FLog}))
        command += " '" + arg + "'";
    const TRun run = RunProgram({"/bin/sh", "-c", command + " > /dev/full"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_NE(run.FErr.find("cannot write the output: No space left on device"), std::string::npos)
        << run.FErr;
    EXPECT_EQ(Lines(FileText(FLog)).size(), 1u); // the header, no row for the lost poll
}

// A file size limit (prlimit --fsize) on a long run: the program is not killed by the
// limit's signal, the row that does not fit is cut back and the run ends with the reason
// and status 1, the log ending with its last whole row.
TEST_F(PollRun, AFileSizeLimitEndsTheRunWithTheLastWholeRow) {
    StartSim();
    const TRun run = RunProgram([&] {
        std::vector<std::string> args{"/usr/bin/prlimit", "--fsize=20000", "--"};
        const auto poll =
            TcpArgs({"--count", "0", "--interval", "0", "--format", "jsonl", "--log", FLog});
        args.insert(args.end(), poll.begin(), poll.end());
        return args;
    }());
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_NE(run.FErr.find("File too large"), std::string::npos) << run.FErr;
    EXPECT_NE(run.FErr.find("the file ends with the last whole row"), std::string::npos)
        << run.FErr;
    const std::string log = FileText(FLog);
    ASSERT_FALSE(log.empty());
    EXPECT_LE(log.size(), 20000u);
    EXPECT_EQ(log.back(), '\n');
    // Every row is whole: as many fields as the first.
    const auto rows = Lines(log);
    ASSERT_GT(rows.size(), 2u);
    const auto fields = [](const std::string& pRow) {
        return std::count(pRow.begin(), pRow.end(), ',');
    };
    for (size_t r = 2; r < rows.size(); ++r)
        EXPECT_EQ(fields(rows[r]), fields(rows[1])) << rows[r];
}

// logrotate under a running logger: a rename is noticed by the next poll, a rename
// followed by SIGHUP (postrotate) and a deletion too; each time the path is written anew,
// header first, the moved file keeps its rows whole, and SIGHUP does not end the run.
// logrotate's copytruncate then SIGHUP: the path is the same file, emptied; the logger
// opens it anew on the signal and writes the header first, as a new log has it (without
// the signal the rows would follow in a file without its header).
TEST_F(PollRun, ASighupAfterACopyTruncateStartsTheLogWithItsHeader) {
    StartSim();
    TChildProcess poll;
    // A poll a second: the truncation and the signal come between two of them.
    poll.Start(TcpArgs({"--count", "0", "--interval", "1", "--format", "jsonl", "--log", FLog}),
               true);
    std::string line;
    ASSERT_TRUE(poll.ReadLine(line, 10000));
    // The poll's output goes out before its row: the row is in once the file has two lines.
    for (int i = 0; i < 500 && Lines(FileText(FLog)).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(Lines(FileText(FLog)).size(), 2u);
    const std::string header = Lines(FileText(FLog)).at(0);
    fs::resize_file(FLog, 0);
    ASSERT_EQ(::kill(poll.Pid(), SIGHUP), 0);
    for (int i = 0; i < 20 && Lines(FileText(FLog)).size() < 3; ++i)
        ASSERT_TRUE(poll.ReadLine(line, 10000));
    const auto lines = Lines(FileText(FLog));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 1);
    Terminate(poll);
}

TEST_F(PollRun, LogFollowsItsPathThroughRotation) {
    StartSim();
    TChildProcess poll;
    poll.Start(TcpArgs({"--count", "0", "--interval", "0", "--format", "jsonl", "--log", FLog}),
               true);
    std::string line;
    auto waitForRows = [&](const std::string& pFile, size_t pRows) {
        for (int i = 0; i < 200 && Lines(FileText(pFile)).size() < pRows + 1; ++i)
            ASSERT_TRUE(poll.ReadLine(line, 10000));
        ASSERT_GE(Lines(FileText(pFile)).size(), pRows + 1) << pFile;
    };
    waitForRows(FLog, 2);
    const std::string header = Lines(FileText(FLog))[0];
    for (const std::string how : {"rename", "rename+hup", "delete"}) {
        const std::string moved = FLog + "." + how;
        if (how == "delete")
            fs::remove(FLog);
        else
            fs::rename(FLog, moved);
        if (how == "rename+hup") {
            ASSERT_EQ(::kill(poll.Pid(), SIGHUP), 0);
        }
        waitForRows(FLog, 2);
        const auto lines = Lines(FileText(FLog));
        EXPECT_EQ(lines[0], header) << how;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 1) << how;
        if (how != "delete") {
            const std::string old = FileText(moved);
            EXPECT_EQ(old.back(), '\n') << how;
            for (const auto& row : Lines(old)) {
                if (row != header) {
                    EXPECT_NE(row.find(",OK,"), std::string::npos) << row;
                }
            }
        }
    }
    const std::string err = Terminate(poll);
    // Said on the error output each time the path was found moved.
    EXPECT_NE(err.find("was moved or removed: writing it anew"), std::string::npos) << err;
}

struct TStopCase {
    int FSignal;
    const char* FInterval;
    // Without a log, polls back to back reach a pipe in batches: the first still comes
    // while the run goes on, and the last is written when the run stops.
    bool FLog = true;
};

class PollStop : public PollRun, public ::testing::WithParamInterface<TStopCase> {};

// A signal in the middle of a run without end: the poll in progress is finished or the
// wait cut short, and every record written is whole, on the output and in the log.
TEST_P(PollStop, LeavesCompleteRecordsAndTheRunsStatus) {
    StartSim();
    TChildProcess poll;
    std::vector<std::string> args{"--count",  "0",    "--interval", GetParam().FInterval,
                                  "--format", "jsonl"};
    if (GetParam().FLog) {
        args.push_back("--log");
        args.push_back(FLog);
    }
    poll.Start(TcpArgs(args), true);
    std::string first;
    ASSERT_TRUE(poll.ReadLine(first, 10000));
    ASSERT_EQ(::kill(poll.Pid(), GetParam().FSignal), 0);
    const auto start = TClock::now();
    std::string out, err;
    ASSERT_TRUE(poll.ReadAll(out, err, 10000));
    int status = 0;
    ASSERT_TRUE(poll.Wait(5000, status));
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
    EXPECT_EQ(err, "");
    // What came after the first record ends with a whole one, or is nothing.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    const std::string all = first + "\n" + out;
    const auto lines = Lines(all);
    for (const auto& line : lines)
        EXPECT_EQ(nlohmann::json::parse(line)["outcome"], "OK") << line;
    if (!GetParam().FLog)
        return;
    const std::string log = FileText(FLog);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(LogOutcomes(FLog), std::vector<std::string>(lines.size(), "OK"));
}

INSTANTIATE_TEST_SUITE_P(Signals, PollStop,
                         ::testing::Values(TStopCase{SIGINT, "0"}, TStopCase{SIGTERM, "0"},
                                           TStopCase{SIGINT, "60"}, TStopCase{SIGTERM, "0", false}),
                         [](const auto& pInfo) {
                             return std::string(pInfo.param.FSignal == SIGINT ? "Sigint"
                                                                              : "Sigterm") +
                                    "Interval" + pInfo.param.FInterval +
                                    (pInfo.param.FLog ? "" : "WithoutLog");
                         });

// A gateway that cannot be reached is tried at every poll, a second apart at the least.
TEST_F(PollRun, RefusedConnectionIsRetriedWithoutATightLoop) {
    const uint16_t closed = FreeLoopbackPort();
    ASSERT_NE(closed, 0);
    const auto start = TClock::now();
    const TRun run =
        RunProgram({ROVAN_POLL, "--host", "127.0.0.1", "--port", std::to_string(closed), "--count",
                    "3", "--interval", "0", "--timeout", "1000", "--log", FLog});
    const auto elapsed = TClock::now() - start;
    EXPECT_EQ(run.FStatus, 1);
    // What happened, with the address: nothing was ever connected to be interrupted.
    const std::string refused = "127.0.0.1:" + std::to_string(closed) +
                                ": connessione rifiutata (nessun servizio su questa porta)";
    EXPECT_EQ(Lines(run.FErr), std::vector<std::string>(3, refused));
    EXPECT_EQ(LogOutcomes(FLog), std::vector<std::string>(3, refused));
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
}

TEST(PollHelp, HelpAndVersionGoToTheOutputWithStatusZero) {
    TRun run = RunProgram({ROVAN_POLL, "--help"});
    EXPECT_EQ(run.FStatus, 0);
    EXPECT_NE(run.FOut.find("--slave"), std::string::npos);
    EXPECT_NE(run.FOut.find("exit status: 0 when every poll succeeded, 1 when some failed"),
              std::string::npos)
        << run.FOut;
    EXPECT_EQ(run.FErr, "");
    run = RunProgram({ROVAN_POLL, "--version"});
    EXPECT_EQ(run.FStatus, 0);
    // The version the About boxes show, from the program file's version information.
    EXPECT_TRUE(std::regex_search(run.FOut, std::regex(R"(^rovan-poll \d+\.\d+\.\d+\.\d+)")))
        << run.FOut;
}

} // namespace
