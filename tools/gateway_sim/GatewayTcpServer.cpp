#include "tools/gateway_sim/GatewayTcpServer.h"

#include "common/ModbusProtocol.h"

#include <arpa/inet.h>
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

// The longest single wait in poll or sleep, and so roughly how late a waiting thread notices that
// a flag has changed.
constexpr int SliceMs = 50;

} // namespace

TGatewayTcpServer::TGatewayTcpServer(TRegisterSource pSource, TFaultSettings pFaults)
    : FSource(std::move(pSource)), FFaults(std::move(pFaults)) {}

TGatewayTcpServer::~TGatewayTcpServer() {
    Stop();
}

// The members change after listening has succeeded, so a failed start leaves FListen at -1. Call
// Stop before starting again: assigning to a thread that is still joinable ends the program.
void TGatewayTcpServer::Start(const std::string& pAddress, uint16_t pPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    if (inet_pton(AF_INET, pAddress.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + pAddress);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on " + pAddress + ":" + std::to_string(pPort) +
                                 ": " + error);
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FListen = fd;
    // Must come before the thread starts, or a server started again after Stop would leave
    // AcceptLoop at once.
    FStop = false;
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TGatewayTcpServer::Stop() {
    FStop = true;
    if (FAcceptThread.joinable())
        FAcceptThread.join();
    // The accept thread has ended here, so no connection can be added while the list is emptied.
    ReapConnections(true);
    if (FListen >= 0)
        ::close(FListen);
    FListen = -1;
}

void TGatewayTcpServer::ReapConnections(bool pAll) {
    for (auto it = FConnections.begin(); it != FConnections.end();) {
        if (pAll || (*it)->FDone) {
            // FDone is set at the very end of Serve, so without pAll this join hardly waits.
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
        // Zero answers allowed means the client is accepted and closed without a thread.
        if (FFaults.FDropAfter == 0) {
            ::close(client);
            continue;
        }
        // Evicted connections that are still closing are left out, so one newcomer does not cause
        // two evictions. With 8 served, the ninth client marks one, leaving 7 plus itself.
        size_t served = 0;
        for (const auto& connection : FConnections)
            served += !connection->FDone && !connection->FEvicted;
        if (served >= MaxConnections)
            EvictIdlest();
        auto connection = std::make_unique<TConnection>();
        connection->FSocket = client;
        // Set before the connection is listed; a value of 0 would make the newcomer look like the
        // idlest.
        connection->FLastActivity = TSteady::now().time_since_epoch().count();
        // The list holds pointers, so this reference stays valid when the vector grows or other
        // entries are erased.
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
    // Only the flag is set; the connection's own thread sees it, closes the socket and ends.
    if (idlest)
        idlest->FEvicted = true;
}

bool TGatewayTcpServer::Pause(int pMs, unsigned pGeneration) const {
    const auto end = TSteady::now() + std::chrono::milliseconds(pMs);
    while (TSteady::now() < end) {
        if (FStop || FGeneration != pGeneration)
            return false;
        // A pause of 120 ms sleeps about 50, 50 and 20 ms, with the flags looked at before each
        // part.
        std::this_thread::sleep_for(
            std::min(std::chrono::milliseconds(SliceMs),
                     std::chrono::duration_cast<std::chrono::milliseconds>(end - TSteady::now())));
    }
    return !FStop && FGeneration == pGeneration;
}

namespace {

// A request is framed by its MBAP header: a transaction id, a protocol id (0 for Modbus),
// the length of what follows it (unit id and PDU), the unit id.
constexpr size_t MbapHeaderSize = 7;
// The length field counts the unit id and a PDU of 1 to 253 bytes.
constexpr uint16_t MinMbapLength = 2;
constexpr uint16_t MaxMbapLength = 254;
// The rest of a request that came in part is awaited this long from its first byte, as
// libmodbus waits between the bytes of one; then what came is dropped and the connection
// reads the next request from its first byte.
constexpr auto RequestRestTimeout = std::chrono::milliseconds(500);

uint16_t WordAt(const std::vector<uint8_t>& pBytes, size_t pAt) {
    return static_cast<uint16_t>(pBytes[pAt] << 8 | pBytes[pAt + 1]);
}

bool SendAll(int pSocket, const std::vector<uint8_t>& pBytes) {
    size_t sent = 0;
    while (sent < pBytes.size()) {
        const ssize_t n = ::send(pSocket, pBytes.data() + sent, pBytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::vector<uint8_t> TGatewayTcpServer::Reply(const std::vector<uint8_t>& pRequest) const {
    const uint8_t function = pRequest[MbapHeaderSize];
    const size_t pduSize = pRequest.size() - MbapHeaderSize;
    TGatewayAnswer answer;
    if (function != Cmd_ReadHoldingRegisters) {
        // Whatever the code and whatever data it carries: not a function the gateway serves.
        answer.FException = Exc_IllegalFunction;
    } else if (pduSize != 5) {
        // A read is a function code, an address and a count.
        answer.FException = Exc_IllegalDataValue;
    } else {
        answer = AnswerRequest(function, WordAt(pRequest, MbapHeaderSize + 1),
                               WordAt(pRequest, MbapHeaderSize + 3), FFaults, FSource);
    }
    std::vector<uint8_t> pdu;
    if (answer.FException != 0) {
        pdu = {static_cast<uint8_t>(function | ExceptionReplyFlag), answer.FException};
    } else {
        pdu = {function, static_cast<uint8_t>(2 * answer.FValues.size())};
        for (const uint16_t value : answer.FValues) {
            pdu.push_back(static_cast<uint8_t>(value >> 8));
            pdu.push_back(static_cast<uint8_t>(value & 0xFF));
        }
    }
    // The same transaction and unit id, the protocol id 0, the length of unit id and PDU.
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    std::vector<uint8_t> reply{pRequest[0],
                               pRequest[1],
                               0,
                               0,
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length & 0xFF),
                               pRequest[6]};
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    return reply;
}

void TGatewayTcpServer::Serve(TConnection& pConnection) {
    const unsigned generation = FGeneration;
    std::vector<uint8_t> input;
    int answered = 0;
    auto lastRequest = TSteady::now();
    auto partSince = TSteady::now();
    bool done = false;
    while (!done && !FStop && FGeneration == generation && !pConnection.FEvicted) {
        pollfd fd{pConnection.FSocket, POLLIN, 0};
        const int ready = ::poll(&fd, 1, SliceMs);
        if (ready == 0) {
            const int idle = FIdleTimeout;
            if (idle > 0 && TSteady::now() - lastRequest > std::chrono::seconds(idle))
                break;
            if (!input.empty() && TSteady::now() - partSince > RequestRestTimeout)
                input.clear(); // a request that never came whole
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        uint8_t chunk[1024];
        const ssize_t n = ::recv(pConnection.FSocket, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break; // closed by the client, or a broken connection
        if (input.empty())
            partSince = TSteady::now();
        input.insert(input.end(), chunk, chunk + n);
        // Every whole request in what came, in order; a part waits for its rest.
        while (!done && input.size() >= MbapHeaderSize) {
            const uint16_t length = WordAt(input, 4);
            if (length < MinMbapLength || length > MaxMbapLength) {
                // No Modbus TCP header: nothing after it can be trusted to start a request.
                done = true;
                break;
            }
            const size_t size = 6u + length;
            if (input.size() < size)
                break;
            const std::vector<uint8_t> request(input.begin(),
                                               input.begin() + static_cast<std::ptrdiff_t>(size));
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
            partSince = TSteady::now();
            lastRequest = partSince;
            pConnection.FLastActivity = lastRequest.time_since_epoch().count();
            // Another protocol on the same framing is no request of ours.
            if (WordAt(request, 2) != 0 || FFaults.FSilent)
                continue;
            if (FFaults.FReplyDelayMs > 0 && !Pause(FFaults.FReplyDelayMs, generation)) {
                done = true;
                break;
            }
            if (!SendAll(pConnection.FSocket, Reply(request)) ||
                (FFaults.FDropAfter > 0 && ++answered >= FFaults.FDropAfter))
                done = true;
        }
    }
    ::close(pConnection.FSocket);
    pConnection.FDone = true;
}
