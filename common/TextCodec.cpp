/*
 * Converts file bytes to UTF-8 text and back, and reads whole files through that conversion.
 * DecodeText picks the encoding from the byte order mark and takes bytes without one as
 * Windows-1252; EncodeText walks the UTF-8 text by code point and writes the encoding asked for.
 * ReadTextFileLines rests on ReadTextFile, which joins ReadFileBytes and DecodeText. A file or
 * conversion that fails gives false, a reason in pError and an empty output.
 */
#include "common/TextCodec.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves undefined map to
// the C1 control of the same value, as Windows itself converts them.
constexpr std::array<char32_t, 32> Cp1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// The code is not checked here, so callers must pass a valid code point.
void AppendUtf8(std::string& pOut, char32_t pCode) {
    if (pCode < 0x80) {
        pOut += static_cast<char>(pCode);
    } else if (pCode < 0x800) {
        pOut += static_cast<char>(0xC0 | (pCode >> 6));
        pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    } else if (pCode < 0x10000) {
        pOut += static_cast<char>(0xE0 | (pCode >> 12));
        pOut += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
        pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    } else {
        pOut += static_cast<char>(0xF0 | (pCode >> 18));
        pOut += static_cast<char>(0x80 | ((pCode >> 12) & 0x3F));
        pOut += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
        pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    }
}

// Next code point of valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool NextUtf8(std::string_view pText, size_t& pPos, char32_t& pCode) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
    // comparisons below would fail. The caller must keep pPos below the size.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(pText[i]); };
    const unsigned char lead = byte(pPos);
    size_t length;
    char32_t code;
    char32_t minimum;
    if (lead < 0x80) {
        pCode = lead;
        ++pPos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
    if (pText.size() - pPos < length)
        return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = byte(pPos + i);
        if ((c & 0xC0) != 0x80)
            return false;
        code = (code << 6) | (c & 0x3F);
    }
    // The minimum refuses longer spellings of a short code: C0 80 decodes to 0, below 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    // Position and code change only on success, so after a failure pPos still points at the bad
    // sequence; DecodeText reports that position.
    pCode = code;
    pPos += length;
    return true;
}

// Appends to pText without clearing it, and on failure leaves what was decoded so far; DecodeText
// clears it.
bool DecodeUtf16(std::string_view pBytes, bool pBigEndian, std::string& pText,
                 std::string& pError) {
    if (pBytes.size() % 2 != 0) {
        pError = "odd number of bytes in UTF-16 text";
        return false;
    }
    const auto unit = [&](size_t i) -> char32_t {
        const auto b0 = static_cast<unsigned char>(pBytes[i]);
        const auto b1 = static_cast<unsigned char>(pBytes[i + 1]);
        return pBigEndian ? (char32_t(b0) << 8 | b1) : (char32_t(b1) << 8 | b0);
    };
    for (size_t i = 0; i < pBytes.size(); i += 2) {
        char32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The length test must stay first, since unit(i + 2) reads two bytes further on. It
            // catches a high surrogate that is the last unit.
            if (i + 4 > pBytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
                pError = "unpaired surrogate in UTF-16 text";
                return false;
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            // Skips the low half; the loop's own step then passes the high one.
            i += 2;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            pError = "unpaired surrogate in UTF-16 text";
            return false;
        }
        AppendUtf8(pText, code);
    }
    return true;
}

void AppendUtf16(std::string& pOut, char32_t pCode, bool pBigEndian) {
    auto put = [&](char32_t u) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        pOut += pBigEndian ? hi : lo;
        pOut += pBigEndian ? lo : hi;
    };
    if (pCode >= 0x10000) {
        // Reverses the sum in DecodeUtf16: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give
        // D83D and lower ten 0x200 give DE00.
        pCode -= 0x10000;
        put(0xD800 + (pCode >> 10));
        put(0xDC00 + (pCode & 0x3FF));
    } else {
        put(pCode);
    }
}

