// The simulator's Modbus TCP side framed by the MBAP header: whatever a request carries, the
// next one is answered in step, under its own transaction id.
#include "tools/gateway_sim/GatewayTcpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A request: MBAP header (transaction id, protocol 0, length, unit 1) and the PDU.
TBytes Request(uint16_t pTransaction, const TBytes& pPdu) {
    const auto length = static_cast<uint16_t>(pPdu.size() + 1);
    TBytes bytes{
        static_cast<uint8_t>(pTransaction >> 8), static_cast<uint8_t>(pTransaction & 0xFF), 0, 0,
        static_cast<uint8_t>(length >> 8),       static_cast<uint8_t>(length & 0xFF),       1};
    bytes.insert(bytes.end(), pPdu.begin(), pPdu.end());
    return bytes;
}

TBytes ReadTwo(uint16_t pTransaction) {
    return Request(pTransaction, {3, 0, 10, 0, 2});
}

class TClient {
public:
    explicit TClient(uint16_t pPort) : FSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(pPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FConnected = ::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TClient() { ::close(FSocket); }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    bool Connected() const { return FConnected; }
    void Send(const TBytes& pBytes) {
        ASSERT_EQ(::send(FSocket, pBytes.data(), pBytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(pBytes.size()));
    }
    // One reply as its MBAP header frames it; empty when none came whole within 5 s.
    TBytes Reply() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (FInput.size() >= 6) {
                const size_t size = 6u + (FInput[4] << 8 | FInput[5]);
                if (FInput.size() >= size) {
                    TBytes reply(FInput.begin(),
                                 FInput.begin() + static_cast<std::ptrdiff_t>(size));
                    FInput.erase(FInput.begin(),
                                 FInput.begin() + static_cast<std::ptrdiff_t>(size));
                    return reply;
                }
            }
            pollfd fd{FSocket, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            uint8_t chunk[512];
            const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            FInput.insert(FInput.end(), chunk, chunk + n);
        }
        return {};
    }

private:
    int FSocket;
    bool FConnected = false;
    TBytes FInput;
};

class GatewayTcpServerTest : public testing::Test {
protected:
    void SetUp() override {
        FServer.Start("127.0.0.1", 0);
        ASSERT_NE(FServer.Port(), 0);
    }
    // Registers 10 and 11 hold 0x0A0A and 0x0B0B.
    TGatewayTcpServer FServer{
        [](uint16_t pAddress, uint16_t pCount, std::vector<uint16_t>& pValues) {
            pValues.clear();
            for (uint16_t i = 0; i < pCount; ++i)
                pValues.push_back(static_cast<uint16_t>((pAddress + i) << 8 | (pAddress + i)));
            return true;
        },
        TFaultSettings{}};
};

const TBytes TwoValues(uint16_t pTransaction) {
    return {static_cast<uint8_t>(pTransaction >> 8),
            static_cast<uint8_t>(pTransaction & 0xFF),
            0,
            0,
            0,
            7,
            1,
            3,
            4,
            0x0A,
            0x0A,
            0x0B,
            0x0B};
}

// Codes libmodbus's server framed by their function code, which carry data of their own:
// diagnostics (8), file records (20), encapsulated interface (43), one nobody defines (0x42).
const std::vector<TBytes> UnservedPdus = {{8, 0, 0, 0xA5, 0x37},
                                          {20, 14, 6, 0, 4, 0, 1, 0, 2, 6, 0, 3, 0, 9, 0, 2},
                                          {43, 14, 1, 0},
                                          {0x42, 1, 2, 3, 4, 5, 6}};

TEST_F(GatewayTcpServerTest, AnswersACodeItDoesNotServeWithExceptionOneAndStaysInStep) {
    for (const bool together : {false, true}) {
        TClient client(FServer.Port());
        ASSERT_TRUE(client.Connected());
        uint16_t transaction = 1;
        for (const TBytes& pdu : UnservedPdus) {
            const uint16_t unserved = transaction++;
            const uint16_t read = transaction++;
            if (together) {
                TBytes both = Request(unserved, pdu);
                const TBytes second = ReadTwo(read);
                both.insert(both.end(), second.begin(), second.end());
                client.Send(both);
            } else {
                client.Send(Request(unserved, pdu));
                client.Send(ReadTwo(read));
            }
            const TBytes exception{static_cast<uint8_t>(unserved >> 8),
                                   static_cast<uint8_t>(unserved & 0xFF),
                                   0,
                                   0,
                                   0,
                                   3,
                                   1,
                                   static_cast<uint8_t>(pdu[0] + 0x80),
                                   1};
            EXPECT_EQ(client.Reply(), exception) << "code " << int(pdu[0]);
            EXPECT_EQ(client.Reply(), TwoValues(read)) << "code " << int(pdu[0]);
        }
    }
}

TEST_F(GatewayTcpServerTest, AReadOfTheWrongLengthIsAnsweredWithExceptionThree) {
    TClient client(FServer.Port());
    client.Send(Request(7, {3, 0, 10, 0, 2, 0}));
    client.Send(ReadTwo(8));
    EXPECT_EQ(client.Reply(), (TBytes{0, 7, 0, 0, 0, 3, 1, 0x83, 3}));
    EXPECT_EQ(client.Reply(), TwoValues(8));
}

// A request one byte short is awaited for its rest a while, then given up: the connection
// answers the next request, not the silence of a reader stuck in the short one.
TEST_F(GatewayTcpServerTest, ARequestThatNeverComesWholeIsGivenUp) {
    TClient client(FServer.Port());
    TBytes shortRequest = ReadTwo(1);
    shortRequest.pop_back();
    client.Send(shortRequest);
    const auto sent = std::chrono::steady_clock::now();
    // The server gives up a part half a second after its first byte.
    std::this_thread::sleep_until(sent + 800ms);
    client.Send(ReadTwo(2));
    EXPECT_EQ(client.Reply(), TwoValues(2));
}

} // namespace
