// Finding the gateway and watching the wire, run as programs against the simulator: the
// bus scan over a paced line finds the simulator only at its rate and slave address,
// rovan-poll --scan's output and exit status, rovan-poll --trace's lines, and the
// simulator's serial link that a second simulator may not take.
#include "gateway/poll/BusScan.h"
#include "tests/peers/PacedLine.h"
#include "tests/tools/SimProcess.h"
#include "tools/gateway_sim/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <filesystem>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The simulator on one end of a paced line at 38400 8E1, slave 17; the other end is the
// scanner's. The line garbles whatever is sent at another rate, as a real one does.
class PacedScan : public ::testing::Test {
protected:
    void SetUp() override {
        TPacedDevice device;
        device.Framing = {8, 'E', 1};
        FLine = std::make_unique<TPacedLine>(std::vector<TPacedDevice>{device, device});
        std::string error;
        ASSERT_TRUE(FSim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp",
                                "--serial-device", FLine->Port(0), "--serial-rate", "38400",
                                "--serial-parity", "even", "--slave", "17"},
                               error))
            << error;
    }

    std::vector<std::string> ScanArgs(const std::string& pRate,
                                      std::vector<std::string> pExtra) const {
        std::vector<std::string> args{
            ROVAN_POLL, "--serial-port", FLine->Port(1), "--scan",         "--baud",
            pRate,      "--parity",      "even",         "--scan-timeout", "80"};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        return args;
    }

    std::unique_ptr<TPacedLine> FLine;
    TSimProcess FSim;
};

TEST_F(PacedScan, FindsTheSimulatorAtItsRateAndAddressOnly) {
    TScanSettings settings;
    settings.FSerial = true;
    settings.FSerialPort = FLine->Port(1);
    settings.FRates.clear();
    for (const auto& choice : SerialPollRates)
        settings.FRates.push_back(choice.FRate);
    // The line is 8E1 at both ends: a pty keeps no parity, so only the rate can be wrong.
    settings.FParities = {psEven};
    settings.FFirst = 10;
    settings.FLast = 24;
    settings.FTimeOutMs = 80;
    const TScanReport report = TBusScan(settings).Run();
    EXPECT_EQ(report.FEnd, snCompleted) << report.FError;
    EXPECT_EQ(report.FProbes, 15u * 5u);
    ASSERT_EQ(report.FFound.size(), 1u);
    const TScanFound& found = report.FFound[0];
    EXPECT_EQ(found.FAddress, 17);
    EXPECT_EQ(found.FRate, br38400);
    EXPECT_EQ(found.FParity, psEven);
    EXPECT_FALSE(found.FException);
    EXPECT_EQ(found.FFirmware, 170);
}

TEST_F(PacedScan, PrintsWhatAnsweredAndSaysSoInItsExitStatus) {
    TRun run = RunProgram(ScanArgs("38400", {"--scan-range", "15-18"}));
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    auto lines = Lines(run.FOut);
    ASSERT_EQ(lines.size(), 2u) << run.FOut;
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("address +rate +parity +firmware +answer_ms")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("17 +38400 +Even +170 +[0-9]+\\.[0-9]")))
        << lines[1];
    EXPECT_NE(run.FErr.find("1 of 4 probes answered"), std::string::npos) << run.FErr;

    run = RunProgram(ScanArgs("38400", {"--scan-range", "16-17", "--format", "jsonl"}));
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    lines = Lines(run.FOut);
    ASSERT_EQ(lines.size(), 1u) << run.FOut;
    const auto found = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(found["address"], 17);
    EXPECT_EQ(found["rate"], 38400);
    EXPECT_EQ(found["parity"], "even");
    EXPECT_EQ(found["firmware"], 170);
    EXPECT_TRUE(found["exception"].is_null());
    EXPECT_TRUE(found["answer_ms"].is_number());

    // At another rate the same addresses find nothing.
    run = RunProgram(ScanArgs("9600", {"--scan-range", "15-18"}));
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_EQ(Lines(run.FOut).size(), 1u) << run.FOut;
    EXPECT_NE(run.FErr.find("0 of 4 probes answered"), std::string::npos) << run.FErr;
}

