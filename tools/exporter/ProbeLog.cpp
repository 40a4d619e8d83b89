#include "ProbeLog.h"

#include <ctime>

namespace {

const char* LevelName(ELogLevel pLevel) {
    switch (pLevel) {
    case llDebug:
        return "debug";
    case llInfo:
        return "info";
    case llWarn:
        return "warn";
    case llError:
        return "error";
    }
    return "info";
}

std::string Seconds(double pSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", pSeconds);
    return text;
}

} // namespace

bool ReadLogLevel(std::string_view pText, ELogLevel& pLevel) {
    for (ELogLevel level : {llDebug, llInfo, llWarn, llError})
        if (pText == LevelName(level)) {
            pLevel = level;
            return true;
        }
    return false;
}

std::string LogfmtValue(std::string_view pValue) {
    bool quote = pValue.empty();
    for (char c : pValue)
        quote = quote || c == ' ' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20 ||
                c == 0x7F;
    if (!quote)
        return std::string(pValue);
    std::string text = "\"";
    for (char c : pValue) {
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            // Other control characters would let a target's text forge a line or a field.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                text += escaped;
            } else {
                text += c;
            }
        }
    }
    return text + "\"";
}

std::string LogfmtLine(std::chrono::system_clock::time_point pTime, const TLogRecord& pRecord) {
    using namespace std::chrono;
    const auto sinceEpoch = pTime.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    std::string line = std::string("ts=") + stamp + " level=" + LevelName(pRecord.FLevel) +
                       " msg=" + LogfmtValue(pRecord.FMessage);
    for (const auto& field : pRecord.FFields)
        line += " " + field.FKey + "=" + LogfmtValue(field.FValue);
    return line;
}

void TLogger::Write(const TLogRecord& pRecord) {
    if (!Enabled(pRecord.FLevel))
        return;
    const std::string line = LogfmtLine(std::chrono::system_clock::now(), pRecord) + "\n";
    const std::lock_guard lock(FMutex);
    std::fwrite(line.data(), 1, line.size(), FOut);
    std::fflush(FOut);
}

std::vector<TLogRecord> ProbeLogRecords(const std::string& pTarget, const std::string& pModule,
                                        const TProbeReport& pReport) {
    std::vector<TLogRecord> records;
    for (const auto& meter : pReport.FMeters) {
        TLogRecord record{
            llDebug,
            "meter block",
            {{"target", pTarget}, {"module", pModule}, {"meter", std::to_string(meter.FMeter)}}};
        record.FFields.push_back({"read", meter.FRead ? "true" : "false"});
        if (meter.FRead)
            record.FFields.push_back({"available", meter.FAvailable ? "true" : "false"});
        if (meter.FException)
            record.FFields.push_back({"exception", std::to_string(meter.FExceptionCode)});
        if (!meter.FError.empty())
            record.FFields.push_back({"reason", meter.FError});
        else if (!meter.FRead)
            record.FFields.push_back({"reason", "not polled"});
        records.push_back(std::move(record));
    }
    TLogRecord outcome{pReport.FSuccess ? llDebug : llWarn,
                       pReport.FSuccess ? "probe succeeded" : "probe failed",
                       {{"target", pTarget}, {"module", pModule}}};
    if (!pReport.FSuccess) {
        if (pReport.FFailedMeter > 0)
            outcome.FFields.push_back({"meter", std::to_string(pReport.FFailedMeter)});
        outcome.FFields.push_back({"reason", pReport.FError});
    }
    outcome.FFields.push_back({"duration_seconds", Seconds(pReport.FDurationSeconds)});
    records.push_back(std::move(outcome));
    return records;
}
