/*
 * Provides two loopback servers for tests of a Modbus TCP client. One answers through libmodbus
 * from a register and coil image computed from the address; the other hands each accepted
 * connection to the next script, which reads and writes raw bytes. Both let the kernel choose the
 * port and read it back, then serve from their own thread, which is joined before the listening
 * socket is closed. Waits go through a poll with a timeout, so a silent client cannot block a
 * thread forever.
 */
#include "tests/modbus_tcp/TestPeers.h"

#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

constexpr int PollSliceMs = 20;
constexpr int PeerWaitMs = 5000;

modbus_t* Ctx(void* p) {
    return static_cast<modbus_t*>(p);
}
modbus_mapping_t* Map(void* p) {
    return static_cast<modbus_mapping_t*>(p);
}

// A hang-up or socket error also makes poll return a positive value, and the following recv then
// reports it. A timeout and a failed poll both give false.
bool WaitReadable(int pSocket, int pTimeoutMs) {
    pollfd fd{pSocket, POLLIN, 0};
    return ::poll(&fd, 1, pTimeoutMs) > 0;
}

uint16_t BoundPort(int pSocket) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getsockname(pSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("getsockname failed");
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

int ListenOnLoopback(bool pIPv6) {
    const int s = ::socket(pIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (pIPv6) {
        // Zero initialisation leaves the port at 0, which asks the kernel for a free one;
        // BoundPort finds out which. The IPv4 branch relies on the same.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (rc != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        throw std::runtime_error("cannot listen on the loopback address");
    }
    return s;
}

} // namespace

// Address 2 gives 0x1000 + 14 = 0x100E; the cast wraps large results to 16 bits.
uint16_t ImageHoldingRegister(int pAddress) {
    return static_cast<uint16_t>(0x1000 + pAddress * 7);
}
uint16_t ImageInputRegister(int pAddress) {
    return static_cast<uint16_t>(0xA000 ^ (pAddress * 13));
}
bool ImageCoil(int pAddress) {
    return pAddress % 3 == 0;
}
// Sets addresses 1, 2, 6, 9, 11 and so on, a pattern that differs from the coils, so mixing up the
// two tables shows.
bool ImageInputBit(int pAddress) {
    return pAddress % 5 == 1 || pAddress % 7 == 2;
}

TLibmodbusServer::TLibmodbusServer(TServerActions pActions) : FActions(std::move(pActions)) {
    modbus_mapping_t* map =
        modbus_mapping_new(ImageBits, ImageBits, ImageRegisters, ImageRegisters);
    if (map == nullptr)
        throw std::runtime_error("modbus_mapping_new failed");
    for (int i = 0; i < ImageRegisters; ++i) {
        map->tab_registers[i] = ImageHoldingRegister(i);
        map->tab_input_registers[i] = ImageInputRegister(i);
    }
    for (int i = 0; i < ImageBits; ++i) {
        map->tab_bits[i] = ImageCoil(i) ? 1 : 0;
        map->tab_input_bits[i] = ImageInputBit(i) ? 1 : 0;
    }
    FMapping = map;
    FContext = modbus_new_tcp("127.0.0.1", 0);
    FListen = FContext != nullptr ? modbus_tcp_listen(Ctx(FContext), 1) : -1;
    if (FListen < 0) {
        // A constructor that throws gets no destructor call, so the context and mapping are
        // released here.
        if (FContext != nullptr)
            modbus_free(Ctx(FContext));
        modbus_mapping_free(map);
        throw std::runtime_error("libmodbus server cannot listen");
    }
    FPort = BoundPort(FListen);
    // Started last, because Run uses the context, the mapping and the listening socket at once.
    FThread = std::thread([this] { Run(); });
}

TLibmodbusServer::~TLibmodbusServer() {
    FStop = true;
    // Run notices FStop after at most about one poll slice when idle. The join must come before
    // the releases below, since the thread still uses all three resources.
    FThread.join();
    ::close(FListen);
    modbus_free(Ctx(FContext));
    modbus_mapping_free(Map(FMapping));
}

void TLibmodbusServer::Run() {
    modbus_t* ctx = Ctx(FContext);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!FStop) {
        if (!WaitReadable(FListen, PollSliceMs))
            continue;
        const int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        // The single context serves one connection at a time; another client waits until this one
        // is closed.
        modbus_set_socket(ctx, s);
        bool open = true;
        while (open && !FStop) {
            // Polling first keeps modbus_receive from blocking on an idle client, so FStop is
            // still checked.
            if (!WaitReadable(s, PollSliceMs))
                continue;
            const int rc = modbus_receive(ctx, query);
            // EMBBADDATA and EMBXILFUN keep the connection open; other errors end it. A result of
            // 0 means there is nothing to answer.
            if (rc <= 0) {
                // -1: the client closed or sent something libmodbus refuses.
                open = rc == 0 || errno == EMBBADDATA || errno == EMBXILFUN;
                continue;
            }
            ++FRequests;
            // Bytes 8 and 9 follow the 6-byte header, unit and function code, high byte first:
            // 0x01 0x02 gives 258.
            const uint16_t start = static_cast<uint16_t>((query[8] << 8) | query[9]);
            // The start address alone selects the action, whatever the function code. No entry
            // gives a normal reply, a non-zero value is sent as the exception code, and 0 drops
            // the connection without an answer.
            const auto action = FActions.find(start);
            if (action == FActions.end())
                modbus_reply(ctx, query, rc, Map(FMapping));
            else if (action->second != 0)
                modbus_reply_exception(ctx, query, action->second);
            else
                open = false;
        }
        ::close(s);
        // Clears the closed descriptor from the context, as the system may reuse its number.
        modbus_set_socket(ctx, -1);
    }
}

