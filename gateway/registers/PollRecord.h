// One poll as a row of the wide CSV log that rovan-poll writes and the trend window
// exports: the time, the address and meter, the duration and outcome, then one cell per
// register. One home for the format, so that both files open the same way.
#pragma once

#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/RegisterMap.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// A CSV cell: quoted, with its quotes doubled, when it holds a comma, a quote or a line end.
void AppendCSVField(std::string& pOut, std::string_view pText);

// A moment as ISO 8601 local time with milliseconds and the offset from UTC,
// "2024-01-31T09:30:05.250+01:00".
std::string IsoTimeText(std::chrono::system_clock::time_point pTime);

// What one poll of one address was. FValues is null for a poll that failed; a cell holds
// the value's exact text (ExactValueText: '.' as the decimal point whatever the locale,
// the shortest text that reads back to the same float32 or float64).
struct TPollRecord {
    std::string FTime; // IsoTimeText
    int FAddress = 0;  // TCP unit id or serial slave address
    int FMeter = 1;    // 1-5
    double FDurationMs = 0;
    std::string FOutcome; // "OK" or why the poll failed
    const std::vector<TGatewayValue>* FValues = nullptr;
};

inline constexpr const char* PollSucceededText = "OK";

// The register columns' names: the description, then the OBIS code in brackets when the
// entry has one.
std::string RegisterColumnName(const TConfigRecord& pRecord);
std::vector<std::string> RegisterColumnNames(const std::vector<TConfigRecord>& pRegs);
// A register's column in the log and the JSON lines: its name and its data type, so that the
// log of the 32-bit copy of a block never mixes with the log of the block itself.
std::string LogColumnName(const TConfigRecord& pRecord, bool pFloat32);

// The log's header line, with its line end.
std::string LogHeader(const std::vector<std::string>& pColumns);
// Appends one poll's row, with its line end; a failed poll leaves the register cells empty.
void AppendLogRow(std::string& pOut, const TPollRecord& pRecord, size_t pColumns);
