// rovan-poll's output: the test program's grid as an aligned table, CSV or JSON.
#pragma once

#include "GridLayout.h"

#include <string>
#include <vector>

enum TOutputFormat { ofTable, ofCSV, ofJSON };

// What one poll was.
struct TPollInfo {
    int FPoll = 1;     // counting from 1
    std::string FTime; // local time of the poll, "YYYY-MM-DD HH:MM:SS"
    int FMeter = 1;    // 1-5
    uint32_t FBaseAddress = 0;
    std::string FByteSequence; // the list text, "1 - 0 - 3 - 2" ...
};

// Columns padded to their widest text, counted in characters; a title line first.
std::string FormatTable(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows);
// One line per row with the poll number first; the header line with pHeader.
std::string FormatCSV(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows, bool pHeader);
// One JSON object on one line per poll.
std::string FormatJSON(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows);

// The characters of a UTF-8 text (bytes that do not continue a character).
size_t DisplayWidth(const std::string& pText);
