// The simulated gateway's serial side: a Modbus RTU server on a pseudo-terminal, answered
// by the serial link's own TModbusServer from the register image. Programs open the
// pseudo-terminal's device (or the stable link to it) as they would open a USB adapter.
//
// The server keeps a thread of its own that plays the main thread of its connection: it
// creates, opens, serves and closes it.
#pragma once

#include "serial_link/SerialTypes.h"
#include "tools/gateway_sim/GatewayRequests.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The line the server keeps: its rate and parity (one stop bit, 8 data bits), and the
// device it serves on; empty: a pseudo-terminal of its own.
struct TSerialServerLine {
    std::string FDevice;
    TBaudRate FRate = br115200;
    TParityScheme FParity = psNone;
};

class TGatewaySerialServer {
public:
    TGatewaySerialServer(TRegisterSource pSource, TFaultSettings pFaults);
    // Stop().
    ~TGatewaySerialServer();
    TGatewaySerialServer(const TGatewaySerialServer&) = delete;
    TGatewaySerialServer& operator=(const TGatewaySerialServer&) = delete;

    // Creates the pseudo-terminal (or opens pLine's device), points pLinkPath at its
    // device and serves pSlaveAddress (1-247) at pLine's rate and parity. The link is
    // guarded by a lock file beside it ("<link>.lock") held for the run: a link another
    // running server holds is refused, one left by an earlier run is replaced, anything
    // that is not a link is refused; empty: no link. Throws std::runtime_error with a
    // message for the user.
    void Start(const std::string& pLinkPath, uint8_t pSlaveAddress,
               const TSerialServerLine& pLine = {});
    // Stops serving, removes the link (only while it still leads to this server's device)
    // and its lock, and closes the pseudo-terminal; safe to call twice.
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
    // Takes the link's lock file; throws when another running server holds it.
    void LockLink(const std::string& pLinkPath);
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
    TSerialServerLine FLine;
    // The lock beside the link, held while the link is ours.
    int FLinkLock = -1;
    std::string FLinkLockPath;
    std::atomic<uint8_t> FSlaveAddress{1};

    std::mutex FLock;
    std::condition_variable FChanged;
    bool FStopping = false;
    bool FOpened = false;       // the serving thread has finished opening
    uint8_t FServedAddress = 0; // what the serving thread answers at now
    std::string FOpenError;     // what the open failed with
    std::thread FThread;
};
