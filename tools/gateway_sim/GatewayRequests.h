// The simulated gateway's answer to one request, apart from what carries it: the Modbus
// TCP server here, and a serial RTU server the same way (it adds the slave address).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

struct TFaultSettings {
    // Meter index (0-4) -> exception code answered to every read that touches one of
    // that meter's registers (10: path unavailable, 11: the meter does not answer).
    std::map<int, uint8_t> FMeterExceptions;
    // Milliseconds the gateway waits before each reply.
    int FReplyDelayMs = 0;
    // Requests are read and never answered.
    bool FSilent = false;
    // Each connection is closed after this many answered requests (0: right after it
    // is accepted); below 0 never. Only connections can be dropped: TCP.
    int FDropAfter = -1;
};

// Copies pCount registers from pAddress into pValues; false when they are not all in
// the image.
using TRegisterSource =
    std::function<bool(uint16_t pAddress, uint16_t pCount, std::vector<uint16_t>& pValues)>;

struct TGatewayAnswer {
    uint8_t FException = 0; // 0: a normal reply with FValues
    std::vector<uint16_t> FValues;
};

// The exception code injected for the meter whose registers a read of pCount registers
// from pAddress touches first; 0 when none is faulty.
uint8_t InjectedMeterException(const TFaultSettings& pFaults, uint16_t pAddress, uint16_t pCount);

// Function 3 only (the gateway publishes and takes no writes: "illegal function");
// a count outside 1-125 is an "illegal data value", registers beyond the image an
// "illegal data address"; an injected meter exception wins over both.
TGatewayAnswer AnswerRequest(uint8_t pFunction, uint16_t pAddress, uint16_t pCount,
                             const TFaultSettings& pFaults, const TRegisterSource& pSource);
