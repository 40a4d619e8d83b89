/*
 * Pins down the text a poll is printed as. GridRows turns register entries and decoded values into
 * six-column rows, and the table, CSV and JSON formatters each render such rows with the poll's
 * details. Expected strings are compared exactly, so a change in a column name, spacing or
 * escaping shows up here. The parameterized cases at the end check the width measurement and
 * padding separately.
 */
#include "tools/poll/PollOutput.h"

#include <gtest/gtest.h>

namespace {

// Returns a fresh value each time, so a test can change it without affecting the others. FAddress
// stays at its default, which the formatters print as no Modbus address at all.
TPollInfo Info() {
    TPollInfo info;
    info.FPoll = 2;
    info.FTime = "2024-01-31 09:30:05";
    info.FMeter = 3;
    info.FBaseAddress = 2000;
    info.FByteSequence = "3 - 2 - 1 - 0";
    return info;
}

// The second row has characters of more than one byte; the third has a comma, quotes, a backslash
// and a tab, so that each format has to show its own escaping.
const std::vector<TGridRow> Rows{
    {"2000", "INT16", "", "170", "AA00", "Versione Firmware ROVAN"},
    {"2001", "INT16", "0-0:96.14.0", "1", "0100", "Tariffa attiva (1ª o 2ª)"},
    {"2002", "FLOAT32", "x", "1,5", "0000C03F", "say \"hi\"\\\t"},
};

TEST(GridRows, TakesTheWindowsSixColumns) {
    const std::vector<TConfigRecord> regs{{"1-0:1.8.0", eDouble, "Energia (kWh)", "1"},
                                          {"", eWord, "Versione", "5"}};
    std::vector<TGatewayValue> values(2);
    values[0].FKind = vkFloat32;
    values[0].FFloat32 = 12.5f;
    values[0].FNumber = 12.5;
    // 12.5f is 0x41480000, stored here high byte first. The grid prints the bytes in reverse, as
    // 00004841, and likewise 00 07 as 0700.
    values[0].FBytes = {0x41, 0x48, 0x00, 0x00};
    values[0].FByteCount = 4;
    values[1].FKind = vkInteger;
    values[1].FInteger = 7;
    values[1].FBytes = {0x00, 0x07};
    values[1].FByteCount = 2;
    const auto rows = GridRows(regs, values, ",", true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              (TGridRow{"1", "FLOAT32", "1-0:1.8.0", "12,5", "00004841", "Energia (kWh)"}));
    EXPECT_EQ(rows[1], (TGridRow{"5", "INT16", "", "7", "0700", "Versione"}));
    // Same values, only the flag changed: the eDouble entry is now labelled FLOAT64, so the label
    // does not follow the value's FKind.
    EXPECT_EQ(GridRows(regs, values, ",", false)[0][1], "FLOAT64");
}

TEST(FormatTable, AlignsColumnsByCharactersNotBytes) {
    const std::string text = FormatTable(Info(), Rows);
    // Each column but the last is as wide as its widest cell plus two spaces: Indirizzo has 9
    // characters, so the next column starts after 11. The last one gets no trailing spaces.
    const std::string expected =
        "Poll 2  2024-01-31 09:30:05  Contatore 3  Sequenza Bytes 3 - 2 - 1 - 0\n"
        "Indirizzo  Tipo     OBIS         Valore  Valore Registri  Descrizione\n"
        "2000       INT16                 170     AA00             Versione Firmware ROVAN\n"
        "2001       INT16    0-0:96.14.0  1       0100             Tariffa attiva (1ª o 2ª)\n"
        "2002       FLOAT32  x            1,5     0000C03F         say \"hi\"\\\t\n";
    EXPECT_EQ(text, expected);
    // Seven characters in nine bytes. The table above cannot prove this, since its multi-byte text
    // sits in the unpadded last column.
    EXPECT_EQ(DisplayWidth("1ª o 2ª"), 7u);
}

TEST(FormatCSV, QuotesOnlyWhatNeedsIt) {
    // The comma forces quotes around the value, and inner quotes are doubled; the backslash and
    // tab pass through unchanged.
    EXPECT_EQ(FormatCSV(Info(), {Rows[2]}, true),
              "Poll,Indirizzo,Tipo,OBIS,Valore,Valore Registri,Descrizione\n"
              "2,2002,FLOAT32,x,\"1,5\",0000C03F,\"say \"\"hi\"\"\\\t\"\n");
    EXPECT_EQ(FormatCSV(Info(), {Rows[0]}, false),
              "2,2000,INT16,,170,AA00,Versione Firmware ROVAN\n");
}

TEST(FormatJSON, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(
        FormatJSON(Info(), {Rows[2]}),
        "{\"poll\":2,\"time\":\"2024-01-31 09:30:05\",\"meter\":3,\"base_address\":2000,"
        "\"byte_sequence\":\"3 - 2 - 1 - 0\",\"rows\":[{\"Indirizzo\":\"2002\","
        "\"Tipo\":\"FLOAT32\",\"OBIS\":\"x\",\"Valore\":\"1,5\","
        "\"Valore Registri\":\"0000C03F\",\"Descrizione\":\"say \\\"hi\\\"\\\\\\u0009\"}]}\n");
    // The 11 characters are the empty rows array, the closing brace and the newline: no rows still
    // gives a complete object.
    EXPECT_EQ(FormatJSON(Info(), {}).substr(FormatJSON(Info(), {}).size() - 11), "\"rows\":[]}\n");
}

// A run over several addresses names each poll's address; a run over one leaves the
// output as it always was (the cases above).
TEST(PollOutput, RunOverSeveralAddressesTagsEveryFormat) {
    TPollInfo info = Info();
    info.FAddress = 7;
    const std::string table = FormatTable(info, {Rows[0]});
    // Keeps only the title line, newline included, because the column layout is covered above.
    EXPECT_EQ(table.substr(0, table.find('\n') + 1),
              "Poll 2  2024-01-31 09:30:05  Indirizzo Modbus 7  Contatore 3  Sequenza Bytes "
              "3 - 2 - 1 - 0\n");
    EXPECT_EQ(FormatCSV(info, {Rows[0]}, true),
              "Poll,Indirizzo Modbus,Indirizzo,Tipo,OBIS,Valore,Valore Registri,Descrizione\n"
              "2,7,2000,INT16,,170,AA00,Versione Firmware ROVAN\n");
    EXPECT_EQ(FormatJSON(info, {}),
              "{\"poll\":2,\"time\":\"2024-01-31 09:30:05\",\"address\":7,\"meter\":3,"
              "\"base_address\":2000,\"byte_sequence\":\"3 - 2 - 1 - 0\",\"rows\":[]}\n");
}

struct TWidthCase {
    const char* FText;
    size_t FWidth;
};

class DisplayWidths : public ::testing::TestWithParam<TWidthCase> {};

// Padding must fill up to 12 columns and never cut: an accented e of width 1 gains 11 columns,
// while the 31-column text stays at 31, hence the max.
TEST_P(DisplayWidths, CountColumnsNotBytes) {
    EXPECT_EQ(DisplayWidth(GetParam().FText), GetParam().FWidth) << GetParam().FText;
    std::string padded;
    AppendPadded(padded, GetParam().FText, 12);
    EXPECT_EQ(DisplayWidth(padded), std::max<size_t>(12, GetParam().FWidth));
}

// The literal with \xFF is split before the b because a hex escape would otherwise take b as
// another digit. The invalid byte counts as one column, giving 3, and so does the cut-off \xC3.
INSTANTIATE_TEST_SUITE_P(Cases, DisplayWidths,
                         ::testing::Values(TWidthCase{"", 0}, TWidthCase{"Tensione", 8},
                                           TWidthCase{"Straße", 6}, TWidthCase{"1ª o 2ª", 7},
                                           // e and a combining acute accent
                                           TWidthCase{"e\xCC\x81", 1},
                                           // two wide CJK characters
                                           TWidthCase{"\xE6\x97\xA5\xE6\x9C\xAC", 4},
                                           // a byte that starts no character
                                           TWidthCase{"a\xFF"
                                                      "b",
                                                      3},
                                           TWidthCase{"Energia attiva importata totale", 31},
                                           // control characters take a column, as printed
                                           TWidthCase{"a\tb\x01", 4},
                                           // accents between plain letters; a character
                                           // cut short at the end
                                           TWidthCase{"Città àé L1", 11}, TWidthCase{"ab\xC3", 3}));

} // namespace
