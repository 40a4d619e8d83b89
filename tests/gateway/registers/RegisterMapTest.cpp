/*
 * Checks how the text of a register map becomes a list of typed registers with addresses. A line
 * is split at its bars, its type letter gives the register count, and addresses run on from a base
 * set by the meter and the float setting, each entry starting where the one before it ends. The
 * tests take these steps one by one, then whole loads from lines in memory, then files in several
 * encodings. Throughout, a load that fails must leave an empty map, and the float setting used for
 * reading names has to match the one used for the load.
 */
#include "gateway/registers/RegisterMap.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TLines = std::vector<std::string>;

// A register reduced to what the tests compare, with the type as its displayed name. The defaulted
// comparison lets whole vectors be checked in one expectation.
struct TEntry {
    std::string FAddress;
    std::string FType;
    std::string FObis;
    std::string FDesc;
    bool operator==(const TEntry&) const = default;
};

// The float setting is needed because the name of an eDouble register depends on it: FLOAT64
// without it, FLOAT32 with it.
std::vector<TEntry> Entries(const TRegisterMap& pMap, bool pFloat32) {
    std::vector<TEntry> entries;
    for (const auto& reg : pMap.FRegs)
        entries.push_back(
            {reg.regAddress, DataTypeName(reg.regType, pFloat32), reg.obis, reg.desc});
    return entries;
}

// Lets GoogleTest print an entry readably when two lists differ; it is found by argument-dependent
// lookup.
void PrintTo(const TEntry& e, std::ostream* os) {
    *os << "{" << e.FAddress << ", " << e.FType << ", \"" << e.FObis << "\", \"" << e.FDesc
        << "\"}";
}

