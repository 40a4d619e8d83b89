// The simulated MT880 meters behind the gateway: what each map entry reads at a given
// moment. Voltages stay near 230 V, currents and powers move, energies rise with the
// power drawn, and the meter's clock is the local date and time.
#pragma once

#include "gateway/registers/RegisterMap.h"
#include "tools/gateway_sim/RegisterEncode.h"

#include <chrono>

using TSimClock = std::chrono::system_clock;

// The calendar fields of a moment in local time.
struct TCalendar {
    int FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMinute = 0, FSecond = 0, FWeekday = 0;
};

// The physical state of one meter, in volts, amperes, watts, vars and kilowatt hours.
struct TMeterReading {
    double FVoltage[3] = {};
    double FCurrent[3] = {};
    double FNeutralCurrent = 0;
    double FActivePower[3] = {};
    double FActivePowerExport = 0;
    double FReactivePower = 0;
    double FReactivePowerExport = 0;
    double FPowerFactor = 0;
    double FFrequency = 0;
    double FEnergyImport = 0; // kWh
    double FEnergyImportT1 = 0;
    double FEnergyImportT2 = 0;
    double FEnergyExport = 0;
    double FReactiveEnergyImport = 0; // kvarh
    double FReactiveEnergyExport = 0;
    double FMaxDemand = 0; // kW
    int FTariff = 1;
    int FPowerFailures = 0;
    TCalendar FClock;
    TCalendar FMaxDemandTime;
};

class TMeterModel {
public:
    // A frozen model always reads the same values at the same fixed moment (31/01/2024
    // 09:30:05), so that tests can compare exact texts; a live one moves with pNow.
    TMeterModel(bool pFrozen, TSimClock::time_point pStart);

    bool Frozen() const { return FFrozen; }
    TMeterReading Reading(int pMeterIndex, TSimClock::time_point pNow) const;

private:
    bool FFrozen;
    TSimClock::time_point FStart;
};

// The value of a map entry in the unit its description names ("(kW)", "(W)", "(kvarh)"
// ...), chosen by the entry's OBIS code; 0 for codes the meters do not know.
TEntryValue EntryValue(const TConfigRecord& pEntry, const TMeterReading& pReading);

// The calendar fields of a moment in the local time zone.
TCalendar LocalCalendar(TSimClock::time_point pTime);
