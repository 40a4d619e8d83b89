// The client against a real Modbus TCP server: libmodbus on 127.0.0.1.
#include "modbus_tcp/ModbusTcpClient.h"
#include "tests/modbus_tcp/TestPeers.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

// Register addresses that the fixture below maps to a scripted outcome: reads at 900, 901 and 902
// are answered with exception codes 2, 10 and 11, and the 0 at 903 stands for dropping the
// connection. Tests that want plain data must keep clear of them; the long read test ends at
// register 749.
constexpr uint16_t IllegalAddressAt = 900;
constexpr uint16_t GatewayPathAt = 901;
constexpr uint16_t GatewayNoAnswerAt = 902;
constexpr uint16_t ClosesAt = 903;

// One call of OnResponseError, copied out so that it can be checked after the request has
// returned. The two function codes differ on purpose: the handler's argument is the function asked
// for, such as 3, while the reply still carries the exception bit, 0x83.
struct TErrorSeen {
    TModbusTcpClient* FSender;
    uint8_t FFunctionCode;
    uint8_t FErrorCode;
    uint8_t FReplyFunctionCode;
};

class LibmodbusPeer : public testing::Test {
protected:
    LibmodbusPeer()
        : FServer({{IllegalAddressAt, 2},
                   {GatewayPathAt, 10},
                   {GatewayNoAnswerAt, 11},
                   {ClosesAt, 0}}) {
        FClient.SetHost("127.0.0.1");
        FClient.SetPort(FServer.Port());
        // With base 0 the numbers in the tests are the addresses on the wire. The client's default
        // of 1 would shift every expected image value by one.
        FClient.SetBaseRegister(0);
        FClient.SetTimeOut(3000);
        // The 3000 ms above bound a whole request; this is only the length of a single wait within
        // it.
        FClient.SetReadTimeout(100);
        FClient.OnResponseError = [this](TModbusTcpClient* pSender, uint8_t pFunction,
                                         uint8_t pError, const TModBusResponseBuffer& pReply) {
            FErrors.push_back({pSender, pFunction, pError, pReply.FunctionCode});
        };
        // Mismatches are only counted, since no test here provokes one; the exception tests check
        // that the count stays 0.
        FClient.OnResponseMismatch = [this](TModbusTcpClient*, uint8_t, uint8_t,
                                            const TModBusResponseBuffer&) { ++FMismatches; };
    }

    // The server is declared before the client, so it is running when the constructor asks for its
    // port, and it outlives the client at the end of the test.
    TLibmodbusServer FServer;
    TModbusTcpClient FClient;
    std::vector<TErrorSeen> FErrors;
    int FMismatches = 0;
};

TEST_F(LibmodbusPeer, ReadsHoldingRegistersOfEverySizeUpToTheLimit) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    // The start moves with the count, from register 5 up to 625, so a reply to an earlier read
    // cannot pass for the current one. The 0xDEAD filling makes a register that was never stored
    // stand out.
    for (uint16_t blocks = 1; blocks <= 125; ++blocks) {
        const uint16_t start = static_cast<uint16_t>(blocks * 5);
        std::vector<uint16_t> values(blocks, 0xDEAD);
        ASSERT_TRUE(FClient.ReadHoldingRegisters(start, blocks, values)) << blocks;
        for (uint16_t i = 0; i < blocks; ++i)
            ASSERT_EQ(values[i], ImageHoldingRegister(start + i)) << blocks << " at " << i;
    }
    // The counter starts again at each connect, so 125 is reached only because all reads share the
    // one connection opened above. With auto-connect on it would end at 1.
    EXPECT_EQ(FClient.LastTransactionID(), 125);
    EXPECT_TRUE(FErrors.empty());
}

TEST_F(LibmodbusPeer, ReadsOfMoreThan125RegistersAskFor125AndZeroTheRest) {
    std::vector<uint16_t> values(200, 0xDEAD);
    // The call succeeds although the quantity was cut, so the result does not tell the caller
    // about it. Here values[124] is register 134 and values[125] to values[199] turn from 0xDEAD
    // into 0.
    ASSERT_TRUE(FClient.ReadHoldingRegisters(10, 200, values));
    for (int i = 0; i < 125; ++i)
        ASSERT_EQ(values[i], ImageHoldingRegister(10 + i)) << i;
    for (int i = 125; i < 200; ++i)
        ASSERT_EQ(values[i], 0) << i;
}

