#include "GridLayout.h"

#include <algorithm>

std::vector<TGridRow> GridRows(const std::vector<TConfigRecord>& pRegs,
                               const std::vector<std::string>& pRegData,
                               const std::vector<std::string>& pRegRawData, bool pFloat32) {
    std::vector<TGridRow> rows;
    const size_t count = std::min({pRegs.size(), pRegData.size(), pRegRawData.size()});
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& reg = pRegs[i];
        rows.push_back({reg.regAddress, DataTypeName(reg.regType, pFloat32), reg.obis, pRegData[i],
                        pRegRawData[i], reg.desc});
    }
    return rows;
}

void FillGridRows(std::vector<TGridRow>& pRows, const std::vector<TConfigRecord>& pRegs,
                  const std::vector<std::string>& pRegData,
                  const std::vector<std::string>& pRegRawData, bool pFloat32) {
    const size_t count = std::min({pRegs.size(), pRegData.size(), pRegRawData.size()});
    pRows.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& reg = pRegs[i];
        auto& row = pRows[i];
        row[0] = reg.regAddress;
        row[1] = DataTypeName(reg.regType, pFloat32);
        row[2] = reg.obis;
        row[GridValueColumn] = pRegData[i];
        row[GridRawColumn] = pRegRawData[i];
        row[5] = reg.desc;
    }
}
