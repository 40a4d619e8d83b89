// The simulated gateway's serial side: a Modbus RTU server on a pseudo-terminal, answered
// by the serial link's own TModbusServer from the register image. Programs open the
// pseudo-terminal's device (or the stable link to it) as they would open a USB adapter.
//
// The server keeps a thread of its own that plays the main thread of its connection: it
// creates, opens, serves and closes it.
#pragma once

#include "GatewayRequests.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TGatewaySerialServer {
public:
    TGatewaySerialServer(TRegisterSource pSource, TFaultSettings pFaults);
    // Stop().
    ~TGatewaySerialServer();
    TGatewaySerialServer(const TGatewaySerialServer&) = delete;
    TGatewaySerialServer& operator=(const TGatewaySerialServer&) = delete;

    // Creates the pseudo-terminal, points pLinkPath at its device (a link left there by
    // an earlier run is replaced, anything else is refused; empty: no link) and serves
    // pSlaveAddress (1-247). Throws std::runtime_error with a message for the user.
    void Start(const std::string& pLinkPath, uint8_t pSlaveAddress);
    // Stops serving, removes the link and closes the pseudo-terminal; safe to call twice.
    void Stop();

    const std::string& DevicePath() const { return FDevicePath; }
    const std::string& LinkPath() const { return FLinkPath; }
    // The address answered from the next query on, as a gateway restarted with new
    // settings. Returns once the server answers at it (false: refused, or not taken up
    // within two seconds), so that whoever reports the change reports what is in effect.
    bool SetSlaveAddress(uint8_t pAddress);

    // The folder of the default link: $XDG_RUNTIME_DIR, else /tmp/rovan-<uid> (made
    // private to this user, refused when someone else owns it). Throws std::runtime_error.
    static std::string DefaultLinkFolder();

private:
    // The serving thread.
    void Serve();
    // Waits pMs unless the server stops meanwhile; false when it did.
    bool Pause(int pMs);

    TRegisterSource FSource;
    TFaultSettings FFaults;
    int FMaster = -1;
    // Held open for the whole run: without any opener of the device, the master end
    // reports a hang-up after every program that closes it.
    int FSlave = -1;
    std::string FDevicePath;
    std::string FLinkPath;
    std::atomic<uint8_t> FSlaveAddress{1};

    std::mutex FLock;
    std::condition_variable FChanged;
    bool FStopping = false;
    bool FOpened = false;       // the serving thread has finished opening
    uint8_t FServedAddress = 0; // what the serving thread answers at now
    std::string FOpenError;     // what the open failed with
    std::thread FThread;
};
