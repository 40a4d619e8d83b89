// Plays arbitrary bytes as the server's replies to a run of requests of every kind. The
// first input byte picks the first request; the rest is what the "server" sends, all of
// it at once followed by a close, through a socketpair handed to the client.
#include "modbus_tcp/ModbusTcpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int RequestKinds = 16;
constexpr int RequestsPerInput = 8;

void RunRequest(TModbusTcpClient& pClient, int pKind) {
    // Heap blocks of the exact size, so that a write past the end is caught.
    std::vector<uint16_t> registers;
    std::vector<uint8_t> bits;
    auto asBools = [&](size_t pCount) {
        bits.assign(pCount, 0);
        return std::span<bool>(reinterpret_cast<bool*>(bits.data()), pCount);
    };
    uint32_t dword = 0;
    float single = 0;
    double wide = 0;
    switch (pKind) {
    case 0:
        registers.resize(125);
        pClient.ReadHoldingRegisters(1, 125, registers);
        break;
    case 1:
        registers.resize(10);
        pClient.ReadInputRegisters(1, 10, registers);
        break;
    case 2:
        pClient.ReadCoils(1, 250, asBools(250));
        break;
    case 3:
        pClient.ReadInputBits(1, 13, asBools(13));
        break;
    case 4:
        pClient.ReadDWord(1, dword);
        break;
    case 5:
        pClient.ReadSingle(1, single);
        break;
    case 6:
        pClient.ReadDouble(1, wide);
        break;
    case 7:
        (void)pClient.ReadString(1, 9);
        break;
    case 8:
        pClient.WriteRegister(1, 0x1234);
        break;
    case 9:
        registers.assign(5, 0xABCD);
        pClient.WriteRegisters(1, registers);
        break;
    case 10:
        pClient.WriteCoil(1, true);
        break;
    case 11: {
        const std::vector<uint8_t> values(10, 1);
        pClient.WriteCoils(1, 10,
                           std::span<const bool>(reinterpret_cast<const bool*>(values.data()), 10));
        break;
    }
    case 12:
        pClient.WriteDWord(1, 0xDEADBEEF);
        break;
    case 13:
        pClient.WriteString(1, "abc");
        break;
    case 14:
        // More values than one reply carries.
        registers.resize(200);
        pClient.ReadHoldingRegisters(1, 200, registers);
        break;
    default:
        // Less room than asked for: never written past.
        registers.resize(3);
        pClient.ReadInputRegisters(1, 125, registers);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
    if (pSize < 1 || pSize > 8192)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const size_t replySize = pSize - 1;
    if (replySize > 0 &&
        ::write(pair[1], pData + 1, replySize) != static_cast<ssize_t>(replySize)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);

    TModbusTcpClient client;
    client.SetAutoConnect(false);
    client.SetTimeOut(20);
    client.SetReadTimeout(5);
    size_t seen = 0;
    // Touch every byte of the reply handed to the events.
    auto inspect = [&seen](const TModBusResponseBuffer& pReply) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&pReply);
        for (size_t i = 0; i < sizeof(pReply); ++i)
            seen += bytes[i];
    };
    client.OnResponseError = [&](TModbusTcpClient*, uint8_t, uint8_t,
                                 const TModBusResponseBuffer& pReply) { inspect(pReply); };
    client.OnResponseMismatch = [&](TModbusTcpClient*, uint8_t, uint8_t,
                                    const TModBusResponseBuffer& pReply) { inspect(pReply); };
    client.Attach(pair[0]);
    for (int i = 0; i < RequestsPerInput; ++i) {
        try {
            RunRequest(client, (pData[0] + i) % RequestKinds);
        } catch (const ESocketError&) {
            break;
        }
    }
    client.Disconnect();
    ::close(pair[1]);
    volatile size_t sink = seen;
    (void)sink;
    return 0;
}