TEST(ScanRun, AHostNobodyListensAtIsAnError) {
    uint16_t port = 0;
    {
        // A port that was just free: nothing listens there.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        ::close(s);
    }
    const TRun run =
        RunProgram({ROVAN_POLL, "--host", "127.0.0.1", "--port", std::to_string(port), "--scan"});
    EXPECT_EQ(run.FStatus, 3) << run.FErr;
    EXPECT_NE(run.FErr.find("rifiutata"), std::string::npos) << run.FErr;
}

struct TRefusalCase {
    const char* FName;
    std::vector<std::string> FArgs;
    const char* FReason;
};

class ScanRefusals : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(ScanRefusals, ComeBeforeAnyProbe) {
    std::vector<std::string> args{ROVAN_POLL, "--host", "127.0.0.1", "--port", "1"};
    args.insert(args.end(), GetParam().FArgs.begin(), GetParam().FArgs.end());
    const TRun run = RunProgram(args);
    EXPECT_EQ(run.FStatus, 2) << run.FErr;
    EXPECT_NE(run.FErr.find(GetParam().FReason), std::string::npos) << run.FErr;
    EXPECT_EQ(run.FOut, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ScanRefusals,
    ::testing::Values(TRefusalCase{"Broadcast", {"--scan", "--scan-range", "0-5"}, "broadcast"},
                      TRefusalCase{"NotARange", {"--scan", "--scan-range", "1-5,9"}, "FIRST-LAST"},
                      TRefusalCase{
                          "ReservedSerial",
                          {"--scan", "--serial-port", "/dev/null", "--scan-range", "1-250"},
                          "end at 247"},
                      TRefusalCase{"SweepOverTcp", {"--scan", "--scan-sweep"}, "--serial-port"},
                      TRefusalCase{"CsvScan", {"--scan", "--format", "csv"}, "--format jsonl"},
                      TRefusalCase{"AddressList", {"--scan", "--unit", "3"}, "--scan-range"},
                      TRefusalCase{"RangeWithoutScan", {"--scan-range", "1-5"}, "go with --scan"}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

// The simulator on its own pty for the trace and the link.
class SimRun : public ::testing::Test {
protected:
    void StartSim(TSimProcess& pSim, std::vector<std::string> pExtra = {}) {
        std::vector<std::string> args{ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0",
                                      "--no-ftp"};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        std::string error;
        ASSERT_TRUE(pSim.Start(args, error)) << error;
    }
};

TEST_F(SimRun, TraceWritesEveryRequestAndReplyOnTheErrorOutput) {
    TSimProcess sim;
    StartSim(sim);
    TRun run = RunProgram({ROVAN_POLL, "--host", "127.0.0.1", "--port", sim.FModbusPort, "--trace",
                           "--format", "jsonl"});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    auto lines = Lines(run.FErr);
    ASSERT_EQ(lines.size(), 2u) << run.FErr;
    // The request for meter 1's block as it went out, MBAP header first, and its reply.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("[0-9:.]{12} TX {10}TCP 00 01 00 00 00 06 00 03 00 00 00 ([0-9A-F]{2}) "
                   "\\| tid 1, unità 0, fn 03, inizio 0, quantità [0-9]+")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9:.]{12} RX +[0-9]+ ms TCP 00 01 00 00 "
                                                      "[0-9A-F ]+ \\| tid 1, unità 0, fn 03, "
                                                      "[0-9]+ byte")))
        << lines[1];
    EXPECT_EQ(Lines(run.FOut).size(), 1u);

    // Over serial: the slave address and the CRC; a slave that is not there times out.
    run = RunProgram({ROVAN_POLL, "--serial-port", sim.FSerialLink, "--slave", "2", "--trace",
                      "--format", "jsonl"});
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    lines = Lines(run.FErr);
    ASSERT_EQ(lines.size(), 3u) << run.FErr;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* TX {10}RTU 02 03 00 00 00 [0-9A-F]{2} "
                                                      "[0-9A-F]{2} [0-9A-F]{2} \\| slave 2, fn 03, "
                                                      "inizio 0, quantità [0-9]+, CRC ok")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(".* -- +[0-9]+ ms RTU \\| time-out: nessuna risposta completa entro "
                             "1000 ms")))
        << lines[1];
    EXPECT_EQ(lines[2], "Nessuna Risposta");
}