// A bar ends a field, and text after the last bar is a field only if there is some. So "a|F|" has
// two fields and not three, "a|F|b|" has the same three as "a|F|b", and an empty line has none.
// Blanks belong to the field.
TEST(SplitMapLine, CountsFieldsAsTheFileFormatSays) {
    struct {
        const char* FLine;
        std::vector<std::string> FFields;
    } cases[] = {
        {"a|F|b", {"a", "F", "b"}},
        {"a|F|b|", {"a", "F", "b"}},
        {"a||b", {"a", "", "b"}},
        {"a|F|", {"a", "F"}},
        {"", {}},
        {"|", {""}},
        {"||", {"", ""}},
        {"|||", {"", "", ""}},
        {"a|F|b||", {"a", "F", "b", ""}},
        {" a | F | b ", {" a ", " F ", " b "}},
        {"nobar", {"nobar"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitMapLine(c.FLine), c.FFields) << "\"" << c.FLine << "\"";
}

TEST(RegisterTypes, LettersCountsAndNames) {
    // FCount32 and FName32 are what the float setting gives. It changes "F" alone, from four
    // registers to two; "D" and "T" share the name INT32 with "I" although they are types of their
    // own.
    struct {
        const char* FLetter;
        ERegisterType FType;
        int FCount, FCount32;
        const char* FName;
        const char* FName32;
    } cases[] = {
        {"i", eWord, 1, 1, "INT16", "INT16"},      {"I", eInteger, 2, 2, "INT32", "INT32"},
        {"f", eFloat, 2, 2, "FLOAT32", "FLOAT32"}, {"F", eDouble, 4, 2, "FLOAT64", "FLOAT32"},
        {"D", eDate, 2, 2, "INT32", "INT32"},      {"T", eTime, 2, 2, "INT32", "INT32"},
        {"t", eTime3, 3, 3, "TIME24", "TIME24"},   {"d", eDate3, 3, 3, "DATE24", "DATE24"},
        {"u", eTimeStamp12, 6, 6, "TS96", "TS96"},
    };
    for (const auto& c : cases) {
        // Preset to a real type, so a call that reports success without storing its result fails
        // for all letters but "u".
        ERegisterType type = eTimeStamp12;
        ASSERT_TRUE(RegisterTypeFromLetter(c.FLetter, type)) << c.FLetter;
        EXPECT_EQ(type, c.FType) << c.FLetter;
        EXPECT_STREQ(RegisterTypeLetter(type), c.FLetter);
        EXPECT_EQ(RegisterCount(type, false), c.FCount) << c.FLetter;
        EXPECT_EQ(RegisterCount(type, true), c.FCount32) << c.FLetter;
        EXPECT_EQ(DataTypeName(type, false), c.FName) << c.FLetter;
        EXPECT_EQ(DataTypeName(type, true), c.FName32) << c.FLetter;
    }
    // Letters are matched exactly: case counts, blanks are not trimmed, and a longer text is not
    // cut to its first character. The last one is a single accented letter that takes two bytes in
    // UTF-8.
    for (const char* other : {"U", "x", "", "ii", " i", "i ", "\xC3\xAC"}) {
        ERegisterType type;
        EXPECT_FALSE(RegisterTypeFromLetter(other, type)) << "\"" << other << "\"";
    }
    // Numbers that stand for no type still have to give a printable name.
    EXPECT_EQ(DataTypeName(static_cast<ERegisterType>(9), false), "???");
    EXPECT_EQ(DataTypeName(static_cast<ERegisterType>(255), true), "???");
}

// The meter index counts from 0 and moves the base by 1000; the float block lies 200 further on.
// Index 4 with floats gives 4 * 1000 + 200 = 4200.
TEST(BaseAddress, MovesByMeterAndFloatBlock) {
    EXPECT_EQ(BaseAddress(false, 0), 0u);
    EXPECT_EQ(BaseAddress(true, 0), 200u);
    EXPECT_EQ(BaseAddress(false, 1), 1000u);
    EXPECT_EQ(BaseAddress(true, 1), 1200u);
    EXPECT_EQ(BaseAddress(false, 4), 4000u);
    EXPECT_EQ(BaseAddress(true, 4), 4200u);
}

// FMeter counts from 1, unlike the index BaseAddress takes. FCount is the sum of the registers the
// entries occupy, not the number of entries: "normal meter 1" has three entries and 1 + 4 + 1 = 6
// registers.
struct TLoadCase {
    const char* FName;
    TLines FLines;
    EMapType FMapType;
    bool FFloat32;
    int FMeter;
    TMapLoadResult FResult;
    int32_t FCount;
    std::vector<TEntry> FEntries;
};

void PrintTo(const TLoadCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

class LoadRegisterMapTest : public testing::TestWithParam<TLoadCase> {};

TEST_P(LoadRegisterMapTest, BuildsEntriesAndAddresses) {
    const auto& c = GetParam();
    TRegisterMap map;
    // The map starts with leftovers, so a load has to clear them: a good one must not append to
    // the old entry, and a refused one must end with no entries and a count of 0.
    map.FRegs.push_back({"stale", eWord, "stale", "0"});
    map.FMBRegCount = 99;
    // Meter 3 becomes index 2 and so base 2000.
    EXPECT_EQ(LoadRegisterMap(c.FLines, c.FMapType, BaseAddress(c.FFloat32, c.FMeter - 1),
                              c.FFloat32, map),
              c.FResult);
    EXPECT_EQ(map.FMBRegCount, c.FCount);
    EXPECT_EQ(Entries(map, c.FFloat32), c.FEntries);
}

const TLines TwoLines{"x|F|a", "y|i|b"};
// A map of type mpNormal gets this entry ahead of those from the lines, so the first line starts
// one register after the base and even an empty file counts 1. With mpMKMB the first line sits on
// the base itself.
const TEntry Firmware0{"0", "INT16", "", "Versione Firmware ROVAN"};

// A line needs exactly three fields. "|f|d" passes with an empty first field, but "|f|" has just
// two, because nothing follows its last bar. One bad line refuses the whole map, including the
// good lines before it. In the full list of letters the counts 1+2+2+4+2+2+3+3+6+1 add up to 26,
// so from 4000 the last entry lands on 4025.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRegisterMapTest,
    testing::Values(
        TLoadCase{"normal meter 1",
                  TwoLines,
                  mpNormal,
                  false,
                  1,
                  TMapLoadResult::mlLoaded,
                  6,
                  {Firmware0, {"1", "FLOAT64", "x", "a"}, {"5", "INT16", "y", "b"}}},
        TLoadCase{"normal float32",
                  TwoLines,
                  mpNormal,
                  true,
                  1,
                  TMapLoadResult::mlLoaded,
                  4,
                  {{"200", "INT16", "", "Versione Firmware ROVAN"},
                   {"201", "FLOAT32", "x", "a"},
                   {"203", "INT16", "y", "b"}}},
        TLoadCase{"normal meter 3",
                  TwoLines,
                  mpNormal,
                  false,
                  3,
                  TMapLoadResult::mlLoaded,
                  6,
                  {{"2000", "INT16", "", "Versione Firmware ROVAN"},
                   {"2001", "FLOAT64", "x", "a"},
                   {"2005", "INT16", "y", "b"}}},
        TLoadCase{"mkmb",
                  TwoLines,
                  mpMKMB,
                  false,
                  2,
                  TMapLoadResult::mlLoaded,
                  5,
                  {{"1000", "FLOAT64", "x", "a"}, {"1004", "INT16", "y", "b"}}},
        TLoadCase{"trailing separator",
                  {"x|F|a|"},
                  mpMKMB,
                  false,
                  1,
                  TMapLoadResult::mlLoaded,
                  4,
                  {{"0", "FLOAT64", "x", "a"}}},
        TLoadCase{
            "empty obis and desc", {"|f|"}, mpMKMB, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{"empty obis",
                  {"|f|d"},
                  mpMKMB,
                  false,
                  1,
                  TMapLoadResult::mlLoaded,
                  2,
                  {{"0", "FLOAT32", "", "d"}}},
        TLoadCase{"lower f is a float",
                  {"x|f|a", "y|F|b"},
                  mpMKMB,
                  false,
                  1,
                  TMapLoadResult::mlLoaded,
                  6,
                  {{"0", "FLOAT32", "x", "a"}, {"2", "FLOAT64", "y", "b"}}},
        TLoadCase{"two fields", {"x|F|"}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{
            "empty line", {"x|F|a", ""}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{
            "blank before type", {"x| F|a"}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{
            "blank after type", {"x|F |a"}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{
            "unknown letter U", {"x|U|a"}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{"four fields", {"x|F|a|b"}, mpNormal, false, 1, TMapLoadResult::mlInvalid, 0, {}},
        TLoadCase{"invalid after valid lines",
                  {"x|F|a", "y|i|b", "z|x|c", "w|i|d"},
                  mpNormal,
                  false,
                  1,
                  TMapLoadResult::mlInvalid,
                  0,
                  {}},
        TLoadCase{
            "empty file normal", {}, mpNormal, false, 1, TMapLoadResult::mlLoaded, 1, {Firmware0}},
        TLoadCase{"empty file mkmb", {}, mpMKMB, false, 1, TMapLoadResult::mlLoaded, 0, {}},
        TLoadCase{"every letter",
                  {"a|i|", "b|I|-", "c|f|-", "d|F|-", "e|D|-", "f|T|-", "g|t|-", "h|d|-", "i|u|-",
                   "j|i|-"},
                  mpMKMB,
                  false,
                  5,
                  TMapLoadResult::mlInvalid, // "a|i|" has only two fields
                  0,
                  {}},
        TLoadCase{"every letter, fields complete",
                  {"a|i|-", "b|I|-", "c|f|-", "d|F|-", "e|D|-", "f|T|-", "g|t|-", "h|d|-", "i|u|-",
                   "j|i|-"},
                  mpMKMB,
                  false,
                  5,
                  TMapLoadResult::mlLoaded,
                  26,
                  {{"4000", "INT16", "a", "-"},
                   {"4001", "INT32", "b", "-"},
                   {"4003", "FLOAT32", "c", "-"},
                   {"4005", "FLOAT64", "d", "-"},
                   {"4009", "INT32", "e", "-"},
                   {"4011", "INT32", "f", "-"},
                   {"4013", "TIME24", "g", "-"},
                   {"4016", "DATE24", "h", "-"},
                   {"4019", "TS96", "i", "-"},
                   {"4025", "INT16", "j", "-"}}}),
    [](const testing::TestParamInfo<TLoadCase>& info) {
        // GoogleTest accepts letters, digits and underscores in such names, so other characters
        // are replaced: "normal meter 1" becomes "normal_meter_1". Two cases whose names differ in
        // replaced characters alone would clash.
        std::string name;
        for (char ch : std::string(info.param.FName))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// CalcAddress rewrites the addresses of a loaded map in place, so a change of meter or float
// setting needs no second load. The calls run on the same list one after another, which shows that
// a result depends on the base passed in and not on the addresses already there: 4000 after 1000
// gives 4000, not 5000.
TEST(CalcAddress, FollowsMeterAndFloatChanges) {
    TRegisterMap map;
    ASSERT_EQ(LoadRegisterMap({"x|F|a", "y|i|b", "z|I|c"}, mpNormal, 0, false, map),
              TMapLoadResult::mlLoaded);
    // Reads the map anew at each call, so it reflects the latest CalcAddress.
    auto addresses = [&] {
        std::vector<std::string> a;
        for (const auto& reg : map.FRegs)
            a.push_back(reg.regAddress);
        return a;
    };
    CalcAddress(map.FRegs, BaseAddress(false, 1), false);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"1000", "1001", "1005", "1006"}));
    CalcAddress(map.FRegs, BaseAddress(false, 4), false);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"4000", "4001", "4005", "4006"}));
    // "F" shrinks to two registers: what follows moves by less than the base.
    CalcAddress(map.FRegs, BaseAddress(true, 0), true);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"200", "201", "203", "204"}));
}

// A temporary file that exists as long as the object does; the path must not be used after the
// object is gone.
class TMapFile {
public:
    // A name of its own: ctest runs the tests of this program in parallel processes.
    explicit TMapFile(const std::string& pBytes)
        : FPath(testing::TempDir() + "test_map_" + std::to_string(::getpid()) + "_" +
                std::to_string(FCount++) + ".cfg") {
        // Binary mode and an explicit length keep line ends and NUL bytes as given. The temporary
        // stream closes with the statement, so the file is complete when the constructor returns.
        std::ofstream(FPath, std::ios::binary)
            .write(pBytes.data(), static_cast<std::streamsize>(pBytes.size()));
    }
    ~TMapFile() { std::remove(FPath.c_str()); }
    const std::string& Path() const { return FPath; }

private:
    // Tells apart the files of one process, while the process id in the name tells apart the
    // processes.
    static inline int FCount = 0;
    std::string FPath;
};

// The text in UTF-16 with its byte-order mark.
std::string Utf16(std::u16string_view pText, bool pBigEndian) {
    // The mark is the code unit FEFF in the chosen byte order, which is how a reader learns the
    // order of the rest.
    std::string bytes = pBigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : pText) {
        // Each unit is split into two bytes: 00E0 becomes E0 00 in little-endian and 00 E0 in
        // big-endian order. For plain letters the high byte is zero, so the result is full of NUL
        // bytes and must be handled with its length, not as a C string.
        const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        bytes += pBigEndian ? hi : lo;
        bytes += pBigEndian ? lo : hi;
    }
    return bytes;
}

