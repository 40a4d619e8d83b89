// One poll of the gateway's holding registers over Modbus TCP, shared by the test
// program's window and the headless poller.
#pragma once

#include "ModbusTcpClient.h"

#include <cstdint>
#include <string>
#include <vector>

// A request reads at most this many registers, one fewer than the protocol allows.
constexpr uint16_t MaxRegistersPerRequest = 124;

inline constexpr const char* ConnectionLostText = "Connessione col dispositivo interrotta";
inline constexpr const char* ServerExceptionPrefix = "Eccezione Server: ";

// The Italian text of a Modbus exception code as the gateway's users know it.
std::string ExceptionCodeText(uint8_t pCode);

struct TTcpPollOutcome {
    // False: polling must stop (connection refused, lost or closed).
    bool FContinue = true;
    // All registers arrived: FRegisters holds them, in order.
    bool FComplete = false;
    std::vector<uint16_t> FRegisters;
    // A text for the error panel, when the poll has one of its own to show.
    std::string FPanelText;
};

// Reads pCount registers from pBaseAddress in blocks of at most 124. The client's host
// and port are set by the caller. With pLeaveOpen the connection is kept between polls;
// a later poll (pFirstTime false) that finds it gone reports ConnectionLostText and
// stops. pFirstTime is cleared once the poll has begun. An exception reply or a missing
// answer ends the poll early but lets polling go on; the client reports exceptions
// through its OnResponseError.
TTcpPollOutcome PollRegistersTCP(TModbusTcpClient& pClient, uint16_t pBaseAddress, uint16_t pCount,
                                 bool pLeaveOpen, bool& pFirstTime);

// The client as the test program sets it up: no connect time-out of its own (bounded
// by the 15 s reply time-out), IPv4, no automatic connect, register numbers unchanged,
// unit 0, 100 ms wait slices.
void SetupPollClient(TModbusTcpClient& pClient);
