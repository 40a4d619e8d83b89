// Shared utilities of both programs: version text of a program file, the name of
// the running operating system, and the check of typed IPv4 addresses and masks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The fixed version information of a program file, as a Windows version resource
// holds it and as our ELF note "ROVAN" carries it.
struct TFixedFileInfo {
    uint32_t FileVersionMS = 0;
    uint32_t FileVersionLS = 0;
    uint32_t FileFlagsMask = 0;
    uint32_t FileFlags = 0;
};

// Reads the version note of an ELF file; nothing when the file has none or cannot be read.
std::optional<TFixedFileInfo> ReadFileVersionInfo(const std::string& pFileName);

// "a.b.c.d" followed by one suffix per flag set: " Debug", " Pre Release",
// " Private Build", " Special Build".
std::string FormatVersionInfo(const TFixedFileInfo& pInfo);

// Version text of a program file; an empty name means the running program's own file.
// Empty when the file carries no readable version information.
std::string GetVersionStr(const std::string& pFileName);

// Name of a Windows version from the numbers the system reports (productType 1 is a
// workstation); empty for unknown versions.
std::string WindowsVersionName(uint32_t pMajor, uint32_t pMinor, uint8_t pProductType,
                               bool pServerR2);

// PRETTY_NAME of an os-release text, unquoted; empty when it has none.
std::string OSReleasePrettyName(std::string_view pOsRelease);

// Name of the running operating system (the distribution's pretty name), or empty.
std::string GetOSString();

// Checks a dotted IPv4 address (each part 0 to 254) or subnet mask (each part 0 to 255,
// contiguous ones followed by zeros). Blanks around the whole text are ignored.
bool IsValidIPAddress(const std::string& Address, bool pMask);

// Removes, at both ends, every character whose code is at most that of the space.
std::string TrimBlanks(std::string_view pText);

// True when the text is empty after TrimBlanks.
bool IsBlank(std::string_view pText);

// "Reads as an integer": optional leading spaces, an optional sign, decimal digits,
// nothing after them, within the signed 32-bit range.
bool TryReadInteger(std::string_view pText, int32_t& pValue);

// Total physical memory of the machine in whole kilobytes (0 when unknown).
uint64_t GetTotalPhysicalMemoryKB();

// A number grouped in thousands with the given separator ("#,###" pattern): 1048576
// with "." gives "1.048.576"; 0 gives the empty text.
std::string FormatThousands(uint64_t pValue, std::string_view pSeparator);
