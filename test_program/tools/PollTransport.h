// How rovan-poll reads the registers of one poll: over Modbus TCP with the test
// program's own TCP poll, or over serial Modbus RTU with the serial link's client as the
// window uses it (that path decodes with the availability rule and has texts of its own).
#pragma once

#include "MainThreadDispatcher.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusTcpClient.h"

#include <cstdint>
#include <string>
#include <vector>

// Shown when a TCP poll gets no complete answer without an exception reply: no reply
// within the time-out, or a reply of another kind. The window shows nothing new then;
// a headless poll needs a text, and this is the one the serial path uses for no reply.
inline constexpr const char* NoReplyText = "Nessuna Risposta";

struct TPollResult {
    bool FComplete = false; // every register arrived, in FRegisters
    bool FContinue = true;  // false: the connection is gone
    std::vector<uint16_t> FRegisters;
    std::string FErrorText; // the window's Italian text for a poll that failed
};

class TPollTransport {
public:
    virtual ~TPollTransport() = default;
    virtual TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) = 0;
    // Whether the decode pass applies the availability rule ("<N/A>" while the first
    // register holds 0xFFFF): the serial path does, the TCP path does not.
    virtual bool AvailabilityRule() const = 0;
};

class TTcpPollTransport final : public TPollTransport {
public:
    // pTimeOutMs bounds each reply (the window waits 15000 ms).
    TTcpPollTransport(const std::string& pHost, uint16_t pPort, bool pLeaveOpen,
                      uint32_t pTimeOutMs);
    TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) override;
    bool AvailabilityRule() const override { return false; }

private:
    TModbusTcpClient FClient;
    bool FLeaveOpen;
    bool FFirstTime = true;
    std::string FExceptionText;
};

class TSerialPollTransport final : public TPollTransport {
public:
    // The link as the window sets it; every other setting keeps the connection's default
    // (a reply is awaited 1000 ms).
    TSerialPollTransport(std::string pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress);
    ~TSerialPollTransport() override;
    // Opens the port, queues one read and waits for its outcome; the port is closed
    // again before it returns, as the window closes it after each reply.
    TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) override;
    bool AvailabilityRule() const override { return true; }

private:
    std::string FPort;
    TBaudRate FRate;
    TParityScheme FParity;
    uint8_t FSlaveAddress;
    TPlainMainThreadDispatcher FDispatcher;
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
};
