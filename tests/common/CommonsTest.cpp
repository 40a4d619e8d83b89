/*
 * Checks the shared helpers for version text, system names, IP addresses, integers, trimming,
 * digit grouping and memory size. Most are text or number functions tried against tables; in the
 * parameterised suites each row runs as a test of its own. The version tests read probe programs
 * and a damaged copy in the temporary directory, and the memory test reads /proc/meminfo, so it
 * needs Linux. Bad input shows as empty text or false, not as an exception.
 */
#include "common/Commons.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct TVersionCase {
    const char* FPath;
    const char* FExpected;
};

class GetVersionStrTest : public testing::TestWithParam<TVersionCase> {};

TEST_P(GetVersionStrTest, ReadsTheNoteOfAProgramFile) {
    EXPECT_EQ(GetVersionStr(GetParam().FPath), GetParam().FExpected);
}

// A program without the note, a missing file and a file that is no program give the same empty
// text, so a caller cannot tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Probes, GetVersionStrTest,
    testing::Values(TVersionCase{PROBE_PLAIN, "1.7.0.1"},
                    TVersionCase{PROBE_FLAGS, "1.7.0.1 Debug Private Build"},
                    // 0xFF sets every defined flag and some that add nothing.
                    TVersionCase{PROBE_ALL_FLAGS,
                                 "65535.0.258.7 Debug Pre Release Private Build Special Build"},
                    TVersionCase{PROBE_NONE, ""}, TVersionCase{"/nonexistent/program", ""},
                    TVersionCase{"/etc/os-release", ""}));

TEST(GetVersionStr, EmptyNameReadsTheRunningProgram) {
    const std::string expected = ROVAN_DEBUG_BUILD ? "1.7.0.0 Debug" : "1.7.0.0";
    EXPECT_EQ(GetVersionStr(""), expected);
}

TEST(GetVersionStr, TruncatedOrCorruptFilesGiveEmptyText) {
    std::ifstream in(PROBE_PLAIN, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 64u);
    const std::string path = testing::TempDir() + "version_corrupt";
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before GetVersionStr opens it. Each call truncates what the last one wrote.
    auto check = [&](const std::string& pBytes, const char* pWhat) {
        std::ofstream(path, std::ios::binary)
            .write(pBytes.data(), static_cast<std::streamsize>(pBytes.size()));
        EXPECT_EQ(GetVersionStr(path), "") << pWhat;
    };
    for (size_t size : {size_t{0}, size_t{4}, size_t{16}, size_t{63}, size_t{64}})
        check(bytes.substr(0, size), "truncated header");

    // The note header sits 12 bytes before its name; claim a payload far larger
    // than the note area holds.
    const size_t name = bytes.find(std::string("ROVAN\0", 6));
    ASSERT_NE(name, std::string::npos);
    ASSERT_GE(name, 12u);
    std::string corrupt = bytes;
    // A note header is three 4-byte fields: name size at name - 12, payload size at name - 8, then
    // the type. Read as little-endian the new size is 0xFFFFFFF0, so a bounds check summed in 32
    // bits would wrap: adding 16 gives 0.
    corrupt.replace(name - 8, 4, "\xF0\xFF\xFF\xFF");
    check(corrupt, "oversized payload");
    corrupt = bytes;
    corrupt.replace(name - 12, 4, "\xF0\xFF\xFF\xFF");
    check(corrupt, "oversized name");
    // A payload shorter than the fixed file information is not ours.
    corrupt = bytes;
    // The explicit length 4 is needed: taken as a C string the literal ends at its first NUL, and
    // the file would shrink by three bytes and shift all that follows.
    corrupt.replace(name - 8, 4, std::string("\x08\0\0\0", 4));
    check(corrupt, "short payload");
    std::remove(path.c_str());
}

TEST(FormatVersionInfo, FlagsCountAsStoredWithoutTheMask) {
    TFixedFileInfo info;
    // The high half of each word comes first: 0x00010007 is 1.7 and 0x00000001 is 0.1.
    info.FileVersionMS = 0x00010007;
    info.FileVersionLS = 0x00000001;
    // Applied as a filter, a zero mask would hide every flag; here 0x22 still gives 0x02, Pre
    // Release, and 0x20, Special Build.
    info.FileFlagsMask = 0;
    info.FileFlags = 0x22;
    EXPECT_EQ(FormatVersionInfo(info), "1.7.0.1 Pre Release Special Build");
}

