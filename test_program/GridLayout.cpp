/*
 * Joins register records with their decoded and raw texts, matched by index, into the rows of the
 * grid.
 */
#include "GridLayout.h"

#include <algorithm>

std::vector<TGridRow> GridRows(const std::vector<TConfigRecord>& pRegs,
                               const std::vector<std::string>& pRegData,
                               const std::vector<std::string>& pRegRawData, bool pFloat32) {
    std::vector<TGridRow> rows;
    // The shortest list sets the row count: 10 registers with 8 decoded texts give 8 rows, and no
    // index passes an end.
    const size_t count = std::min({pRegs.size(), pRegData.size(), pRegRawData.size()});
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& reg = pRegs[i];
        rows.push_back({reg.regAddress, DataTypeName(reg.regType, pFloat32), reg.obis, pRegData[i],
                        pRegRawData[i], reg.desc});
    }
    return rows;
}
