// How rovan-poll reads the registers of one poll. The TCP transport is the test
// program's own TCP poll; a serial transport plugs in beside it (the serial path decodes
// with the availability rule and has texts of its own, such as "Nessuna Risposta").
#pragma once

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