struct TWindowsCase {
    uint32_t FMajor, FMinor;
    uint8_t FProductType;
    bool FServerR2;
    const char* FExpected;
};

class WindowsVersionNameTest : public testing::TestWithParam<TWindowsCase> {};

TEST_P(WindowsVersionNameTest, MapsVersionAndProductType) {
    const auto& c = GetParam();
    EXPECT_EQ(WindowsVersionName(c.FMajor, c.FMinor, c.FProductType, c.FServerR2), c.FExpected);
}

// Product type 1 is a workstation, 2 and 3 are servers, which matters from 6.0 on: 6.1 is Windows
// 7 or Server 2008 R2. The R2 flag counts for 5.2; 6.3 with it set stays Windows 8.1. Versions
// 6.4, 4.0 and 11.0 give an empty name.
INSTANTIATE_TEST_SUITE_P(Table, WindowsVersionNameTest,
                         testing::Values(TWindowsCase{5, 0, 1, false, "Windows 2000"},
                                         TWindowsCase{5, 0, 3, false, "Windows 2000"},
                                         TWindowsCase{5, 1, 1, false, "Windows XP"},
                                         TWindowsCase{5, 1, 2, false, "Windows XP"},
                                         TWindowsCase{5, 2, 1, false, "Windows Server 2003"},
                                         TWindowsCase{5, 2, 1, true, "Windows Server 2003 R2"},
                                         TWindowsCase{5, 2, 3, true, "Windows Server 2003 R2"},
                                         TWindowsCase{6, 0, 1, false, "Windows Vista"},
                                         TWindowsCase{6, 0, 3, false, "Windows Server 2008"},
                                         TWindowsCase{6, 1, 1, false, "Windows 7"},
                                         TWindowsCase{6, 1, 2, false, "Windows Server 2008 R2"},
                                         TWindowsCase{6, 2, 1, false, "Windows 8"},
                                         TWindowsCase{6, 2, 3, false, "Windows Server 2012"},
                                         TWindowsCase{6, 3, 1, true, "Windows 8.1"},
                                         TWindowsCase{6, 3, 3, false, "Windows Server 2012 R2"},
                                         TWindowsCase{10, 0, 1, false, "Windows 10"},
                                         TWindowsCase{10, 0, 3, false, "Windows Server 2016 T.P."},
                                         TWindowsCase{6, 4, 1, false, ""},
                                         TWindowsCase{4, 0, 1, false, ""},
                                         TWindowsCase{11, 0, 1, false, ""}));

