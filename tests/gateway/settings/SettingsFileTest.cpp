/*
 * Checks how a settings file is turned from raw bytes into lines, looked up and changed by key,
 * and turned back into bytes. Lines are held as UTF-8 whatever encoding the bytes came in, and
 * that encoding is remembered so a save can return to it. Most tests load bytes through one
 * helper, act on the file object and compare its lines or the bytes saved by the other helper. The
 * refusal tests also check what a failed call leaves behind, in the file or in the output string.
 */
#include "gateway/settings/SettingsFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using TLines = std::vector<std::string>;

// A failed load is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the test then goes on with whatever the file holds.
TSettingsFile Loaded(const std::string& pBytes) {
    TSettingsFile file;
    std::string error;
    EXPECT_TRUE(file.LoadFromBytes(pBytes, error)) << error;
    return file;
}

std::string Saved(const TSettingsFile& pFile, std::string_view pBreak = "\r\n") {
    std::string bytes, error;
    EXPECT_TRUE(pFile.SaveToBytes(bytes, error, pBreak)) << error;
    return bytes;
}

TEST(SettingsFile, LineEndsAndEncodingsReadTheSame) {
    // The line is expected in UTF-8, so the single byte E0 of the ANSI cases must come out as C3
    // A0. The blank line in the middle counts, but a break at the very end opens no further line.
    const TLines expected{"CONFIG_VERSION=1.7", "", "FOO=b\xC3\xA0r"};
    struct {
        std::string FBytes;
        TTextEncoding FEncoding;
    } cases[] = {
        {"CONFIG_VERSION=1.7\r\n\r\nFOO=b\xE0r\r\n", TTextEncoding::teAnsi},
        {"CONFIG_VERSION=1.7\n\nFOO=b\xE0r", TTextEncoding::teAnsi},
        {"CONFIG_VERSION=1.7\r\rFOO=b\xE0r\r", TTextEncoding::teAnsi},
        {"\xEF\xBB\xBF"
         "CONFIG_VERSION=1.7\r\n\r\nFOO=b\xC3\xA0r\r\n",
         TTextEncoding::teUTF8},
        {"CONFIG_VERSION=1.7\r\n\r\nFOO=b\xE0r\r\n\0ignored\r\n"s, TTextEncoding::teAnsi},
    };
    for (const auto& c : cases) {
        const auto file = Loaded(c.FBytes);
        EXPECT_EQ(file.Lines(), expected) << testing::PrintToString(c.FBytes);
        EXPECT_EQ(file.Encoding(), c.FEncoding);
    }
}

TEST(SettingsFile, WritesCrLfAfterEveryLineInTheRememberedEncoding) {
    // The last line had no break and gains one. E8 is held as C3 A8 in memory and must shrink back
    // to one byte.
    EXPECT_EQ(Saved(Loaded("A=1\nB=\xE8")), "A=1\r\nB=\xE8\r\n");
    EXPECT_EQ(Saved(Loaded("\xEF\xBB\xBF"
                           "A=1\nB=\xC3\xA8")),
              "\xEF\xBB\xBF"
              "A=1\r\nB=\xC3\xA8\r\n");
    // UTF-16, low byte first here and high byte first in the next check. The s suffix keeps the
    // bytes after the first zero, and the literal is split before the 1 because \01 would be read
    // as one octal escape.
    EXPECT_EQ(Saved(Loaded("\xFF\xFE"
                           "A\0=\0"
                           "1\0"s)),
              "\xFF\xFE"
              "A\0=\0"
              "1\0\r\0\n\0"s);
    EXPECT_EQ(Saved(Loaded("\xFE\xFF"
                           "\0A\0=\0"
                           "1"s)),
              "\xFE\xFF"
              "\0A\0=\0"
              "1\0\r\0\n"s);
    // For an FTP client that turns LF into CR LF itself.
    EXPECT_EQ(Saved(Loaded("A=1\r\nB=2\r\n"), "\n"), "A=1\nB=2\n");
    // No lines means no bytes at all, not a lone CR LF.
    TSettingsFile empty;
    EXPECT_EQ(Saved(empty), "");
}

