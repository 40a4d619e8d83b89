// The grid of one poll as the window lays it out: its columns (titles and widths in
// pixels) and its rows of texts. The window, rovan-poll's every output format and any
// later tool show the same grid from here.
#pragma once

#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/RegisterMap.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct TGridColumn {
    const char* FHeader;
    int FWidth; // pixels in the window
};

inline constexpr std::array<TGridColumn, 6> GridColumns{{{"Indirizzo", 50},
                                                         {"Tipo", 60},
                                                         {"OBIS", 100},
                                                         {"Valore", 80},
                                                         {"Valore Registri", 140},
                                                         {"Descrizione", 300}}};

// The column titles alone.
inline constexpr std::array<const char*, 6> GridHeaders{
    GridColumns[0].FHeader, GridColumns[1].FHeader, GridColumns[2].FHeader,
    GridColumns[3].FHeader, GridColumns[4].FHeader, GridColumns[5].FHeader};

// Where the decoded value and the raw register text stand in a row.
inline constexpr size_t GridValueColumn = 3;
inline constexpr size_t GridRawColumn = 4;

using TGridRow = std::array<std::string, 6>;

// The grid's rows after a decode pass, as the window writes them: values in "0.##" with
// pDecimalSeparator, "F" entries named by pFloat32.
std::vector<TGridRow> GridRows(const std::vector<TConfigRecord>& pRegs,
                               const std::vector<TGatewayValue>& pValues,
                               std::string_view pDecimalSeparator, bool pFloat32);

// The same into pRows, whose strings keep their storage from one poll to the next.
void FillGridRows(std::vector<TGridRow>& pRows, const std::vector<TConfigRecord>& pRegs,
                  const std::vector<TGatewayValue>& pValues, std::string_view pDecimalSeparator,
                  bool pFloat32);

// The machine outputs' value column: each row's value as its exact text (ExactValueText),
// its '.' replaced by pDecimalPoint for a spreadsheet that wants another separator.
void UseExactValues(std::vector<TGridRow>& pRows, const std::vector<TGatewayValue>& pValues,
                    std::string_view pDecimalPoint);

// Rows pRows (indexes into the map) for a copy or a file: what the grid shows, with the
// exact value where it shows one; "<N/A>" in the value and raw columns while it shows no
// values (pValuesShown false). Indexes outside the map are left out.
std::vector<TGridRow> ExportGridRows(const std::vector<TConfigRecord>& pRegs,
                                     const std::vector<TGatewayValue>& pValues,
                                     const std::vector<int>& pRows, bool pFloat32,
                                     bool pValuesShown);

// The grid as text for a spreadsheet: the header line, then pRows; cells separated by
// pSeparator (',' quotes cells as CSV does; a tab or line end inside a cell of a
// tab-separated text becomes a space).
std::string GridText(const std::vector<TGridRow>& pRows, char pSeparator);