TEST_F(LibmodbusPeer, ReadsInputRegistersCoilsAndInputBits) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    for (uint16_t blocks = 1; blocks <= 125; ++blocks) {
        std::vector<uint16_t> registers(blocks, 0xDEAD);
        ASSERT_TRUE(FClient.ReadInputRegisters(300, blocks, registers));
        for (uint16_t i = 0; i < blocks; ++i)
            ASSERT_EQ(registers[i], ImageInputRegister(300 + i)) << blocks << " at " << i;
    }
    // Bit reads go up to 250, the client's own limit for them. The arrays are plain bool because
    // std::vector<bool> packs its elements and has no bool storage to hand out.
    for (uint16_t blocks = 1; blocks <= 250; ++blocks) {
        std::unique_ptr<bool[]> c(new bool[blocks]), b(new bool[blocks]);
        ASSERT_TRUE(FClient.ReadCoils(33, blocks, {c.get(), blocks}));
        ASSERT_TRUE(FClient.ReadInputBits(40, blocks, {b.get(), blocks}));
        for (uint16_t i = 0; i < blocks; ++i) {
            ASSERT_EQ(c[i], ImageCoil(33 + i)) << blocks << " at " << i;
            ASSERT_EQ(b[i], ImageInputBit(40 + i)) << blocks << " at " << i;
        }
    }
    uint16_t holding = 0, input = 0;
    bool coil = false;
    EXPECT_TRUE(FClient.ReadHoldingRegister(999, holding));
    EXPECT_EQ(holding, ImageHoldingRegister(999));
    EXPECT_TRUE(FClient.ReadInputRegister(0, input));
    EXPECT_EQ(input, ImageInputRegister(0));
    EXPECT_TRUE(FClient.ReadCoil(3, coil));
    // Coil 3 is expected on outright, not through the image function: the write test turns this
    // coil off and relies on it having been on.
    EXPECT_TRUE(coil);
}

TEST_F(LibmodbusPeer, BaseRegisterIsSubtractedFromEveryNumber) {
    FClient.SetBaseRegister(1);
    std::array<uint16_t, 3> values{};
    // Register 1 less base 1 is address 0, so the three values are those of image registers 0 to
    // 2.
    ASSERT_TRUE(FClient.ReadHoldingRegisters(1, 3, values));
    EXPECT_EQ(values, (std::array<uint16_t, 3>{ImageHoldingRegister(0), ImageHoldingRegister(1),
                                               ImageHoldingRegister(2)}));
}

TEST_F(LibmodbusPeer, WritesAreReadBack) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    ASSERT_TRUE(FClient.WriteRegister(5, 0xBEEF));
    uint16_t one = 0;
    ASSERT_TRUE(FClient.ReadHoldingRegister(5, one));
    EXPECT_EQ(one, 0xBEEF);

    for (const size_t count : {size_t{1}, size_t{2}, size_t{60}, size_t{123}}) {
        std::vector<uint16_t> written(count);
        for (size_t i = 0; i < count; ++i)
            written[i] = static_cast<uint16_t>(0x7000 + count * 3 + i);
        ASSERT_TRUE(FClient.WriteRegisters(100, written)) << count;
        std::vector<uint16_t> read(count);
        ASSERT_TRUE(FClient.ReadHoldingRegisters(100, static_cast<uint16_t>(count), read));
        EXPECT_EQ(read, written) << count;
    }

    ASSERT_TRUE(FClient.WriteCoil(1, true));
    ASSERT_TRUE(FClient.WriteCoil(3, false));
    std::array<bool, 3> coils{};
    ASSERT_TRUE(FClient.ReadCoils(1, 3, coils));
    // Coil 2 is not written; its false comes from the image and shows that the single writes left
    // their neighbour alone.
    EXPECT_EQ(coils, (std::array<bool, 3>{true, false, false}));

    for (const size_t count : {size_t{1}, size_t{10}, size_t{16}, size_t{250}}) {
        std::unique_ptr<bool[]> written(new bool[count]), read(new bool[count]);
        for (size_t i = 0; i < count; ++i) {
            written[i] = (i * 7 + count) % 3 == 0;
            // The target starts as the opposite of what was written, so a coil that the read does
            // not store fails the comparison.
            read[i] = !written[i];
        }
        // A count of 0 with a filled span still writes the whole span, as reading back all the
        // coils shows.
        ASSERT_TRUE(FClient.WriteCoils(500, 0, {written.get(), count})) << count;
        ASSERT_TRUE(FClient.ReadCoils(500, static_cast<uint16_t>(count), {read.get(), count}));
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(read[i], written[i]) << count << " at " << i;
    }
}

