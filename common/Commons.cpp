/*
 * Finds a version record in the notes of an ELF file and turns it into text, and offers small
 * helpers for system names, text, numbers, IPv4 addresses and memory size. GetVersionStr drives
 * the version part: ReadFileVersionInfo walks the section headers, then the program headers, and
 * passes note areas to ReadNoteArea, which loads one and has ParseNotes search it;
 * FormatVersionInfo then writes the text. A file that cannot be read or does not fit is reported
 * by an empty optional, which becomes an empty string. The functions keep no state between calls.
 */
#include "common/Commons.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// An open file descriptor that closes itself.
class TFileHandle {
public:
    // Takes over the descriptor. A negative one from a failed open is accepted too, and the
    // destructor leaves it alone.
    explicit TFileHandle(int pFd) : FFd(pFd) {}
    ~TFileHandle() {
        if (FFd >= 0)
            ::close(FFd);
    }
    // A copy would close the same descriptor a second time.
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

// True means that the whole buffer was filled. pread may deliver less than asked, so the loop goes
// on from what it has; end of file before pSize bytes counts as failure.
bool ReadAt(int pFd, uint64_t pOffset, void* pBuffer, size_t pSize) {
    auto* dst = static_cast<unsigned char*>(pBuffer);
    size_t done = 0;
    while (done < pSize) {
        ssize_t n = ::pread(pFd, dst + done, pSize - done, static_cast<off_t>(pOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads integers of an ELF file in its own byte order.
struct TElfReader {
    bool FBigEndian = false;

    // Takes the most significant byte first, whatever the file's order. For the little-endian
    // bytes 01 02 it reads index 1, then index 0, and gives 0x0201. pSize may be at most 8, or the
    // upper bytes are shifted out.
    uint64_t Get(const unsigned char* p, size_t pSize) const {
        uint64_t v = 0;
        for (size_t i = 0; i < pSize; ++i) {
            size_t idx = FBigEndian ? i : pSize - 1 - i;
            v = (v << 8) | p[idx];
        }
        return v;
    }
};

constexpr uint32_t NoteTypeVersion = 1;
// sizeof counts the terminating zero, 6 bytes in all, and ELF note name sizes include it as well.
constexpr char NoteName[] = "ROVAN";
// Notes are small; a larger note area is not ours and is not worth reading.
constexpr uint64_t MaxNoteArea = 1 << 20;

// Walks the notes one after another: a head of three 4-byte numbers, then name and descriptor,
// each padded to a multiple of 4. The first matching note wins; others are stepped over. A size
// that runs past the data ends the search.
std::optional<TFixedFileInfo> ParseNotes(const TElfReader& pElf,
                                         const std::vector<unsigned char>& pData) {
    size_t pos = 0;
    // pos never passes the end, since each advance is checked first, so this unsigned difference
    // cannot wrap.
    while (pData.size() - pos >= 12) {
        uint64_t namesz = pElf.Get(&pData[pos], 4);
        uint64_t descsz = pElf.Get(&pData[pos + 4], 4);
        uint64_t type = pElf.Get(&pData[pos + 8], 4);
        pos += 12;
        // The sizes are 32-bit values held in 64 bits, so adding 3 cannot overflow. A name of 6
        // bytes takes up 8.
        uint64_t nameAligned = (namesz + 3) & ~uint64_t{3};
        uint64_t descAligned = (descsz + 3) & ~uint64_t{3};
        if (nameAligned > pData.size() - pos)
            return std::nullopt;
        const unsigned char* name = &pData[pos];
        pos += nameAligned;
        if (descAligned > pData.size() - pos)
            return std::nullopt;
        const unsigned char* desc = &pData[pos];
        pos += descAligned;
        // The size is compared before memcmp, which keeps the comparison inside the name. A
        // descriptor longer than 16 bytes is accepted and its rest ignored.
        if (type == NoteTypeVersion && namesz == sizeof(NoteName) &&
            std::memcmp(name, NoteName, sizeof(NoteName)) == 0 && descsz >= 16) {
            TFixedFileInfo info;
            info.FileVersionMS = static_cast<uint32_t>(pElf.Get(desc, 4));
            info.FileVersionLS = static_cast<uint32_t>(pElf.Get(desc + 4, 4));
            info.FileFlagsMask = static_cast<uint32_t>(pElf.Get(desc + 8, 4));
            info.FileFlags = static_cast<uint32_t>(pElf.Get(desc + 12, 4));
            return info;
        }
    }
    return std::nullopt;
}

std::optional<TFixedFileInfo> ReadNoteArea(int pFd, const TElfReader& pElf, uint64_t pOffset,
                                           uint64_t pSize) {
    // The size comes from the file, so it is limited before memory is allocated for it.
    if (pSize == 0 || pSize > MaxNoteArea)
        return std::nullopt;
    std::vector<unsigned char> data(static_cast<size_t>(pSize));
    if (!ReadAt(pFd, pOffset, data.data(), data.size()))
        return std::nullopt;
    return ParseNotes(pElf, data);
}

} // namespace

std::optional<TFixedFileInfo> ReadFileVersionInfo(const std::string& pFileName) {
    TFileHandle file(::open(pFileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        return std::nullopt;
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(file.Get(), 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    const bool is64 = ident[EI_CLASS] == ELFCLASS64;
    if (!is64 && ident[EI_CLASS] != ELFCLASS32)
        return std::nullopt;
    TElfReader elf;
    if (ident[EI_DATA] == ELFDATA2MSB)
        elf.FBigEndian = true;
    else if (ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;

    // The file header fields we need, at their offsets for each class.
    unsigned char header[sizeof(Elf64_Ehdr)];
    // The two classes differ in the width and place of their fields, so the header is read as
    // bytes and picked apart by offset; this also leaves the byte order to TElfReader.
    const size_t headerSize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!ReadAt(file.Get(), 0, header, headerSize))
        return std::nullopt;
    const size_t word = is64 ? 8 : 4;
    const uint64_t phoff = elf.Get(header + (is64 ? 32 : 28), word);
    const uint64_t shoff = elf.Get(header + (is64 ? 40 : 32), word);
    const uint64_t phentsize = elf.Get(header + (is64 ? 54 : 42), 2);
    const uint64_t phnum = elf.Get(header + (is64 ? 56 : 44), 2);
    const uint64_t shentsize = elf.Get(header + (is64 ? 58 : 46), 2);
    const uint64_t shnum = elf.Get(header + (is64 ? 60 : 48), 2);

    // Section headers first (present in linked programs, also after strip).
    const uint64_t minShent = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Entries may be larger than the known structure, so shentsize is the step between them. The
    // lower bound keeps the fixed offsets below inside sh. ELF reserves section indexes from 65280
    // (0xFF00) on.
    if (shoff != 0 && shentsize >= minShent && shnum > 0 && shnum < 65280) {
        std::vector<unsigned char> sh(static_cast<size_t>(shentsize));
        for (uint64_t i = 0; i < shnum; ++i) {
            // An unreadable entry ends only this walk; the program headers still get their turn.
            if (!ReadAt(file.Get(), shoff + i * shentsize, sh.data(), sh.size()))
                break;
            const uint64_t type = elf.Get(&sh[4], 4);
            if (type != SHT_NOTE)
                continue;
            const uint64_t offset = elf.Get(&sh[is64 ? 24 : 16], word);
            const uint64_t size = elf.Get(&sh[is64 ? 32 : 20], word);
            if (auto info = ReadNoteArea(file.Get(), elf, offset, size))
                return info;
        }
    }
    // Then the note segments of the program headers.
    const uint64_t minPhent = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // In ELF a count of 65535 means that the real number is stored elsewhere, so it cannot be used
    // as a loop bound.
    if (phoff != 0 && phentsize >= minPhent && phnum > 0 && phnum < 65535) {
        std::vector<unsigned char> ph(static_cast<size_t>(phentsize));
        for (uint64_t i = 0; i < phnum; ++i) {
            if (!ReadAt(file.Get(), phoff + i * phentsize, ph.data(), ph.size()))
                break;
            if (elf.Get(&ph[0], 4) != PT_NOTE)
                continue;
            const uint64_t offset = elf.Get(&ph[is64 ? 8 : 4], word);
            // This is the segment's size in the file, not in memory, as the notes are read from
            // the file.
            const uint64_t size = elf.Get(&ph[is64 ? 32 : 16], word);
            if (auto info = ReadNoteArea(file.Get(), elf, offset, size))
                return info;
        }
    }
    return std::nullopt;
}

std::string FormatVersionInfo(const TFixedFileInfo& pInfo) {
    std::string text = std::to_string(pInfo.FileVersionMS >> 16) + "." +
                       std::to_string(pInfo.FileVersionMS & 0xFFFF) + "." +
                       std::to_string(pInfo.FileVersionLS >> 16) + "." +
                       std::to_string(pInfo.FileVersionLS & 0xFFFF);
    // The flags word counts as stored, not masked with the flag mask.
    static constexpr std::array<std::pair<uint32_t, const char*>, 4> Suffixes{{
        {0x01, " Debug"},
        {0x02, " Pre Release"},
        {0x08, " Private Build"},
        {0x20, " Special Build"},
    }};
    for (const auto& [bit, suffix] : Suffixes)
        if (pInfo.FileFlags & bit)
            text += suffix;
    return text;
}

// An empty name stands for the running program. A file without version information gives an empty
// string.
std::string GetVersionStr(const std::string& pFileName) {
    const std::string path = pFileName.empty() ? std::string("/proc/self/exe") : pFileName;
    auto info = ReadFileVersionInfo(path);
    return info ? FormatVersionInfo(*info) : std::string();
}

// Product type 1 selects the workstation name, any other value the server name. pServerR2 matters
// for 5.2 only, and an unlisted version gives an empty string.
std::string WindowsVersionName(uint32_t pMajor, uint32_t pMinor, uint8_t pProductType,
                               bool pServerR2) {
    const bool workstation = pProductType == 1;
    auto pick = [&](const char* pWorkstation, const char* pOther) {
        return std::string(workstation ? pWorkstation : pOther);
    };
    if (pMajor == 5 && pMinor == 0)
        return "Windows 2000";
    if (pMajor == 5 && pMinor == 1)
        return "Windows XP";
    if (pMajor == 5 && pMinor == 2)
        return pServerR2 ? "Windows Server 2003 R2" : "Windows Server 2003";
    if (pMajor == 6 && pMinor == 0)
        return pick("Windows Vista", "Windows Server 2008");
    if (pMajor == 6 && pMinor == 1)
        return pick("Windows 7", "Windows Server 2008 R2");
    if (pMajor == 6 && pMinor == 2)
        return pick("Windows 8", "Windows Server 2012");
    if (pMajor == 6 && pMinor == 3)
        return pick("Windows 8.1", "Windows Server 2012 R2");
    if (pMajor == 10 && pMinor == 0)
        return pick("Windows 10", "Windows Server 2016 T.P.");
    return {};
}

// The first PRETTY_NAME line decides, even if its value is empty; without one the result is empty.
// Matching quotes around the value are removed, while an unquoted value is returned as it stands.
std::string OSReleasePrettyName(std::string_view pOsRelease) {
    std::istringstream in{std::string(pOsRelease)};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        static constexpr std::string_view Key = "PRETTY_NAME=";
        if (line.compare(0, Key.size(), Key) != 0)
            continue;
        std::string value = line.substr(Key.size());
        // The size check keeps a lone quote from serving as both the opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            // Both quotes stay outside the loop. The escape step also stops short of the closing
            // quote, so a backslash right before it is kept as text.
            for (size_t i = 1; i + 1 < value.size(); ++i) {
                // Shell-style escapes inside double quotes.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size())
                    ++i;
                unquoted += value[i];
            }
            return unquoted;
        }
        return value;
    }
    return {};
}

std::string GetOSString() {
    // The second path is tried only if the first cannot be opened, not if it lacks a name.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        std::string text;
        text.resize(64 * 1024);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer makes read set the fail state, but gcount still tells how
        // many bytes arrived.
        text.resize(static_cast<size_t>(in.gcount()));
        return OSReleasePrettyName(text);
    }
    return {};
}

// Control characters count as blanks too. The unsigned casts keep bytes from 0x80 up, as in UTF-8
// text, from comparing as negative and being cut off. Text of blanks alone gives an empty string.
std::string TrimBlanks(std::string_view pText) {
    size_t first = 0;
    size_t last = pText.size();
    while (first < last && static_cast<unsigned char>(pText[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(pText[last - 1]) <= ' ')
        --last;
    return std::string(pText.substr(first, last - first));
}

bool IsBlank(std::string_view pText) {
    for (char c : pText)
        if (static_cast<unsigned char>(c) > ' ')
            return false;
    return true;
}

// Accepts leading spaces, one sign and then digits up to the end, so a trailing space fails.
// pValue is written only on success.
bool TryReadInteger(std::string_view pText, int32_t& pValue) {
    size_t i = 0;
    while (i < pText.size() && pText[i] == ' ')
        ++i;
    bool negative = false;
    if (i < pText.size() && (pText[i] == '+' || pText[i] == '-')) {
        negative = pText[i] == '-';
        ++i;
    }
    if (i == pText.size())
        return false;
    int64_t value = 0;
    for (; i < pText.size(); ++i) {
        const char c = pText[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // Stops long before int64_t could overflow. The limit is one above INT32_MAX so that
        // "-2147483648" gets through; without the minus, the range check below rejects that
        // number.
        if (value > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    pValue = static_cast<int32_t>(value);
    return true;
}

// Expects four decimal parts with blanks allowed only around the whole. Without pMask a part may
// be at most 254, so an address with 255 in any place is refused.
bool IsValidIPAddress(const std::string& Address, bool pMask) {
    const std::string text = TrimBlanks(Address);
    const unsigned limit = pMask ? 255 : 254;
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        unsigned number = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            number = number * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            // Leading zeros pass as long as a part has no more than three digits, as in "001".
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || number > limit)
            return false;
        value = (value << 8) | number;
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
    }
    if (pos != text.size())
        return false;
    if (pMask) {
        // A mask is a run of ones followed by zeros: its complement is 0...01...1.
        const uint32_t inverted = ~value;
        if ((inverted & (inverted + 1)) != 0)
            return false;
    }
    return true;
}

uint64_t GetTotalPhysicalMemoryKB() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Widened before multiplying, so the byte count does not overflow where long has 32 bits. 1000
    // pages of 4096 bytes give 4000.
    return (static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) >> 10;
}

// Zero gives an empty string, not "0".
std::string FormatThousands(uint64_t pValue, std::string_view pSeparator) {
    if (pValue == 0)
        return {};
    const std::string digits = std::to_string(pValue);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: with 1234567 and a comma, 6 and 3 remain at indexes 1
        // and 4, which gives "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += pSeparator;
        text += digits[i];
    }
    return text;
}
