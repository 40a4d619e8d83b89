/*
 * Reads one meter in three steps: MeterBlock says what to ask for, the transport polls it, and
 * DecodeReading stores the result and its values in a reading the caller can reuse.
 */
#include "MeterReader.h"

TMeterBlock MeterBlock(const TRegisterMap& pMap, int pMeter, bool pFloat32,
                       EByteSequence pSequence) {
    TMeterBlock block;
    // Meters count from 1 here but from 0 in BaseAddress: meter 1 passes 0.
    block.FBaseAddress = static_cast<uint16_t>(BaseAddress(pFloat32, pMeter - 1));
    block.FCount = static_cast<uint16_t>(pMap.FMBRegCount & 0xFFFF);
    block.FSequence = pSequence;
    block.FFloat32 = pFloat32;
    return block;
}

void DecodeReading(std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                   TPollResult pResult, TMeterReading& pReading) {
    pReading.FResult = std::move(pResult);
    // The result was moved, so it is read from pReading; an incomplete one skips the decoding.
    pReading.FDecoded = pReading.FResult.FComplete &&
                        DecodeRegisters(pRegs, pReading.FResult.FRegisters, pBlock.FBaseAddress,
                                        pBlock.FSequence, pBlock.FFloat32, pReading.FValues,
                                        pBlock.FAvailabilityRule || pReading.FResult.FSerial);
    // The first value speaks for the whole block; an empty map counts as available.
    pReading.FAvailable = pReading.FDecoded &&
                          (pReading.FValues.empty() || pReading.FValues[0].FKind != vkNotAvailable);
    // Drops values left from an earlier poll.
    if (!pReading.FDecoded)
        pReading.FValues.clear();
}

void ReadMeter(TPollTransport& pTransport, std::vector<TConfigRecord>& pRegs,
               const TMeterBlock& pBlock, TMeterReading& pReading) {
    DecodeReading(pRegs, pBlock, pTransport.Poll(pBlock.FBaseAddress, pBlock.FCount), pReading);
}
