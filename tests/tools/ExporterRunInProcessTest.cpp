// rovan-exporter's run called in the test process: the command line's checks with the
// program's messages, and the server probing a loopback Modbus TCP gateway until the
// test's descriptor stops it.
#include "tests/peers/GatewayPeer.h"
#include "tools/exporter/ExporterRun.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

std::string FileText(const std::string& pPath) {
    std::ifstream in(pPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line from pFd, without its end; false when none came whole within pTimeout.
bool ReadLine(int pFd, std::chrono::milliseconds pTimeout, std::string& pLine) {
    const auto deadline = TClock::now() + pTimeout;
    pLine.clear();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        pollfd fd{pFd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char c = 0;
        if (::read(pFd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        pLine += c;
    }
}

TEST(CheckExporterOptions, ReadsTheListenAddressAndRefusesOneWithoutAPort) {
    TExporterOptions options;
    options.FListen = "0.0.0.0:9100";
    options.FLogLevel = "warn";
    std::string error;
    ASSERT_TRUE(CheckExporterOptions(options, error)) << error;
    EXPECT_EQ(options.FListenHost, "0.0.0.0");
    EXPECT_EQ(options.FListenPort, 9100);
    EXPECT_EQ(options.FLevel, llWarn);

    options.FListen = "127.0.0.1";
    EXPECT_FALSE(CheckExporterOptions(options, error));
    EXPECT_EQ(error, "--web.listen-address wants HOST:PORT, as 127.0.0.1:9877");
    options.FListen = "127.0.0.1:9877";
    options.FLogLevel = "verbose";
    EXPECT_FALSE(CheckExporterOptions(options, error));
    EXPECT_EQ(error, "--log.level wants debug, info, warn or error");
}

class ExporterRunInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (fs::temp_directory_path() / "rovan-exporter-in-process.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FWorkDir = pattern;
        FStopFd = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(FStopFd, 0);
        ASSERT_EQ(::pipe2(FReadyPipe, O_CLOEXEC), 0);
        FReadyOut = ::fdopen(FReadyPipe[1], "w");
        ASSERT_NE(FReadyOut, nullptr);
        FLogPath = FWorkDir + "/log";
        FLogFd = ::open(FLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(FLogFd, 0);
    }

    void TearDown() override {
        // A run that a failed assertion left serving is stopped before its descriptors go.
        if (FRun.valid()) {
            Stop();
            FRun.wait();
        }
        if (FReadyOut)
            std::fclose(FReadyOut);
        ::close(FReadyPipe[0]);
        ::close(FStopFd);
        ::close(FLogFd);
        std::error_code error;
        fs::remove_all(FWorkDir, error);
    }

    void Stop() const {
        const uint64_t one = 1;
        ASSERT_EQ(::write(FStopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }

    std::string FWorkDir;
    int FStopFd = -1;
    int FReadyPipe[2] = {-1, -1};
    std::FILE* FReadyOut = nullptr;
    std::string FLogPath;
    int FLogFd = -1;
    TExporterOptions FOptions;
    TExporterFiles FFiles;
    std::future<int> FRun;
    TGatewayPeer FPeer;
};

// A probe of the gateway through the server's own loop answers with the meter's values;
// the stop ends the run with status 0 and its log says both.
TEST_F(ExporterRunInProcess, ProbesTheGatewayUntilStopped) {
    FPeer.SetRegister(0, 170);
    // 230.5f is 0x43668000; under 1 - 0 - 3 - 2 the low word comes first.
    FPeer.SetRegisters(1, {0x8000, 0x4366});
    const std::string modules = FWorkDir + "/modules.yml";
    std::ofstream(modules) << "modules:\n"
                              "  standard:\n"
                              "    map_file: " ROVAN_DATA_DIR "/map.cfg\n"
                              "    meters: [1]\n"
                              "    allow:\n"
                              "      networks: [127.0.0.0/8]\n";
    FOptions.FConfigFile = modules;
    FOptions.FListen = "127.0.0.1:0";
    std::string error;
    ASSERT_TRUE(CheckExporterOptions(FOptions, error)) << error;
    ASSERT_TRUE(LoadExporterFiles(FOptions, FFiles, error)) << error;
    FRun = std::async(std::launch::async,
                      [this] { return RunExporter(FOptions, FFiles, FStopFd, FReadyOut, FLogFd); });

    std::string ready;
    ASSERT_TRUE(ReadLine(FReadyPipe[0], std::chrono::seconds(20), ready)) << "no READY line";
    const std::string prefix = "READY listen=127.0.0.1:";
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    const int port = std::atoi(ready.c_str() + prefix.size());
    ASSERT_GT(port, 0) << ready;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const auto probe =
        client.Get("/probe?target=127.0.0.1:" + std::to_string(FPeer.Port()) + "&module=standard");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_NE(probe->body.find("\nrovan_probe_success 1\n"), std::string::npos) << probe->body;
    EXPECT_NE(probe->body.find("rovan_meter_value{meter=\"1\",obis=\"1-0:32.7.0\",description="
                               "\"Tensione L1 (V)\",address=\"1\"} 230.5\n"),
              std::string::npos)
        << probe->body;
    EXPECT_EQ(FPeer.Reads().size(), 1u);

    Stop();
    ASSERT_EQ(FRun.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(FRun.get(), 0);
    const std::string log = FileText(FLogPath);
    EXPECT_NE(
        log.find("msg=listening address=127.0.0.1:" + std::to_string(port) + " modules=" + modules),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("msg=stopped"), std::string::npos) << log;
}

} // namespace