// A gateway whose meter answers exception 11 for every unit id: listed as the gateway
// answering with no device behind it, none counted as found, the exit status as for none.
TEST_F(SimRun, AScanCountsNoDeviceWhereTheGatewaySaysThereIsNone) {
    TSimProcess sim;
    StartSim(sim, {"--exception", "1:11"});
    for (const bool json : {false, true}) {
        std::vector<std::string> args{ROVAN_POLL,      "--host", "127.0.0.1",    "--port",
                                      sim.FModbusPort, "--scan", "--scan-range", "1-6"};
        if (json)
            args.insert(args.end(), {"--format", "jsonl"});
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.FStatus, 1) << run.FErr;
        EXPECT_NE(run.FErr.find("0 of 6 probes answered"), std::string::npos) << run.FErr;
        EXPECT_NE(run.FErr.find("the gateway answered 6 more with exception 10 or 11: il gateway "
                                "risponde, nessun dispositivo"),
                  std::string::npos)
            << run.FErr;
        const auto lines = Lines(run.FOut);
        ASSERT_EQ(lines.size(), json ? 6u : 7u) << run.FOut;
        for (size_t i = json ? 0 : 1; i < lines.size(); ++i)
            if (json) {
                const auto line = nlohmann::json::parse(lines[i]);
                EXPECT_EQ(line["exception"], 11) << lines[i];
                EXPECT_EQ(line["device"], false) << lines[i];
            } else {
                EXPECT_NE(lines[i].find("exception 11"), std::string::npos) << lines[i];
                EXPECT_NE(lines[i].find("il gateway risponde, nessun dispositivo"),
                          std::string::npos)
                    << lines[i];
            }
    }
}

TEST_F(SimRun, ASignalEndsAScanAtOnceAndKeepsWhatWasFound) {
    TSimProcess sim;
    StartSim(sim, {"--silent"});
    TChildProcess scan;
    // Each probe would wait 5 s for a device that never answers.
    scan.Start({ROVAN_POLL, "--serial-port", sim.FSerialLink, "--scan", "--scan-timeout", "5000"},
               true);
    scan.CloseStdin();
    std::string header;
    ASSERT_TRUE(scan.ReadLine(header, 5000));
    EXPECT_EQ(header.rfind("address", 0), 0u) << header;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(scan.Pid(), SIGINT), 0);
    std::string out, err;
    ASSERT_TRUE(scan.ReadAll(out, err, 5000));
    int status = 0;
    ASSERT_TRUE(scan.Wait(2000, status));
    // A generous bound for a loaded machine; the bench measures the cancel itself.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("scan stopped after 0 probes"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

TEST_F(SimRun, ASecondSimulatorLeavesTheFirstOnesLinkAlone) {
    TSimProcess first;
    StartSim(first);
    ASSERT_FALSE(first.FSerialLink.empty());
    const fs::path device = fs::read_symlink(first.FSerialLink);

    const TRun second = RunProgram(
        {ROVAN_GATEWAY_SIM, "--modbus-port", "0", "--no-ftp", "--serial-link", first.FSerialLink},
        20000);
    EXPECT_EQ(second.FStatus, 1) << second.FErr;
    EXPECT_NE(second.FErr.find("belongs to another running rovan-gateway-sim (pid " +
                               std::to_string(first.FChild.Pid()) + ")"),
              std::string::npos)
        << second.FErr;
    // The link still leads to the first simulator, which still answers there.
    EXPECT_EQ(fs::read_symlink(first.FSerialLink), device);
    const TRun poll =
        RunProgram({ROVAN_POLL, "--serial-port", first.FSerialLink, "--format", "jsonl"});
    EXPECT_EQ(poll.FStatus, 0) << poll.FErr;

    // Once the first has ended, its link and lock are gone and the name is free again.
    const std::string link = first.FSerialLink;
    first.FChild.Terminate(5000);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(link + ".lock"));
    TSimProcess third;
    StartSim(third, {"--serial-link", link});
    EXPECT_TRUE(fs::is_symlink(link));
    const TRun again = RunProgram({ROVAN_POLL, "--serial-port", link, "--format", "jsonl"});
    EXPECT_EQ(again.FStatus, 0) << again.FErr;
    third.FChild.Terminate(5000);
}

} // namespace
