// The least a probe can cost: the two exchanges every probe of a kept Modbus TCP connection
// makes, and nothing else. It answers each keep-alive HTTP request "GET /probe?target=
// 127.0.0.1:PORT..." by one read of 75 holding registers over a kept connection to PORT,
// then a fixed page (the bytes of PAGE_FILE, a real probe's page), on one thread, with
// blocking Modbus waits: no parsing beyond the port, no decoding, no exposition, no checks.
// The exporter's bench measures it beside the exporter and rovan-poll, so that the cost of
// the two exchanges on this machine is a figure of its own.
//
//   bench_probe_floor PAGE_FILE    prints "READY listen=127.0.0.1:PORT", serves until SIGTERM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int RegisterCount = 75;

int ConnectGateway(int pPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(pPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool ReadExactly(int pFd, uint8_t* pBuffer, size_t pSize) {
    for (size_t done = 0; done < pSize;) {
        const ssize_t got = ::recv(pFd, pBuffer + done, pSize - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// One read of the registers over the gateway's connection; false when it failed.
bool ReadRegisters(int pFd, uint16_t pTransaction) {
    const uint8_t request[12] = {static_cast<uint8_t>(pTransaction >> 8),
                                 static_cast<uint8_t>(pTransaction & 0xFF),
                                 0,
                                 0,
                                 0,
                                 6,
                                 1,
                                 3,
                                 0,
                                 0,
                                 0,
                                 RegisterCount};
    if (::send(pFd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return false;
    uint8_t reply[9 + 2 * RegisterCount];
    return ReadExactly(pFd, reply, sizeof reply) && reply[7] == 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_probe_floor PAGE_FILE\n");
        return 2;
    }
    std::ifstream pageFile(argv[1], std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(pageFile)),
                           std::istreambuf_iterator<char>());
    if (page.empty())
        return 1;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 1;
    std::printf("READY listen=127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    struct TClient {
        int FFd;
        std::string FIn;
    };
    std::vector<TClient> clients;
    std::map<int, int> gateways; // port -> kept connection
    std::vector<pollfd> ready;
    uint16_t transaction = 0;
    for (;;) {
        ready.assign(1, pollfd{listener, POLLIN, 0});
        for (const auto& client : clients)
            ready.push_back({client.FFd, POLLIN, 0});
        if (::poll(ready.data(), ready.size(), -1) < 0)
            return 1;
        if (ready[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.push_back({fd, {}});
            }
        }
        for (size_t i = ready.size() - 1; i >= 1; --i) {
            if (!ready[i].revents)
                continue;
            TClient& client = clients[i - 1];
            char buffer[4096];
            const ssize_t got = ::recv(client.FFd, buffer, sizeof buffer, 0);
            bool keep = got > 0;
            if (keep)
                client.FIn.append(buffer, static_cast<size_t>(got));
            for (size_t end; keep && (end = client.FIn.find("\r\n\r\n")) != std::string::npos;) {
                const size_t at = client.FIn.find("target=127.0.0.1:");
                const int port = at < end ? std::atoi(client.FIn.c_str() + at + 17) : 0;
                client.FIn.erase(0, end + 4);
                int& gateway = gateways[port];
                if (gateway <= 0)
                    gateway = ConnectGateway(port);
                if (gateway < 0 || !ReadRegisters(gateway, ++transaction)) {
                    keep = false;
                    break;
                }
                keep = ::send(client.FFd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(answer.size());
            }
            if (!keep) {
                ::close(client.FFd);
                clients.erase(clients.begin() + static_cast<long>(i - 1));
            }
        }
    }
}
