// rovan-poll over time: the addresses a run polls in turn, and the records of its polls as
// rows of a wide CSV log (one column per register) or as JSON lines.
#pragma once

#include "PollRecord.h"
#include "RegisterMap.h"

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

// A log file opened for appending rows. Every row goes out in one write, so a run that is
// killed loses at most the row it was writing.
class TPollLogFile {
public:
    TPollLogFile() = default;
    ~TPollLogFile();
    TPollLogFile(const TPollLogFile&) = delete;
    TPollLogFile& operator=(const TPollLogFile&) = delete;

    // Creates the file with pHeader, or opens an existing one whose first line is
    // pHeader; false with pError for a file that cannot be opened or written, or that
    // holds the log of another map.
    bool Open(const std::string& pFileName, const std::string& pHeader, std::string& pError);
    // False with pError when the text could not be written whole.
    bool Append(std::string_view pText, std::string& pError);

private:
    int FFd = -1;
    std::string FFileName;
};

// Writes the whole text to a descriptor, retrying after interruptions; false with errno
// set when it cannot.
bool WriteAll(int pFd, std::string_view pText);
