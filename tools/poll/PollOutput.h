// rovan-poll's output: the test program's grid as an aligned table, CSV or JSON.
#pragma once

#include "gateway/registers/PollRecord.h"

#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/GridLayout.h"

#include <string>
#include <string_view>
#include <vector>

enum TOutputFormat { ofTable, ofCSV, ofJSON, ofJSONLines };

// What one poll was.
struct TPollInfo {
    int FPoll = 1;     // counting from 1
    std::string FTime; // local time of the poll, "YYYY-MM-DD HH:MM:SS"
    int FMeter = 1;    // 1-5
    uint32_t FBaseAddress = 0;
    std::string FByteSequence; // the list text, "1 - 0 - 3 - 2" ...
    // The TCP unit id or serial slave address, shown when a run polls several (-1: not
    // shown, the output of a run over one address).
    int FAddress = -1;
};

// Columns padded to their widest text, counted in characters; a title line first.
std::string FormatTable(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows);
// One line per row with the poll number first; the header line with pHeader.
std::string FormatCSV(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows, bool pHeader);
// One JSON object on one line per poll; with pValues each row's "Valore" is the exact
// value (a JSON number, a date or time as a string, null for NaN, infinities and what
// has no value) instead of the grid's text.
std::string FormatJSON(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
                       const std::vector<TGatewayValue>* pValues = nullptr);

// The same, appended to pOut (a buffer kept from poll to poll).
void AppendTable(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows);
void AppendCSV(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
               bool pHeader);
void AppendJSON(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
                const std::vector<TGatewayValue>* pValues = nullptr);

// The columns a terminal gives a UTF-8 text: one per character, none for combining marks
// and other characters of no width, two for East Asian wide ones.
size_t DisplayWidth(std::string_view pText);
// pText and blanks up to pWidth columns (none when it is wider).
void AppendPadded(std::string& pOut, std::string_view pText, size_t pWidth);
