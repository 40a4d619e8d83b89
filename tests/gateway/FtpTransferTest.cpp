/*
 * Checks that FTP transfers refuse a malformed host with an error, and that a stored size is
 * accepted with line ends kept or shortened.
 */
#include "FtpTransfer.h"

#include <gtest/gtest.h>

namespace {

TEST(FtpTransfer, RefusesAnInvalidHostWithoutConnecting) {
    TFtpSessionSettings session;
    session.Host = "127.0.0.1/evil";
    // Old content in the buffer shows that a failed get empties it.
    std::string bytes = "stale", error;
    EXPECT_FALSE(FtpGetFile(session, bytes, error));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FtpPutFile(session, "A=1\r\n", error));
    TFtpReplaceReport report;
    EXPECT_FALSE(FtpReplaceFile(session, "A=1\r\n", report, error));
    EXPECT_FALSE(report.RemoteFileWritten);
}

TEST(FtpTransfer, StoredSizeAllowsEitherLineEndConvention) {
    const std::string bytes = "A=1\r\nB=22\r\n"; // 11 bytes, 2 line ends
    // 9 is 11 less one byte for each of the 2 CR LF pairs; 10 would mean only one was shortened.
    struct {
        long long FSize;
        bool FMatches;
    } cases[] = {{11, true}, {9, true}, {10, false}, {5, false}, {0, false}, {12, false}};
    for (const auto& c : cases)
        EXPECT_EQ(StoredSizeMatches(bytes, c.FSize), c.FMatches) << c.FSize;
    EXPECT_TRUE(StoredSizeMatches("", 0));
    // UTF-16 line ends hold no CR LF byte pair: the size must be the same.
    const std::string utf16("A\0\r\0\n\0", 6);
    EXPECT_TRUE(StoredSizeMatches(utf16, 6));
    EXPECT_FALSE(StoredSizeMatches(utf16, 5));
}

} // namespace
