/*
 * Keeps a settings file as a list of text lines plus the encoding it came in, so that saving
 * writes the same encoding back. Lookups and changes go through IndexOfName, and lines without '='
 * are kept but never match a key.
 */
#include "SettingsFile.h"

namespace {

// Ignores case for ASCII letters only; other bytes, such as those of accented letters in UTF-8,
// must be equal.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool LineName(std::string_view pLine, std::string_view& pName) {
    const size_t eq = pLine.find('=');
    if (eq == std::string_view::npos)
        return false;
    pName = pLine.substr(0, eq);
    return true;
}

bool TSettingsFile::LoadFromBytes(std::string_view pBytes, std::string& pError) {
    if (pBytes.size() > MaxTextFileSize) {
        pError = "the settings file is larger than " + std::to_string(MaxTextFileSize) + " bytes";
        return false;
    }
    std::string text;
    TTextEncoding encoding;
    if (!DecodeText(pBytes, text, encoding, pError))
        return false;
    // Lines and encoding are replaced only after decoding succeeds, so a failed load keeps the
    // earlier contents.
    FLines = SplitLines(text);
    FEncoding = encoding;
    return true;
}

bool TSettingsFile::SaveToBytes(std::string& pBytes, std::string& pError,
                                std::string_view pLineBreak) const {
    std::string text;
    for (const auto& line : FLines) {
        text += line;
        text += pLineBreak;
    }
    return EncodeText(text, FEncoding, pBytes, pError);
}

ptrdiff_t TSettingsFile::IndexOfName(std::string_view pKey) const {
    // The first matching line wins when a name occurs twice.
    for (size_t i = 0; i < FLines.size(); ++i) {
        std::string_view name;
        if (LineName(FLines[i], name) && SameTextAscii(name, pKey))
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

std::string TSettingsFile::Value(std::string_view pKey) const {
    const ptrdiff_t index = IndexOfName(pKey);
    if (index < 0)
        return {};
    const std::string& line = FLines[static_cast<size_t>(index)];
    // Cuts at the first '=', so "a=b=c" gives "b=c".
    return line.substr(line.find('=') + 1);
}

void TSettingsFile::Store(std::string_view pKey, std::string_view pValue) {
    const ptrdiff_t index = IndexOfName(pKey);
    // An empty value removes the line instead of leaving "key=". Otherwise a known key keeps its
    // place in the list, with the name respelled as in pKey, and a new one goes to the end.
    if (pValue.empty()) {
        if (index >= 0)
            FLines.erase(FLines.begin() + index);
        return;
    }
    std::string line = std::string(pKey) + "=" + std::string(pValue);
    if (index >= 0)
        FLines[static_cast<size_t>(index)] = std::move(line);
    else
        FLines.push_back(std::move(line));
}

void TSettingsFile::Clear() {
    FLines.clear();
    FEncoding = TTextEncoding::teAnsi;
}
