/*
 * Lays polls out as CSV text: LogHeader writes the fixed columns and the register columns, and
 * AppendLogRow writes each row in that same order. The column count given to AppendLogRow must
 * match the names given to LogHeader, or cells drift away from their titles. Free text passes
 * through AppendCSVField for quoting. No state is kept between calls.
 */
#include "gateway/registers/PollRecord.h"

#include "gateway/registers/RegisterMap.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

std::string IsoTimeText(std::chrono::system_clock::time_point pTime) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(pTime);
    const auto millis = duration_cast<milliseconds>(pTime.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // strftime's %z gives +0100; ISO 8601's extended form wants +01:00.
    const long offset = local.tm_gmtoff;
    // The sign is split off first so that / and % work on a non-negative number: -12600 seconds
    // gives 210 minutes, written as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", static_cast<int>(millis),
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string RegisterColumnName(const TConfigRecord& pRecord) {
    return pRecord.obis.empty() ? pRecord.desc : pRecord.desc + " [" + pRecord.obis + "]";
}

std::string LogColumnName(const TConfigRecord& pRecord, bool pFloat32) {
    return RegisterColumnName(pRecord) + " " + DataTypeName(pRecord.regType, pFloat32);
}

std::vector<std::string> RegisterColumnNames(const std::vector<TConfigRecord>& pRegs) {
    std::vector<std::string> names;
    names.reserve(pRegs.size());
    for (const auto& reg : pRegs)
        names.push_back(RegisterColumnName(reg));
    return names;
}

namespace {

constexpr const char* FixedColumns = "time,address,meter,duration_ms,outcome";

void AppendDuration(std::string& pOut, double pMs) {
    char text[32];
    // to_chars ignores the locale, so a decimal comma can never split the cell. A number too long
    // for the buffer leaves the cell empty.
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, pMs, std::chars_format::fixed, 1);
    if (error == std::errc())
        pOut.append(text, end);
}

} // namespace

std::string LogHeader(const std::vector<std::string>& pColumns) {
    std::string text = FixedColumns;
    for (const auto& column : pColumns) {
        text += ',';
        AppendCSVField(text, column);
    }
    return text + "\n";
}

void AppendLogRow(std::string& pOut, const TPollRecord& pRecord, size_t pColumns) {
    pOut += pRecord.FTime;
    pOut += ',';
    pOut += std::to_string(pRecord.FAddress);
    pOut += ',';
    pOut += std::to_string(pRecord.FMeter);
    pOut += ',';
    AppendDuration(pOut, pRecord.FDurationMs);
    pOut += ',';
    AppendCSVField(pOut, pRecord.FOutcome);
    // Counts columns rather than values, so a poll with null or too few values still writes every
    // comma: three columns without values end the row in ",,,".
    for (size_t c = 0; c < pColumns; ++c) {
        pOut += ',';
        if (pRecord.FValues && c < pRecord.FValues->size())
            AppendCSVField(pOut, ExactValueText((*pRecord.FValues)[c]));
    }
    pOut += '\n';
}

void AppendCSVField(std::string& pOut, std::string_view pText) {
    // One pass over the text (find_first_of looks up the set once per character).
    const bool plain = std::none_of(pText.begin(), pText.end(), [](char c) {
        return c == ',' || c == '"' || c == '\r' || c == '\n';
    });
    if (plain) {
        pOut += pText;
        return;
    }
    pOut += '"';
    for (char c : pText) {
        // A quote inside the text is written twice: 5" pipe becomes "5"" pipe".
        if (c == '"')
            pOut += '"';
        pOut += c;
    }
    pOut += '"';
}
