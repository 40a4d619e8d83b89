#include "gateway/registers/PollLog.h"

#include "gateway/registers/GatewayValueJson.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

bool ParseAddressList(std::string_view pText, int pMin, int pMax, std::vector<uint8_t>& pAddresses,
                      std::string& pError) {
    pAddresses.clear();
    auto number = [&](std::string_view pPart, int& pValue) {
        const char* end = pPart.data() + pPart.size();
        const auto [at, error] = std::from_chars(pPart.data(), end, pValue);
        return !pPart.empty() && error == std::errc() && at == end;
    };
    size_t start = 0;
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
        for (int a = first; a <= last; ++a)
            pAddresses.push_back(static_cast<uint8_t>(a));
        start = comma + 1;
    }
    return true;
}

namespace {

// A text as a JSON string, as the JSON library dumps it. Printable ASCII without quotes
// or backslashes, the usual text of a poll, is copied as it is; anything else (escapes,
// UTF-8 to check and replace where invalid) goes through the library.
void AppendJsonString(std::string& pOut, std::string_view pText) {
    const bool plain = std::all_of(pText.begin(), pText.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
        pOut += nlohmann::ordered_json(std::string(pText))
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    pOut += '"';
    pOut += pText;
    pOut += '"';
}

// A finite double as the JSON library writes it (its shortest round-trip text, "1.0"
// rather than "1"); null otherwise, JSON having no NaN or infinity.
void AppendJsonNumber(std::string& pOut, double pValue) {
    if (!std::isfinite(pValue)) {
        pOut += "null";
        return;
    }
    std::array<char, 64> text{};
    char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), pValue);
    pOut.append(text.data(), static_cast<size_t>(end - text.data()));
}

void AppendJsonInteger(std::string& pOut, int64_t pValue) {
    std::array<char, 24> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), pValue);
    pOut.append(text.data(), result.ptr);
}

} // namespace

TJsonLineWriter::TJsonLineWriter(const std::vector<std::string>& pColumns) : FColumns(pColumns) {
    // Two columns of one name are one key in the object, holding the later value: rare
    // enough to leave to the library.
    std::vector<std::string_view> names(pColumns.begin(), pColumns.end());
    std::sort(names.begin(), names.end());
    FDistinct = std::adjacent_find(names.begin(), names.end()) == names.end();
    FKeys.reserve(pColumns.size());
    for (const std::string& column : pColumns) {
        std::string key;
        AppendJsonString(key, column);
        key += ':';
        FKeys.push_back(std::move(key));
    }
}

void TJsonLineWriter::Append(std::string& pOut, const TPollRecord& pRecord) const {
    if (!FDistinct) {
        AppendJsonLineWithLibrary(pOut, pRecord, FColumns);
        return;
    }
    pOut += "{\"time\":";
    AppendJsonString(pOut, pRecord.FTime);
    pOut += ",\"address\":";
    AppendJsonInteger(pOut, pRecord.FAddress);
    pOut += ",\"meter\":";
    AppendJsonInteger(pOut, pRecord.FMeter);
    pOut += ",\"duration_ms\":";
    AppendJsonNumber(pOut, std::round(pRecord.FDurationMs * 10) / 10);
    pOut += ",\"outcome\":";
    AppendJsonString(pOut, pRecord.FOutcome);
    pOut += ",\"values\":";
    if (pRecord.FValues) {
        pOut += '{';
        const size_t count = std::min(FKeys.size(), pRecord.FValues->size());
        for (size_t c = 0; c < count; ++c) {
            if (c)
                pOut += ',';
            pOut += FKeys[c];
            AppendJsonValue(pOut, (*pRecord.FValues)[c], jnLibrary);
        }
        pOut += '}';
    } else {
        pOut += "null";
    }
    pOut += "}\n";
}

void AppendJsonLineWithLibrary(std::string& pOut, const TPollRecord& pRecord,
                               const std::vector<std::string>& pColumns) {
    nlohmann::ordered_json line;
    line["time"] = pRecord.FTime;
    line["address"] = pRecord.FAddress;
    line["meter"] = pRecord.FMeter;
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
    pOut += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    pOut += '\n';
}