TEST_F(LibmodbusPeer, WideValuesKeepTheirWordOrders) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    // DWords put the high half first; floating-point values put the lowest part first.
    ASSERT_TRUE(FClient.WriteDWord(200, 0x12345678u));
    // The raw registers are read as well because a round trip alone proves nothing about the
    // order: a write and a read that both swapped the halves would still agree.
    std::array<uint16_t, 4> raw{};
    ASSERT_TRUE(FClient.ReadHoldingRegisters(200, 2, raw));
    EXPECT_EQ(raw[0], 0x1234);
    EXPECT_EQ(raw[1], 0x5678);
    uint32_t dword = 0;
    ASSERT_TRUE(FClient.ReadDWord(200, dword));
    EXPECT_EQ(dword, 0x12345678u);

    ASSERT_TRUE(FClient.WriteSingle(210, 1.5f)); // 0x3FC00000
    ASSERT_TRUE(FClient.ReadHoldingRegisters(210, 2, raw));
    EXPECT_EQ(raw[0], 0x0000);
    EXPECT_EQ(raw[1], 0x3FC0);
    float single = 0;
    ASSERT_TRUE(FClient.ReadSingle(210, single));
    EXPECT_EQ(single, 1.5f);

    ASSERT_TRUE(FClient.WriteDouble(220, -2.25)); // 0xC002000000000000
    ASSERT_TRUE(FClient.ReadHoldingRegisters(220, 4, raw));
    // Only the top 16 bits of -2.25 are set, and they end up in the last of the four registers,
    // 223.
    EXPECT_EQ(raw, (std::array<uint16_t, 4>{0, 0, 0x0000, 0xC002}));
    double wide = 0;
    ASSERT_TRUE(FClient.ReadDouble(220, wide));
    EXPECT_EQ(wide, -2.25);
}

TEST_F(LibmodbusPeer, TextsGoTwoCharactersPerRegisterHighByteFirst) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    ASSERT_TRUE(FClient.WriteString(300, "ROVAN"));
    std::array<uint16_t, 3> raw{};
    ASSERT_TRUE(FClient.ReadHoldingRegisters(300, 3, raw));
    // Five characters take three registers: 0x52 0x4F, 0x56 0x41, then 0x4E with a zero byte as
    // padding.
    EXPECT_EQ(raw, (std::array<uint16_t, 3>{0x524F, 0x5641, 0x4E00}));
    EXPECT_EQ(FClient.ReadString(300, 5), "ROVAN");
    EXPECT_EQ(FClient.ReadString(300, 4), "ROVA");
    // The length counts characters, and the padding byte is returned when it is asked for. The
    // explicit 6 keeps std::string from stopping at that zero.
    EXPECT_EQ(FClient.ReadString(300, 6), std::string("ROVAN\0", 6));

    const uint16_t before = FClient.LastTransactionID();
    EXPECT_FALSE(FClient.WriteString(300, ""));
    EXPECT_EQ(FClient.LastTransactionID(), before) << "an empty text sends nothing";
}

struct TExceptionCase {
    uint16_t FAddress;
    uint8_t FCode;
};

class LibmodbusExceptions : public LibmodbusPeer,
                            public testing::WithParamInterface<TExceptionCase> {};

TEST_P(LibmodbusExceptions, RaiseOnResponseErrorAndFail) {
    std::array<uint16_t, 4> values{7, 7, 7, 7};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(GetParam().FAddress, 4, values));
    // The sevens must be gone: a failed read clears the caller's values, so old data cannot be
    // mistaken for new.
    EXPECT_EQ(values, (std::array<uint16_t, 4>{0, 0, 0, 0}));
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_EQ(FErrors[0].FSender, &FClient);
    EXPECT_EQ(FErrors[0].FFunctionCode, 3);
    EXPECT_EQ(FErrors[0].FErrorCode, GetParam().FCode);
    EXPECT_EQ(FErrors[0].FReplyFunctionCode, 0x83);
    EXPECT_EQ(FMismatches, 0);
}

