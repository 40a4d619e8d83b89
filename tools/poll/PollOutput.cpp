/*
 * Renders the rows of one poll as an aligned table, as CSV or as one line of JSON. The Append
 * functions add to a string the caller owns, and the Format functions wrap them with a fresh one.
 * Table columns are aligned by the width a terminal shows, which DisplayWidth measures, while CSV
 * and JSON need no widths. In all three formats a negative address means that none is printed.
 */
#include "tools/poll/PollOutput.h"

#include "gateway/registers/GatewayValueJson.h"

#include <cmath>

#include <locale.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwchar>

namespace {

// glibc's character widths come with its C.UTF-8 locale; the program's own locale may
// not be a UTF-8 one.
locale_t Utf8Locale() {
    // Created on the first call and kept for the life of the program; it is null if the system has
    // no such locale, which DisplayWidth checks.
    static const locale_t Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return Locale;
}

} // namespace

size_t DisplayWidth(std::string_view pText) {
    // ASCII takes one column a byte (a control character too, as below); only the rest goes
    // through the locale's decoding, which costs far more than the table itself.
    size_t width = 0;
    while (!pText.empty() && static_cast<unsigned char>(pText.front()) < 0x80) {
        ++width;
        pText.remove_prefix(1);
    }
    if (pText.empty())
        return width;
    const locale_t utf8 = Utf8Locale();
    // Without the locale, each byte that is not a UTF-8 continuation byte counts as one column:
    // "ß" is 0xC3 0x9F and gives 1. Wide and combining characters are then not told apart.
    if (utf8 == locale_t{})
        return width + static_cast<size_t>(std::count_if(pText.begin(), pText.end(), [](char c) {
                   return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
               }));
    // Switches the locale of the calling thread alone. It has to be put back before returning, so
    // the loop below must not gain an early return.
    const locale_t previous = uselocale(utf8);
    std::mbstate_t state{};
    while (!pText.empty()) {
        if (static_cast<unsigned char>(pText.front()) < 0x80) {
            ++width;
            pText.remove_prefix(1);
            continue;
        }
        wchar_t c = 0;
        const size_t n = std::mbrtowc(&c, pText.data(), pText.size(), &state);
        // mbrtowc reports an invalid or cut-off character as a huge size_t, which the comparison
        // with the remaining length catches. The state is reset because it is unspecified after an
        // invalid sequence.
        if (n == 0 || n > pText.size()) {
            // A byte that starts no character takes one column as it is.
            state = std::mbstate_t{};
            ++width;
            pText.remove_prefix(1);
            continue;
        }
        // wcwidth gives 2 for a wide character, 0 for a combining one and -1 for one that cannot
        // be printed, which is counted as 1.
        const int columns = ::wcwidth(c);
        width += columns < 0 ? 1 : static_cast<size_t>(columns);
        pText.remove_prefix(n);
    }
    uselocale(previous);
    return width;
}

// Text wider than the column is kept whole, not cut. "ª" is two bytes but one column, so with a
// width of 3 it gets two blanks.
void AppendPadded(std::string& pOut, std::string_view pText, size_t pWidth) {
    pOut += pText;
    const size_t width = DisplayWidth(pText);
    if (width < pWidth)
        pOut.append(pWidth - width, ' ');
}

void AppendTable(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows) {
    // First pass: each column becomes as wide as its header or its widest cell, so all rows are
    // measured before anything is written.
    std::array<size_t, 6> widths{};
    for (size_t c = 0; c < widths.size(); ++c)
        widths[c] = DisplayWidth(GridHeaders[c]);
    // Keeps the measured widths for the second pass, so that no row cell is decoded twice.
    std::vector<std::array<size_t, 6>> cellWidths(pRows.size());
    for (size_t r = 0; r < pRows.size(); ++r)
        for (size_t c = 0; c < widths.size(); ++c) {
            cellWidths[r][c] = DisplayWidth(pRows[r][c]);
            widths[c] = std::max(widths[c], cellWidths[r][c]);
        }
    // Generic because headers and rows are different array types; each cell only has to convert to
    // a string_view. The header line passes no widths and is measured again.
    auto line = [&](const auto& pCells, const std::array<size_t, 6>* pCellWidths) {
        for (size_t c = 0; c < widths.size(); ++c) {
            const std::string_view cell = pCells[c];
            pOut += cell;
            // The last column is not padded: no blanks at the end of a line.
            if (c + 1 < widths.size()) {
                const size_t width = pCellWidths ? (*pCellWidths)[c] : DisplayWidth(cell);
                // The column is at least as wide as its cell, so the unsigned subtraction cannot
                // wrap. A cell of 5 in a column of 8 gets 3 + 2 = 5 blanks.
                pOut.append(widths[c] - width + 2, ' ');
            }
        }
        pOut += '\n';
    };
    pOut += "Poll ";
    pOut += std::to_string(pInfo.FPoll);
    pOut += "  ";
    pOut += pInfo.FTime;
    if (pInfo.FAddress >= 0) {
        pOut += "  Indirizzo Modbus ";
        pOut += std::to_string(pInfo.FAddress);
    }
    pOut += "  Contatore ";
    pOut += std::to_string(pInfo.FMeter);
    pOut += "  Sequenza Bytes ";
    pOut += pInfo.FByteSequence;
    pOut += '\n';
    line(GridHeaders, nullptr);
    for (size_t r = 0; r < pRows.size(); ++r)
        line(pRows[r], &cellWidths[r]);
}

