/*
 * Serves Modbus TCP to several clients from one thread that polls the listening socket and all
 * connections together. Start opens the socket and launches Run, and Stop ends both, so the pair
 * can be repeated during the life of the object. Run takes each request through fixed stages: log,
 * delay, reset or silence, then an exception or a normal reply. FLock guards the registers, the
 * exception table and the log, while the atomic switches are read without it.
 */
#include "tests/peers/GatewayPeer.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

constexpr int Registers = 10000;

// With pPort 0 the kernel picks a free port, and pBound receives the port really bound.
// SO_REUSEADDR lets a restart bind the port again while old connections linger in TIME_WAIT.
int Listen(uint16_t pPort, uint16_t& pBound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    pBound = ntohs(address.sin_port);
    return fd;
}

} // namespace

TGatewayPeer::TGatewayPeer() {
    FMapping = modbus_mapping_new(0, 0, Registers, 0);
    Start();
}

TGatewayPeer::~TGatewayPeer() {
    Stop();
    modbus_mapping_free(static_cast<modbus_mapping_t*>(FMapping));
}

void TGatewayPeer::SetRegister(uint16_t pAddress, uint16_t pValue) {
    std::lock_guard lock(FLock);
    static_cast<modbus_mapping_t*>(FMapping)->tab_registers[pAddress] = pValue;
}

void TGatewayPeer::SetRegisters(uint16_t pAddress, const std::vector<uint16_t>& pValues) {
    std::lock_guard lock(FLock);
    for (size_t i = 0; i < pValues.size(); ++i)
        static_cast<modbus_mapping_t*>(FMapping)->tab_registers[pAddress + i] = pValues[i];
}

void TGatewayPeer::SetException(uint16_t pAddress, uint8_t pCode) {
    std::lock_guard lock(FLock);
    FExceptions[pAddress] = pCode;
}

void TGatewayPeer::ClearExceptions() {
    std::lock_guard lock(FLock);
    FExceptions.clear();
}

std::vector<std::pair<uint16_t, uint16_t>> TGatewayPeer::Reads() {
    std::lock_guard lock(FLock);
    return FReads;
}

void TGatewayPeer::ClearReads() {
    std::lock_guard lock(FLock);
    FReads.clear();
}

void TGatewayPeer::Start() {
    if (FThread.joinable())
        return;
    // FPort goes in by value and comes back by reference: 0 on the first start, the same port on
    // later ones. The socket listens before the thread exists, so a client can connect as soon as
    // Start returns.
    FListen = Listen(FPort, FPort);
    FStop = false;
    FThread = std::thread([this] { Run(); });
}

// The thread is joined before FListen is closed, because Run polls and accepts on that descriptor.
void TGatewayPeer::Stop() {
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    if (FListen >= 0)
        ::close(FListen);
    FListen = -1;
}

void TGatewayPeer::Run() {
    // The context never connects or listens here; it parses and answers on whichever client socket
    // modbus_set_socket gives it.
    modbus_t* context = modbus_new_tcp("127.0.0.1", FPort);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    std::vector<int> clients;
    while (!FStop) {
        // Rebuilt each round with the listener at index 0. A client accepted in this round is
        // first polled in the next one.
        std::vector<pollfd> fds{{FListen, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients.push_back(client);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int client = fds[i].fd;
            modbus_set_socket(context, client);
            const int length = modbus_receive(context, query);
            if (length <= 0) {
                ::close(client);
                // Erasing here does not disturb the loop, which walks fds and not clients.
                std::erase(clients, client);
                continue;
            }
            const int header = modbus_get_header_length(context);
            const uint8_t function = query[header];
            // Fields are big-endian: bytes 0x01 0x2C give address 300.
            const uint16_t address =
                static_cast<uint16_t>(query[header + 1] << 8 | query[header + 2]);
            const uint16_t count =
                static_cast<uint16_t>(query[header + 3] << 8 | query[header + 4]);
            // Logged before the delay, reset and silent stages, so reads that get no answer are in
            // the log too.
            if (function == 3) {
                std::lock_guard lock(FLock);
                FReads.emplace_back(address, count);
            }
            // A delayed reply watches for a second poll arriving before it is done.
            for (int waited = 0; waited < FReplyDelayMs && !FStop; waited += 10) {
                std::vector<pollfd> others{{FListen, POLLIN, 0}};
                for (int c : clients)
                    if (c != client)
                        others.push_back({c, POLLIN, 0});
                if (::poll(others.data(), others.size(), 10) > 0) {
                    // Counts at most one overlap per request, and the rest of the delay is
                    // skipped.
                    ++FOverlaps;
                    break;
                }
            }
            if (FResetting) {
                // A linger time of zero makes close send a reset instead of an orderly end.
                const linger reset{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(client);
                std::erase(clients, client);
                continue;
            }
            if (FSilent)
                continue;
            std::lock_guard lock(FLock);
            // Only the start address is compared: with an exception on 105, a read of 10 registers
            // from 100 is answered normally.
            if (auto action = FExceptions.find(address); action != FExceptions.end())
                modbus_reply_exception(context, query, action->second);
            else
                modbus_reply(context, query, length, static_cast<modbus_mapping_t*>(FMapping));
        }
    }
    for (int c : clients)
        ::close(c);
    modbus_free(context);
}
