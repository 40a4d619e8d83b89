// One meter's block as every reader of the gateway reads it: the map from the meter's
// base address, polled through a transport and decoded into typed values. The window
// (both transports), rovan-poll and rovan-exporter read the gateway through here.
#pragma once

#include "GatewayPoll.h"
#include "GatewayValue.h"
#include "RegisterMap.h"
#include "ValueDecode.h"

#include <cstdint>
#include <vector>

// How a block is read and decoded.
struct TMeterBlock {
    uint16_t FBaseAddress = 0;
    uint16_t FCount = 0;
    EByteSequence FSequence = BS_1_0_3_2;
    bool FFloat32 = false;
    // Apply the availability rule whatever the transport (the exporter does); the serial
    // path applies it always, as the window does.
    bool FAvailabilityRule = false;
};

// The block of meter pMeter (1-5) of pMap.
TMeterBlock MeterBlock(const TRegisterMap& pMap, int pMeter, bool pFloat32,
                       EByteSequence pSequence);

struct TMeterReading {
    TPollResult FResult;
    // The registers covered the map and were decoded into FValues (one per entry).
    bool FDecoded = false;
    // The gateway has data from the meter (not every value vkNotAvailable).
    bool FAvailable = false;
    std::vector<TGatewayValue> FValues;

    // The poll succeeded and was decoded.
    bool Succeeded() const { return FResult.FComplete && FDecoded; }
};

// The decode pass of a poll's result into pReading: every entry's address rewritten
// from the block's base, the values decoded. A complete result that does not cover the
// map is a failure of its own (nothing decoded, FDecoded false).
void DecodeReading(std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                   TPollResult pResult, TMeterReading& pReading);

// Polls the block through pTransport and decodes it.
void ReadMeter(TPollTransport& pTransport, std::vector<TConfigRecord>& pRegs,
               const TMeterBlock& pBlock, TMeterReading& pReading);
