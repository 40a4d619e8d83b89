// rovan-poll's run called in the test process: the command line's checks with the
// program's messages, the polls of a loopback Modbus TCP gateway with their CSV on a
// descriptor of the test's, and the bus scan of its unit ids.
#include "tests/peers/GatewayPeer.h"
#include "tools/poll/PollRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& pText) {
    std::vector<std::string> lines;
    std::istringstream in(pText);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string FileText(const std::string& pPath) {
    std::ifstream in(pPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The reason CheckPollOptions gives for the command line, or "" when it takes it.
std::string Refusal(const TPollCommandLine& pLine) {
    TPollOptions options;
    std::string error;
    return CheckPollOptions(pLine, options, error) ? std::string() : error;
}

TEST(CheckPollOptions, RefusesWhatDoesNotGoTogether) {
    TPollCommandLine both;
    both.FUnits = "1";
    both.FSlaves = "2";
    EXPECT_EQ(Refusal(both), "give the addresses with --unit or with --slave, not both");

    TPollCommandLine scanWithUnits;
    scanWithUnits.FScan = true;
    scanWithUnits.FUnits = "3";
    EXPECT_EQ(Refusal(scanWithUnits), "--scan takes its addresses from --scan-range");

    TPollCommandLine rangeWithoutScan;
    rangeWithoutScan.FScanRangeGiven = true;
    EXPECT_EQ(Refusal(rangeWithoutScan),
              "--scan-range, --scan-sweep and --scan-timeout go with --scan");

    TPollCommandLine broadcast;
    broadcast.FSerialPort = "/dev/ttyUSB0";
    broadcast.FSlaves = "0,1";
    EXPECT_EQ(Refusal(broadcast), "address 0 is a broadcast over serial Modbus RTU: no device "
                                  "answers it; give an address 1-247");
}

TEST(CheckPollOptions, TheMkmbMapTakesItsOwnByteSequence) {
    TPollCommandLine line;
    line.FMKMB = true;
    line.FFloat32 = true;
    line.FSequence = "3-2-1-0";
    line.FSequenceGiven = true;
    line.FDecimalPoint = ",";
    line.FDecimalPointGiven = true;
    line.FUnits = "1-3";
    TPollOptions options;
    std::string error;
    ASSERT_TRUE(CheckPollOptions(line, options, error)) << error;
    EXPECT_EQ(options.FMapType, mpMKMB);
    EXPECT_FALSE(options.FFloat32);
    EXPECT_EQ(options.FSequence, BS_0_1_2_3);
    EXPECT_EQ(options.FExactDecimalPoint, ",");
    EXPECT_EQ(options.FAddresses, (std::vector<uint8_t>{1, 2, 3}));
}

class PollRunInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rovan-poll-in-process.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FWorkDir = pattern;
        FOutPath = FWorkDir + "/out";
        FOutFd = ::open(FOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(FOutFd, 0);
        // Nothing is ever written to it: the run is never stopped, as a signal would.
        ASSERT_EQ(::pipe2(FStopPipe, O_CLOEXEC), 0);
    }

    void TearDown() override {
        ::close(FOutFd);
        ::close(FStopPipe[0]);
        ::close(FStopPipe[1]);
        std::error_code error;
        fs::remove_all(FWorkDir, error);
    }

    TPollOptions TcpOptions() const {
        TPollOptions options;
        options.FHost = "127.0.0.1";
        options.FPort = FPeer.Port();
        options.FTimeout = 5000;
        options.FInterval = 0;
        options.FMapFile = std::string(ROVAN_DATA_DIR) + "/map.cfg";
        return options;
    }

    std::string FWorkDir;
    std::string FOutPath;
    int FOutFd = -1;
    int FStopPipe[2] = {-1, -1};
    TGatewayPeer FPeer;
};

// Two polls of meter 1 (the block at 0 with the standard map): one CSV header, then each
// poll's rows with its number, the values as the gateway holds them.
TEST_F(PollRunInProcess, PollsTheGatewayIntoCsv) {
    FPeer.SetRegister(0, 170);
    // 230.5f is 0x43668000; under 1 - 0 - 3 - 2 the low word comes first.
    FPeer.SetRegisters(1, {0x8000, 0x4366});
    TPollOptions options = TcpOptions();
    options.FFormat = ofCSV;
    options.FCount = 2;
    EXPECT_EQ(RunPoll(options, FStopPipe[0], FOutFd), 0);

    const auto lines = Lines(FileText(FOutPath));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Poll,Indirizzo,Tipo,OBIS,Valore,Valore Registri,Descrizione");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1);
    EXPECT_EQ(lines[1].rfind("1,0,INT16,,170,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("1,1,FLOAT32,1-0:32.7.0,230.5,", 0), 0u) << lines[2];
    const size_t rowsPerPoll = (lines.size() - 1) / 2;
    EXPECT_EQ(lines[1 + rowsPerPoll].rfind("2,0,INT16,,170,", 0), 0u) << lines[1 + rowsPerPoll];
    const auto reads = FPeer.Reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].first, 0);
}

// --scan over TCP: every unit id of the range answers the loopback gateway, each one line
// under the table's header.
TEST_F(PollRunInProcess, ScansTheUnitIdsOfTheRange) {
    FPeer.SetRegister(0, 170);
    TPollOptions options = TcpOptions();
    options.FScan = true;
    options.FScanFirst = 4;
    options.FScanLast = 6;
    options.FScanTimeout = 2000;
    EXPECT_EQ(RunScanFromOptions(options, FStopPipe[0], FOutFd), 0);

    const auto lines = Lines(FileText(FOutPath));
    ASSERT_EQ(lines.size(), 4u) << FileText(FOutPath);
    for (int i = 0; i < 3; ++i) {
        const std::string address = std::to_string(4 + i);
        EXPECT_EQ(lines[1 + i].substr(0, address.size() + 1), address + " ") << lines[1 + i];
        EXPECT_NE(lines[1 + i].find(" 170 "), std::string::npos) << lines[1 + i];
    }
}

} // namespace
