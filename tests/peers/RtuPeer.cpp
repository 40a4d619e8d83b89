/*
 * Serves Modbus RTU queries on a handle the caller supplies. A thread started by Start polls that
 * handle, lets libmodbus receive and check a frame, and passes the query to the answer function
 * with the image. That thread and ChangeImage share the image and both lock FLock around its use.
 * Start may run once per object, since assigning over a running std::thread terminates the
 * program.
 */
#include "tests/peers/RtuPeer.h"

#include <poll.h>

#include <cstdlib>
#include <stdexcept>

TRtuPeer::TRtuPeer(int AHandle, uint8_t AAddress, int ACoils, int AInputs, int ARegisters,
                   int AInputRegisters)
    : FHandle(AHandle) {
    // No connect follows, so this device is not opened; modbus_set_socket below gives the context
    // its descriptor.
    FContext = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    FImage = modbus_mapping_new(ACoils, AInputs, ARegisters, AInputRegisters);
    if (!FContext || !FImage) {
        // The destructor does not run when a constructor throws, so whichever half was created is
        // freed here.
        if (FImage)
            modbus_mapping_free(FImage);
        if (FContext)
            modbus_free(FContext);
        throw std::runtime_error("libmodbus RTU peer");
    }
    modbus_set_slave(FContext, AAddress);
    modbus_set_socket(FContext, AHandle);
    // After a frame for another address libmodbus waits this long and flushes the line;
    // keep it short so that the next query survives.
    modbus_set_response_timeout(FContext, 0, 1000);
    modbus_set_debug(FContext, std::getenv("MBDEBUG") != nullptr);
}

TRtuPeer::~TRtuPeer() {
    // Set before the join: Run wakes from poll at least every 20 ms and sees it. The context and
    // the image are freed after the thread has ended.
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    modbus_mapping_free(FImage);
    modbus_free(FContext);
}

void TRtuPeer::Start(TAnswer AAnswer) {
    FAnswer =
        AAnswer ? std::move(AAnswer)
                : [](modbus_t* AContext, const uint8_t* AQuery, int ALength,
                     modbus_mapping_t* AImage) { modbus_reply(AContext, AQuery, ALength, AImage); };
    FThread = std::thread([this] { Run(); });
}

void TRtuPeer::ChangeImage(const std::function<void(modbus_mapping_t*)>& AChange) {
    std::lock_guard lock(FLock);
    AChange(FImage);
}

void TRtuPeer::Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!FStop) {
        pollfd item{FHandle, POLLIN, 0};
        if (::poll(&item, 1, 20) <= 0)
            continue;
        const int length = modbus_receive(FContext, query);
        if (length <= 0)
            continue; // not for this address, or a bad CRC
        // Locked after the receive, so waiting for a query does not hold up ChangeImage.
        std::lock_guard lock(FLock);
        FAnswer(FContext, query, length, FImage);
    }
}
