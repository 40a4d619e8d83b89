// The exporter's log: one logfmt line per event on the error output (as Prometheus's own
// exporters write it: ts=... level=... msg=... key=value ...), filtered by --log.level;
// and the lines of one probe, which a probe with debug=true returns instead of its page.
#pragma once

#include "Exposition.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum ELogLevel { llDebug, llInfo, llWarn, llError };

// "debug", "info", "warn" or "error".
bool ReadLogLevel(std::string_view pText, ELogLevel& pLevel);

struct TLogField {
    std::string FKey;
    std::string FValue;
};

struct TLogRecord {
    ELogLevel FLevel = llInfo;
    std::string FMessage;
    std::vector<TLogField> FFields;
};

// A value as logfmt writes it: bare when it has no space, '=', '"' or control character
// and is not empty, else quoted with \" \\ \n \t escaped.
std::string LogfmtValue(std::string_view pValue);
// ts=2024-01-31T09:30:05.123Z level=warn msg="..." and the fields, no line end.
std::string LogfmtLine(std::chrono::system_clock::time_point pTime, const TLogRecord& pRecord);

class TLogger {
public:
    TLogger(ELogLevel pLevel, std::FILE* pOut) : FLevel(pLevel), FOut(pOut) {}
    bool Enabled(ELogLevel pLevel) const { return pLevel >= FLevel; }
    // One whole line at a time, whichever thread writes.
    void Write(const TLogRecord& pRecord);

private:
    const ELogLevel FLevel;
    std::FILE* const FOut;
    std::mutex FMutex;
};

// What one probe did: a line per meter (debug) and its outcome, "probe failed" (warn) with
// target, module, the meter that failed, the reason and the duration, or "probe succeeded"
// (debug).
std::vector<TLogRecord> ProbeLogRecords(const std::string& pTarget, const std::string& pModule,
                                        const TProbeReport& pReport);
