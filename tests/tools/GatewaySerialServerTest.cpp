// The simulated gateway's serial server against libmodbus as an independent RTU master on
// the server's own link: the image is read as published, the slave address follows the
// settings, the injected faults show as a gateway shows them, and the server stops at
// once, also in the middle of a slow reply.
#include "tools/gateway_sim/GatewaySerialServer.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An image of 5000 registers whose value is its own address plus 7.
bool Source(uint16_t pAddress, uint16_t pCount, std::vector<uint16_t>& pValues) {
    if (size_t{pAddress} + pCount > 5000)
        return false;
    pValues.clear();
    for (uint32_t i = 0; i < pCount; ++i)
        pValues.push_back(static_cast<uint16_t>(pAddress + i + 7));
    return true;
}

struct TModbusFree {
    void operator()(modbus_t* pContext) const {
        modbus_close(pContext);
        modbus_free(pContext);
    }
};
using TModbusContext = std::unique_ptr<modbus_t, TModbusFree>;

class GatewaySerialServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rovan-serial-sim.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        FLink = FDir + "/ttyROVAN";
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(FDir, error);
    }

    // An RTU master on the link, as a program opens a USB adapter.
    TModbusContext Master(int pSlave, int pTimeoutMs = 500) {
        TModbusContext context(modbus_new_rtu(FLink.c_str(), 115200, 'N', 8, 1));
        if (!context || modbus_connect(context.get()) != 0)
            return nullptr;
        modbus_set_slave(context.get(), pSlave);
        modbus_set_response_timeout(context.get(), 0, static_cast<uint32_t>(pTimeoutMs) * 1000);
        return context;
    }

    // One read by a program that opens the port, asks once and closes it again, as
    // Test_ROVAN does on every poll; -1 when the master cannot even open the port.
    int ReadOnce(int pSlave, int pAddress, int pCount, uint16_t* pValues, int pTimeoutMs = 500) {
        auto master = Master(pSlave, pTimeoutMs);
        return master ? modbus_read_registers(master.get(), pAddress, pCount, pValues) : -1;
    }

    std::string FDir;
    std::string FLink;
};

TEST_F(GatewaySerialServer, AnswersTheImageAtTheSettingsAddress) {
    TGatewaySerialServer server(Source, {});
    server.Start(FLink, 5);
    EXPECT_EQ(fs::read_symlink(FLink), server.DevicePath());
    EXPECT_EQ(server.DevicePath().rfind("/dev/pts/", 0), 0u) << server.DevicePath();

    auto master = Master(5);
    ASSERT_TRUE(master);
    uint16_t values[125] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 1000, 125, values), 125)
        << modbus_strerror(errno);
    EXPECT_EQ(values[0], 1007);
    EXPECT_EQ(values[124], 1131);
    // Registers beyond the image, and anything but reading holding registers.
    EXPECT_EQ(modbus_read_registers(master.get(), 4990, 20, values), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_write_register(master.get(), 10, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_read_input_registers(master.get(), 0, 1, values), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    master.reset();

    // A program that closes the port and the next one that opens it are both served.
    ASSERT_EQ(ReadOnce(5, 0, 1, values), 1);
    EXPECT_EQ(values[0], 7);

    // New settings: the old address is no longer answered.
    server.SetSlaveAddress(17);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ReadOnce(5, 0, 1, values, 300), -1);
    ASSERT_EQ(ReadOnce(17, 2000, 3, values), 3);
    EXPECT_EQ(values[2], 2009);

    server.Stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(FLink)));
}

TEST_F(GatewaySerialServer, AnswersTheInjectedMeterExceptions) {
    TFaultSettings faults;
    faults.FMeterExceptions = {{1, 10}, {4, 11}};
    TGatewaySerialServer server(Source, faults);
    server.Start(FLink, 1);
    auto master = Master(1);
    ASSERT_TRUE(master);
    uint16_t values[125] = {};
    struct {
        int FAddress, FCount, FError;
    } cases[] = {
        {0, 125, 0},           // meter 1
        {990, 20, EMBXGPATH},  // running into meter 2: code 10
        {1200, 10, EMBXGPATH}, // meter 2's 32-bit copy
        {4000, 1, EMBXGTAR},   // meter 5: code 11
        {3875, 125, 0},        // meter 4 up to its last register
    };
    for (const auto& c : cases) {
        const int read = modbus_read_registers(master.get(), c.FAddress, c.FCount, values);
        if (c.FError == 0) {
            EXPECT_EQ(read, c.FCount) << c.FAddress << " " << modbus_strerror(errno);
        } else {
            EXPECT_EQ(read, -1) << c.FAddress;
            EXPECT_EQ(errno, c.FError) << c.FAddress;
        }
    }
}

TEST_F(GatewaySerialServer, SilentGatewayNeverAnswers) {
    TFaultSettings faults;
    faults.FSilent = true;
    TGatewaySerialServer server(Source, faults);
    server.Start(FLink, 1);
    auto master = Master(1, 300);
    ASSERT_TRUE(master);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(GatewaySerialServer, StopsAtOnceInTheMiddleOfASlowReply) {
    TFaultSettings faults;
    faults.FReplyDelayMs = 60000;
    TGatewaySerialServer server(Source, faults);
    server.Start(FLink, 1);
    auto master = Master(1, 300);
    ASSERT_TRUE(master);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    // The server is now waiting out the delay of that query.
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(GatewaySerialServer, ReplacesAnOldLinkButNoOtherFile) {
    fs::create_symlink("/dev/null", FLink);
    {
        TGatewaySerialServer server(Source, {});
        server.Start(FLink, 1);
        EXPECT_EQ(fs::read_symlink(FLink), server.DevicePath());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(FLink)));
    std::ofstream(FLink) << "not a link\n";
    TGatewaySerialServer server(Source, {});
    EXPECT_THROW(server.Start(FLink, 1), std::runtime_error);
    EXPECT_TRUE(fs::is_regular_file(FLink));
}

TEST(GatewaySerialServerFolder, DefaultLinkFolderIsPrivate) {
    const std::string folder = TGatewaySerialServer::DefaultLinkFolder();
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
}

} // namespace
