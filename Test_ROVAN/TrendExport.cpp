#include "Test_ROVAN/TrendExport.h"

#include "gateway/registers/PollRecord.h"

#include <chrono>
#include <cmath>

std::string TrendCsv(const TTrendHistory& pHistory, size_t pFirst, size_t pLast,
                     const std::vector<std::string>& pColumns, int pAddress, int pMeter) {
    std::string out = LogHeader(pColumns);
    // The trend keeps each value as the double the gateway's value reads as (a 32-bit
    // value as its shortest text): the log's exact text of that double is the same text.
    std::vector<TGatewayValue> values(pColumns.size());
    for (size_t p = pFirst; p < pLast && p < pHistory.Size(); ++p) {
        bool any = false;
        for (size_t s = 0; s < pColumns.size(); ++s) {
            const double value = pHistory.Value(s, p);
            values[s].FKind = std::isnan(value) ? vkUndecoded : vkFloat64;
            values[s].FNumber = value;
            any = any || !std::isnan(value);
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