TEST(LoadRegisterMapFile, ReadsEveryEncodingAndLineEnd) {
    // The same two lines in six spellings, which must all give the same map. A break after the
    // last line must not count as a further empty line, as that would make the map invalid.
    const std::string variants[] = {
        "x|F|Qualit\xE0\r\ny|i|b\r\n",                 // Windows-1252, CR LF
        "x|F|Qualit\xE0\ny|i|b",                       // LF, no final break
        "x|F|Qualit\xE0\ry|i|b\r",                     // CR
        "\xEF\xBB\xBFx|F|Qualit\xC3\xA0\r\ny|i|b\r\n", // UTF-8 with mark
        Utf16(u"x|F|Qualit\u00E0\ny|i|b", false),
        Utf16(u"x|F|Qualit\u00E0\r\ny|i|b\r\n", true),
    };
    for (const auto& bytes : variants) {
        TMapFile file(bytes);
        TRegisterMap map;
        std::string error;
        ASSERT_EQ(LoadRegisterMapFile(file.Path(), mpMKMB, 0, false, map, error),
                  TMapLoadResult::mlLoaded)
            << error << testing::PrintToString(bytes);
        ASSERT_EQ(map.FRegs.size(), 2u) << testing::PrintToString(bytes);
        // Descriptions come out as UTF-8 whatever the file used: the single byte E0 of
        // Windows-1252 turns into C3 A0.
        EXPECT_EQ(map.FRegs[0].desc, "Qualit\xC3\xA0");
        // "F" takes registers 0 to 3, so the next entry starts at 4 and the count is 4 + 1 = 5.
        EXPECT_EQ(map.FRegs[1].regAddress, "4");
        EXPECT_EQ(map.FMBRegCount, 5);
    }
}

