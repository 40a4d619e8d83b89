// rovan-config's run called in the test process against a pyftpdlib server on loopback:
// a command with Config_ROVAN's login (made with the defaults in the test's folder), its
// output in memory; an operand the command line gets wrong is refused with the program's
// usage text before the gateway is asked.
#include "tests/peers/FtpPeer.h"
#include "tests/tools/SampleSettings.h"
#include "tools/config/ConfigRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A FILE that writes into memory, for the run's output or its errors.
class TMemoryFile {
public:
    TMemoryFile() : FFile(::open_memstream(&FBuffer, &FSize)) {}
    ~TMemoryFile() {
        if (FFile)
            std::fclose(FFile);
        std::free(FBuffer);
    }
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;

    std::FILE* File() const { return FFile; }
    std::string Text() {
        std::fflush(FFile);
        return std::string(FBuffer, FSize);
    }

private:
    char* FBuffer = nullptr;
    size_t FSize = 0;
    std::FILE* FFile;
};

class ConfigRunInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (fs::temp_directory_path() / "rovan-config-in-process.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FHome = pattern;
        FRecord = FHome + "/sessions";
        // Config_ROVAN's settings (created with the defaults: the peer's login) and the
        // local copies stay in this test's folder.
        ::setenv("XDG_CONFIG_HOME", (FHome + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (FHome + "/state").c_str(), 1);
        FPeer = std::make_unique<TFtpPeer>(std::vector<std::string>{"--record", FRecord});
        ASSERT_GT(FPeer->Port(), 0);
        FPeer->PutFile(SampleText);
    }

    void TearDown() override {
        FPeer.reset();
        std::error_code ignored;
        fs::remove_all(FHome, ignored);
    }

    std::string Gateway() const { return "127.0.0.1:" + std::to_string(FPeer->Port()); }

    std::string FHome;
    std::string FRecord;
    std::unique_ptr<TFtpPeer> FPeer;
    TMemoryFile FOut;
    TMemoryFile FErr;
};

TEST_F(ConfigRunInProcess, GetsTheNamedSettingsWithConfigRovansLogin) {
    TConfigOptions options;
    options.FCommand = ccGet;
    options.FHost = Gateway();
    options.FKeys = {"MB_BAUDRATE", "HDLC_ADDR_2"};
    EXPECT_EQ(RunConfig(options, FOut.File(), FErr.File()), ExitDone) << FErr.Text();
    EXPECT_EQ(FOut.Text(), "MB_BAUDRATE=19200\nHDLC_ADDR_2=18\n");
    EXPECT_EQ(FErr.Text(), "");
    EXPECT_TRUE(fs::exists(FHome + "/config/ROVAN/Config_ROVAN.conf"));
    EXPECT_TRUE(fs::exists(FRecord)) << "the session was not recorded";
}

TEST_F(ConfigRunInProcess, RefusesAChangeThatIsNoKeyValueBeforeAskingTheGateway) {
    TConfigOptions options;
    options.FCommand = ccSet;
    options.FHost = Gateway();
    options.FSettings = {"MB_SLAVE_ID=7", "NOPE"};
    EXPECT_EQ(RunConfig(options, FOut.File(), FErr.File()), ExitRefused);
    EXPECT_EQ(FErr.Text(), "rovan-config: NOPE: not KEY=VALUE\n"
                           "usage: rovan-config COMMAND ...  (rovan-config --help lists them)\n");
    EXPECT_EQ(FOut.Text(), "");
    EXPECT_FALSE(fs::exists(FRecord)) << "the gateway was asked";
    EXPECT_EQ(FPeer->StoredFile(), SampleText);
}

} // namespace
