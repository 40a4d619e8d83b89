/*
 * Checks the path from raw file bytes to lines of UTF-8 text and back: reading with a size cap,
 * detecting the encoding by its mark, decoding, splitting and encoding. Decoded text is UTF-8
 * whatever the file held, so the expected values are written as UTF-8 bytes. Failures must return
 * false with a message, and the tests that start from a filled output also require it to be
 * emptied. The file tests go through real temporary files, a /proc file and a pipe.
 */
#include "common/TextCodec.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using TLines = std::vector<std::string>;

TEST(SplitLines, CutsAtEveryKindOfLineBreak) {
    // A carriage return followed by a line feed is one break, so "a\r\r\nb" has two breaks and an
    // empty line between them. A break at the end closes the last line without opening another:
    // "\n" is one empty line, not two. A NUL ends the text, so "a\nb\0c\nd" stops after "b".
    struct {
        std::string FText;
        TLines FLines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"a\r\n\r\n", {"a", ""}},
        {"a\nb\0c\nd"s, {"a", "b"}},
        {"\0abc"s, {}},
    };
    // PrintToString escapes control characters, so breaks and NULs stay readable in a failure
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(SplitLines(c.FText), c.FLines) << testing::PrintToString(c.FText);
}

struct TDecodeCase {
    std::string FBytes;
    TTextEncoding FEncoding;
    std::string FText;
};

TEST(DecodeText, DetectsTheEncodingByItsMark) {
    // Some literals are split after the mark because a hex escape swallows every hex digit behind
    // it: \xFE directly followed by A would be read as one escape. The s suffix keeps the embedded
    // NULs, at which a plain literal would be cut. In the surrogate row the units are D83D and
    // DE00: 0x10000 + 0x3D * 0x400 + 0x200 is 0x1F600.
    const TDecodeCase cases[] = {
        {"plain", TTextEncoding::teAnsi, "plain"},
        {"\xEF\xBB\xBF"
         "Modalit\xC3\xA0",
         TTextEncoding::teUTF8, "Modalit\xC3\xA0"},
        {"\xFF\xFE"
         "A\0\xE0\0"s,
         TTextEncoding::teUTF16LE, "A\xC3\xA0"},
        {"\xFE\xFF"
         "\0A\0\xE0"s,
         TTextEncoding::teUTF16BE, "A\xC3\xA0"},
        // A surrogate pair: U+1F600.
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, TTextEncoding::teUTF16LE, "\xF0\x9F\x98\x80"},
        // Windows-1252: e grave, euro sign, an undefined byte kept as its C1 control.
        {"\xE8\x80\x81", TTextEncoding::teAnsi, "\xC3\xA8\xE2\x82\xAC\xC2\x81"},
        {"\xEF\xBB\xBF", TTextEncoding::teUTF8, ""},
        {"", TTextEncoding::teAnsi, ""},
        // Only a partial mark: read as Windows-1252.
        {"\xEF\xBB", TTextEncoding::teAnsi, "\xC3\xAF\xC2\xBB"},
    };
    for (const auto& c : cases) {
        std::string text, error;
        TTextEncoding encoding = TTextEncoding::teAnsi;
        ASSERT_TRUE(DecodeText(c.FBytes, text, encoding, error)) << error;
        EXPECT_EQ(encoding, c.FEncoding) << testing::PrintToString(c.FBytes);
        EXPECT_EQ(text, c.FText) << testing::PrintToString(c.FBytes);
    }
}

TEST(DecodeText, RefusesBytesThatDoNotDecode) {
    const std::string cases[] = {
        "\xEF\xBB\xBF"
        "a\xFF", // not UTF-8
        "\xEF\xBB\xBF"
        "\xC0\x80", // overlong NUL
        "\xEF\xBB\xBF"
        "\xED\xA0\x80", // encoded surrogate
        "\xEF\xBB\xBF"
        "\xE2\x82", // cut sequence
        "\xEF\xBB\xBF"
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xFF\xFE"
        "A\0B"s, // odd length
        "\xFF\xFE\x3D\xD8"
        "A\0"s,              // high surrogate without low
        "\xFF\xFE\x00\xDE"s, // lone low surrogate
    };
    for (const auto& bytes : cases) {
        // Starts filled, so the check for an empty text proves that a refusal clears what an
        // earlier call left.
        std::string text = "stale", error;
        TTextEncoding encoding;
        EXPECT_FALSE(DecodeText(bytes, text, encoding, error)) << testing::PrintToString(bytes);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(text.empty());
    }
}

TEST(EncodeText, RoundTripsInEveryEncoding) {
    // Both non-ASCII characters, a grave and the euro sign, exist in Windows-1252; otherwise the
    // teAnsi round would be refused.
    const std::string text = "FOO=\xC3\xA0\xE2\x82\xAC\r\nbar\r\n";
    for (auto encoding : {TTextEncoding::teAnsi, TTextEncoding::teUTF8, TTextEncoding::teUTF16LE,
                          TTextEncoding::teUTF16BE}) {
        std::string bytes, back, error;
        ASSERT_TRUE(EncodeText(text, encoding, bytes, error)) << error;
        TTextEncoding found;
        ASSERT_TRUE(DecodeText(bytes, back, found, error)) << error;
        // Decoding is not told the encoding, so this holds only if encoding wrote the right mark,
        // or none for teAnsi.
        EXPECT_EQ(found, encoding);
        EXPECT_EQ(back, text);
    }
}

