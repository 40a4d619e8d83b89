// The exporter's log: one logfmt line per event on the error output (as Prometheus's own
// exporters write it: ts=... level=... msg=... key=value ...), filtered by --log.level;
// and the lines of one probe, which a probe with debug=true returns instead of its page.
#pragma once

#include "tools/exporter/Exposition.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// Lines go to their output from a thread of the logger's own, so no thread that logs (the
// HTTP loop above all) ever waits for the output: a journal or a pipe that stops reading
// holds only the logger's thread. At most pMaxQueued bytes wait; a line beyond them is
// dropped and counted, and a warning with the count follows once the output takes lines
// again. At the end the lines still waiting are written while the output takes them, for at
// most pFlushTime; a stalled output cannot hold the program's exit longer.
class TLogger {
public:
    TLogger(ELogLevel pLevel, int pOutFd, size_t pMaxQueued = size_t(1) << 20,
            std::chrono::milliseconds pFlushTime = std::chrono::seconds(2));
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    bool Enabled(ELogLevel pLevel) const { return pLevel >= FLevel; }
    // One whole line, whichever thread writes; never waits for the output.
    void Write(const TLogRecord& pRecord);

private:
    void Run();
    // The batch to the output in pieces it takes without blocking; false when the output
    // failed or the end's flush time ran out.
    bool WriteOut(std::string_view pBatch);
    bool FlushTimeOver();

    const ELogLevel FLevel;
    const int FOutFd;
    const size_t FMaxQueued;
    const std::chrono::milliseconds FFlushTime;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::string FQueued;
    size_t FDropped = 0;
    bool FStopping = false;
    std::chrono::steady_clock::time_point FFlushDeadline;
    std::thread FWriter;
};

// What one probe did: a line per meter (debug) and its outcome, "probe failed" (warn) with
// target, module, the meter that failed, the reason and the duration, or "probe succeeded"
// (debug).
std::vector<TLogRecord> ProbeLogRecords(const std::string& pTarget, const std::string& pModule,
                                        const TProbeReport& pReport);
