/*
 * Makes up plausible electricity meter readings and picks from them the value a map entry asks
 * for. TMeterModel::Reading computes a complete reading from the meter index and the time, either
 * from fixed numbers or from slow sine waves, and derives powers, energies and tariff from those.
 * EntryValue then parses the entry's OBIS code, selects the quantity and scales it to the unit
 * named in the description. Nothing is stored between calls, so equal arguments give equal
 * readings.
 */
#include "tools/gateway_sim/MeterModel.h"

#include <cmath>
#include <ctime>
#include <numbers>
#include <string_view>

namespace {

constexpr double Pi = std::numbers::pi;

// The frozen moment and the frozen values, chosen so that every text is exact.
constexpr TCalendar FrozenClock{2024, 1, 31, 9, 30, 5, 3};

// Swings between -1 and 1 once per pPeriod seconds; pPhase is in radians and keeps phases and
// meters from moving together.
double Wave(double pSeconds, double pPeriod, double pPhase) {
    return std::sin(2 * Pi * pSeconds / pPeriod + pPhase);
}

// The C, D and E groups of an OBIS code "A-B:C.D.E"; false for anything else.
bool ParseObis(std::string_view pObis, int& pC, int& pD, int& pE) {
    // What stands before the colon is not checked. "1-0:32.7.0" gives 32, 7 and 0.
    const size_t colon = pObis.find(':');
    if (colon == std::string_view::npos)
        return false;
    // -1 marks a group without digits, so "1-0:1..0" is refused although it has both dots.
    int groups[3] = {-1, -1, -1};
    int index = 0;
    for (size_t i = colon + 1; i < pObis.size(); ++i) {
        const char c = pObis[i];
        if (c == '.') {
            if (++index > 2)
                return false;
        } else if (c >= '0' && c <= '9') {
            // Checking the limit after each digit also keeps a long run of digits from overflowing
            // the int.
            groups[index] = (groups[index] < 0 ? 0 : groups[index] * 10) + (c - '0');
            if (groups[index] > 255)
                return false;
        } else {
            return false;
        }
    }
    if (index != 2 || groups[0] < 0 || groups[1] < 0 || groups[2] < 0)
        return false;
    pC = groups[0];
    pD = groups[1];
    pE = groups[2];
    return true;
}

// The unit in the last parentheses of a description, "" when there is none.
std::string_view Unit(std::string_view pDesc) {
    const size_t open = pDesc.rfind('(');
    const size_t close = pDesc.rfind(')');
    // The last of each parenthesis is taken, so "Power (L1) (kW)" gives "kW"; a ")" before the
    // last "(" counts as no unit.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    return pDesc.substr(open + 1, close - open - 1);
}

// A power in W or var, shown in the description's unit.
double PowerIn(double pWatts, std::string_view pUnit) {
    return (pUnit == "kW" || pUnit == "kvar" || pUnit == "kVA") ? pWatts / 1000 : pWatts;
}

// An energy in kWh or kvarh, shown in the description's unit.
double EnergyIn(double pKWh, std::string_view pUnit) {
    return (pUnit == "Wh" || pUnit == "varh") ? pKWh * 1000 : pKWh;
}

// Fills both forms, so the entry's register type can use either: 7.452 is also stored as the
// integer 7. llround rounds halves away from zero.
TEntryValue Number(double pValue) {
    TEntryValue v;
    v.FNumber = pValue;
    v.FInteger = std::llround(pValue);
    return v;
}

TEntryValue Moment(const TCalendar& pTime) {
    TEntryValue v;
    v.FYear = pTime.FYear;
    v.FMonth = pTime.FMonth;
    v.FDay = pTime.FDay;
    v.FHour = pTime.FHour;
    v.FMinute = pTime.FMinute;
    v.FSecond = pTime.FSecond;
    return v;
}

} // namespace

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and January. Weekdays run
// from 0 for Sunday. localtime_r writes to the local tm, so server threads can call this at the
// same time.
TCalendar LocalCalendar(TSimClock::time_point pTime) {
    const std::time_t t = TSimClock::to_time_t(pTime);
    std::tm local{};
    localtime_r(&t, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     local.tm_wday};
}