TEST(SettingsFile, UnknownLinesSurviveARoundTripByteForByte) {
    const std::string original = "# comment\r\nFOO=bar\r\ntext without equals\r\n\r\n"
                                 "  spaced = value \r\nCONFIG_VERSION=1.7\r\nx=\xE9\r\n";
    auto file = Loaded(original);
    EXPECT_EQ(Saved(file), original);
    file.Store("MB_SLAVE_ID", "7");
    EXPECT_EQ(Saved(file), original + "MB_SLAVE_ID=7\r\n");
}

TEST(SettingsFile, RefusesWhatItCannotDecodeAndKeepsTheOldLines) {
    auto file = Loaded("A=1\r\n");
    std::string error;
    // The mark at the start selects UTF-8, in which the byte FF can never occur.
    EXPECT_FALSE(file.LoadFromBytes("\xEF\xBB\xBF"
                                    "B=\xFF\r\n",
                                    error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(file.LoadFromBytes(std::string(MaxTextFileSize + 1, 'a'), error));
    EXPECT_NE(error.find("larger"), std::string::npos);
    EXPECT_EQ(file.Lines(), TLines{"A=1"});
    // The refused bytes began with a UTF-8 mark, so the encoding must change only once a load has
    // succeeded.
    EXPECT_EQ(file.Encoding(), TTextEncoding::teAnsi);
}

TEST(SettingsFile, RefusesToWriteWhatTheCodePageCannotHold) {
    auto file = Loaded("A=1\r\n");
    // A Greek capital omega: valid text, so the refusal comes from the save and not from here.
    file.Store("METER_PASSWORD_1", "\xCE\xA9");
    // The old content shows that a failed save empties its output, so a caller cannot send
    // leftover bytes.
    std::string bytes = "stale", error;
    EXPECT_FALSE(file.SaveToBytes(bytes, error));
    EXPECT_TRUE(bytes.empty());
    file.SetEncoding(TTextEncoding::teUTF8);
    EXPECT_TRUE(file.SaveToBytes(bytes, error)) << error;
}

TEST(SettingsFile, ValueFindsTheFirstLineIgnoringCase) {
    // The name is all that stands before the first equals sign, blanks included, so "HDLC_ADDR_2"
    // misses the third line and "HDLC_ADDR_2 " finds 14. An empty result does not tell a missing
    // key from an empty value.
    const auto file = Loaded("hdlc_addr_1=12\r\nHDLC_ADDR_1=13\r\nHDLC_ADDR_2 =14\r\n"
                             "METER_PASSWORD_2=a=b\r\nNOEQUALS\r\n=empty name\r\nE=\r\n");
    struct {
        const char* FKey;
        const char* FValue;
    } cases[] = {
        {"HDLC_ADDR_1", "12"},
        {"Hdlc_Addr_1", "12"},
        {"HDLC_ADDR_2", ""},
        {"HDLC_ADDR_2 ", "14"},
        {"METER_PASSWORD_2", "a=b"},
        {"NOEQUALS", ""},
        {"", "empty name"},
        {"E", ""},
        {"MISSING", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file.Value(c.FKey), c.FValue) << c.FKey;
}

TEST(SettingsFile, StoreReplacesAppendsAndRemoves) {
    // FLines is the whole file after the call, so lines that should stay put are checked too.
    // Removing takes out one line: with K=1 and K=2, the second stays and becomes the one a lookup
    // finds.
    struct {
        const char* FName;
        std::string FBytes;
        const char* FKey;
        const char* FValue;
        TLines FLines;
    } cases[] = {
        {"replace in place keeps the table spelling",
         "a=1\r\nhdlc_addr_1=12\r\nz=2\r\n",
         "HDLC_ADDR_1",
         "12",
         {"a=1", "HDLC_ADDR_1=12", "z=2"}},
        {"only the first duplicate", "K=1\r\nK=2\r\n", "K", "3", {"K=3", "K=2"}},
        {"append", "a=1\r\n", "MBTCP_PORT", "502", {"a=1", "MBTCP_PORT=502"}},
        {"blank before equals is another name",
         "HDLC_ADDR_1 =12\r\n",
         "HDLC_ADDR_1",
         "5",
         {"HDLC_ADDR_1 =12", "HDLC_ADDR_1=5"}},
        {"empty value removes the first", "K=1\r\nx\r\nK=2\r\n", "K", "", {"x", "K=2"}},
        {"empty value with no line adds nothing", "a=1\r\n", "K", "", {"a=1"}},
        {"value with equals", "", "METER_PASSWORD_1", "a=b", {"METER_PASSWORD_1=a=b"}},
    };
    for (const auto& c : cases) {
        auto file = Loaded(c.FBytes);
        EXPECT_TRUE(file.Store(c.FKey, c.FValue)) << c.FName;
        EXPECT_EQ(file.Lines(), c.FLines) << c.FName;
    }
}

TEST(SettingsFile, ControlCharactersAreFoundInUtf8Text) {
    // The check has to go by characters, not bytes: the euro sign holds the byte 82, which as a
    // code point would be a C1 control. The no-break space, U+00A0, lies just past the last of
    // those, U+009F.
    struct {
        std::string FText;
        bool FControl;
    } cases[] = {
        {"", false},
        {"00000001", false},
        {"a=b c", false},
        {"\xC3\xA8 \xE2\x82\xAC", false}, // è and the euro sign
        {"\xC2\xA0", false},              // no-break space
        {"\xE2\x80\xA7", false},          // the character before the line separator
        {"a\r\nb", true},
        {"a\rb", true},
        {"a\nb", true},
        {std::string("a\0b", 3), true},
        {"a\tb", true},
        {"\x1B[2J", true}, // ESC
        {"a\x7F", true},   // DEL
        {"a\xC2\x85"
         "b",
         true},              // NEL
        {"a\xC2\x9F", true}, // last C1 control
        {"a\xE2\x80\xA8"
         "b",
         true}, // line separator
        {"a\xE2\x80\xA9"
         "b",
         true}, // paragraph separator
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasControlCharacter(c.FText), c.FControl) << testing::PrintToString(c.FText);
}

TEST(SettingsFile, StoreRefusesLineBreaksAndControlCharacters) {
    // Stored unchecked, the first case would read back as two lines, the second setting
    // MB_SLAVE_ID to 99. A key "A=B" with value 1 would read back as A with value "B=1".
    const TLines before{"CONFIG_VERSION=1.7", "METER_PASSWORD_1=old", "MB_SLAVE_ID=7"};
    struct {
        const char* FKey;
        std::string FValue;
    } cases[] = {
        {"METER_PASSWORD_1", "00000001\r\nMB_SLAVE_ID=99"},
        {"METER_PASSWORD_1", "a\nb"},
        {"METER_PASSWORD_1", std::string("a\0b", 3)},
        {"METER_PASSWORD_1", "a\tb"},
        {"METER_PASSWORD_2", "x\xC2\x85y"},
        {"MB_SLAVE_ID\nFOO", "1"},
        {"A=B", "1"},
        {"", "1"},
    };
    for (const auto& c : cases) {
        // A new file for each case, so a change wrongly let through cannot affect the next one.
        TSettingsFile file;
        file.SetLines(before);
        EXPECT_FALSE(file.Store(c.FKey, c.FValue)) << testing::PrintToString(c.FValue);
        EXPECT_EQ(file.Lines(), before) << testing::PrintToString(c.FValue);
    }
}

TEST(SettingsFile, WriterRefusesALineThatWouldBecomeSeveral) {
    // SetLines lets such lines in, unlike Store, so the writer has to stop them. A zero byte
    // counts as well, because loading ends there and the rest would be lost.
    const std::string lines[] = {"A=1\r\nB=2", "A=1\nB=2", "A=1\rB=2", std::string("A=1\0B", 5)};
    for (const auto& line : lines) {
        TSettingsFile file;
        file.SetLines({"CONFIG_VERSION=1.7", line});
        std::string bytes = "stale", error;
        EXPECT_FALSE(file.SaveToBytes(bytes, error)) << testing::PrintToString(line);
        EXPECT_FALSE(error.empty());
    }
    // A tab in a line the gateway wrote itself goes back as it came.
    TSettingsFile file;
    // Store refuses a tab in a new value; the writer is less strict, so that existing lines are
    // not blocked.
    file.SetLines({"# a\tcomment"});
    std::string bytes, error;
    ASSERT_TRUE(file.SaveToBytes(bytes, error)) << error;
    EXPECT_EQ(bytes, "# a\tcomment\r\n");
}

} // namespace
