/*
 * Checks the parts of the FTP transfer that need no server: which host texts are accepted, that a
 * bad host stops each transfer call, and which stored sizes count as a complete upload. The host
 * check runs first in practice, since get, put and replace must all refuse a text that fails it.
 * The size rule is tried on its own with plain numbers.
 */
#include "FtpTransfer.h"

#include <gtest/gtest.h>

namespace {

TEST(IsValidFtpHost, AcceptsNamesAndLiteralsOnly) {
    struct {
        const char* FHost;
        bool FValid;
    } cases[] = {
        {"192.168.1.50", true},
        {"10.0.0.1", true},
        {"::1", true},
        {"fe80::1", true},
        {"2001:db8::42", true},
        {"gateway", true},
        {"rovan-gw.plant.example", true},
        {"a", true},
        {"x1.y2", true},
        {"", false},
        {"127.0.0.1/config", false}, // a path
        {"user@127.0.0.1", false},   // a login
        {"ftp://127.0.0.1", false},  // a URL
        {"127.0.0.1:2121", false},   // a port
        {"host name", false},        // blank inside
        {" 10.0.0.1", false},        // callers trim first
        {"10.0.0.300", false},       // a malformed number is no name either
        {"10.0.0", false},
        {"-gw", false},
        {"gw-", false},
        {"a..b", false},
        {".gw", false},
        {"gw.", false},
        {"gw_1", false},
        {"[::1]", false},
        {"%2F", false},
        {"g\xC3\xA0teway", false},
        {"127.0.0.1\r\nPASS x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidFtpHost(c.FHost), c.FValid) << "\"" << c.FHost << "\"";
    // A label between dots may have 63 characters, as in DNS; 64 is one too many. The run of 254
    // letters breaks that limit too, besides being longer than a whole name may be.
    EXPECT_TRUE(IsValidFtpHost(std::string(63, 'a') + ".b"));
    EXPECT_FALSE(IsValidFtpHost(std::string(64, 'a') + ".b"));
    EXPECT_FALSE(IsValidFtpHost(std::string(254, 'a')));
}

TEST(FtpTransfer, RefusesAnInvalidHostWithoutConnecting) {
    TFtpSessionSettings session;
    session.Host = "127.0.0.1/evil";
    // Old content shows that a refused read empties the buffer.
    std::string bytes = "stale", error;
    EXPECT_FALSE(FtpGetFile(session, bytes, error));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FtpPutFile(session, "A=1\r\n", error));
    TFtpReplaceReport report;
    EXPECT_FALSE(FtpReplaceFile(session, "A=1\r\n", report, error));
    // The flag must stay false, since a caller reads it to learn whether the remote file was
    // touched.
    EXPECT_FALSE(report.RemoteFileWritten);
}

TEST(FtpTransfer, StoredSizeAllowsEitherLineEndConvention) {
    const std::string bytes = "A=1\r\nB=22\r\n"; // 11 bytes, 2 line ends
    struct {
        long long FSize;
        bool FMatches;
    } cases[] = {{11, true}, {9, true}, {10, false}, {5, false}, {0, false}, {12, false}};
    // Each CR LF may have shrunk to one byte, but all of them or none: 11 - 2 = 9 passes, while 10
    // would mean that only one line end was turned.
    for (const auto& c : cases)
        EXPECT_EQ(StoredSizeMatches(bytes, c.FSize), c.FMatches) << c.FSize;
    EXPECT_TRUE(StoredSizeMatches("", 0));
    // UTF-16 line ends hold no CR LF byte pair: the size must be the same.
    const std::string utf16("A\0\r\0\n\0", 6);
    EXPECT_TRUE(StoredSizeMatches(utf16, 6));
    EXPECT_FALSE(StoredSizeMatches(utf16, 5));
}

} // namespace