TMeterModel::TMeterModel(bool pFrozen, TSimClock::time_point pStart)
    : FFrozen(pFrozen), FStart(pStart) {}

TMeterReading TMeterModel::Reading(int pMeterIndex, TSimClock::time_point pNow) const {
    TMeterReading r;
    const double m = pMeterIndex;
    // Every meter draws a little more than the one before it.
    const double baseCurrent = 8 + 2 * m;
    const double energyBase = 12345.67 + 1000 * m;
    if (FFrozen) {
        const double voltages[3] = {230.1, 229.8, 231.2};
        const double currents[3] = {8.5, 7.25, 9.75};
        for (int p = 0; p < 3; ++p) {
            r.FVoltage[p] = voltages[p];
            r.FCurrent[p] = currents[p] + 2 * m;
        }
        r.FPowerFactor = 0.95;
        r.FFrequency = 50;
        r.FClock = FrozenClock;
        r.FEnergyImport = energyBase;
    } else {
        // The shift of 7 seconds per meter moves the waves alone; the energy below counts from the
        // unshifted start.
        const double s =
            std::chrono::duration<double>(pNow - FStart).count() + 7 * m; // meters out of step
        for (int p = 0; p < 3; ++p) {
            // The amplitudes add up to 2.2, so the voltage stays within 227.8 to 232.2 V. The
            // current likewise stays within 30 % of its base, 5.6 to 10.4 A for meter 0.
            r.FVoltage[p] = 230 + 1.8 * Wave(s, 37, p + m) + 0.4 * Wave(s, 5.3, 2 * p);
            r.FCurrent[p] = baseCurrent * (1 + 0.25 * Wave(s, 53, 2.1 * p) + 0.05 * Wave(s, 7, p));
        }
        // Stays between 0.91 and 0.97, inside the range acos needs for the reactive power below.
        r.FPowerFactor = 0.94 + 0.03 * Wave(s, 71, m);
        r.FFrequency = 50 + 0.03 * Wave(s, 29, m);
        r.FClock = LocalCalendar(pNow);
        // Energy rises at the meter's mean power from its reading at start-up.
        const double meanKW = 3 * 230 * baseCurrent * 0.94 / 1000;
        // Uses a constant mean instead of summing the waving power, so no history is needed. Meter
        // 0 has a mean of 5.19 kW and gains about 5.19 kWh an hour.
        r.FEnergyImport =
            energyBase + meanKW * std::chrono::duration<double>(pNow - FStart).count() / 3600;
    }
    double total = 0;
    for (int p = 0; p < 3; ++p) {
        r.FActivePower[p] = r.FVoltage[p] * r.FCurrent[p] * r.FPowerFactor;
        total += r.FActivePower[p];
    }
    // The phase currents 120 degrees apart; their sum flows back in the neutral.
    double re = 0, im = 0;
    for (int p = 0; p < 3; ++p) {
        // Equal currents cancel to zero. The frozen 8.5, 7.25 and 9.75 A give re = 0 and im =
        // -2.165, so 2.165 A in the neutral; the equal extra current per meter does not change
        // that.
        re += r.FCurrent[p] * std::cos(2 * Pi * p / 3);
        im += r.FCurrent[p] * std::sin(2 * Pi * p / 3);
    }
    r.FNeutralCurrent = std::hypot(re, im);
    // Reactive power is active power times the tangent of the phase angle, whose cosine is the
    // power factor: at 0.95 it is about 0.329 of the total.
    r.FReactivePower = total * std::tan(std::acos(r.FPowerFactor));
    r.FActivePowerExport = 0;
    r.FReactivePowerExport = 0;
    r.FEnergyImportT1 = r.FEnergyImport * 0.625;
    // Taken as the remainder, so that the two tariffs add up to the total register.
    r.FEnergyImportT2 = r.FEnergyImport - r.FEnergyImportT1;
    r.FEnergyExport = 12.5 + 3 * m;
    r.FReactiveEnergyImport = r.FEnergyImport * 0.25;
    r.FReactiveEnergyExport = 4.25 + m;
    // The factor 1.35 keeps the maximum above the live total, which peaks at about 1.27 times 3 *
    // 230 * baseCurrent. Meter 0 shows 7.452 kW.
    r.FMaxDemand = 3 * 230 * baseCurrent * 1.35 / 1000;
    r.FMaxDemandTime = r.FClock;
    r.FMaxDemandTime.FHour = 8;
    r.FMaxDemandTime.FMinute = 15;
    r.FMaxDemandTime.FSecond = 0;
    // Peak tariff on working days from 8 to 19.
    const bool workingDay = r.FClock.FWeekday >= 1 && r.FClock.FWeekday <= 5;
    // The end hour is excluded: 18:59 on a Friday is tariff 1, 19:00 is tariff 2, as is the whole
    // weekend.
    r.FTariff = workingDay && r.FClock.FHour >= 8 && r.FClock.FHour < 19 ? 1 : 2;
    r.FPowerFailures = 3 + pMeterIndex;
    return r;
}

