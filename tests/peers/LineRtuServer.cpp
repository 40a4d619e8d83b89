/*
 * Answers Modbus RTU queries on a serial device from one thread. The constructor opens the device
 * and fills the register image before the thread starts, so the filling needs no lock. From then
 * on Run and HoldingRegisters share the image under FLock.
 */
#include "tests/peers/LineRtuServer.h"

#include <poll.h>

#include <cstdlib>
#include <stdexcept>

TLineRtuServer::TLineRtuServer(const std::string& APort, uint32_t ARate, char AParity,
                               int AStopBits, uint8_t AAddress, int ARegisters,
                               std::chrono::microseconds AResponseDelay)
    : FResponseDelay(AResponseDelay) {
    FContext = modbus_new_rtu(APort.c_str(), static_cast<int>(ARate), AParity, 8, AStopBits);
    FImage = modbus_mapping_new(0, 0, ARegisters, 0);
    // The destructor does not run when a constructor throws, so whatever was allocated is released
    // here.
    if (!FContext || !FImage || modbus_connect(FContext) != 0) {
        if (FImage)
            modbus_mapping_free(FImage);
        if (FContext)
            modbus_free(FContext);
        throw std::runtime_error("libmodbus RTU server on " + APort);
    }
    for (int i = 0; i < ARegisters; ++i)
        FImage->tab_registers[i] = RegisterValue(static_cast<uint32_t>(i));
    modbus_set_slave(FContext, AAddress);
    // After a frame for another address libmodbus waits this long and flushes the line:
    // short, so that the next query survives.
    modbus_set_response_timeout(FContext, 0, 2000);
    modbus_set_debug(FContext, std::getenv("MBDEBUG") != nullptr);
    FThread = std::thread([this] { Run(); });
}

TLineRtuServer::~TLineRtuServer() {
    FStop = true;
    // Run uses the context and the image, so both are freed only after the join.
    FThread.join();
    modbus_close(FContext);
    modbus_mapping_free(FImage);
    modbus_free(FContext);
}

std::vector<uint16_t> TLineRtuServer::HoldingRegisters(int AStart, int ACount) {
    std::lock_guard guard(FLock);
    // Copies the range while locked; the caller must keep AStart + ACount within the image.
    return {FImage->tab_registers + AStart, FImage->tab_registers + AStart + ACount};
}

void TLineRtuServer::Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!FStop) {
        pollfd item{modbus_get_socket(FContext), POLLIN, 0};
        // The 20 ms limit lets the loop notice FStop on a quiet line.
        if (::poll(&item, 1, 20) <= 0)
            continue;
        const int length = modbus_receive(FContext, query);
        if (length <= 0)
            continue; // not for this address, or a bad CRC
        if (FResponseDelay.count() > 0)
            std::this_thread::sleep_for(FResponseDelay);
        // Held during the reply because a write request changes the image.
        std::lock_guard guard(FLock);
        if (modbus_reply(FContext, query, length, FImage) > 0)
            ++FAnswered;
    }
}
