// Frames checked against libmodbus, an independent RTU implementation. libmodbus sits
// on the master side of a pseudo-terminal as the client; this side answers through the
// slave side. The reply is written before the request so that one thread does both:
// libmodbus finds it waiting once it has sent its query.
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace {

class TPseudoTerminal {
public:
    TPseudoTerminal() {
        if (::openpty(&FMaster, &FSlave, nullptr, nullptr, nullptr) != 0)
            return;
        // Bytes such as CR must pass untranslated in both directions.
        termios settings{};
        ::tcgetattr(FSlave, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(FSlave, TCSANOW, &settings);
        ::fcntl(FSlave, F_SETFL, ::fcntl(FSlave, F_GETFL) | O_NONBLOCK);
    }
    ~TPseudoTerminal() {
        if (FSlave >= 0)
            ::close(FSlave);
        if (FMaster >= 0)
            ::close(FMaster);
    }
    TPseudoTerminal(const TPseudoTerminal&) = delete;
    TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

    bool IsOpen() const { return FMaster >= 0 && FSlave >= 0; }
    int Master() const { return FMaster; }

    void Write(const TBytes& ABytes) const {
        ASSERT_EQ(::write(FSlave, ABytes.data(), ABytes.size()),
                  static_cast<ssize_t>(ABytes.size()));
    }

    // Whatever has arrived on this side, waiting at most a bounded time for the first byte.
    TBytes ReadAvailable() const {
        TBytes result;
        pollfd pfd{FSlave, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0)
            return result;
        uint8_t chunk[512];
        for (;;) {
            const ssize_t n = ::read(FSlave, chunk, sizeof chunk);
            if (n <= 0)
                break;
            result.insert(result.end(), chunk, chunk + n);
        }
        return result;
    }

private:
    int FMaster = -1;
    int FSlave = -1;
};

class LibmodbusInterop : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FLine.IsOpen());
        // Never connected: the context only speaks through the descriptor it is given.
        FContext = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        ASSERT_NE(FContext, nullptr);
        modbus_set_slave(FContext, 1);
        modbus_set_socket(FContext, FLine.Master());
        modbus_set_response_timeout(FContext, 1, 0);
    }
    void TearDown() override {
        if (FContext)
            modbus_free(FContext);
    }

    // Puts our reply (given without its check) on the line, runs the libmodbus call, and
    // returns the query it sent, decoded as a server would.
    TBytes Exchange(const TBytes& AReply, const std::function<int()>& ACall, int AExpectedResult) {
        TModbusBuffer reply(MaxFrameADUSizeRTU);
        Fill(reply, AReply);
        EmitErrorCheck(tmRTU, reply);
        TBytes line(InterimBufferSizeRTU);
        line.resize(EncodeFrame(tmRTU, reply, line));
        FLine.Write(line);
        EXPECT_EQ(ACall(), AExpectedResult) << modbus_strerror(errno);

        const TBytes raw = FLine.ReadAvailable();
        TModbusBuffer query(MaxFrameADUSizeRTU);
        EXPECT_TRUE(DecodeFrame(tmRTU, cmServer, raw, query)) << "libmodbus query failed its CRC";
        return Contents(query);
    }

    // The same query built here, check included.
    static TBytes Built(const TBytes& AFrame) {
        TModbusBuffer query(MaxFrameADUSizeRTU);
        Fill(query, AFrame);
        EmitErrorCheck(tmRTU, query);
        return Contents(query);
    }

    TPseudoTerminal FLine;
    modbus_t* FContext = nullptr;
};

TEST_F(LibmodbusInterop, ReadHoldingRegistersBothWays) {
    uint16_t values[3] = {};
    const TBytes query = Exchange(
        {0x01, 0x03, 0x06, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0x01},
        [&] { return modbus_read_registers(FContext, 1000, 3, values); }, 3);
    EXPECT_EQ(query, Built({0x01, 0x03, 0x03, 0xE8, 0x00, 0x03}));
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xFFFF);
    EXPECT_EQ(values[2], 0x0001);
}

TEST_F(LibmodbusInterop, LargestRegisterReadFitsOneFrame) {
    TBytes reply = {0x01, 0x03, 250};
    for (int i = 0; i < 125; ++i) {
        reply.push_back(static_cast<uint8_t>(i));
        reply.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    }
    uint16_t values[125] = {};
    const TBytes query = Exchange(
        reply, [&] { return modbus_read_registers(FContext, 0, 125, values); }, 125);
    EXPECT_EQ(query, Built({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}));
    EXPECT_EQ(values[124], (124 << 8) | (0xA0 + 124 % 16));
}

TEST_F(LibmodbusInterop, CoilsPackTheSameWayBothWays) {
    // Our packing in the reply, read back by libmodbus.
    const std::vector<bool> coils = {true,  false, true, true, false,
                                     false, true,  true, true, false};
    TModbusBuffer reply(MaxFrameADUSizeRTU);
    reply.PutByte(0x01);
    reply.PutByte(0x01);
    reply.PutByte(static_cast<uint8_t>(DetermineEncodedSize(static_cast<int32_t>(coils.size()))));
    EncodeBits(coils, reply);
    uint8_t read[10] = {};
    const TBytes readQuery = Exchange(
        Contents(reply), [&] { return modbus_read_bits(FContext, 19, 10, read); }, 10);
    EXPECT_EQ(readQuery, Built({0x01, 0x01, 0x00, 0x13, 0x00, 0x0A}));
    for (size_t i = 0; i < coils.size(); ++i)
        EXPECT_EQ(read[i] != 0, coils[i]) << "coil " << i;

    // libmodbus's packing in its query, unpacked here.
    const uint8_t written[11] = {1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1};
    TBytes writeQuery = Exchange(
        {0x01, 0x0F, 0x00, 0x05, 0x00, 0x0B},
        [&] { return modbus_write_bits(FContext, 5, 11, written); }, 11);
    ASSERT_EQ(writeQuery.size(), 7u + 2u + 2u);
    EXPECT_EQ(writeQuery[6], 2) << "byte count";
    TModbusBuffer query(MaxFrameADUSizeRTU);
    Fill(query, writeQuery);
    query.SetPosition(7);
    std::vector<bool> bits(11);
    DecodeBits(query, bits);
    for (size_t i = 0; i < bits.size(); ++i)
        EXPECT_EQ(bits[i], written[i] != 0) << "coil " << i;
}

TEST_F(LibmodbusInterop, WriteMultipleRegistersQueryMatchesOurs) {
    const uint16_t values[2] = {0x0102, 0xA0B0};
    const TBytes query = Exchange(
        {0x01, 0x10, 0x00, 0x07, 0x00, 0x02},
        [&] { return modbus_write_registers(FContext, 7, 2, values); }, 2);
    EXPECT_EQ(query, Built({0x01, 0x10, 0x00, 0x07, 0x00, 0x02, 0x04, 0x01, 0x02, 0xA0, 0xB0}));
}

TEST_F(LibmodbusInterop, ExceptionReplyIsUnderstood) {
    uint16_t value = 0;
    int error = 0;
    Exchange(
        {0x01, 0x83, 0x02},
        [&] {
            const int result = modbus_read_registers(FContext, 0, 1, &value);
            error = errno;
            return result;
        },
        -1);
    EXPECT_EQ(error, EMBXILADD);
}

} // namespace
