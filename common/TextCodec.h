// Text files of the gateway and of the test program: encoding by byte-order mark,
// Windows-1252 (our ANSI code page) without one, and the line rules of a text list.
// Texts are held in memory as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class TTextEncoding { teAnsi, teUTF8, teUTF16LE, teUTF16BE };

// Files larger than this are refused: neither a map nor the settings file comes near it.
constexpr size_t MaxTextFileSize = 1024 * 1024;

// Decodes bytes to UTF-8 text. The encoding comes from the byte-order mark (EF BB BF,
// FF FE, FE FF; the mark is not part of the text), else Windows-1252. Returns false with
// an error text when the bytes cannot be decoded in that encoding.
bool DecodeText(std::string_view pBytes, std::string& pText, TTextEncoding& pEncoding,
                std::string& pError);

// Encodes UTF-8 text; UTF-8 and UTF-16 get their byte-order mark first. Returns false
// with an error text when a character cannot be written in that encoding.
bool EncodeText(std::string_view pText, TTextEncoding pEncoding, std::string& pBytes,
                std::string& pError);

// Cuts text into lines at CR LF, lone CR and lone LF; a NUL ends the text; a line break
// at the very end gives no extra empty line.
std::vector<std::string> SplitLines(std::string_view pText);

// Reads a whole file of at most MaxTextFileSize bytes. False with an error text naming
// the file when it cannot be opened or read, or is too large.
bool ReadFileBytes(const std::string& pFileName, std::string& pBytes, std::string& pError);

// Reads a text file as decoded text (ReadFileBytes and DecodeText). False with an error
// text naming the file when it cannot be read or decoded.
bool ReadTextFile(const std::string& pFileName, std::string& pText, std::string& pError);

// Reads a text file as lines (DecodeText and SplitLines). False with an error text
// naming the file on any failure.
bool ReadTextFileLines(const std::string& pFileName, std::vector<std::string>& pLines,
                       std::string& pError);
