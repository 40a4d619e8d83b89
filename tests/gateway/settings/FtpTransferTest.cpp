/*
 * Checks the parts of the FTP transfer that need no server: the refusal of a bad host, the
 * endpoint text, the comparison of stored and sent content, and the recognition of temporary
 * names. The four transfer calls must report the same failure for the same bad session. Size and
 * content checks share one rule: a file may come back as sent or with every CR LF turned into LF,
 * but not as a mixture.
 */
#include "gateway/settings/FtpTransfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FtpTransfer, RefusesAnInvalidHostWithoutConnecting) {
    TFtpSessionSettings session;
    session.Host = "127.0.0.1/evil";
    // Filled beforehand to show that a failed download empties the buffer instead of leaving old
    // content in it.
    std::string bytes = "stale", error;
    TFtpFailure failure = ffNone;
    EXPECT_FALSE(FtpGetFile(session, bytes, error, &failure));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(failure, ffInvalidHost);
    // Reset before each call, or the value from the previous one would satisfy the check.
    failure = ffNone;
    EXPECT_FALSE(FtpPutFile(session, "A=1\r\n", error, &failure));
    EXPECT_EQ(failure, ffInvalidHost);
    TFtpReplaceReport report;
    // Cleared so that the exact text below must come from this call.
    error.clear();
    failure = ffNone;
    EXPECT_FALSE(FtpReplaceFile(session, "A=1\r\n", report, error, &failure));
    EXPECT_EQ(error, "invalid host");
    EXPECT_EQ(failure, ffInvalidHost);
    std::vector<std::string> removed;
    error.clear();
    failure = ffNone;
    EXPECT_FALSE(FtpGetFileAndTidy(session, bytes, removed, error, &failure));
    EXPECT_EQ(error, "invalid host");
    EXPECT_EQ(failure, ffInvalidHost);
}

// The port is written even when it is 21. An IPv6 address gets brackets, since its own colons
// would otherwise run into the one before the port.
TEST(FtpTransfer, EndpointsReadAsATechnicianTypesThem) {
    const struct {
        const char* FHost;
        unsigned FPort;
        const char* FEndpoint;
    } cases[] = {
        {"127.0.0.1", 21, "127.0.0.1:21"},
        {"gateway.local", 2121, "gateway.local:2121"},
        {"::1", 21, "[::1]:21"},
    };
    for (const auto& c : cases) {
        TFtpSessionSettings session;
        session.Host = c.FHost;
        session.Port = c.FPort;
        EXPECT_EQ(FtpEndpoint(session), c.FEndpoint);
    }
}

TEST(FtpTransfer, StoredSizeAllowsEitherLineEndConvention) {
    const std::string bytes = "A=1\r\nB=22\r\n"; // 11 bytes, 2 line ends
    struct {
        // Of the wrong sizes, 10 is one line end converted and the other not, and 5 is the first
        // line alone.
        long long FSize;
        bool FMatches;
    } cases[] = {{11, true}, {9, true}, {10, false}, {5, false}, {0, false}, {12, false}};
    for (const auto& c : cases)
        EXPECT_EQ(StoredSizeMatches(bytes, c.FSize), c.FMatches) << c.FSize;
    EXPECT_TRUE(StoredSizeMatches("", 0));
    // UTF-16 line ends hold no CR LF byte pair: the size must be the same.
    const std::string utf16("A\0\r\0\n\0", 6);
    EXPECT_TRUE(StoredSizeMatches(utf16, 6));
    // 5 would be right only if the CR and LF were counted as a pair despite the zero byte between
    // them.
    EXPECT_FALSE(StoredSizeMatches(utf16, 5));
}

// Compares content, which the size cannot replace: the case with the changed value has the same 11
// bytes as the original.
TEST(FtpTransfer, ReadBackAllowsEitherLineEndConvention) {
    const std::string bytes = "A=1\r\nB=22\r\n";
    struct {
        const char* FName;
        std::string FReadBack;
        bool FMatches;
    } cases[] = {
        {"as sent", bytes, true},
        {"stored and sent with LF", "A=1\nB=22\n", true},
        {"cut after a line", "A=1\r\n", false},
        {"cut inside a line", "A=1\r\nB=2", false},
        {"LF version cut", "A=1\nB=22", false},
        {"a value changed", "A=1\r\nB=23\r\n", false},
        {"only one line end turned", "A=1\nB=22\r\n", false},
        {"CR doubled", "A=1\r\r\nB=22\r\r\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadBackMatches(bytes, c.FReadBack), c.FMatches) << c.FName;
    EXPECT_TRUE(ReadBackMatches("", ""));
    // UTF-16 line ends hold no CR LF byte pair: only the bytes as sent match.
    const std::string utf16("A\0\r\0\n\0", 6);
    EXPECT_TRUE(ReadBackMatches(utf16, utf16));
    EXPECT_FALSE(ReadBackMatches(utf16, std::string("A\0\n\0", 4)));
}

// A match needs the exact file name, then .tmp- and exactly eight lower-case hex digits up to the
// end. The near misses each break one part of this, so that neither the file itself nor a copy of
// another file is taken for a leftover.
TEST(FtpTransfer, OnlyTheTemporaryCopiesOfTheFileCountAsLeftovers) {
    const struct {
        const char* FName;
        bool FTemporary;
    } cases[] = {
        {"settings_1.cfg.tmp-0123abcd", true},
        {"settings_1.cfg.tmp-ffffffff", true},
        {"settings_1.cfg", false},
        {"settings_1.cfg.tmp-0123abc", false},   // too short
        {"settings_1.cfg.tmp-0123abcde", false}, // too long
        {"settings_1.cfg.tmp-0123ABCD", false},  // never written in upper case
        {"settings_1.cfg.tmp-0123abcg", false},
        {"settings_2.cfg.tmp-0123abcd", false}, // another file's copy
        {"xsettings_1.cfg.tmp-0123abcd", false},
        {"settings_1.cfg.bak-0123abcd", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsTemporaryName("settings_1.cfg", c.FName), c.FTemporary) << c.FName;
}

} // namespace
