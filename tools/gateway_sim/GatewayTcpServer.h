// The simulated gateway's Modbus TCP side: a server on one address and port, one thread
// per connection, read holding registers only, with the faults a technician meets in the
// field injected on request. Requests are framed by their MBAP header, whatever function
// code they carry: a code the gateway does not serve is answered with exception 1, and the
// connection stays in step with its client.
#pragma once

#include "tools/gateway_sim/GatewayRequests.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TGatewayTcpServer {
public:
    TGatewayTcpServer(TRegisterSource pSource, TFaultSettings pFaults);
    ~TGatewayTcpServer();
    TGatewayTcpServer(const TGatewayTcpServer&) = delete;
    TGatewayTcpServer& operator=(const TGatewayTcpServer&) = delete;

    // Listens on the IPv4 address and port (0: a free port). Throws std::runtime_error.
    void Start(const std::string& pAddress, uint16_t pPort);
    // Closes every connection and joins every thread; safe to call twice.
    void Stop();
    uint16_t Port() const { return FPort; }

    // Closes every open connection, as a gateway that restarts.
    void DropConnections() { ++FGeneration; }
    // Connections without a request for this many seconds are closed (0: never).
    void SetIdleTimeout(int pSeconds) { FIdleTimeout = pSeconds; }

    // Connections served at once. A client beyond them is served all the same: the
    // connection that has gone longest without a request is closed to make room, so that
    // clients that left without closing cannot lock the others out.
    static constexpr size_t MaxConnections = 8;

private:
    struct TConnection {
        int FSocket = -1;
        std::atomic<bool> FDone{false};
        std::atomic<bool> FEvicted{false};
        // When it last had a request (or was accepted), in steady-clock ticks.
        std::atomic<int64_t> FLastActivity{0};
        std::thread FThread;
    };

    void AcceptLoop();
    void Serve(TConnection& pConnection);
    // The reply to one whole request (its MBAP header included).
    std::vector<uint8_t> Reply(const std::vector<uint8_t>& pRequest) const;
    // Waits pMs unless the server stops or restarts meanwhile; false when it did.
    bool Pause(int pMs, unsigned pGeneration) const;
    void ReapConnections(bool pAll);
    // Asks the least recently used connection that is still served to close.
    void EvictIdlest();

    TRegisterSource FSource;
    TFaultSettings FFaults;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<unsigned> FGeneration{0};
    std::atomic<int> FIdleTimeout{0};
    std::thread FAcceptThread;
    std::vector<std::unique_ptr<TConnection>> FConnections; // accept thread only
};