TEntryValue EntryValue(const TConfigRecord& pEntry, const TMeterReading& pReading) {
    int c = 0, d = 0, e = 0;
    // A code that does not parse, or that matches no case below, gives a default TEntryValue
    // instead of an error.
    if (!ParseObis(pEntry.obis, c, d, e))
        return {};
    const std::string_view unit = Unit(pEntry.desc);
    const auto& r = pReading;
    if (c == 1 && d == 0 && e == 0) // the meter's clock
        return Moment(r.FClock);
    if (c == 96 && d == 14)
        return Number(r.FTariff);
    // Has to come before the d == 7 block, where c = 96 would end in the default case.
    if (c == 96 && d == 7)
        return Number(r.FPowerFailures);
    if (d == 7) {
        // Integer division maps 21, 31 and 32 to 1, 41, 51 and 52 to 2, and 61, 71 and 72 to 3.
        // The index phase - 1 is used just for those codes, since 0 would give -1.
        const int phase = c / 20; // 1-3 for the phase codes, 0 for the totals
        if (c == 32 || c == 52 || c == 72)
            return Number(r.FVoltage[phase - 1]);
        if (c == 31 || c == 51 || c == 71)
            return Number(r.FCurrent[phase - 1]);
        if (c == 91)
            return Number(r.FNeutralCurrent);
        if (c == 21 || c == 41 || c == 61)
            return Number(PowerIn(r.FActivePower[phase - 1], unit));
        const double total = r.FActivePower[0] + r.FActivePower[1] + r.FActivePower[2];
        switch (c) {
        case 1:
        case 15:
            return Number(PowerIn(total, unit));
        case 2:
            return Number(PowerIn(r.FActivePowerExport, unit));
        case 3:
            return Number(PowerIn(r.FReactivePower, unit));
        case 4:
            return Number(PowerIn(r.FReactivePowerExport, unit));
        case 13:
            return Number(r.FPowerFactor);
        case 14:
            return Number(r.FFrequency);
        default:
            return {};
        }
    }
    if (d == 8) {
        switch (c) {
        case 1:
            // An e other than 1 or 2 gives the total, not an empty value.
            return Number(EnergyIn(e == 1   ? r.FEnergyImportT1
                                   : e == 2 ? r.FEnergyImportT2
                                            : r.FEnergyImport,
                                   unit));
        case 2:
            return Number(EnergyIn(r.FEnergyExport, unit));
        case 3:
            return Number(EnergyIn(r.FReactiveEnergyImport, unit));
        case 4:
            return Number(EnergyIn(r.FReactiveEnergyExport, unit));
        default:
            return {};
        }
    }
    if (c == 1 && d == 6) {
        TEntryValue v = pEntry.regType == eTimeStamp12 ? Moment(r.FMaxDemandTime) : TEntryValue{};
        // PowerIn takes watts, so the kW figure is multiplied first; without a unit it is shown in
        // kW. A time stamp entry carries both the moment and this number.
        v.FNumber = PowerIn(r.FMaxDemand * 1000, unit.empty() ? "kW" : unit);
        v.FInteger = std::llround(v.FNumber);
        return v;
    }
    return {};
}