TEST(LoadRegisterMapFile, TellsUnreadableFromInvalid) {
    TRegisterMap map;
    std::string error;
    EXPECT_EQ(
        LoadRegisterMapFile(testing::TempDir() + "missing_map.cfg", mpNormal, 0, false, map, error),
        TMapLoadResult::mlUnreadable);
    EXPECT_NE(error.find("missing_map.cfg"), std::string::npos) << error;
    EXPECT_TRUE(map.FRegs.empty());
    EXPECT_EQ(map.FMBRegCount, 0);

    {
        // The mark announces UTF-8, where the byte FF cannot occur, so the text cannot be decoded.
        // That counts as unreadable, not as invalid, and the message names the file.
        TMapFile undecodable("\xEF\xBB\xBFx|F|\xFF\r\n");
        EXPECT_EQ(LoadRegisterMapFile(undecodable.Path(), mpNormal, 0, false, map, error),
                  TMapLoadResult::mlUnreadable);
        EXPECT_NE(error.find(undecodable.Path()), std::string::npos) << error;
        EXPECT_TRUE(map.FRegs.empty());
    }
    {
        // The first line is good and the second has two fields. The file can be read but its
        // content is refused, and nothing of the first line stays in the map.
        TMapFile invalid("x|F|a\r\ny|F\r\n");
        EXPECT_EQ(LoadRegisterMapFile(invalid.Path(), mpNormal, 0, false, map, error),
                  TMapLoadResult::mlInvalid);
        EXPECT_TRUE(map.FRegs.empty());
        EXPECT_EQ(map.FMBRegCount, 0);
    }
    {
        // A NUL ends the text: what follows it is not read.
        TMapFile withNul(std::string("x|F|a\r\n\0garbage", 15));
        // Read as a line, "garbage" would have a single field and make the map invalid, so a
        // successful load with one entry proves that reading stopped at the NUL.
        EXPECT_EQ(LoadRegisterMapFile(withNul.Path(), mpMKMB, 0, false, map, error),
                  TMapLoadResult::mlLoaded);
        EXPECT_EQ(map.FRegs.size(), 1u);
    }
}

} // namespace
