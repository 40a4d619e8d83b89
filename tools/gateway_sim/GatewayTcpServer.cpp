#include "tools/gateway_sim/GatewayTcpServer.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

using TSteady = std::chrono::steady_clock;

struct TModbusDeleter {
    void operator()(modbus_t* p) const { modbus_free(p); }
};
struct TMappingDeleter {
    void operator()(modbus_mapping_t* p) const { modbus_mapping_free(p); }
};

constexpr int SliceMs = 50;

} // namespace

TGatewayTcpServer::TGatewayTcpServer(TRegisterSource pSource, TFaultSettings pFaults)
    : FSource(std::move(pSource)), FFaults(std::move(pFaults)) {}

TGatewayTcpServer::~TGatewayTcpServer() {
    Stop();
}

void TGatewayTcpServer::Start(const std::string& pAddress, uint16_t pPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    if (inet_pton(AF_INET, pAddress.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + pAddress);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on " + pAddress + ":" + std::to_string(pPort) +
                                 ": " + error);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FListen = fd;
    FStop = false;
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TGatewayTcpServer::Stop() {
    FStop = true;
    if (FAcceptThread.joinable())
        FAcceptThread.join();
    ReapConnections(true);
    if (FListen >= 0)
        ::close(FListen);
    FListen = -1;
}

void TGatewayTcpServer::ReapConnections(bool pAll) {
    for (auto it = FConnections.begin(); it != FConnections.end();) {
        if (pAll || (*it)->FDone) {
            if ((*it)->FThread.joinable())
                (*it)->FThread.join();
            it = FConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void TGatewayTcpServer::AcceptLoop() {
    while (!FStop) {
        ReapConnections(false);
        pollfd listen{FListen, POLLIN, 0};
        if (::poll(&listen, 1, SliceMs) <= 0)
            continue;
        const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (FFaults.FDropAfter == 0) {
            ::close(client);
            continue;
        }
        size_t served = 0;
        for (const auto& connection : FConnections)
            served += !connection->FDone && !connection->FEvicted;
        if (served >= MaxConnections)
            EvictIdlest();
        auto connection = std::make_unique<TConnection>();
        connection->FSocket = client;
        connection->FLastActivity = TSteady::now().time_since_epoch().count();
        TConnection& ref = *connection;
        FConnections.push_back(std::move(connection));
        ref.FThread = std::thread([this, &ref] { Serve(ref); });
    }
}

void TGatewayTcpServer::EvictIdlest() {
    TConnection* idlest = nullptr;
    for (const auto& connection : FConnections) {
        if (connection->FDone || connection->FEvicted)
            continue;
        if (!idlest || connection->FLastActivity < idlest->FLastActivity)
            idlest = connection.get();
    }
    if (idlest)
        idlest->FEvicted = true;
}

bool TGatewayTcpServer::Pause(int pMs, unsigned pGeneration) const {
    const auto end = TSteady::now() + std::chrono::milliseconds(pMs);
    while (TSteady::now() < end) {
        if (FStop || FGeneration != pGeneration)
            return false;
        std::this_thread::sleep_for(
            std::min(std::chrono::milliseconds(SliceMs),
                     std::chrono::duration_cast<std::chrono::milliseconds>(end - TSteady::now())));
    }
    return !FStop && FGeneration == pGeneration;
}

void TGatewayTcpServer::Serve(TConnection& pConnection) {
    const unsigned generation = FGeneration;
    // The context only frames and answers; the socket is ours and closed below.
    std::unique_ptr<modbus_t, TModbusDeleter> context(modbus_new_tcp("127.0.0.1", 0));
    std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    int answered = 0;
    auto lastRequest = TSteady::now();
    while (context && !FStop && FGeneration == generation && !pConnection.FEvicted) {
        pollfd fd{pConnection.FSocket, POLLIN, 0};
        const int ready = ::poll(&fd, 1, SliceMs);
        if (ready == 0) {
            const int idle = FIdleTimeout;
            if (idle > 0 && TSteady::now() - lastRequest > std::chrono::seconds(idle))
                break;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        modbus_set_socket(context.get(), pConnection.FSocket);
        const int length = modbus_receive(context.get(), query.data());
        if (length < 0)
            break; // closed by the client, or a broken frame
        if (length == 0)
            continue;
        lastRequest = TSteady::now();
        pConnection.FLastActivity = lastRequest.time_since_epoch().count();
        if (FFaults.FSilent)
            continue;
        if (FFaults.FReplyDelayMs > 0 && !Pause(FFaults.FReplyDelayMs, generation))
            break;
        const int header = modbus_get_header_length(context.get());
        const uint8_t function = query[static_cast<size_t>(header)];
        const auto address = static_cast<uint16_t>(query[static_cast<size_t>(header) + 1] << 8 |
                                                   query[static_cast<size_t>(header) + 2]);
        const auto count = static_cast<uint16_t>(query[static_cast<size_t>(header) + 3] << 8 |
                                                 query[static_cast<size_t>(header) + 4]);
        const TGatewayAnswer answer = AnswerRequest(function, address, count, FFaults, FSource);
        if (answer.FException != 0) {
            modbus_reply_exception(context.get(), query.data(), answer.FException);
        } else {
            std::unique_ptr<modbus_mapping_t, TMappingDeleter> mapping(
                modbus_mapping_new_start_address(0, 0, 0, 0, address, count, 0, 0));
            if (!mapping)
                break;
            std::copy(answer.FValues.begin(), answer.FValues.end(), mapping->tab_registers);
            modbus_reply(context.get(), query.data(), length, mapping.get());
        }
        if (FFaults.FDropAfter > 0 && ++answered >= FFaults.FDropAfter)
            break;
    }
    ::close(pConnection.FSocket);
    pConnection.FDone = true;
}