std::string FormatTable(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows) {
    std::string text;
    AppendTable(text, pInfo, pRows);
    return text;
}

namespace {

void AppendJSONString(std::string& pOut, std::string_view pText) {
    pOut += '"';
    for (char c : pText) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character; as unsigned it is copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            pOut += '\\';
            pOut += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            pOut += escaped;
        } else {
            pOut += c;
        }
    }
    pOut += '"';
}

} // namespace

void AppendCSV(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
               bool pHeader) {
    // Decides the address column for header and rows alike, so the two keep the same number of
    // fields.
    const bool tagged = pInfo.FAddress >= 0;
    if (pHeader) {
        pOut += "Poll";
        if (tagged)
            pOut += ",Indirizzo Modbus";
        for (const char* header : GridHeaders) {
            pOut += ',';
            AppendCSVField(pOut, header);
        }
        pOut += '\n';
    }
    const std::string poll = std::to_string(pInfo.FPoll);
    // Built once with its leading comma: poll 3 at address 5 starts each row with "3,5", and
    // without an address with "3".
    const std::string address = tagged ? "," + std::to_string(pInfo.FAddress) : std::string();
    for (const auto& row : pRows) {
        pOut += poll;
        pOut += address;
        for (const auto& cell : row) {
            pOut += ',';
            AppendCSVField(pOut, cell);
        }
        pOut += '\n';
    }
}

std::string FormatCSV(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows, bool pHeader) {
    std::string text;
    AppendCSV(text, pInfo, pRows, pHeader);
    return text;
}

// Written here rather than with a JSON library: the output of earlier versions, which
// scripts read, escapes every control character as \u00XX and keeps this key order.
void AppendJSON(std::string& pOut, const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
                const std::vector<TGatewayValue>* pValues) {
    pOut += "{\"poll\":";
    pOut += std::to_string(pInfo.FPoll);
    pOut += ",\"time\":";
    AppendJSONString(pOut, pInfo.FTime);
    if (pInfo.FAddress >= 0) {
        pOut += ",\"address\":";
        pOut += std::to_string(pInfo.FAddress);
    }
    pOut += ",\"meter\":";
    pOut += std::to_string(pInfo.FMeter);
    pOut += ",\"base_address\":";
    pOut += std::to_string(pInfo.FBaseAddress);
    pOut += ",\"byte_sequence\":";
    AppendJSONString(pOut, pInfo.FByteSequence);
    pOut += ",\"rows\":[";
    for (size_t r = 0; r < pRows.size(); ++r) {
        // The comma goes before each object but the first, so the array has no trailing one.
        pOut += r ? ",{" : "{";
        for (size_t c = 0; c < GridHeaders.size(); ++c) {
            if (c)
                pOut += ',';
            AppendJSONString(pOut, GridHeaders[c]);
            pOut += ':';
            // Values are matched to rows by index. Where a typed value exists it replaces the
            // cell's text in the value column; with no list, or a list shorter than the rows, the
            // text is written as a string.
            if (c == GridValueColumn && pValues && r < pValues->size())
                AppendJsonValue(pOut, (*pValues)[r], jnExact);
            else
                AppendJSONString(pOut, pRows[r][c]);
        }
        pOut += '}';
    }
    // The line break ends the object, so successive polls appended to one output stand one per
    // line.
    pOut += "]}\n";
}

std::string FormatJSON(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows,
                       const std::vector<TGatewayValue>* pValues) {
    std::string text;
    AppendJSON(text, pInfo, pRows, pValues);
    return text;
}
