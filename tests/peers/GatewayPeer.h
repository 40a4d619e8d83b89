// A Modbus TCP gateway for tests: a libmodbus server on 127.0.0.1 in a thread of the
// test process, with a register image the test sets, exception replies on chosen
// addresses, a log of the requests, and stop and restart on the same port.
#pragma once

#include <atomic>
#include <chrono>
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
    // Every reply waits this long first (0: none).
    void SetReplyDelay(std::chrono::milliseconds pDelay) { FReplyDelayMs = int(pDelay.count()); }
    // Requests are read and logged but never answered.
    void SetSilent(bool pSilent) { FSilent = pSilent; }
    // A request is answered by a reset of its connection.
    void SetResetting(bool pResetting) { FResetting = pResetting; }
    // How often, while a request was being answered, another connection or another
    // request was already waiting: a client that never overlaps its polls leaves it 0.
    int Overlaps() const { return FOverlaps; }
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
    std::atomic<int> FReplyDelayMs{0};
    std::atomic<bool> FSilent{false};
    std::atomic<bool> FResetting{false};
    std::atomic<int> FOverlaps{0};
    std::thread FThread;
};
