/*
 * Checks a simulated meter's readings and how one reading is turned into the value of a configured
 * register. The model is given a frozen flag and a start time, and the moment to read is passed to
 * each Reading call, so the tests can cover hours without waiting. The last test feeds one frozen
 * reading through EntryValue with hand-made register entries.
 */
#include "tools/gateway_sim/MeterModel.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TConfigRecord Entry(const char* pObis, ERegisterType pType, const char* pDesc) {
    return {pObis, pType, pDesc, "0"};
}

TEST(MeterModel, LiveValuesStayInTheRangeOfARealMeter) {
    const auto start = TSimClock::now();
    const TMeterModel model(false, start);
    // A constant reading would pass the range checks too, so this records that phase 0 of meter 0
    // differed from its first value at least once in the 200 steps.
    bool currentMoved = false;
    const double firstCurrent = model.Reading(0, start).FCurrent[0];
    for (int meter = 0; meter < 5; ++meter)
        for (int step = 0; step < 200; ++step) {
            const auto r = model.Reading(meter, start + step * 1s);
            for (int p = 0; p < 3; ++p) {
                EXPECT_GT(r.FVoltage[p], 225.0);
                EXPECT_LT(r.FVoltage[p], 235.0);
                EXPECT_GT(r.FCurrent[p], 0.0);
                EXPECT_GT(r.FActivePower[p], 0.0);
            }
            EXPECT_GT(r.FPowerFactor, 0.8);
            EXPECT_LE(r.FPowerFactor, 1.0);
            EXPECT_NEAR(r.FFrequency, 50.0, 0.1);
            currentMoved |= meter == 0 && r.FCurrent[0] != firstCurrent;
        }
    EXPECT_TRUE(currentMoved);
}

TEST(MeterModel, EnergyRisesWithThePowerDrawn) {
    const auto start = TSimClock::now();
    const TMeterModel model(false, start);
    const auto before = model.Reading(1, start);
    const auto after = model.Reading(1, start + 1h);
    // Watts over three phases become kilowatts; across exactly one hour that figure is also the
    // expected kWh. It samples only the start, hence the tolerance of half either way.
    const double meanKW =
        (before.FActivePower[0] + before.FActivePower[1] + before.FActivePower[2]) / 1000;
    EXPECT_GT(after.FEnergyImport, before.FEnergyImport);
    // An hour at a few kilowatts: a few kilowatt hours, not a jump of thousands.
    EXPECT_NEAR(after.FEnergyImport - before.FEnergyImport, meanKW, meanKW * 0.5);
    EXPECT_NEAR(after.FEnergyImportT1 + after.FEnergyImportT2, after.FEnergyImport, 1e-6);
}

TEST(MeterModel, LiveClockIsTheLocalTime) {
    const auto now = TSimClock::now();
    // Starting ten minutes earlier makes a clock stuck at the start time fail. Both sides below
    // use the same instant, so a second ticking over cannot split them.
    const TMeterModel model(false, now - 10min);
    const auto r = model.Reading(0, now);
    const TCalendar local = LocalCalendar(now);
    EXPECT_EQ(r.FClock.FYear, local.FYear);
    EXPECT_EQ(r.FClock.FMonth, local.FMonth);
    EXPECT_EQ(r.FClock.FDay, local.FDay);
    EXPECT_EQ(r.FClock.FHour, local.FHour);
    EXPECT_EQ(r.FClock.FMinute, local.FMinute);
    EXPECT_EQ(r.FClock.FSecond, local.FSecond);
}

TEST(MeterModel, FrozenValuesDoNotMove) {
    const auto start = TSimClock::now();
    const TMeterModel model(true, start);
    const auto a = model.Reading(2, start);
    const auto b = model.Reading(2, start + 5h);
    EXPECT_EQ(a.FVoltage[0], 230.1);
    // Phase index 1 of meter 2 reads 11.25, compared exactly.
    EXPECT_EQ(a.FCurrent[1], 7.25 + 4);
    EXPECT_EQ(a.FEnergyImport, b.FEnergyImport);
    EXPECT_EQ(a.FClock.FYear, 2024);
    EXPECT_EQ(b.FClock.FSecond, 5);
}

TEST(EntryValue, PicksTheQuantityByObisCodeAndTheUnitByDescription) {
    const TMeterModel model(true, TSimClock::now());
    // This instant differs from the one given to the constructor, which does not matter because a
    // frozen model ignores it.
    const auto r = model.Reading(0, TSimClock::now());
    const double total = r.FActivePower[0] + r.FActivePower[1] + r.FActivePower[2];
    // The two 1-0:1.8.0 rows share code and type, so only the unit in the description can explain
    // the factor of 1000 between them. Unknown and malformed codes give 0.
    struct {
        TConfigRecord FEntry;
        double FExpected;
    } cases[] = {
        {Entry("1-0:32.7.0", eFloat, "Tensione L1 (V)"), r.FVoltage[0]},
        {Entry("1-0:72.7.0", eFloat, "Tensione L3 (V)"), r.FVoltage[2]},
        {Entry("1-0:51.7.0", eFloat, "Corrente L2 (A)"), r.FCurrent[1]},
        {Entry("1-0:41.7.0", eInteger, "Potenza attiva L2 (W)"), r.FActivePower[1]},
        {Entry("1-0:1.7.0", eInteger, "Potenza (W)"), total},
        {Entry("1-0:1.7.0", eFloat, "Potenza (kW)"), total / 1000},
        {Entry("1-0:13.7.0", eFloat, "Fattore di potenza"), 0.95},
        {Entry("1-0:14.7.0", eFloat, "Frequenza di rete (Hz)"), 50},
        {Entry("1-0:1.8.0", eDouble, "Energia (kWh)"), r.FEnergyImport},
        {Entry("1-0:1.8.0", eDouble, "Energia (Wh)"), r.FEnergyImport * 1000},
        {Entry("1-0:1.8.2", eDouble, "Tariffa 2 (kWh)"), r.FEnergyImportT2},
        {Entry("0-0:96.7.21", eWord, "Interruzioni"), static_cast<double>(r.FPowerFailures)},
        {Entry("9-9:99.99.99", eFloat, "unknown"), 0},
        {Entry("not an obis code", eFloat, "x"), 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(EntryValue(c.FEntry, r).FNumber, c.FExpected)
            << c.FEntry.obis << " " << c.FEntry.desc;
    const auto date = EntryValue(Entry("0-0:1.0.0", eDate, "Data"), r);
    // Packs the date into one number: 2024 * 10000 + 1 * 100 + 31 = 20240131.
    EXPECT_EQ(date.FYear * 10000 + date.FMonth * 100 + date.FDay, 20240131);
    const auto tariff = EntryValue(Entry("0-0:96.14.0", eWord, "Tariffa"), r);
    EXPECT_EQ(tariff.FInteger, 1); // a Wednesday at half past nine
}

} // namespace
