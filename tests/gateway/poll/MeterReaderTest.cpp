// The one reader over a transport that plays back what each poll brings: the outcome,
// the typed values, the availability rule where it applies, several meters in turn.
#include "gateway/poll/MeterReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <optional>

namespace {

// A transport whose polls answer with the results it was given, in turn; it notes every
// poll's block and the options in force for it.
class TPlayedTransport final : public TPollTransport {
public:
    // The results are consumed from the front, so their order must be the order of the expected
    // polls.
    explicit TPlayedTransport(std::deque<TPollResult> pResults) : FResults(std::move(pResults)) {}
    void SetAddress(uint8_t pAddress) override { FAddress = pAddress; }
    // Merges instead of replacing: an option left unset keeps its earlier value, so a call that
    // sets only the time-out does not lose the retries.
    void SetOptions(const TTransportOptions& pOptions) override {
        if (pOptions.FReplyTimeOutMs)
            FOptions.FReplyTimeOutMs = pOptions.FReplyTimeOutMs;
        if (pOptions.FMaxRetries)
            FOptions.FMaxRetries = pOptions.FMaxRetries;
        if (pOptions.FEndReplyByLength)
            FOptions.FEndReplyByLength = pOptions.FEndReplyByLength;
    }
    TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) override {
        FPolls.push_back({pBaseAddress, pCount});
        FOptionsSeen.push_back(FOptions);
        // A poll beyond the given results gets a default result but is already recorded, so a test
        // that counts polls still sees it.
        if (FResults.empty())
            return {};
        TPollResult result = std::move(FResults.front());
        FResults.pop_front();
        return result;
    }
    void SetTrafficObserver(TTrafficObserver) override {}

    std::deque<TPollResult> FResults;
    std::vector<std::pair<uint16_t, uint16_t>> FPolls;
    std::vector<TTransportOptions> FOptionsSeen;
    TTransportOptions FOptions;
    uint8_t FAddress = 0;
};

// The standard map's firmware word, then a 16-bit word, a float and a six-register time
// stamp: 1 + 1 + 2 + 6 registers.
TRegisterMap SmallMap() {
    TRegisterMap map;
    const std::vector<std::string> lines = {"1-0:32.7.0|i|Tensione L1", "1-0:21.7.0|f|Potenza L1",
                                            "0-0:1.0.0|u|Orologio"};
    // EXPECT is used because ASSERT returns without a value, which a function returning a map
    // cannot do.
    EXPECT_EQ(LoadRegisterMap(lines, mpNormal, 0, false, map), TMapLoadResult::mlLoaded);
    return map;
}

// Stands for a poll answered in full. The serial flag matters to the reader, which applies the
// availability rule to serial results even when the block does not ask for it.
TPollResult Complete(std::vector<uint16_t> pRegisters, bool pSerial = false) {
    TPollResult result;
    result.FOutcome = poOk;
    result.FRegisters = std::move(pRegisters);
    result.FSerial = pSerial;
    return result;
}

// The host, port and time-out are filled in because the failure texts are built from them: 1000 ms
// appears as "entro 1 s".
TPollResult Failed(EPollOutcome pOutcome, uint8_t pCode = 0) {
    TPollResult result;
    result.FOutcome = pOutcome;
    result.FExceptionCode = pCode;
    // Only a refused connection carries a system error; the other outcomes leave it at 0.
    result.FErrno = pOutcome == poRefused ? ECONNREFUSED : 0;
    result.FHost = "127.0.0.1";
    result.FPort = 5020;
    result.FTimeOutMs = 1000;
    return result;
}

// Firmware 0x0102, 230, 1.5f (0x3FC00000 under 1 - 0 - 3 - 2: registers 0x0000, 0x3FC0), a
// time stamp.
const std::vector<uint16_t> GoodRegisters = {0x0102, 230, 0x0000, 0x3FC0, 1, 2, 3, 4, 5, 6};
// Only the firmware word changes. The other nine registers stay decodable, so values reported as
// not available must come from the rule and not from bad data.
std::vector<uint16_t> NoDataRegisters() {
    std::vector<uint16_t> registers = GoodRegisters;
    registers[0] = 0xFFFF;
    return registers;
}

