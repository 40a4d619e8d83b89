/*
 * Writes a range of recorded polls as CSV text, one header line and then one line for each poll.
 * TrendCsv builds the lines in a single string, with TimeText for the time, AppendField for texts
 * that may need quotes and TrendValueText for the numbers.
 */
#include "TrendExport.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {

void AppendField(std::string& pOut, const std::string& pText) {
    // Only a text with a comma, quote or line break is quoted; inside it each quote is doubled, so
    // a"b becomes "a""b".
    if (pText.find_first_of(",\"\r\n") == std::string::npos) {
        pOut += pText;
        return;
    }
    pOut += '"';
    for (char c : pText) {
        if (c == '"')
            pOut += '"';
        pOut += c;
    }
    pOut += '"';
}

std::string TimeText(int64_t pTimeMs) {
    const std::time_t seconds = static_cast<std::time_t>(pTimeMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset is in seconds east of UTC. Its sign is printed apart from its size: -12600 gives
    // 210 minutes, written as -03:30.
    const long minutes = (local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff) / 60;
    // Starts at n, over the end mark strftime left, so milliseconds and offset directly follow the
    // seconds.
    std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", static_cast<int>(pTimeMs % 1000),
                  local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

} // namespace

std::string TrendValueText(double pValue) {
    // A NaN becomes an empty field; the comma before it is still written, so later columns stay in
    // place.
    if (std::isnan(pValue))
        return {};
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, pValue);
    // to_chars writes no end mark, so the string is cut at the end it returns.
    return error == std::errc() ? std::string(text, end) : std::string();
}

std::string TrendCsv(const TTrendHistory& pHistory, size_t pFirst, size_t pLast,
                     const std::vector<std::string>& pNames, int pAddress, int pMeter) {
    std::string out = "time,address,meter,duration_ms,outcome";
    for (const auto& name : pNames) {
        out += ',';
        AppendField(out, name);
    }
    out += '\n';
    // pLast may exceed the history's size; an empty range gives the header alone.
    for (size_t p = pFirst; p < pLast && p < pHistory.Size(); ++p) {
        out += TimeText(pHistory.TimeMs(p));
        out += ',' + std::to_string(pAddress) + ',' + std::to_string(pMeter) + ',';
        char duration[32];
        const auto [end, error] =
            std::to_chars(duration, duration + sizeof duration, pHistory.DurationMs(p),
                          std::chars_format::fixed, 1);
        if (error == std::errc())
            out.append(duration, end);
        out += ',';
        AppendField(out, pHistory.Outcome(p));
        // The names set the number of value columns, as in the header, so pHistory needs a series
        // for each name, in the same order.
        for (size_t s = 0; s < pNames.size(); ++s) {
            out += ',';
            out += TrendValueText(pHistory.Value(s, p));
        }
        out += '\n';
    }
    return out;
}
