// rovan-gateway-sim's parts put together: the settings file in a working folder, the
// register image, the Modbus TCP server, the serial Modbus RTU server on a
// pseudo-terminal and the FTP server process, with a reload of the
// settings whenever a new file is stored.
#pragma once

#include "tools/gateway_sim/ChildProcess.h"
#include "tools/gateway_sim/GatewayImage.h"
#include "tools/gateway_sim/GatewaySerialServer.h"
#include "tools/gateway_sim/GatewayTcpServer.h"

#include <memory>
#include <mutex>
#include <string>

struct TSimulatorOptions {
    std::string FSettingsFile; // copied into the working folder; empty: the shipped sample
    std::string FWorkDir;      // empty: a new temporary folder, removed at the end
    std::string FAddress = "127.0.0.1";
    uint16_t FModbusPort = 5020;
    bool FSerial = true;
    std::string FSerialLink; // empty: ttyROVAN in TGatewaySerialServer::DefaultLinkFolder()
    // The serial side's line: rate and parity it sets, and a device of its own to serve
    // on (a paced line's end, an adapter) instead of a new pseudo-terminal.
    TSerialServerLine FSerialLine;
    // The slave address answered; 0: MB_SLAVE_ID of the settings, also after a reload.
    uint8_t FSlaveAddress = 0;
    bool FFtp = true;
    uint16_t FFtpPort = 2121;
    std::string FFtpUser = "RovanCfg";
    std::string FFtpPassword = "Wobra7k42";
    std::string FPython = "/usr/bin/python3";
    bool FFrozen = false;
    uint16_t FFirmwareVersion = 170;
    TFaultSettings FFaults;
};

class TGatewaySimulator {
public:
    explicit TGatewaySimulator(TSimulatorOptions pOptions);
    // Stop().
    ~TGatewaySimulator();
    TGatewaySimulator(const TGatewaySimulator&) = delete;
    TGatewaySimulator& operator=(const TGatewaySimulator&) = delete;

    // Prepares the working folder, loads the settings and the maps, starts the servers.
    // Throws std::runtime_error with a message for the user.
    void Start();
    // Stops the FTP server process and the Modbus servers and removes a temporary working
    // folder; safe to call twice.
    void Stop();

    uint16_t ModbusPort() const;
    // The serial server's pseudo-terminal and its stable link; empty without one.
    std::string SerialDevice() const { return FSerialServer ? FSerialServer->DevicePath() : ""; }
    std::string SerialLink() const { return FSerialServer ? FSerialServer->LinkPath() : ""; }
    uint16_t FtpPort() const { return FFtpPort; }
    pid_t FtpPid() const { return FFtp.Pid(); }
    const std::string& WorkDir() const { return FWorkDir; }
    std::string SettingsPath() const;
    TGatewayState State() const;

    // The FTP server's output, to watch with poll(2); -1 without FTP.
    int FtpOutputFd() const { return FFtp.Running() ? FFtp.StdoutFd() : -1; }
    // Handles what the FTP server has reported. Returns the lines to print for the user
    // ("RELOADED ..."); sets pFtpEnded when the FTP server has gone.
    std::vector<std::string> HandleFtpOutput(bool& pFtpEnded);

    // Reads the settings file again and applies it as a gateway that restarts: new byte
    // sequence, meters, map and slave address; open Modbus TCP connections are closed. A file that
    // cannot be read leaves the running settings as they are (false, with pError).
    bool Reload(std::string& pError);

private:
    // The slave address of the serial side: the option's, else the settings'.
    uint8_t ServedAddress(const TGatewayState& pState) const;
    bool ReadRegisters(uint16_t pAddress, uint16_t pCount, std::vector<uint16_t>& pValues);

    TSimulatorOptions FOptions;
    std::string FWorkDir;
    bool FTemporaryWorkDir = false;
    TGatewayMaps FMaps;
    TMeterModel FModel;
    mutable std::mutex FLock; // guards FState
    TGatewayState FState;
    std::unique_ptr<TGatewayTcpServer> FServer;
    std::unique_ptr<TGatewaySerialServer> FSerialServer;
    TChildProcess FFtp;
    uint16_t FFtpPort = 0;
};