struct TReaderCase {
    const char* FName;
    TPollResult FResult;
    bool FAvailabilityRule;
    EPollOutcome FOutcome;
    // Success and availability are separate: a complete serial reply starting with 0xFFFF succeeds
    // but is not available.
    bool FSucceeded;
    bool FAvailable;
    // The kinds of the four values when decoded.
    std::vector<EValueKind> FKinds;
    // The reading's account of a failure (empty when it succeeded).
    std::string FReason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the structure.
void PrintTo(const TReaderCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

class MeterReaderTable : public testing::TestWithParam<TReaderCase> {};

// Each case plays one poll through ReadMeter and checks the outcome, the values and the addresses
// written back into the map's entries.
TEST_P(MeterReaderTable, GivesOneOutcomeAndTypedValues) {
    const TReaderCase& c = GetParam();
    TRegisterMap map = SmallMap();
    // The prepared replies hold 10 registers; with another map size the complete cases would no
    // longer cover the map exactly.
    ASSERT_EQ(map.FMBRegCount, 10);
    TMeterBlock block = MeterBlock(map, 2, false, BS_1_0_3_2);
    block.FAvailabilityRule = c.FAvailabilityRule;
    TPlayedTransport transport({c.FResult});
    TMeterReading reading;
    ReadMeter(transport, map.FRegs, block, reading);

    ASSERT_EQ(transport.FPolls.size(), 1u);
    // Meter 2 starts at 1000, and the whole map is fetched in one poll of 10 registers.
    EXPECT_EQ(transport.FPolls[0], (std::pair<uint16_t, uint16_t>{1000, 10}));
    EXPECT_EQ(reading.FMeter, 2);
    EXPECT_TRUE(reading.FPolled);
    EXPECT_EQ(reading.FResult.FOutcome, c.FOutcome);
    // Can be false even when the outcome is poOk: the short reply brings 2 of the 10 registers and
    // so fails without a transport error.
    EXPECT_EQ(reading.Succeeded(), c.FSucceeded);
    EXPECT_EQ(reading.FAvailable, c.FAvailable);
    EXPECT_EQ(reading.FailureReason(), c.FReason);
    ASSERT_EQ(reading.FValues.size(), c.FKinds.size());
    for (size_t i = 0; i < c.FKinds.size(); ++i)
        EXPECT_EQ(reading.FValues[i].FKind, c.FKinds[i]) << "value " << i;
    if (c.FSucceeded) {
        // The entries' addresses are the block's.
        EXPECT_EQ(map.FRegs[0].regAddress, "1000");
        // The firmware word takes 1000 and the 16-bit word 1001, so the float starts at 1002.
        EXPECT_EQ(map.FRegs[2].regAddress, "1002");
    } else {
        // A failed reading leaves the entry at 0 instead of moving it to 1000.
        EXPECT_EQ(map.FRegs[0].regAddress, "0");
    }
    // The raw texts are the decode pass's, data or not: the time stamp has none.
    if (c.FKinds.size() == 4) {
        // Holds for the not-available cases too: the typed value is withheld, but the raw text of
        // the register remains.
        EXPECT_FALSE(RawValueText(reading.FValues[1]).empty());
        EXPECT_EQ(RawValueText(reading.FValues[3]), "");
    }
    if (c.FAvailable) {
        // Compared with the played reply and not with a constant, because the TCP case without the
        // rule keeps 0xFFFF as its firmware value.
        EXPECT_EQ(reading.FValues[0].FInteger, c.FResult.FRegisters[0]);
        EXPECT_EQ(reading.FValues[1].FInteger, 230);
        // Exact comparison is fine here, as 1.5 has an exact binary form.
        EXPECT_EQ(reading.FValues[2].FNumber, 1.5);
    }
}

const std::vector<EValueKind> Decoded = {vkInteger, vkInteger, vkFloat32, vkTimeStamp};
const std::vector<EValueKind> NotAvailable(4, vkNotAvailable);

INSTANTIATE_TEST_SUITE_P(
    Table, MeterReaderTable,
    testing::Values(
        TReaderCase{"complete", Complete(GoodRegisters), false, poOk, true, true, Decoded, ""},
        TReaderCase{"complete_serial", Complete(GoodRegisters, true), false, poOk, true, true,
                    Decoded, ""},
        TReaderCase{"exception",
                    Failed(poException, 11),
                    false,
                    poException,
                    false,
                    false,
                    {},
                    "Eccezione Server: Nessuna risposta dal gateway"},
        TReaderCase{"no_reply",
                    Failed(poNoReply),
                    false,
                    poNoReply,
                    false,
                    false,
                    {},
                    "nessuna risposta da 127.0.0.1:5020 entro 1 s"},
        TReaderCase{"refused",
                    Failed(poRefused),
                    false,
                    poRefused,
                    false,
                    false,
                    {},
                    "127.0.0.1:5020: connessione rifiutata (nessun servizio su questa porta)"},
        // The gateway's mark of a meter without data: kept as a value over TCP, unless the
        // rule is asked for; always applied over serial.
        TReaderCase{"ffff_tcp", Complete(NoDataRegisters()), false, poOk, true, true, Decoded, ""},
        TReaderCase{"ffff_tcp_with_rule", Complete(NoDataRegisters()), true, poOk, true, false,
                    NotAvailable, ""},
        TReaderCase{"ffff_serial", Complete(NoDataRegisters(), true), false, poOk, true, false,
                    NotAvailable, ""},
        TReaderCase{"short_reply",
                    Complete({0x0102, 230}),
                    false,
                    poOk,
                    false,
                    false,
                    {},
                    "the reply does not cover the map"}));

// Holds the blocks together with the register entries they point to. It must outlive the
// ReadMeters call, and a copy would still point into the original's entries.
struct TBlocks {
    TRegisterMap FMap = SmallMap();
    std::vector<std::vector<TConfigRecord>> FRegs;
    std::vector<TBlockToRead> FBlocks;
    explicit TBlocks(std::initializer_list<int> pMeters) {
        FRegs.reserve(pMeters.size());
        for (int meter : pMeters) {
            TBlockToRead block;
            block.FBlock = MeterBlock(FMap, meter, false, BS_1_0_3_2);
            block.FBlock.FAvailabilityRule = true;
            // Each meter gets its own copy of the entries, because the addresses assigned next
            // differ from meter to meter.
            FRegs.push_back(FMap.FRegs);
            AssignAddresses(FRegs.back(), block.FBlock.FBaseAddress, false);
            FBlocks.push_back(block);
        }
        // The pointers are set once all entries are in place, since growing the vector could move
        // its elements and leave earlier pointers dangling.
        for (size_t i = 0; i < FBlocks.size(); ++i)
            FBlocks[i].FRegs = &FRegs[i];
    }
};

// A deadline far enough away that the tests using it are not cut short by the time limit.
std::chrono::steady_clock::time_point InAMinute() {
    return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// The three played results are a good reply, an exception and a reply without data, so one run
// shows that neither of the last two ends the sequence.
TEST(MeterReaderSeveral, ReadsEachMeterInTurnAndGoesOnAfterAnException) {
    TBlocks blocks{1, 3, 5};
    TPlayedTransport transport(
        {Complete(GoodRegisters), Failed(poException, 10), Complete(NoDataRegisters())});
    TReadOptions options;
    options.FTransport.FReplyTimeOutMs = 2000;
    options.FTransport.FMaxRetries = 1;
    const TMetersReading read = ReadMeters(transport, blocks.FBlocks, options, InAMinute());

    ASSERT_EQ(transport.FPolls.size(), 3u);
    // Blocks lie 1000 registers apart, starting at 0 for meter 1: meter 3 is at 2000 and meter 5
    // at 4000.
    EXPECT_EQ(transport.FPolls[1].first, 2000);
    EXPECT_EQ(transport.FPolls[2].first, 4000);
    ASSERT_EQ(read.FReadings.size(), 3u);
    EXPECT_TRUE(read.FReadings[0].Succeeded());
    EXPECT_TRUE(read.FReadings[0].FAvailable);
    EXPECT_EQ(read.FReadings[1].FResult.FOutcome, poException);
    EXPECT_EQ(read.FReadings[1].FResult.FExceptionCode, 10);
    EXPECT_TRUE(read.FReadings[2].Succeeded());
    // The played firmware word is 0xFFFF and TBlocks turns the rule on, so the reading succeeds
    // without available data.
    EXPECT_FALSE(read.FReadings[2].FAvailable);
    EXPECT_EQ(read.FReadings[2].FMeter, 5);
    // An exception is an answer: the connection stays in step.
    EXPECT_TRUE(read.FInStep);
    // Every poll had the options, its time-out no longer than what was asked.
    for (const auto& seen : transport.FOptionsSeen) {
        EXPECT_EQ(seen.FMaxRetries, 1u);
        // Must be fatal, because the next lines dereference the optional.
        ASSERT_TRUE(seen.FReplyTimeOutMs);
        EXPECT_LE(*seen.FReplyTimeOutMs, 2000u);
        EXPECT_GT(*seen.FReplyTimeOutMs, 1000u);
    }
}

// The second poll gets no reply, which ends the run: meter 3 keeps its number but is marked as not
// polled and has no failure text of its own.
TEST(MeterReaderSeveral, AnUnreachableTargetIsNotTriedForTheLaterMeters) {
    TBlocks blocks{1, 2, 3};
    TPlayedTransport transport({Complete(GoodRegisters), Failed(poNoReply)});
    const TMetersReading read = ReadMeters(transport, blocks.FBlocks, {}, InAMinute());
    EXPECT_EQ(transport.FPolls.size(), 2u);
    EXPECT_FALSE(read.FInStep);
    EXPECT_TRUE(read.FReadings[0].Succeeded());
    EXPECT_EQ(read.FReadings[1].FailureReason(), "nessuna risposta da 127.0.0.1:5020 entro 1 s");
    EXPECT_FALSE(read.FReadings[2].FPolled);
    EXPECT_EQ(read.FReadings[2].FMeter, 3);
    EXPECT_EQ(read.FReadings[2].FailureReason(), "");
}

// The first poll fails on the kept connection, the callback supplies another transport, and meter
// 1 is asked again there before meter 2. That makes one poll on the old transport and two on the
// new.
TEST(MeterReaderSeveral, AKeptConnectionFoundGoneIsPolledOnceMoreOnANewOne) {
    TBlocks blocks{1, 2};
    TPlayedTransport kept({Failed(poConnectionLost)});
    TPlayedTransport fresh({Complete(GoodRegisters), Complete(GoodRegisters)});
    int reconnects = 0;
    const TMetersReading read =
        ReadMeters(kept, blocks.FBlocks, {}, InAMinute(), [&]() -> TPollTransport* {
            ++reconnects;
            // The test owns this transport, which stays alive until after the call.
            return &fresh;
        });
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(kept.FPolls.size(), 1u);
    EXPECT_EQ(fresh.FPolls.size(), 2u);
    EXPECT_TRUE(read.FReadings[0].Succeeded());
    EXPECT_TRUE(read.FReadings[1].Succeeded());
    // Every poll on the new connection was answered: it is in step.
    EXPECT_TRUE(read.FInStep);
}

// The deadline is the current moment, so it has passed when the reader checks it. Each meter gets
// its own reason, and the run does not count as in step although nothing was sent.
TEST(MeterReaderSeveral, AMeterWithNoTimeLeftIsNotPolled) {
    TBlocks blocks{1, 2};
    // A good reply is ready, so an attempted poll would succeed and show up in the checks below.
    TPlayedTransport transport({Complete(GoodRegisters)});
    const TMetersReading read =
        ReadMeters(transport, blocks.FBlocks, {}, std::chrono::steady_clock::now());
    EXPECT_TRUE(transport.FPolls.empty());
    EXPECT_FALSE(read.FInStep);
    EXPECT_EQ(read.FReadings[0].FailureReason(), "no time left for this meter");
    EXPECT_EQ(read.FReadings[1].FailureReason(), "no time left for this meter");
}

} // namespace
