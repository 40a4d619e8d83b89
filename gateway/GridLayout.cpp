/*
 * Builds the rows of the register grid by pairing map records with decoded values by index.
 */
#include "GridLayout.h"

#include <algorithm>

std::vector<TGridRow> GridRows(const std::vector<TConfigRecord>& pRegs,
                               const std::vector<TGatewayValue>& pValues,
                               std::string_view pDecimalSeparator, bool pFloat32) {
    std::vector<TGridRow> rows;
    FillGridRows(rows, pRegs, pValues, pDecimalSeparator, pFloat32);
    return rows;
}

void FillGridRows(std::vector<TGridRow>& pRows, const std::vector<TConfigRecord>& pRegs,
                  const std::vector<TGatewayValue>& pValues, std::string_view pDecimalSeparator,
                  bool pFloat32) {
    // The shorter list sets the row count, so 10 records with 8 values give 8 rows and neither
    // vector is read past its end.
    const size_t count = std::min(pRegs.size(), pValues.size());
    // Also drops rows left from a longer earlier fill.
    pRows.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& reg = pRegs[i];
        auto& row = pRows[i];
        row[0] = reg.regAddress;
        row[1] = DataTypeName(reg.regType, pFloat32);
        row[2] = reg.obis;
        row[GridValueColumn] = GridValueText(pValues[i], pDecimalSeparator);
        row[GridRawColumn] = RawValueText(pValues[i]);
        row[5] = reg.desc;
    }
}
