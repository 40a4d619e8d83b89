// Peers for the Modbus TCP client tests, each serving on 127.0.0.1 from a thread of the
// test process and stopped by its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// Known contents of the libmodbus server.
constexpr int ImageRegisters = 1000;
constexpr int ImageBits = 1000;
uint16_t ImageHoldingRegister(int pAddress);
uint16_t ImageInputRegister(int pAddress);
bool ImageCoil(int pAddress);
bool ImageInputBit(int pAddress);

// What the libmodbus server does with a request whose start address is a key of its
// action table: answer with that exception code, or (code 0) close the connection.
using TServerActions = std::map<uint16_t, uint8_t>;

// A libmodbus TCP server with the known image, one connection at a time.
class TLibmodbusServer {
public:
    explicit TLibmodbusServer(TServerActions pActions = {});
    ~TLibmodbusServer();
    TLibmodbusServer(const TLibmodbusServer&) = delete;
    TLibmodbusServer& operator=(const TLibmodbusServer&) = delete;

    uint16_t Port() const { return FPort; }
    int Requests() const { return FRequests; }

private:
    void Run();

    TServerActions FActions;
    void* FContext = nullptr;
    void* FMapping = nullptr;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FRequests{0};
    std::thread FThread;
};

// The accepted connection of a scripted server, seen from the script.
class TScriptedPeer {
public:
    explicit TScriptedPeer(int pSocket) : FSocket(pSocket) {}
    // One whole request, by its length field; empty on a close or after 5 s of silence.
    std::vector<uint8_t> ReadRequest();
    void Send(std::span<const uint8_t> pBytes);
    // Byte by byte with a pause after each.
    void SendSlowly(std::span<const uint8_t> pBytes, std::chrono::milliseconds pPause);
    // Waits (at most 5 s) until the client closes its end.
    bool WaitForClientClose();
    void Close();

private:
    bool ReadExactly(uint8_t* pData, size_t pCount);
    int FSocket;
};

// Accepts connections on 127.0.0.1 (or ::1) and runs the script on each, in order.
class TScriptedServer {
public:
    using TScript = std::function<void(TScriptedPeer&)>;
    explicit TScriptedServer(std::vector<TScript> pScripts, bool pIPv6 = false);
    explicit TScriptedServer(TScript pScript) : TScriptedServer(std::vector<TScript>{pScript}) {}
    ~TScriptedServer();
    TScriptedServer(const TScriptedServer&) = delete;
    TScriptedServer& operator=(const TScriptedServer&) = delete;

    uint16_t Port() const { return FPort; }
    // Waits until the scripts have run.
    void Join();

private:
    void Run();

    std::vector<TScript> FScripts;
    int FListen = -1;
    uint16_t FPort = 0;
    std::thread FThread;
};

// A reply frame: transaction id, protocol 0, length field from the rest, unit, function
// code and data.
std::vector<uint8_t> Frame(uint16_t pTransactionID, uint8_t pFunction, std::vector<uint8_t> pData,
                           uint8_t pUnit = 255);
uint16_t TransactionOf(const std::vector<uint8_t>& pRequest);
