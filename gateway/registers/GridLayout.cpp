/*
 * Turns a register map and the values decoded from it, paired by index, into rows of display
 * texts, and rows into delimited text. The value column is first filled with the grid's rounded
 * text; a second pass overwrites it with the exact text where an output needs it. The export runs
 * both on a chosen subset of rows.
 */
#include "gateway/registers/GridLayout.h"

#include "gateway/registers/PollRecord.h"
#include "gateway/registers/ValueText.h"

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
    // The shorter list decides: a register without a value, or a value without a register, gets no
    // row.
    const size_t count = std::min(pRegs.size(), pValues.size());
    // Rows already there keep their old texts until the loop assigns all six cells, so a column
    // added to the row must be assigned there too.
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

void UseExactValues(std::vector<TGridRow>& pRows, const std::vector<TGatewayValue>& pValues,
                    std::string_view pDecimalPoint) {
    for (size_t r = 0; r < pRows.size() && r < pValues.size(); ++r) {
        std::string text = ExactValueText(pValues[r]);
        // Only numbers are touched: with "," the text 12.5 becomes 12,5, while an integer has no
        // point to replace.
        if (pDecimalPoint != "." && pValues[r].IsNumber())
            if (const size_t point = text.find('.'); point != std::string::npos)
                text.replace(point, 1, pDecimalPoint);
        pRows[r][GridValueColumn] = std::move(text);
    }
}

std::string GridText(const std::vector<TGridRow>& pRows, char pSeparator) {
    std::string out;
    auto cell = [&](std::string_view pText, bool pFirst) {
        if (!pFirst)
            out += pSeparator;
        if (pSeparator == ',') {
            AppendCSVField(out, pText);
            return;
        }
        // Nothing is quoted here, so a separator or line end left inside a cell would shift the
        // columns or split the row.
        for (const char c : pText)
            out += c == pSeparator || c == '\n' || c == '\r' ? ' ' : c;
    };
    for (size_t c = 0; c < GridHeaders.size(); ++c)
        cell(GridHeaders[c], c == 0);
    out += '\n';
    for (const auto& row : pRows) {
        for (size_t c = 0; c < row.size(); ++c)
            cell(row[c], c == 0);
        out += '\n';
    }
    return out;
}

std::vector<TGridRow> ExportGridRows(const std::vector<TConfigRecord>& pRegs,
                                     const std::vector<TGatewayValue>& pValues,
                                     const std::vector<int>& pRows, bool pFloat32,
                                     bool pValuesShown) {
    const auto all = GridRows(pRegs, pValues, ".", pFloat32);
    std::vector<TGridRow> rows;
    std::vector<TGatewayValue> values;
    for (int row : pRows) {
        const auto r = static_cast<size_t>(row);
        // A negative index is tested before the cast, as it would wrap to a huge one. Order and
        // repeats in the list are kept.
        if (row < 0 || r >= all.size() || r >= pValues.size())
            continue;
        rows.push_back(all[r]);
        // Kept in step with the rows, since the exact pass pairs them by position: for indexes 4,
        // 2 the first value must be that of register 4.
        values.push_back(pValues[r]);
    }
    if (pValuesShown) {
        UseExactValues(rows, values, ".");
    } else {
        for (auto& row : rows)
            row[GridValueColumn] = row[GridRawColumn] = NotAvailableText;
    }
    return rows;
}
