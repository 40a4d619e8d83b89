// The Prometheus text exposition format (version 0.0.4) of a probe and of the exporter's
// own metrics.
#pragma once

#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/RegisterMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view pValue);
// A sample value: the shortest text that reads back the same double; NaN, +Inf, -Inf. A
// 32-bit value arrives as the double of its shortest text (TGatewayValue), so 0.987f is
// exposed as 0.987.
std::string SampleValueText(double pValue);

// What every probe of one meter of a module has in common: the map's entries with this
// meter's addresses, and the text each exposed entry's sample starts with,
// 'rovan_meter_value{meter="1",obis="...",description="...",address="..."} ' (empty for an
// entry that is not exposed as a value: the firmware word, dates, times, time stamps).
struct TMeterLayout {
    std::vector<TConfigRecord> FRegs;
    std::vector<std::string> FSampleHeads;
};
std::shared_ptr<const TMeterLayout> MakeMeterLayout(int pMeter, std::vector<TConfigRecord> pRegs);

// What one meter block of a probe brought.
struct TMeterReadout {
    int FMeter = 1;
    // The block was read whole and decoded.
    bool FRead = false;
    // The gateway has data from the meter (false: every value "<N/A>").
    bool FAvailable = false;
    // The map entries with this block's addresses (null until the block is read), and
    // their decoded values.
    std::shared_ptr<const TMeterLayout> FLayout;
    std::vector<TGatewayValue> FValues;
    // The gateway answered the block with an exception, of this code (0 is a code too).
    bool FException = false;
    uint8_t FExceptionCode = 0;
    std::string FError;
};

struct TProbeReport {
    bool FSuccess = false;
    double FDurationSeconds = 0;
    std::vector<TMeterReadout> FMeters;
    // Why the probe failed, for the exporter's log (not exposed), and the meter whose block
    // failed first (0: the probe failed before any meter, or apart from them).
    std::string FError;
    int FFailedMeter = 0;
};

// Seconds since the epoch of "dd/mm/yyyy" and "hh:mm:ss" read as UTC; false when either is
// not a real date or time.
bool MeterClockSeconds(const std::string& pDate, const std::string& pTime, int64_t& pSeconds);
// The same from the packed values the gateway sends (YYYYMMDD, HHMMSS), as decoded: the
// exposition never reads a number back out of a text.
bool MeterClockSeconds(int64_t pDate, int64_t pTime, int64_t& pSeconds);

// The page a probe answers with.
std::string ProbeExposition(const TProbeReport& pReport);

// Appends "# HELP" and "# TYPE" lines.
void AppendFamilyHeader(std::string& pOut, std::string_view pName, std::string_view pHelp,
                        std::string_view pType);