TEST(OSReleasePrettyName, ReadsQuotedAndPlainValues) {
    EXPECT_EQ(
        OSReleasePrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(OSReleasePrettyName("PRETTY_NAME=Alpine\n"), "Alpine");
    EXPECT_EQ(OSReleasePrettyName("PRETTY_NAME='Single quoted'\r\n"), "Single quoted");
    EXPECT_EQ(OSReleasePrettyName("PRETTY_NAME=\"A \\\"quoted\\\" name\"\n"), "A \"quoted\" name");
    // NAME does not stand in for a missing PRETTY_NAME, and the key must match whole: XPRETTY_NAME
    // below does not count.
    EXPECT_EQ(OSReleasePrettyName("NAME=Debian\n"), "");
    EXPECT_EQ(OSReleasePrettyName(""), "");
    EXPECT_EQ(OSReleasePrettyName("XPRETTY_NAME=no\n"), "");
}

struct TAddressCase {
    const char* FText;
    bool FAsAddress;
    bool FAsMask;
};

class IsValidIPAddressTest : public testing::TestWithParam<TAddressCase> {};

TEST_P(IsValidIPAddressTest, ChecksAddressAndMask) {
    const auto& c = GetParam();
    EXPECT_EQ(IsValidIPAddress(c.FText, false), c.FAsAddress) << "address \"" << c.FText << "\"";
    EXPECT_EQ(IsValidIPAddress(c.FText, true), c.FAsMask) << "mask \"" << c.FText << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsValidIPAddressTest,
    testing::Values(
        TAddressCase{"192.168.1.100", true, false}, // not contiguous as a mask
        TAddressCase{"192.168.1.255", false, false}, TAddressCase{"255.255.255.0", false, true},
        TAddressCase{"255.255.255.255", false, true}, TAddressCase{"0.0.0.0", true, true},
        TAddressCase{"255.255.128.0", false, true}, TAddressCase{"255.0.255.0", false, false},
        TAddressCase{"10.0.0", false, false}, TAddressCase{"10..0.1", false, false},
        TAddressCase{"10.0.0.1 ", true, false}, TAddressCase{" 10.0.0.1", true, false},
        TAddressCase{"\t10.0.0.1\t", true, false}, TAddressCase{"10.0.0.1.99", false, false},
        TAddressCase{"10.0.0.1.", false, false}, TAddressCase{"256.0.0.1", false, false},
        TAddressCase{"-1.0.0.1", false, false}, TAddressCase{"+1.0.0.1", false, false},
        TAddressCase{"10. 0.0.1", false, false}, TAddressCase{"10.0 .0.1", false, false},
        TAddressCase{"0010.0.0.1", false, false}, TAddressCase{"010.0.0.1", true, false},
        TAddressCase{"", false, false}, TAddressCase{"   ", false, false},
        TAddressCase{"a.b.c.d", false, false}, TAddressCase{"1.2.3.4x", false, false},
        TAddressCase{"254.254.254.254", true, false},
        TAddressCase{"255.255.255.254", false, true}));

// Spaces may lead but not trail, a tab may not lead, and a sign must touch its digits. Values
// outside 32 bits fail instead of wrapping: 2147483647 is read, 2147483648 is not.
TEST(TryReadInteger, FollowsTheIntegerRule) {
    struct {
        const char* FText;
        bool FOk;
        int32_t FValue;
    } cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"  42", true, 42},
        {"-1", true, -1},
        {"+5", true, 5},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"42 ", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"1.0", false, 0},
        {"\t1", false, 0},
        {"99999999999999999999", false, 0},
        {"x", false, 0},
        {"- 1", false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is in no row, so a read that reports success without storing its value is caught.
        int32_t value = 12345;
        EXPECT_EQ(TryReadInteger(c.FText, value), c.FOk) << "\"" << c.FText << "\"";
        if (c.FOk) {
            EXPECT_EQ(value, c.FValue) << "\"" << c.FText << "\"";
        }
    }
}

TEST(TrimBlanks, RemovesControlCharactersAndSpacesAtBothEnds) {
    EXPECT_EQ(TrimBlanks(" \t\r\n a b \x01"), "a b");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_TRUE(IsBlank(" \t "));
    EXPECT_TRUE(IsBlank(""));
    EXPECT_FALSE(IsBlank(" x "));
}

TEST(FormatThousands, GroupsWithTheLocaleSeparator) {
    EXPECT_EQ(FormatThousands(1048576, "."), "1.048.576");
    EXPECT_EQ(FormatThousands(1048576, ","), "1,048,576");
    EXPECT_EQ(FormatThousands(999, "."), "999");
    // The separator may be several bytes, here a UTF-8 no-break space. The expected literal is
    // split because the zeros would otherwise be read as part of the \xA0 escape.
    EXPECT_EQ(FormatThousands(1000, "\xC2\xA0"), "1\xC2\xA0"
                                                 "000");
    // More than the 4 GB a 32-bit memory status could report.
    EXPECT_EQ(FormatThousands(33554432, "."), "33.554.432");
    // Zero gives empty text, not "0", so a caller that wants a digit must supply it.
    EXPECT_EQ(FormatThousands(0, "."), "");
}

TEST(GetTotalPhysicalMemoryKB, MatchesProcMeminfo) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    in >> key >> kb;
    // Without this stop, a kb left at 0 would let the next check pass whatever the result.
    ASSERT_EQ(key, "MemTotal:");
    // The kernel keeps some memory for itself: MemTotal is at most the physical figure.
    EXPECT_GE(GetTotalPhysicalMemoryKB(), kb);
    // A quarter of slack leaves room for the kernel's share, yet a figure in bytes, 1024 times
    // larger, would fail.
    EXPECT_LT(GetTotalPhysicalMemoryKB(), kb + kb / 4);
}

} // namespace
