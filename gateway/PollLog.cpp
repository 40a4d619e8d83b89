/*
 * Turns a text of addresses into the list a run polls, and records polls as JSON lines or as rows
 * appended to a log file. Log text passes from Append to WriteAll, which leaves the cause of a
 * failure in errno for Append to put into words. Open has to succeed before Append is used,
 * because it supplies the descriptor that the destructor closes.
 */
#include "PollLog.h"

#include "GatewayValueJson.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

// The result is stored in bytes, so pMin and pMax must lie within 0-255. On failure pAddresses can
// still hold the parts read before the wrong one, so use it only after true.
bool ParseAddressList(std::string_view pText, int pMin, int pMax, std::vector<uint8_t>& pAddresses,
                      std::string& pError) {
    pAddresses.clear();
    auto number = [&](std::string_view pPart, int& pValue) {
        const char* end = pPart.data() + pPart.size();
        const auto [at, error] = std::from_chars(pPart.data(), end, pValue);
        // The number must fill the whole part: "5x", " 5" and an empty part are refused, as is a
        // value too large for int.
        return !pPart.empty() && error == std::errc() && at == end;
    };
    size_t start = 0;
    // The test is <= so that an empty text, or the empty part after a last comma as in "1,", is
    // still read and refused.
    while (start <= pText.size()) {
        const size_t comma = std::min(pText.find(',', start), pText.size());
        const std::string_view part = pText.substr(start, comma - start);
        const size_t dash = part.find('-');
        int first = 0, last = 0;
        const bool read = dash == std::string_view::npos ? number(part, first) && number(part, last)
                                                         : number(part.substr(0, dash), first) &&
                                                               number(part.substr(dash + 1), last);
        if (!read || first > last) {
            pError = "\"" + std::string(part) + "\" is not an address or a range FROM-TO";
            return false;
        }
        if (first < pMin || last > pMax) {
            pError = "\"" + std::string(part) + "\" is outside " + std::to_string(pMin) + "-" +
                     std::to_string(pMax);
            return false;
        }
        // Duplicates stay: "1,1-3" gives 1, 1, 2, 3.
        for (int a = first; a <= last; ++a)
            pAddresses.push_back(static_cast<uint8_t>(a));
        start = comma + 1;
    }
    return true;
}

void AppendJsonLine(std::string& pOut, const TPollRecord& pRecord,
                    const std::vector<std::string>& pColumns) {
    // The ordered type writes the keys in the order they are set here.
    nlohmann::ordered_json line;
    line["time"] = pRecord.FTime;
    line["address"] = pRecord.FAddress;
    line["meter"] = pRecord.FMeter;
    // Rounded to a tenth of a millisecond: 12.34 becomes 123.4, then 123, then 12.3.
    line["duration_ms"] = std::round(pRecord.FDurationMs * 10) / 10;
    line["outcome"] = pRecord.FOutcome;
    if (pRecord.FValues) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (size_t c = 0; c < pColumns.size() && c < pRecord.FValues->size(); ++c)
            values[pColumns[c]] = JsonValue<nlohmann::ordered_json>((*pRecord.FValues)[c]);
        line["values"] = std::move(values);
    } else {
        line["values"] = nullptr;
    }
    // Texts that are no UTF-8 (a map in another encoding) are replaced, never refused.
    pOut += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    pOut += '\n';
}

bool WriteAll(int pFd, std::string_view pText) {
    while (!pText.empty()) {
        const ssize_t n = ::write(pFd, pText.data(), pText.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so EIO is put there to give the caller's message a
        // cause.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        // A write may take only part of the text; the loop goes on with the rest.
        pText.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TPollLogFile::~TPollLogFile() {
    if (FFd >= 0)
        ::close(FFd);
}

// pHeader is written and compared exactly as given, so it must carry its own line end. When a step
// after the opening fails, the descriptor stays in FFd until the destructor closes it.
bool TPollLogFile::Open(const std::string& pFileName, const std::string& pHeader,
                        std::string& pError) {
    FFileName = pFileName;
    // Read access is needed to compare the header; O_APPEND puts rows at the end of the file.
    FFd = ::open(pFileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (FFd < 0) {
        pError = "Cannot open log file \"" + pFileName + "\". " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(FFd, &info) != 0) {
        pError = "Cannot open log file \"" + pFileName + "\". " + std::strerror(errno);
        return false;
    }
    // A device or a pipe has no first line to compare: it gets the header.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        std::string first(pHeader.size(), '\0');
        ssize_t n;
        do
            n = ::pread(FFd, first.data(), first.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            pError = "Cannot read log file \"" + pFileName + "\". " + std::strerror(errno);
            return false;
        }
        // A file shorter than the header fails on the count alone.
        if (static_cast<size_t>(n) != pHeader.size() || first != pHeader) {
            pError = "Log file \"" + pFileName +
                     "\" holds the columns of another map or register type: give a new file";
            return false;
        }
        // A run killed in the middle of a row left it without its line end: the next
        // row starts on a line of its own.
        char last = '\n';
        // If this read fails, last keeps its '\n' and no line end is added.
        if (::pread(FFd, &last, 1, info.st_size - 1) == 1 && last != '\n')
            return Append("\n", pError);
        return true;
    }
    return Append(pHeader, pError);
}

bool TPollLogFile::Append(std::string_view pText, std::string& pError) {
    if (WriteAll(FFd, pText))
        return true;
    pError = "Cannot write log file \"" + FFileName + "\". " + std::strerror(errno);
    return false;
}
