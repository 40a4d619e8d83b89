// The one reader of the gateway: a meter's block of the map, polled through a transport,
// the availability rule applied once and the registers decoded into typed values. The
// window (both transports), rovan-poll and rovan-exporter read the gateway through here;
// a rule about a reading is written here and nowhere else.
#pragma once

#include "gateway/poll/GatewayPoll.h"
#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// How a block is read and decoded.
struct TMeterBlock {
    // The meter (1-5) whose block this is; 0 when the block was given by its address.
    int FMeter = 0;
    uint16_t FBaseAddress = 0;
    uint16_t FCount = 0;
    EByteSequence FSequence = BS_1_0_3_2;
    bool FFloat32 = false;
    // Apply the availability rule whatever the transport (the exporter does); a poll over
    // serial Modbus has it applied always, as the window has it.
    bool FAvailabilityRule = false;
};

// The block of meter pMeter (1-5) of pMap.
TMeterBlock MeterBlock(const TRegisterMap& pMap, int pMeter, bool pFloat32,
                       EByteSequence pSequence);

struct TMeterReading {
    int FMeter = 0;
    // The block was polled (false: not tried, for the reason in FNotPolledReason, or
    // because an earlier meter's target could not be reached).
    bool FPolled = false;
    std::string FNotPolledReason;
    TPollResult FResult;
    // The registers covered the map and were decoded into FValues (one per entry).
    bool FDecoded = false;
    // The gateway has data from the meter (not every value vkNotAvailable).
    bool FAvailable = false;
    std::vector<TGatewayValue> FValues;

    // The poll succeeded and was decoded.
    bool Succeeded() const { return FResult.Complete() && FDecoded; }
    // Why there are no values: the reason it was not polled, the poll's own account, or a
    // reply that does not cover the map; empty when it succeeded.
    std::string FailureReason() const;
};

// The decode pass of a poll's result into pReading: every entry's address rewritten from
// the block's base, the values decoded, the availability rule applied. A complete result
// that does not cover the map is a failure of its own (nothing decoded, FDecoded false).
void DecodeReading(std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                   TPollResult pResult, TMeterReading& pReading);
// The same for entries whose addresses are the block's already (AssignAddresses made
// once for every poll of the block): the values alone.
void DecodeReadingValues(const std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                         TPollResult pResult, TMeterReading& pReading);

// What a read sets on its transport before it polls; what is not given keeps the
// transport's own setting.
struct TReadOptions {
    TTransportOptions FTransport;
};

// Polls the block through pTransport and decodes it (DecodeReading).
void ReadMeter(TPollTransport& pTransport, std::vector<TConfigRecord>& pRegs,
               const TMeterBlock& pBlock, TMeterReading& pReading,
               const TReadOptions& pOptions = {});

// One block of several to read: its entries at the block's addresses, made once.
struct TBlockToRead {
    const std::vector<TConfigRecord>* FRegs = nullptr;
    TMeterBlock FBlock;
};

struct TMetersReading {
    // One per block asked for, in order.
    std::vector<TMeterReading> FReadings;
    // Every poll got its answer (values or an exception): a kept connection is in step for
    // the next read.
    bool FInStep = true;
};

// Reads the blocks one after another, each poll ending by pDeadline: its reply time-out is
// what is left, at most the options' own. A block with no time left is not polled; once a
// target cannot be reached, the later blocks are not tried. pReconnect, for a connection
// kept from an earlier read: called when the first poll finds it gone, it gives the
// transport to poll once more with (null: none).
TMetersReading ReadMeters(TPollTransport& pTransport, std::span<const TBlockToRead> pBlocks,
                          const TReadOptions& pOptions,
                          std::chrono::steady_clock::time_point pDeadline,
                          const std::function<TPollTransport*()>& pReconnect = {});