// The last case starts two registers before the end of the image and asks for four, so the range
// runs past it and gives code 2 without a scripted entry.
INSTANTIATE_TEST_SUITE_P(Codes, LibmodbusExceptions,
                         testing::Values(TExceptionCase{IllegalAddressAt, 2},
                                         TExceptionCase{GatewayPathAt, 10},
                                         TExceptionCase{GatewayNoAnswerAt, 11},
                                         // Past the image: libmodbus answers this itself.
                                         TExceptionCase{ImageRegisters - 2, 2}));

TEST_F(LibmodbusPeer, ExceptionRepliesToWritesNameTheWriteFunction) {
    EXPECT_FALSE(FClient.WriteRegister(GatewayPathAt, 1));
    const std::array<bool, 2> coils{true, true};
    // ImageBits is the first coil address past the image, which libmodbus refuses with code 2.
    EXPECT_FALSE(FClient.WriteCoils(ImageBits, 2, coils));
    ASSERT_EQ(FErrors.size(), 2u);
    EXPECT_EQ(FErrors[0].FFunctionCode, 6);
    EXPECT_EQ(FErrors[0].FErrorCode, 10);
    EXPECT_EQ(FErrors[1].FFunctionCode, 15);
    EXPECT_EQ(FErrors[1].FErrorCode, 2);
}

TEST_F(LibmodbusPeer, AutoConnectOpensAndClosesOnlyWhatItOpened) {
    std::array<uint16_t, 2> values{};
    ASSERT_FALSE(FClient.Connected());
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_FALSE(FClient.Connected());
    // Closing the automatic connection keeps the counter, so the number of the last request can
    // still be read afterwards.
    EXPECT_EQ(FClient.LastTransactionID(), 1);

    FClient.Connect();
    EXPECT_EQ(FClient.LastTransactionID(), 0) << "connect restarts the counter";
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_TRUE(FClient.WriteRegister(0, 1));
    EXPECT_TRUE(FClient.Connected());
    EXPECT_EQ(FClient.LastTransactionID(), 2);
}

TEST_F(LibmodbusPeer, RequestWithoutConnectionRaisesWhenAutoConnectIsOff) {
    FClient.SetAutoConnect(false);
    std::array<uint16_t, 2> values{};
    try {
        FClient.ReadHoldingRegisters(0, 2, values);
        FAIL() << "no exception";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOTCONN);
    }
}

TEST_F(LibmodbusPeer, ServerClosingTheConnectionRaisesAndLeavesItClosed) {
    FClient.SetAutoConnect(false);
    FClient.Connect();
    uint16_t value = 0;
    EXPECT_THROW(FClient.ReadHoldingRegister(ClosesAt, value), EConnClosedGracefully);
    EXPECT_FALSE(FClient.Connected());
    // Connect works here without a Disconnect first, since the client dropped its side when the
    // server closed; on an open connection it would raise EISCONN.
    FClient.Connect();
    EXPECT_TRUE(FClient.ReadHoldingRegister(1, value)) << "a new connection works";
    EXPECT_EQ(value, ImageHoldingRegister(1));
}

TEST_F(LibmodbusPeer, AutoConnectClosesItsConnectionWhenTheRequestRaises) {
    uint16_t value = 0;
    EXPECT_THROW(FClient.ReadHoldingRegister(ClosesAt, value), ESocketError);
    EXPECT_FALSE(FClient.Connected());
    // This read opens a connection of its own, which shows that the raised request left nothing
    // behind that blocks the next one.
    EXPECT_TRUE(FClient.ReadHoldingRegister(2, value));
}

TEST(LibmodbusPeerGone, ConnectedNoticesAServerThatWentAway) {
    TModbusTcpClient client;
    client.SetAutoConnect(false);
    client.SetHost("127.0.0.1");
    uint16_t port = 0;
    {
        // The server lives in an inner scope so that it ends while the client still holds its
        // connection; the fixture's server would last as long as the test.
        TLibmodbusServer server;
        port = server.Port();
        client.SetPort(port);
        client.Connect();
        uint16_t value = 0;
        ASSERT_TRUE(client.ReadHoldingRegister(4, value));
        EXPECT_TRUE(client.Connected());
    }
    // The server and its connection are gone: the next test of the connection says so,
    // and a request made anyway raises.
    EXPECT_FALSE(client.Connected());
    uint16_t value = 0;
    EXPECT_THROW(client.ReadHoldingRegister(4, value), ESocketError);
    try {
        client.Connect();
        FAIL() << "nobody listens on the port any more";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    }
}

} // namespace
