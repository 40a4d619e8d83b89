// A libmodbus RTU server that opens a serial device by name with its own rate and framing,
// as a device on a real line does (on the paced line the rate it sets is the rate the line
// paces it at). Serves on a thread of its own until destroyed; every wait is bounded.
#pragma once

#include <modbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TLineRtuServer {
public:
    // Holding registers 0 to ARegisters - 1 hold RegisterValue(address). AParity is 'N',
    // 'E' or 'O'. Throws when the device cannot be opened.
    TLineRtuServer(const std::string& APort, uint32_t ARate, char AParity, int AStopBits,
                   uint8_t AAddress, int ARegisters = 200,
                   std::chrono::microseconds AResponseDelay = {});
    ~TLineRtuServer();
    TLineRtuServer(const TLineRtuServer&) = delete;
    TLineRtuServer& operator=(const TLineRtuServer&) = delete;

    static uint16_t RegisterValue(uint32_t AAddress) {
        return static_cast<uint16_t>(0xA000 + AAddress * 7);
    }
    std::vector<uint16_t> HoldingRegisters(int AStart, int ACount);
    // Queries answered so far.
    int Answered() const { return FAnswered.load(); }

private:
    void Run();

    modbus_t* FContext = nullptr;
    modbus_mapping_t* FImage = nullptr;
    std::chrono::microseconds FResponseDelay;
    std::mutex FLock;
    std::atomic<int> FAnswered{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
