// rovan-poll over time: the addresses a run polls in turn, and the records of its polls as
// rows of a wide CSV log (one column per register) or as JSON lines.
#pragma once

#include "gateway/registers/PollRecord.h"
#include "gateway/registers/RegisterMap.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "1,3,5-8": single addresses and ranges, separated by commas, each within pMin..pMax,
// kept in the order given. False with pError naming the part that is wrong.
bool ParseAddressList(std::string_view pText, int pMin, int pMax, std::vector<uint8_t>& pAddresses,
                      std::string& pError);

// Appends one poll as a JSON object on one line: time, address, meter, duration_ms, outcome and
// values (the register columns by name, null for a failed poll; each value as JsonValue
// gives it: exact numbers, dates and times as text, null for what has no number).
void AppendJsonLine(std::string& pOut, const TPollRecord& pRecord,
                    const std::vector<std::string>& pColumns);

// The same line built as a JSON object and dumped by the JSON library: what the writer
// below falls back on for columns of one name, and what its hand-written lines must equal.
void AppendJsonLineWithLibrary(std::string& pOut, const TPollRecord& pRecord,
                               const std::vector<std::string>& pColumns);

// AppendJsonLine for one set of register columns, poll after poll: the column names are
// made JSON text once, and the line is written straight into pOut, byte for byte as the
// JSON library would dump it (invalid UTF-8 replaced, never refused).
class TJsonLineWriter {
public:
    explicit TJsonLineWriter(const std::vector<std::string>& pColumns);
    void Append(std::string& pOut, const TPollRecord& pRecord) const;

private:
    std::vector<std::string> FColumns;
    // '"name":' for each column, JSON text.
    std::vector<std::string> FKeys;
    bool FDistinct = true;
};

// A log file opened for appending rows. Every row goes out in one write, whole or not at
// all: a write cut short (a full disk, a file size limit) is cut back to the last whole
// row. Loggers that start together on a new file write its header once (they take the
// file's lock for it). The logger follows its path: when the path no longer names the
// file it writes (logrotate renamed or deleted it), or on request (SIGHUP), it opens the
// path anew, header first.
class TPollLogFile {
public:
    TPollLogFile() = default;
    ~TPollLogFile();
    TPollLogFile(const TPollLogFile&) = delete;
    TPollLogFile& operator=(const TPollLogFile&) = delete;

    // Creates the file with pHeader, or opens an existing one whose first line is
    // pHeader; false with pError for a file that cannot be opened or written, or that
    // holds the log of another map. pNotice tells what the user should know and is no
    // error (a row left half written by a crash, closed before the next).
    bool Open(const std::string& pFileName, const std::string& pHeader, std::string& pError,
              std::string* pNotice = nullptr);
    // False with pError when the text could not be written whole; a regular file is cut
    // back to its size before the write, so that no half row stays in it.
    bool Append(std::string_view pText, std::string& pError);
    // The path no longer names the file being written: renamed, deleted or replaced.
    bool PathMoved() const;
    // Closes the file and opens the path anew, as Open does.
    bool Reopen(std::string& pError, std::string* pNotice = nullptr);

private:
    void Close();

    int FFd = -1;
    std::string FFileName;
    std::string FHeader;
};

// Writes the whole text to a descriptor, retrying after interruptions; false with errno
// set when it cannot.
bool WriteAll(int pFd, std::string_view pText);
