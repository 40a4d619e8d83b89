/*
 * Holds a settings file as a list of text lines and looks up, replaces or removes "key=value"
 * lines in it, so that lines it does not touch keep their text and order. LoadFromBytes remembers
 * the encoding it found and SaveToBytes writes in that same one. Value and Store both search
 * through IndexOfName, so they act on the same line.
 */
#include "gateway/settings/SettingsFile.h"

namespace {

// Folds only a to z, whatever the locale; bytes of other letters have to be equal.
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

bool HasControlCharacter(std::string_view pText) {
    for (size_t i = 0; i < pText.size(); ++i) {
        const auto c = static_cast<unsigned char>(pText[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // The 0 past the end matches neither range below, so a sequence cut short is not reported.
        const auto next = i + 1 < pText.size() ? static_cast<unsigned char>(pText[i + 1]) : 0;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F)
            return true;
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == 0xE2 && next == 0x80 && i + 2 < pText.size() &&
            (static_cast<unsigned char>(pText[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(pText[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

// Splits at the first "=", so a value may hold more of them. Blanks are kept: "KEY =1" has the
// name "KEY " and is not found as "KEY".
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
    // Decoded into locals first, so a failed load leaves the lines and encoding held before.
    std::string text;
    TTextEncoding encoding;
    if (!DecodeText(pBytes, text, encoding, pError))
        return false;
    FLines = SplitLines(text);
    FEncoding = encoding;
    return true;
}

bool TSettingsFile::SaveToBytes(std::string& pBytes, std::string& pError,
                                std::string_view pLineBreak) const {
    std::string text;
    for (const auto& line : FLines) {
        // The length 3 is needed for the NUL to be part of the set. A break inside a line would
        // come back as two lines on the next load.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            pError = "a line of the settings holds a line break or NUL";
            return false;
        }
        text += line;
        text += pLineBreak;
    }
    return EncodeText(text, FEncoding, pBytes, pError);
}

// The first match wins when a key occurs twice.
ptrdiff_t TSettingsFile::IndexOfName(std::string_view pKey) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        std::string_view name;
        if (LineName(FLines[i], name) && SameTextAscii(name, pKey))
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

std::string TSettingsFile::Value(std::string_view pKey) const {
    const ptrdiff_t index = IndexOfName(pKey);
    // A missing key and a line "KEY=" both read as empty.
    if (index < 0)
        return {};
    const std::string& line = FLines[static_cast<size_t>(index)];
    return line.substr(line.find('=') + 1);
}

bool TSettingsFile::Store(std::string_view pKey, std::string_view pValue) {
    if (pKey.empty() || pKey.find('=') != std::string_view::npos || HasControlCharacter(pKey) ||
        HasControlCharacter(pValue))
        return false;
    const ptrdiff_t index = IndexOfName(pKey);
    // An empty value removes the line, and succeeds also when there is none.
    if (pValue.empty()) {
        if (index >= 0)
            FLines.erase(FLines.begin() + index);
        return true;
    }
    // The new line takes the place of the old one, with the key in the caller's letter case; a new
    // key goes last.
    std::string line = std::string(pKey) + "=" + std::string(pValue);
    if (index >= 0)
        FLines[static_cast<size_t>(index)] = std::move(line);
    else
        FLines.push_back(std::move(line));
    return true;
}

void TSettingsFile::Clear() {
    FLines.clear();
    FEncoding = TTextEncoding::teAnsi;
}
