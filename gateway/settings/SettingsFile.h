// The gateway's settings file "config/settings_1.cfg": an ordered list of NAME=VALUE
// lines. Lines the program does not know (other keys, comments, blank lines) stay
// exactly as they are and where they are.
#pragma once

#include "common/TextCodec.h"

#include <string>
#include <string_view>
#include <vector>

class TSettingsFile {
public:
    // Replaces every line with those of the bytes (encoding by byte-order mark, else
    // Windows-1252; CR LF, CR or LF; a NUL ends the text) and remembers the encoding.
    // On failure (undecodable or larger than MaxTextFileSize) nothing changes.
    bool LoadFromBytes(std::string_view pBytes, std::string& pError);

    // Writes every line followed by pLineBreak, in the remembered encoding with its
    // byte-order mark (Windows-1252 has none). The gateway wants CR LF; an FTP client
    // that converts line ends in ASCII type is handed LF instead. False when a character
    // cannot be written in the encoding, or when a line holds CR, LF or NUL: written out,
    // such a line would become several lines on the gateway.
    bool SaveToBytes(std::string& pBytes, std::string& pError,
                     std::string_view pLineBreak = "\r\n") const;

    // The value of the first line whose name equals pKey without regard to letter case;
    // empty when there is none.
    std::string Value(std::string_view pKey) const;

    // With a value: replaces the first line named pKey (any letter case) by "pKey=value",
    // or appends it. With an empty value: removes the first such line. A key or value
    // holding a control character (HasControlCharacter) is refused: false, and nothing
    // changes.
    bool Store(std::string_view pKey, std::string_view pValue);

    void Clear();

    const std::vector<std::string>& Lines() const { return FLines; }
    void SetLines(std::vector<std::string> pLines) { FLines = std::move(pLines); }
    TTextEncoding Encoding() const { return FEncoding; }
    void SetEncoding(TTextEncoding pEncoding) { FEncoding = pEncoding; }

private:
    // Index of the first line named pKey, or -1.
    ptrdiff_t IndexOfName(std::string_view pKey) const;

    std::vector<std::string> FLines;
    TTextEncoding FEncoding = TTextEncoding::teAnsi;
};

// True when the UTF-8 text holds a character that has no place inside a setting: a line
// break (CR, LF, NEL, U+2028, U+2029), NUL, a tab or any other C0 or C1 control
// character, or DEL. The gateway reads its file line by line, so a line break inside a
// value would turn the rest of that value into a setting of its own.
bool HasControlCharacter(std::string_view pText);

// The name of a NAME=VALUE line: the text before its first "=", untrimmed; false for a
// line without "=".
bool LineName(std::string_view pLine, std::string_view& pName);
