/*
 * Turns log records into single logfmt lines and hands them to one background thread that writes
 * them out. Write formats on the caller's thread and appends to FQueued; Run swaps that buffer out
 * and passes it to WriteOut. FMutex guards the queue, the drop count and the stop state, and is
 * not held during output. The destructor sets the stop state, then joins the thread.
 * ProbeLogRecords is separate from the logger: it only builds records from a finished probe
 * report.
 */
#include "tools/exporter/ProbeLog.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Accepts exactly the names LevelName writes, case included; on false pLevel is left as it was.
bool ReadLogLevel(std::string_view pText, ELogLevel& pLevel) {
    for (ELogLevel level : {llDebug, llInfo, llWarn, llError})
        if (pText == LevelName(level)) {
            pLevel = level;
            return true;
        }
    return false;
}

// A backslash alone does not cause quoting, so a\b stays bare, while a b\c becomes "a b\\c".
std::string LogfmtValue(std::string_view pValue) {
    bool quote = pValue.empty();
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as control characters
    // where char is signed.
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
    // The part below a second: 1706693405123 ms gives 1706693405 s and 123, written as 05.123Z.
    const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    std::string line = std::string("ts=") + stamp + " level=" + LevelName(pRecord.FLevel) +
                       " msg=" + LogfmtValue(pRecord.FMessage);
    // Keys go out as they are, without quoting, so a key must hold no space, '=' or quote.
    for (const auto& field : pRecord.FFields)
        line += " " + field.FKey + "=" + LogfmtValue(field.FValue);
    return line;
}

// FWriter is declared last in the class, so the mutex, the condition and the queue exist before
// Run starts using them.
TLogger::TLogger(ELogLevel pLevel, int pOutFd, size_t pMaxQueued,
                 std::chrono::milliseconds pFlushTime)
    : FLevel(pLevel), FOutFd(pOutFd), FMaxQueued(pMaxQueued), FFlushTime(pFlushTime),
      FWriter([this] { Run(); }) {}

TLogger::~TLogger() {
    {
        // Flag and deadline change under one lock, so FlushTimeOver cannot see the stop with an
        // unset deadline.
        const std::lock_guard lock(FMutex);
        FStopping = true;
        FFlushDeadline = std::chrono::steady_clock::now() + FFlushTime;
    }
    FWake.notify_one();
    FWriter.join();
}

void TLogger::Write(const TLogRecord& pRecord) {
    if (!Enabled(pRecord.FLevel))
        return;
    // Formatted before the lock is taken, so other logging threads wait only for the append.
    const std::string line = LogfmtLine(std::chrono::system_clock::now(), pRecord) + "\n";
    {
        const std::lock_guard lock(FMutex);
        // The line end counts too: with a limit of 100 and 80 bytes queued, a 20-byte line fits
        // and a 21-byte one is dropped whole. A batch already swapped out by Run no longer counts.
        if (FQueued.size() + line.size() > FMaxQueued) {
            ++FDropped;
            return;
        }
        FQueued += line;
    }
    FWake.notify_one();
}

void TLogger::Run() {
    std::string batch;
    for (;;) {
        {
            std::unique_lock lock(FMutex);
            FWake.wait(lock, [this] { return FStopping || !FQueued.empty() || FDropped > 0; });
            // This warning goes straight into the queue, past both the level filter and the size
            // limit.
            if (FDropped > 0) {
                // After the lines that were kept, as the dropped ones came after them.
                FQueued += LogfmtLine(std::chrono::system_clock::now(),
                                      {llWarn,
                                       "log lines dropped",
                                       {{"count", std::to_string(FDropped)},
                                        {"reason", "the log output did not keep up"}}}) +
                           "\n";
                FDropped = 0;
            }
            if (FQueued.empty())
                return; // stopping, everything written
            // batch is empty here, so the swap empties the queue and the slow write runs without
            // the lock.
            batch.swap(FQueued);
        }
        const bool written = WriteOut(batch);
        batch.clear();
        // The unwritten rest of the batch is discarded. While the logger is still running the loop
        // goes on, and later lines get their own attempt.
        if (!written) {
            const std::lock_guard lock(FMutex);
            if (FStopping)
                return;
        }
    }
}

// False until the destructor has run its first step, so a stalled output is waited for without
// limit before then.
bool TLogger::FlushTimeOver() {
    const std::lock_guard lock(FMutex);
    return FStopping && std::chrono::steady_clock::now() >= FFlushDeadline;
}

bool TLogger::WriteOut(std::string_view pBatch) {
    // A pipe that says it takes more takes at least one page at once.
    constexpr size_t piece = 4096;
    while (!pBatch.empty()) {
        pollfd ready{FOutFd, POLLOUT, 0};
        // The short time-out lets a stalled write notice the stop, since FWake cannot interrupt
        // poll.
        const int rc = ::poll(&ready, 1, 50);
        if (rc < 0 && errno != EINTR)
            return false;
        // Error and hang-up events go on to write as well, whose errno then decides whether to
        // retry or give up.
        if (rc <= 0 || !(ready.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
            if (FlushTimeOver())
                return false;
            continue;
        }
        const ssize_t sent = ::write(FOutFd, pBatch.data(), std::min(pBatch.size(), piece));
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false; // the output is gone: nothing more can be said there
        }
        // A write may take less than offered; the loop continues from the first unsent byte.
        pBatch.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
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
        // Availability is known only for a block that was read, so the field is left out
        // otherwise.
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
    // At level info a logger thus shows failed probes only.
    TLogRecord outcome{pReport.FSuccess ? llDebug : llWarn,
                       pReport.FSuccess ? "probe succeeded" : "probe failed",
                       {{"target", pTarget}, {"module", pModule}}};
    if (!pReport.FSuccess) {
        // A failure of the whole probe, such as a port that stayed busy, names no meter.
        if (pReport.FFailedMeter > 0)
            outcome.FFields.push_back({"meter", std::to_string(pReport.FFailedMeter)});
        outcome.FFields.push_back({"reason", pReport.FError});
    }
    outcome.FFields.push_back({"duration_seconds", Seconds(pReport.FDurationSeconds)});
    records.push_back(std::move(outcome));
    return records;
}