TEST(EncodeText, WritesMarksAndRefusesWhatAnsiCannotHold) {
    std::string bytes, error;
    ASSERT_TRUE(EncodeText("\xE2\x82\xAC", TTextEncoding::teAnsi, bytes, error));
    EXPECT_EQ(bytes, "\x80");
    ASSERT_TRUE(EncodeText("a", TTextEncoding::teUTF8, bytes, error));
    EXPECT_EQ(bytes, "\xEF\xBB\xBF"
                     "a");
    ASSERT_TRUE(EncodeText("a", TTextEncoding::teUTF16BE, bytes, error));
    EXPECT_EQ(bytes, "\xFE\xFF\0a"s);
    // Greek omega has no place in Windows-1252: refused instead of written as "?".
    EXPECT_FALSE(EncodeText("x\xCE\xA9", TTextEncoding::teAnsi, bytes, error));
    EXPECT_NE(error.find("U+03A9"), std::string::npos) << error;
    // The x before the omega could be encoded, yet nothing of it may remain: a refusal leaves no
    // partial output.
    EXPECT_TRUE(bytes.empty());
}

// Removes its file in the destructor, so a test that leaves early through an ASSERT cleans up too.
// The file does not exist until the first Write.
class TTempFile {
public:
    explicit TTempFile(const std::string& pName) : FPath(testing::TempDir() + pName) {}
    ~TTempFile() { std::remove(FPath.c_str()); }
    void Write(const std::string& pBytes) const {
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the test reads them. Opening truncates, so a second Write replaces the content.
        // Binary mode keeps the line breaks as given.
        std::ofstream(FPath, std::ios::binary)
            .write(pBytes.data(), static_cast<std::streamsize>(pBytes.size()));
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

TEST(ReadTextFileLines, ReadsAndNamesTheFileOnFailure) {
    TTempFile file("codec_lines.txt");
    // UTF-16LE for a, CR, LF, b. Splitting the raw bytes would leave NULs in the lines, so the
    // expected result needs decoding first.
    file.Write("\xFF\xFE"
               "a\0\r\0\n\0b\0"s);
    TLines lines;
    std::string error;
    ASSERT_TRUE(ReadTextFileLines(file.Path(), lines, error)) << error;
    EXPECT_EQ(lines, (TLines{"a", "b"}));

    EXPECT_FALSE(ReadTextFileLines("/nonexistent/map.cfg", lines, error));
    EXPECT_NE(error.find("/nonexistent/map.cfg"), std::string::npos) << error;
    EXPECT_TRUE(lines.empty());

    // A folder exists but has no text to read, and must fail with its path in the message.
    EXPECT_FALSE(ReadTextFileLines(testing::TempDir(), lines, error));
    EXPECT_NE(error.find(testing::TempDir()), std::string::npos) << error;

    // The UTF-8 mark is what makes \xFF an error here; without it the bytes would be read as
    // Windows-1252.
    file.Write("\xEF\xBB\xBF"
               "ok\n\xFF\n");
    EXPECT_FALSE(ReadTextFileLines(file.Path(), lines, error));
    EXPECT_NE(error.find(file.Path()), std::string::npos) << error;
}

TEST(ReadFileBytes, CapsTheSize) {
    TTempFile file("codec_big.txt");
    // The limit itself is still accepted; one byte more is refused, and the bytes from the
    // successful read are cleared.
    file.Write(std::string(MaxTextFileSize, 'a'));
    std::string bytes, error;
    EXPECT_TRUE(ReadFileBytes(file.Path(), bytes, error)) << error;
    EXPECT_EQ(bytes.size(), MaxTextFileSize);
    file.Write(std::string(MaxTextFileSize + 1, 'a'));
    EXPECT_FALSE(ReadFileBytes(file.Path(), bytes, error));
    EXPECT_NE(error.find("larger"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
}

// Files whose size is not known beforehand (a pipe, a kernel file reporting 0 bytes) and
// files of every size around the first read's room are read whole.
TEST(ReadFileBytes, ReadsWholeFilesOfAnySize) {
    TTempFile file("codec_sizes.txt");
    std::string bytes, error;
    // 4095, 4096 and 4097 lie on both sides of a 4096-byte boundary. The letters repeat every 26
    // bytes, which does not divide 4096, so a block of that size lost or read twice would shift
    // the text and show up.
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{100000}}) {
        std::string text(size, 'x');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        file.Write(text);
        ASSERT_TRUE(ReadFileBytes(file.Path(), bytes, error)) << error;
        EXPECT_EQ(bytes, text) << size;
    }
    // /proc reports a size of 0 for a file that has content.
    ASSERT_TRUE(ReadFileBytes("/proc/self/status", bytes, error)) << error;
    EXPECT_EQ(bytes.rfind("Name:", 0), 0u) << bytes.substr(0, 40);
    EXPECT_NE(bytes.find("\nPid:"), std::string::npos);
    // A pipe: its content arrives in more than one read.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped(10000, 'p');
    // Written before anyone reads, so it must fit in the pipe's buffer or the test would block;
    // 10000 bytes fit in Linux's usual 64 KiB. The write end is closed next, as the reader would
    // otherwise wait for an end of file that never comes.
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    // Opens the same pipe a second time by path. The original read end stays open until
    // afterwards, because the buffered bytes are lost once the last end closes.
    ASSERT_TRUE(ReadFileBytes("/proc/self/fd/" + std::to_string(fds[0]), bytes, error)) << error;
    ::close(fds[0]);
    EXPECT_EQ(bytes, piped);
}

} // namespace
