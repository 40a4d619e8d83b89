// A Modbus TCP gateway for tests: a libmodbus server on 127.0.0.1 in a thread of the
// test process, with a register image the test sets, exception replies on chosen
// addresses, a log of the requests, and stop and restart on the same port.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class TGatewayPeer {
public:
    TGatewayPeer();
    ~TGatewayPeer();
    TGatewayPeer(const TGatewayPeer&) = delete;
    TGatewayPeer& operator=(const TGatewayPeer&) = delete;

    uint16_t Port() const { return FPort; }
    void SetRegister(uint16_t pAddress, uint16_t pValue);
    void SetRegisters(uint16_t pAddress, const std::vector<uint16_t>& pValues);
    // A read starting at pAddress is answered with exception pCode.
    void SetException(uint16_t pAddress, uint8_t pCode);
    void ClearExceptions();
    // (start address, count) of every read served, in order.
    std::vector<std::pair<uint16_t, uint16_t>> Reads();
    void ClearReads();
    // Stops serving and drops every connection, as a gateway that restarts.
    void Stop();
    // Serves again on the same port.
    void Start();

private:
    void Run();

    void* FMapping = nullptr;
    std::mutex FLock;
    std::map<uint16_t, uint8_t> FExceptions;
    std::vector<std::pair<uint16_t, uint16_t>> FReads;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
