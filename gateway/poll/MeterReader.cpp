/*
 * Turns blocks of registers into typed meter values. A poll's result is stored in a reading,
 * decoded only when complete, and then put through the availability rule where that applies.
 * ReadMeter does this for one block and moves its entries to the block's addresses; ReadMeters
 * walks several blocks under one shared deadline, with entries that are addressed already. Both
 * paths meet in DecodeReadingValues, so a failed poll leaves the same kind of reading in either
 * case.
 */
#include "gateway/poll/MeterReader.h"

#include <algorithm>

using namespace std::chrono;

namespace {

// The values of a complete result, the availability rule applied (ApplyAvailabilityRule):
// over serial Modbus always, as the window has it; on other transports when the caller asks.
bool DecodeInto(const std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                TMeterReading& pReading) {
    // The && keeps DecodeValues from running on a partial result, whose registers stay in FResult
    // only.
    pReading.FDecoded = pReading.FResult.Complete() &&
                        DecodeValues(pRegs, pReading.FResult.FRegisters, pBlock.FSequence,
                                     pBlock.FFloat32, pReading.FValues);
    if (!pReading.FDecoded) {
        // The caller may pass a reading filled by an earlier poll; its old values must not stand
        // beside a failed result.
        pReading.FAvailable = false;
        pReading.FValues.clear();
        return false;
    }
    // The order of the terms matters: ApplyAvailabilityRule runs only when the block asks for it
    // or the result came over serial. A TCP result with FAvailabilityRule false is therefore
    // available as soon as it decodes. A map without entries has no values to judge and counts as
    // available too.
    pReading.FAvailable = !(pBlock.FAvailabilityRule || pReading.FResult.FSerial) ||
                          ApplyAvailabilityRule(pRegs, pReading.FValues) ||
                          pReading.FValues.empty();
    return true;
}

// Whole milliseconds, cut downwards: 0.9 ms left gives 0. A deadline already past gives 0 as well,
// where a plain cast of the negative count would wrap to a huge time-out.
uint32_t MillisecondsLeft(steady_clock::time_point pDeadline) {
    const auto left = duration_cast<milliseconds>(pDeadline - steady_clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

} // namespace

TMeterBlock MeterBlock(const TRegisterMap& pMap, int pMeter, bool pFloat32,
                       EByteSequence pSequence) {
    TMeterBlock block;
    block.FMeter = pMeter;
    // Meters count from 1 but BaseAddress takes an index from 0, so meter 1 asks for index 0.
    // FAvailabilityRule keeps its default false; a caller that wants the rule over TCP sets it on
    // the returned block.
    block.FBaseAddress = static_cast<uint16_t>(BaseAddress(pFloat32, pMeter - 1));
    block.FCount = static_cast<uint16_t>(pMap.FMBRegCount & 0xFFFF);
    block.FSequence = pSequence;
    block.FFloat32 = pFloat32;
    return block;
}

std::string TMeterReading::FailureReason() const {
    // The tests follow the stages of a read, and the first stage that failed gives the text.
    // FResult has no meaning before FPolled is true, so that test comes first.
    if (!FPolled)
        return FNotPolledReason;
    if (!FResult.Complete())
        return FResult.StatusReason();
    if (!FDecoded)
        return "the reply does not cover the map";
    return {};
}

void DecodeReadingValues(const std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                         TPollResult pResult, TMeterReading& pReading) {
    pReading.FMeter = pBlock.FMeter;
    pReading.FPolled = true;
    pReading.FNotPolledReason.clear();
    pReading.FResult = std::move(pResult);
    DecodeInto(pRegs, pBlock, pReading);
}

void DecodeReading(std::vector<TConfigRecord>& pRegs, const TMeterBlock& pBlock,
                   TPollResult pResult, TMeterReading& pReading) {
    // Decoding comes before the addresses are touched, so a failed poll leaves the entries where
    // they were.
    DecodeReadingValues(pRegs, pBlock, std::move(pResult), pReading);
    // The entries' addresses follow the block that was decoded.
    if (pReading.FDecoded)
        AssignAddresses(pRegs, pBlock.FBaseAddress, pBlock.FFloat32);
}

void ReadMeter(TPollTransport& pTransport, std::vector<TConfigRecord>& pRegs,
               const TMeterBlock& pBlock, TMeterReading& pReading, const TReadOptions& pOptions) {
    pTransport.SetOptions(pOptions.FTransport);
    DecodeReading(pRegs, pBlock, pTransport.Poll(pBlock.FBaseAddress, pBlock.FCount), pReading);
}

TMetersReading ReadMeters(TPollTransport& pTransport, std::span<const TBlockToRead> pBlocks,
                          const TReadOptions& pOptions, steady_clock::time_point pDeadline,
                          const std::function<TPollTransport*()>& pReconnect) {
    TMetersReading read;
    // Sized up front so that a block the loop never reaches still has its reading, with its meter
    // number and FPolled false.
    read.FReadings.resize(pBlocks.size());
    for (size_t i = 0; i < pBlocks.size(); ++i)
        read.FReadings[i].FMeter = pBlocks[i].FBlock.FMeter;
    TPollTransport* transport = &pTransport;
    // Each poll waits for what is left of the time, at most the options' own time-out.
    auto setTimeOut = [&](uint32_t pLeft) {
        // Works on a copy, so one block's shortened time-out does not limit the next. With an
        // option of 1000 ms, 5000 ms left gives 1000 and 800 ms left gives 800; without an option
        // the whole rest is used.
        TTransportOptions options = pOptions.FTransport;
        options.FReplyTimeOutMs = std::min(pLeft, options.FReplyTimeOutMs.value_or(pLeft));
        transport->SetOptions(options);
    };
    bool first = true;
    for (size_t i = 0; i < pBlocks.size(); ++i) {
        const TBlockToRead& item = pBlocks[i];
        TMeterReading& reading = read.FReadings[i];
        const uint32_t left = MillisecondsLeft(pDeadline);
        if (left == 0) {
            reading.FNotPolledReason = "no time left for this meter";
            read.FInStep = false;
            continue;
        }
        setTimeOut(left);
        TPollResult result = transport->Poll(item.FBlock.FBaseAddress, item.FBlock.FCount);
        // Only the first poll gets a second try. If no new transport comes back, or no time is
        // left after reconnecting, the first result stands.
        if (first && !result.Continue() && pReconnect)
            if (TPollTransport* fresh = pReconnect()) {
                // A kept connection the gateway has closed meanwhile: once more on a new
                // one, within what is left of the time.
                transport = fresh;
                if (const uint32_t again = MillisecondsLeft(pDeadline); again > 0) {
                    setTimeOut(again);
                    result = transport->Poll(item.FBlock.FBaseAddress, item.FBlock.FCount);
                }
            }
        first = false;
        // Has to be read before result is moved away below. An exception is still an answer to the
        // request, so it keeps the connection in step; once false, the flag stays false for the
        // whole read.
        read.FInStep = read.FInStep && (result.Complete() || result.FOutcome == poException);
        static const std::vector<TConfigRecord> NoEntries;
        DecodeReadingValues(item.FRegs ? *item.FRegs : NoEntries, item.FBlock, std::move(result),
                            reading);
        // A target that cannot be reached is not tried again for the next block.
        if (!reading.Succeeded() && reading.FResult.FOutcome != poException)
            break;
    }
    return read;
}