void AppendJsonLine(std::string& pOut, const TPollRecord& pRecord,
                    const std::vector<std::string>& pColumns) {
    TJsonLineWriter(pColumns).Append(pOut, pRecord);
}

bool WriteAll(int pFd, std::string_view pText) {
    while (!pText.empty()) {
        const ssize_t n = ::write(pFd, pText.data(), pText.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        pText.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TPollLogFile::~TPollLogFile() {
    Close();
}

void TPollLogFile::Close() {
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

namespace {

// The file's lock while the header is checked or written and while a row goes out: two
// loggers never both find a new file empty, and a row that is cut back takes nobody
// else's with it. A file that cannot be locked (a device) is written without.
struct TFileLock {
    explicit TFileLock(int pFd) : FFd(pFd) {
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~TFileLock() { ::flock(FFd, LOCK_UN); }
    int FFd;
};

} // namespace

bool TPollLogFile::Open(const std::string& pFileName, const std::string& pHeader,
                        std::string& pError, std::string* pNotice) {
    Close();
    FFileName = pFileName;
    FHeader = pHeader;
    FFd = ::open(pFileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (FFd < 0) {
        pError = "Cannot open log file \"" + pFileName + "\". " + std::strerror(errno);
        return false;
    }
    const TFileLock lock(FFd);
    struct stat info {};
    if (::fstat(FFd, &info) != 0) {
        pError = "Cannot open log file \"" + pFileName + "\". " + std::strerror(errno);
        Close();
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
            Close();
            return false;
        }
        if (static_cast<size_t>(n) != pHeader.size() || first != pHeader) {
            pError = "Log file \"" + pFileName +
                     "\" holds the columns of another map or register type: give a new file";
            Close();
            return false;
        }
        // A run killed in the middle of a row (or an older version on a full disk) left it
        // without its line end: it stays as it is, and the next row starts a line of its
        // own rather than completing it with another poll's cells.
        char last = '\n';
        if (::pread(FFd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
            if (pNotice)
                *pNotice = "log file \"" + pFileName +
                           "\" ends in a row without its line end (an earlier run stopped while "
                           "writing it): the next row starts on a line of its own";
            if (!WriteAll(FFd, "\n")) {
                pError = "Cannot write log file \"" + pFileName + "\". " + std::strerror(errno);
                Close();
                return false;
            }
        }
        return true;
    }
    if (WriteAll(FFd, pHeader))
        return true;
    pError = "Cannot write log file \"" + FFileName + "\". " + std::strerror(errno);
    // A header cut short is no header: the file is left empty for the next start.
    if (S_ISREG(info.st_mode))
        (void)::ftruncate(FFd, 0);
    return false;
}

bool TPollLogFile::Append(std::string_view pText, std::string& pError) {
    const TFileLock lock(FFd);
    struct stat before {};
    const bool regular = ::fstat(FFd, &before) == 0 && S_ISREG(before.st_mode);
    if (WriteAll(FFd, pText))
        return true;
    const int error = errno;
    pError = "Cannot write log file \"" + FFileName + "\". " + std::strerror(error);
    if (regular) {
        if (::ftruncate(FFd, before.st_size) == 0)
            pError += " (the row that did not fit was removed: the file ends with the last "
                      "whole row)";
        else
            pError += std::string(" (and the part of the row written could not be removed: ") +
                      std::strerror(errno) + ")";
    }
    errno = error;
    return false;
}

bool TPollLogFile::PathMoved() const {
    if (FFd < 0)
        return false;
    struct stat open {
    }, named{};
    if (::fstat(FFd, &open) != 0)
        return false;
    if (::stat(FFileName.c_str(), &named) != 0)
        return true;
    return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

bool TPollLogFile::Reopen(std::string& pError, std::string* pNotice) {
    const std::string fileName = FFileName;
    const std::string header = FHeader;
    return Open(fileName, header, pError, pNotice);
}