// Codes that equal their byte pass straight through; the rest are looked up in the table, where
// U+20AC at index 0 gives byte 0x80. A code found in neither, such as U+0080, is refused rather
// than replaced.
bool ToCp1252(char32_t pCode, char& pByte) {
    if (pCode < 0x80 || (pCode >= 0xA0 && pCode <= 0xFF)) {
        pByte = static_cast<char>(pCode);
        return true;
    }
    for (size_t i = 0; i < Cp1252High.size(); ++i)
        if (Cp1252High[i] == pCode) {
            pByte = static_cast<char>(0x80 + i);
            return true;
        }
    return false;
}

} // namespace

bool DecodeText(std::string_view pBytes, std::string& pText, TTextEncoding& pEncoding,
                std::string& pError) {
    pText.clear();
    if (pBytes.substr(0, 3) == "\xEF\xBB\xBF") {
        pEncoding = TTextEncoding::teUTF8;
        const std::string_view body = pBytes.substr(3);
        // Only checks: the body is UTF-8 already and is copied whole afterwards, without the mark.
        for (size_t pos = 0; pos < body.size();) {
            char32_t code;
            if (!NextUtf8(body, pos, code)) {
                // The position counts from the start of the file, so the three bytes of the mark
                // are added back.
                pError = "invalid UTF-8 sequence at byte " + std::to_string(pos + 3);
                pText.clear();
                return false;
            }
        }
        pText.assign(body);
        return true;
    }
    if (pBytes.substr(0, 2) == "\xFF\xFE" || pBytes.substr(0, 2) == "\xFE\xFF") {
        const bool bigEndian = pBytes[0] == '\xFE';
        pEncoding = bigEndian ? TTextEncoding::teUTF16BE : TTextEncoding::teUTF16LE;
        if (!DecodeUtf16(pBytes.substr(2), bigEndian, pText, pError)) {
            pText.clear();
            return false;
        }
        return true;
    }
    // Without a mark nothing can fail, as each byte has a code point. UTF-8 without a mark is read
    // this way too: C3 A9 becomes two characters, not one.
    pEncoding = TTextEncoding::teAnsi;
    pText.reserve(pBytes.size());
    for (char c : pBytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            pText += c;
        else if (b < 0xA0)
            AppendUtf8(pText, Cp1252High[b - 0x80]);
        else
            AppendUtf8(pText, b);
    }
    return true;
}

bool EncodeText(std::string_view pText, TTextEncoding pEncoding, std::string& pBytes,
                std::string& pError) {
    pBytes.clear();
    // The mark goes first so that DecodeText recognises the encoding again; an empty text still
    // gets it. teAnsi has none.
    switch (pEncoding) {
    case TTextEncoding::teUTF8:
        pBytes = "\xEF\xBB\xBF";
        break;
    case TTextEncoding::teUTF16LE:
        pBytes = "\xFF\xFE";
        break;
    case TTextEncoding::teUTF16BE:
        pBytes = "\xFE\xFF";
        break;
    case TTextEncoding::teAnsi:
        break;
    }
    for (size_t pos = 0; pos < pText.size();) {
        // NextUtf8 moves pos on, so the start is kept for copying the sequence and for the
        // message.
        const size_t at = pos;
        char32_t code;
        if (!NextUtf8(pText, pos, code)) {
            pError = "invalid text at byte " + std::to_string(at);
            pBytes.clear();
            return false;
        }
        switch (pEncoding) {
        case TTextEncoding::teUTF8:
            pBytes.append(pText.substr(at, pos - at));
            break;
        case TTextEncoding::teUTF16LE:
        case TTextEncoding::teUTF16BE:
            AppendUtf16(pBytes, code, pEncoding == TTextEncoding::teUTF16BE);
            break;
        case TTextEncoding::teAnsi: {
            char byte;
            if (!ToCp1252(code, byte)) {
                pError = "the character U+" + [&] {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(code));
                    return std::string(buf);
                }() + " cannot be written in the Windows-1252 code page";
                pBytes.clear();
                return false;
            }
            pBytes += byte;
            break;
        }
        }
    }
    return true;
}

