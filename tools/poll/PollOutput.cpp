#include "PollOutput.h"

#include <algorithm>
#include <cstdio>

size_t DisplayWidth(const std::string& pText) {
    return static_cast<size_t>(std::count_if(pText.begin(), pText.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string FormatTable(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows) {
    std::array<size_t, 6> widths{};
    for (size_t c = 0; c < widths.size(); ++c) {
        widths[c] = DisplayWidth(GridHeaders[c]);
        for (const auto& row : pRows)
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
    auto line = [&](const auto& pCells) {
        std::string text;
        for (size_t c = 0; c < widths.size(); ++c) {
            const std::string cell = pCells[c];
            text += cell;
            // The last column is not padded: no blanks at the end of a line.
            if (c + 1 < widths.size())
                text += std::string(widths[c] - DisplayWidth(cell) + 2, ' ');
        }
        return text + "\n";
    };
    std::string text = "Poll " + std::to_string(pInfo.FPoll) + "  " + pInfo.FTime + "  Contatore " +
                       std::to_string(pInfo.FMeter) + "  Sequenza Bytes " + pInfo.FByteSequence +
                       "\n";
    text += line(GridHeaders);
    for (const auto& row : pRows)
        text += line(row);
    return text;
}

namespace {

std::string CSVField(const std::string& pText) {
    if (pText.find_first_of(",\"\r\n") == std::string::npos)
        return pText;
    std::string quoted = "\"";
    for (char c : pText) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string JSONString(const std::string& pText) {
    std::string text = "\"";
    for (char c : pText) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

} // namespace

std::string FormatCSV(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows, bool pHeader) {
    std::string text;
    if (pHeader) {
        text += "Poll";
        for (const char* header : GridHeaders)
            text += std::string(",") + CSVField(header);
        text += "\n";
    }
    for (const auto& row : pRows) {
        text += std::to_string(pInfo.FPoll);
        for (const auto& cell : row)
            text += "," + CSVField(cell);
        text += "\n";
    }
    return text;
}

std::string FormatJSON(const TPollInfo& pInfo, const std::vector<TGridRow>& pRows) {
    std::string text = "{\"poll\":" + std::to_string(pInfo.FPoll) +
                       ",\"time\":" + JSONString(pInfo.FTime) +
                       ",\"meter\":" + std::to_string(pInfo.FMeter) +
                       ",\"base_address\":" + std::to_string(pInfo.FBaseAddress) +
                       ",\"byte_sequence\":" + JSONString(pInfo.FByteSequence) + ",\"rows\":[";
    for (size_t r = 0; r < pRows.size(); ++r) {
        text += r ? ",{" : "{";
        for (size_t c = 0; c < GridHeaders.size(); ++c)
            text += (c ? "," : "") + JSONString(GridHeaders[c]) + ":" + JSONString(pRows[r][c]);
        text += "}";
    }
    return text + "]}\n";
}
