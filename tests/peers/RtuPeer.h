// A libmodbus RTU server on one end of a line (the master end of a pty pair), serving on
// a thread of its own: the independent Modbus peer of the serial client's tests, the
// test window's tests and the serial client benchmark.
#pragma once

#include <modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TRtuPeer {
public:
    // Answers one query of ALength bytes; by default a reply from the image.
    using TAnswer = std::function<void(modbus_t* AContext, const uint8_t* AQuery, int ALength,
                                       modbus_mapping_t* AImage)>;

    // AHandle stays open and owned by the caller. The image holds the given numbers of
    // coils, discrete inputs, holding and input registers, all zero.
    TRtuPeer(int AHandle, uint8_t AAddress, int ACoils, int AInputs, int ARegisters,
             int AInputRegisters);
    // Stops serving.
    ~TRtuPeer();
    TRtuPeer(const TRtuPeer&) = delete;
    TRtuPeer& operator=(const TRtuPeer&) = delete;

    // Serves until destruction; the answer runs under the image's lock.
    void Start(TAnswer AAnswer = {});
    // Changes the image under its lock, also while serving.
    void ChangeImage(const std::function<void(modbus_mapping_t*)>& AChange);

private:
    void Run();

    int FHandle;
    modbus_t* FContext = nullptr;
    modbus_mapping_t* FImage = nullptr;
    TAnswer FAnswer;
    std::mutex FLock;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