// Ends the text at the first NUL, then splits at CR, LF or CR LF: "a\r\nb\n\nc" gives "a", "b", ""
// and "c".
std::vector<std::string> SplitLines(std::string_view pText) {
    const size_t nul = pText.find('\0');
    if (nul != std::string_view::npos)
        pText = pText.substr(0, nul);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < pText.size(); ++i) {
        if (pText[i] != '\r' && pText[i] != '\n')
            continue;
        lines.emplace_back(pText.substr(start, i - start));
        // Takes CR LF as one break; otherwise each such pair would add an empty line.
        if (pText[i] == '\r' && i + 1 < pText.size() && pText[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // A break at the very end starts no further line: "a\n" is one line, and an empty text gives
    // none.
    if (start < pText.size())
        lines.emplace_back(pText.substr(start));
    return lines;
}

bool ReadFileBytes(const std::string& pFileName, std::string& pBytes, std::string& pError) {
    pBytes.clear();
    const int fd = ::open(pFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        pError = "Cannot open file \"" + pFileName + "\". " + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on every return below; it is declared after the check, so it holds an
    // open one.
    struct TCloser {
        int FFd;
        ~TCloser() { ::close(FFd); }
    } closer{fd};
    struct stat info {};
    // Opening a folder for reading succeeds on Linux, so it is refused here with the system's own
    // reason.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        pError = "Cannot open file \"" + pFileName + "\". " + std::strerror(EISDIR);
        return false;
    }
    // A regular file is read into room for its size and one byte more (a file that grows
    // meanwhile still gets the rest, up to the cap); a pipe or device in growing steps.
    // One byte more than allowed tells a file that is too large.
    const size_t cap = MaxTextFileSize + 1;
    size_t room = 4096;
    // When fstat fails, info stays zeroed, this test is false and the growing steps are used.
    if (S_ISREG(info.st_mode) && info.st_size >= 0)
        room = std::min(cap, static_cast<size_t>(info.st_size) + 1);
    pBytes.resize(room);
    size_t done = 0;
    for (;;) {
        // For a regular file of 10000 bytes the room is 10001: the first read can take it all, and
        // the next finds the end in the spare byte without growing the buffer.
        if (done == pBytes.size()) {
            if (pBytes.size() >= cap)
                break;
            pBytes.resize(std::min(cap, pBytes.size() * 2));
        }
        const ssize_t n = ::read(fd, pBytes.data() + done, pBytes.size() - done);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            pError = "Cannot read file \"" + pFileName + "\". " + std::strerror(errno);
            pBytes.clear();
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    pBytes.resize(done);
    // The loop stops at the cap, one byte over the limit, so a file of exactly MaxTextFileSize
    // bytes still passes.
    if (done > MaxTextFileSize) {
        pError = "File \"" + pFileName + "\" is larger than " + std::to_string(MaxTextFileSize) +
                 " bytes.";
        pBytes.clear();
        return false;
    }
    return true;
}

bool ReadTextFile(const std::string& pFileName, std::string& pText, std::string& pError) {
    pText.clear();
    std::string bytes;
    if (!ReadFileBytes(pFileName, bytes, pError))
        return false;
    TTextEncoding encoding;
    std::string reason;
    // The decoder knows no file name, so its reason is set into a message that names the file.
    if (!DecodeText(bytes, pText, encoding, reason)) {
        pText.clear();
        pError = "Cannot decode file \"" + pFileName + "\": " + reason + ".";
        return false;
    }
    return true;
}

// An empty list with true means a file without lines; only the result tells a failure.
bool ReadTextFileLines(const std::string& pFileName, std::vector<std::string>& pLines,
                       std::string& pError) {
    pLines.clear();
    std::string text;
    if (!ReadTextFile(pFileName, text, pError))
        return false;
    pLines = SplitLines(text);
    return true;
}