// Reads the 6-byte header first, then as many bytes as its length field says: 0x00 0x06 makes a
// 12-byte request. A close, error or timeout in either part gives an empty vector.
std::vector<uint8_t> TScriptedPeer::ReadRequest() {
    std::vector<uint8_t> request(6);
    if (!ReadExactly(request.data(), 6))
        return {};
    const size_t length = static_cast<size_t>((request[4] << 8) | request[5]);
    request.resize(6 + length);
    if (!ReadExactly(request.data() + 6, length))
        return {};
    return request;
}

// TCP may deliver a request in pieces, so this loops until pCount bytes have arrived. The timeout
// restarts with each piece and does not limit the total time.
bool TScriptedPeer::ReadExactly(uint8_t* pData, size_t pCount) {
    size_t done = 0;
    while (done < pCount) {
        if (!WaitReadable(FSocket, PeerWaitMs))
            return false;
        const ssize_t n = ::recv(FSocket, pData + done, pCount - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// by default end the test process.
void TScriptedPeer::Send(std::span<const uint8_t> pBytes) {
    if (!pBytes.empty())
        (void)::send(FSocket, pBytes.data(), pBytes.size(), MSG_NOSIGNAL);
}

// The pause also follows the last byte, so 12 bytes at 10 ms take at least 120 ms.
void TScriptedPeer::SendSlowly(std::span<const uint8_t> pBytes, std::chrono::milliseconds pPause) {
    for (const uint8_t byte : pBytes) {
        (void)::send(FSocket, &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(pPause);
    }
}

// Makes up to 5000 / 20 = 250 attempts. Bytes still arriving are discarded and use up an attempt;
// a reset counts as a close too.
bool TScriptedPeer::WaitForClientClose() {
    uint8_t scratch[512];
    for (int i = 0; i < PeerWaitMs / PollSliceMs; ++i) {
        if (!WaitReadable(FSocket, PollSliceMs))
            continue;
        if (::recv(FSocket, scratch, sizeof(scratch), 0) <= 0)
            return true;
    }
    return false;
}

void TScriptedPeer::Close() {
    if (FSocket >= 0)
        ::close(FSocket);
    // Makes a repeated call do nothing, so Run can call Close even after a script that already
    // did.
    FSocket = -1;
}

// FPort is computed from FListen, so FListen must be declared before it in the class.
TScriptedServer::TScriptedServer(std::vector<TScript> pScripts, bool pIPv6)
    : FScripts(std::move(pScripts)), FListen(ListenOnLoopback(pIPv6)), FPort(BoundPort(FListen)) {
    FThread = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
    Join();
    ::close(FListen);
}

// The joinable check allows an explicit call before the one in the destructor.
void TScriptedServer::Join() {
    if (FThread.joinable())
        FThread.join();
}

// The first connection gets the first script, the second the next. If no client arrives within
// PeerWaitMs, the remaining scripts are skipped.
void TScriptedServer::Run() {
    for (const TScript& script : FScripts) {
        if (!WaitReadable(FListen, PeerWaitMs))
            return;
        const int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            return;
        TScriptedPeer peer(s);
        script(peer);
        peer.Close();
    }
}

std::vector<uint8_t> Frame(uint16_t pTransactionID, uint8_t pFunction, std::vector<uint8_t> pData,
                           uint8_t pUnit) {
    // The length field counts the unit, the function code and the data: 4 data bytes give 6, and
    // 12 bytes in all. Bytes 2 and 3, the protocol identifier, stay 0.
    const size_t length = pData.size() + 2;
    std::vector<uint8_t> frame(6 + length);
    frame[0] = static_cast<uint8_t>(pTransactionID >> 8);
    frame[1] = static_cast<uint8_t>(pTransactionID & 0xFF);
    frame[4] = static_cast<uint8_t>(length >> 8);
    frame[5] = static_cast<uint8_t>(length & 0xFF);
    frame[6] = pUnit;
    frame[7] = pFunction;
    std::copy(pData.begin(), pData.end(), frame.begin() + 8);
    return frame;
}

// The empty result of a failed ReadRequest gives 0, the same as a real transaction 0.
uint16_t TransactionOf(const std::vector<uint8_t>& pRequest) {
    return pRequest.size() < 2 ? 0 : static_cast<uint16_t>((pRequest[0] << 8) | pRequest[1]);
}
