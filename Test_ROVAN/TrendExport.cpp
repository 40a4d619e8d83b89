#include "TrendExport.h"

#include "PollRecord.h"

#include <charconv>
#include <chrono>
#include <cmath>

std::string TrendValueText(double pValue) {
    if (std::isnan(pValue))
        return {};
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, pValue);
    return error == std::errc() ? std::string(text, end) : std::string();
}

std::string TrendCsv(const TTrendHistory& pHistory, size_t pFirst, size_t pLast,
                     const std::vector<std::string>& pColumns, int pAddress, int pMeter) {
    std::string out = LogHeader(pColumns);
    std::vector<std::string> values(pColumns.size());
    for (size_t p = pFirst; p < pLast && p < pHistory.Size(); ++p) {
        bool any = false;
        for (size_t s = 0; s < pColumns.size(); ++s) {
            values[s] = TrendValueText(pHistory.Value(s, p));
            any = any || !values[s].empty();
        }
        TPollRecord record;
        record.FTime = IsoTimeText(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(pHistory.TimeMs(p))));
        record.FAddress = pAddress;
        record.FMeter = pMeter;
        record.FDurationMs = pHistory.DurationMs(p);
        record.FOutcome = pHistory.Outcome(p);
        // A poll that brought nothing leaves its cells empty, as the log does.
        record.FValues = any ? &values : nullptr;
        AppendLogRow(out, record, pColumns.size());
    }
    return out;
}
