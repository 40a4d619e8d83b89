/*
 * Checks how gateway settings move between the lines of a settings file and the texts and indexes
 * that a window edits. Reading is lenient: a value that cannot be used becomes a fallback choice
 * or is shown as it stands. Storing is strict: it stops at the first check that fails and gives a
 * message and the field concerned. Many tests build a file from lines, start from one set of good
 * fields, change a little and compare the lines or values that result. Later tests set one field
 * by its key, compare two files and load a kept copy.
 */
#include "gateway/settings/GatewaySettings.h"

#include "common/TextCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using TLines = std::vector<std::string>;

// Builds the file in memory, without the byte decoding that LoadFromBytes does, so a test controls
// the exact lines, their order and the letter case of their names.
TSettingsFile FromLines(const TLines& pLines) {
    TSettingsFile file;
    file.SetLines(pLines);
    return file;
}

// Fields that pass every check, as a user would leave them after reading a good file.
TGatewayFields ValidFields() {
    TGatewayFields f;
    // Only the first meter is filled in. The others keep their defaults, which must stay disabled
    // and blank, because an enabled meter without an address is refused and would break the tests
    // that start from here.
    f.Meters[0] = {true, "17", "pw1", 0};
    // The indexes here differ from 0 where the tests need to tell a stored choice from a fallback:
    // 1 is written as 19200, the serial mode 1 as "RS 485".
    f.MBBaudRateIndex = 1;
    f.SlaveId = "1";
    f.IdleTimeout = "60";
    f.ParityIndex = 0;
    f.SerialModeIndex = 1;
    f.BytesSequenceIndex = 2;
    f.RegisterMapIndex = 0;
    f.TCPAddress = "192.168.1.50";
    f.TCPNetmask = "255.255.255.0";
    f.TCPGateway = "192.168.1.1";
    f.TCPPort = "502";
    return f;
}

// A value counts as enabled when it is the word "true" in any letter case or a complete decimal
// number other than zero. Blanks may stand before a number but not after it, and not before the
// word. A number that breaks off ("1e") or is written in hexadecimal ("0x1") is no number here, so
// it reads as disabled.
TEST(ReadRules, EnabledValues) {
    struct {
        const char* FValue;
        bool FEnabled;
    } cases[] = {
        {"1", true},    {"-1", true},   {"true", true},   {"TRUE", true},   {"True", true},
        {"2", true},    {" 1", true},   {"0.5", true},    {"1e3", true},    {"0", false},
        {"-0", false},  {"0.0", false}, {"false", false}, {"FALSE", false}, {"", false},
        {"yes", false}, {"1 ", false},  {" true", false}, {"t", false},     {".", false},
        {"1e", false},  {"0x1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadEnabledValue(c.FValue), c.FEnabled) << "\"" << c.FValue << "\"";
}

// These readers have no way to report an error: whatever they do not recognise becomes index 0. A
// caller therefore cannot tell a bad value from the first choice.
TEST(ReadRules, ChoicesAndRanges) {
    // The baud rate is compared as a number, so a leading blank or plus sign is harmless. A
    // trailing blank makes the text unusable and gives index 0.
    EXPECT_EQ(ReadMeterBaudRateIndex("115200"), 1);
    EXPECT_EQ(ReadMeterBaudRateIndex(" 115200"), 1);
    EXPECT_EQ(ReadMeterBaudRateIndex("+115200"), 1);
    EXPECT_EQ(ReadMeterBaudRateIndex("115200 "), 0);
    EXPECT_EQ(ReadMeterBaudRateIndex("19200"), 0);
    EXPECT_EQ(ReadMeterBaudRateIndex(""), 0);

    EXPECT_EQ(ReadChoiceIndex("57600", MBBaudRateChoices.data(), MBBaudRateChoices.size()), 3);
    EXPECT_EQ(ReadChoiceIndex("4800", MBBaudRateChoices.data(), MBBaudRateChoices.size()), 0);
    // Here the text must match a choice exactly: without its blank, "RS485" is no longer the
    // choice at index 1.
    EXPECT_EQ(ReadChoiceIndex("RS 485", SerialModeChoices.data(), SerialModeChoices.size()), 1);
    EXPECT_EQ(ReadChoiceIndex("RS485", SerialModeChoices.data(), SerialModeChoices.size()), 0);

    // The letters do not follow their order in the file format: E is 0, O is 1 and N is 2. Lower
    // case is not recognised and falls back to even.
    EXPECT_EQ(ReadParityIndex("N"), 2);
    EXPECT_EQ(ReadParityIndex("O"), 1);
    EXPECT_EQ(ReadParityIndex("E"), 0);
    EXPECT_EQ(ReadParityIndex("n"), 0);
    EXPECT_EQ(ReadParityIndex(""), 0);

    EXPECT_EQ(ReadIndexInRange("3", 4), 3);
    EXPECT_EQ(ReadIndexInRange(" 2", 4), 2);
    EXPECT_EQ(ReadIndexInRange("7", 4), 0);
    EXPECT_EQ(ReadIndexInRange("x", 4), 0);
    EXPECT_EQ(ReadIndexInRange("-1", 4), 0);
    // The second argument is the number of choices, not the highest index: with 2, the text "1" is
    // accepted and "2" falls back to 0.
    EXPECT_EQ(ReadIndexInRange("1", 2), 1);
    EXPECT_EQ(ReadIndexInRange("2", 2), 0);
}

// The lines mix good values, bad values and missing keys. One read must sort them out field by
// field, since ReadGatewayFields returns nothing that could signal a problem.
TEST(ReadGatewayFields, ReadsEveryKeyWithItsFallbacks) {
    const auto file =
        FromLines({"hdlc_addr_1=12", "ENABLED_1=true", "BAUDRATE_1=115200", "METER_PASSWORD_2=a=b",
                   "ENABLED_2=yes", "HDLC_ADDR_3 =9", "MB_BAUDRATE=38400", "MB_SLAVE_ID=007",
                   "MBTCP_IDLE_TIMEOUT=abc", "MB_PARITY=n", "MB_SERIAL_MODE=RS 485",
                   "MB_BYTES_SEQUENCE=7", "MB_MAP_TYPE=1", "MBTCP_GATEWAY=-", "MBTCP_IP=  "});
    TGatewayFields f;
    ReadGatewayFields(file, f);
    EXPECT_EQ(f.Meters[0].HDLCAddress, "12");
    EXPECT_TRUE(f.Meters[0].Enabled);
    EXPECT_EQ(f.Meters[0].BaudRateIndex, 1);
    // The name ends at the first "=", so a password may contain that character itself.
    EXPECT_EQ(f.Meters[1].Password, "a=b");
    EXPECT_FALSE(f.Meters[1].Enabled);
    // There is no BAUDRATE_2 line, and a missing key gives index 0 just as an unknown value does.
    EXPECT_EQ(f.Meters[1].BaudRateIndex, 0);
    EXPECT_EQ(f.Meters[2].HDLCAddress, ""); // the blank before "=" makes another name
    EXPECT_EQ(f.MBBaudRateIndex, 2);
    EXPECT_EQ(f.SlaveId, "007");     // shown as it stands
    EXPECT_EQ(f.IdleTimeout, "abc"); // reported only on save
    EXPECT_EQ(f.ParityIndex, 0);     // "n" is not "N": even
    EXPECT_EQ(f.SerialModeIndex, 1);
    // The 7 lies outside the allowed range, so it becomes 0 instead of being kept for the save to
    // complain about.
    EXPECT_EQ(f.BytesSequenceIndex, 0);
    EXPECT_EQ(f.RegisterMapIndex, 1);
    // A value of blanks only is treated like a missing one and gets the default address. The
    // netmask and the port have no line at all and get their defaults too.
    EXPECT_EQ(f.TCPAddress, "192.168.1.100");
    EXPECT_EQ(f.TCPNetmask, "255.255.255.0");
    // In the file "-" stands for no default gateway. The field shows it as blank, and the store
    // turns a blank back into "-".
    EXPECT_EQ(f.TCPGateway, "");
    EXPECT_EQ(f.TCPPort, "502");
}

// A key that already has a line is rewritten where it stands, and a key without one is appended in
// the order of the store. Lines the store does not know, such as FOO, stay untouched.
TEST(StoreGatewayFields, StoresInOrderAndAppendsMissingKeys) {
    // The lower case name still matches its key, so its line is replaced in third place and takes
    // the upper case spelling. A second HDLC_ADDR_1 line at the end would fail the comparison
    // below.
    auto file = FromLines({"CONFIG_VERSION=1.7", "FOO=bar", "hdlc_addr_1=12"});
    auto fields = ValidFields();
    // Numbers are written back in plain form: "007" becomes 7 and " 60" becomes 60. What the user
    // typed is checked but not copied to the file.
    fields.SlaveId = "007";
    fields.IdleTimeout = " 60";
    fields.TCPGateway = "";
    fields.Meters[1].Enabled = false; // blank address, disabled: no HDLC_ADDR_2 line
    std::string error;
    ASSERT_TRUE(StoreGatewayFields(fields, file, error)) << error;
    EXPECT_EQ(error, "");
    // An enabled meter is written as -1 and a disabled one as 0. Blank passwords get no line, like
    // blank addresses, whereas the baud rate and the enabled state are written for all five
    // meters.
    EXPECT_EQ(file.Lines(), (TLines{"CONFIG_VERSION=1.7",
                                    "FOO=bar",
                                    "HDLC_ADDR_1=17",
                                    "BAUDRATE_1=9600",
                                    "METER_PASSWORD_1=pw1",
                                    "ENABLED_1=-1",
                                    "BAUDRATE_2=9600",
                                    "ENABLED_2=0",
                                    "BAUDRATE_3=9600",
                                    "ENABLED_3=0",
                                    "BAUDRATE_4=9600",
                                    "ENABLED_4=0",
                                    "BAUDRATE_5=9600",
                                    "ENABLED_5=0",
                                    "MB_BAUDRATE=19200",
                                    "MB_SLAVE_ID=7",
                                    "MBTCP_IDLE_TIMEOUT=60",
                                    "MB_PARITY=E",
                                    "MB_SERIAL_MODE=RS 485",
                                    "MB_BYTES_SEQUENCE=2",
                                    "MB_MAP_TYPE=0",
                                    "MBTCP_IP=192.168.1.50",
                                    "MBTCP_MASK=255.255.255.0",
                                    "MBTCP_GATEWAY=-",
                                    "MBTCP_PORT=502"}));
}

TEST(StoreGatewayFields, ClearingRemovesAddressAndPassword) {
    auto file = FromLines({"HDLC_ADDR_3=19", "METER_PASSWORD_3=x", "ENABLED_3=-1", "A=b"});
    auto fields = ValidFields();
    // The last value is baud rate index 1, so the test also shows that a disabled meter keeps its
    // chosen rate: 115200 is stored below.
    fields.Meters[2] = {false, "", "", 1};
    std::string error;
    ASSERT_TRUE(StoreGatewayFields(fields, file, error)) << error;
    EXPECT_EQ(file.Value("HDLC_ADDR_3"), "");
    EXPECT_EQ(file.Value("METER_PASSWORD_3"), "");
    // Value gives an empty text for a missing key, so the checks above would also accept a line
    // with nothing after its "=". That ENABLED_3 has moved up to the first place proves the two
    // lines are gone.
    EXPECT_EQ(file.Lines()[0], "ENABLED_3=0");
    EXPECT_EQ(file.Lines()[1], "A=b");
    EXPECT_EQ(file.Value("BAUDRATE_3"), "115200");
}

TEST(StoreGatewayFields, ParityAndAddressesAreStoredTrimmed) {
    auto file = FromLines({});
    auto fields = ValidFields();
    fields.ParityIndex = 2;
    fields.TCPAddress = " 10.0.0.1 ";
    // A tab at the end is trimmed like a blank and accepted. A line feed in the same place is
    // refused, as the table of StoreChecksTest shows for the TCP address.
    fields.TCPNetmask = "255.255.0.0\t";
    fields.TCPGateway = " 10.0.0.254";
    std::string error;
    ASSERT_TRUE(StoreGatewayFields(fields, file, error)) << error;
    EXPECT_EQ(file.Value("MB_PARITY"), "N");
    EXPECT_EQ(file.Value("MBTCP_IP"), "10.0.0.1");
    EXPECT_EQ(file.Value("MBTCP_MASK"), "255.255.0.0");
    EXPECT_EQ(file.Value("MBTCP_GATEWAY"), "10.0.0.254");
    fields.ParityIndex = 1;
    // The same file is stored into a second time, so the line already there has to be replaced.
    // Value would otherwise still find "N".
    ASSERT_TRUE(StoreGatewayFields(fields, file, error)) << error;
    EXPECT_EQ(file.Value("MB_PARITY"), "O");
}

// One row of the table below: an edit made to otherwise good fields, and the exact message the
// store must then give.
struct TCheckCase {
    const char* FName;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*FEdit)(TGatewayFields&);
    const char* FError; // empty: accepted
};

class StoreChecksTest : public testing::TestWithParam<TCheckCase> {};

// GoogleTest finds this overload by its parameter type and uses it to show the row in its output.
// Without it the structure would be printed as raw bytes.
void PrintTo(const TCheckCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

// The field a message names, as the window must find it to put the cursor there.
TFieldRef FieldNamedBy(const std::string& pError) {
    // Prefixes end where the variable part of a message begins. "Timeout Inattivit" stops before
    // the accented letter, so the match does not depend on how that letter is encoded.
    const std::pair<const char*, TGatewayField> prefixes[] = {{"Indirizzo HDLC ", gfHDLCAddress},
                                                              {"Password ", gfPassword},
                                                              {"Slave ID", gfSlaveId},
                                                              {"Timeout Inattivit", gfIdleTimeout},
                                                              {"Indirizzo TCP", gfTCPAddress},
                                                              {"Maschera TCP", gfTCPNetmask},
                                                              {"Default Gateway", gfTCPGateway},
                                                              {"Porta TCP", gfTCPPort}};
    for (const auto& [prefix, field] : prefixes) {
        const std::string start(prefix);
        // Searching backwards from position 0 can only match at the start of the message, so a
        // field's name further inside it does not count.
        if (pError.rfind(start, 0) != 0)
            continue;
        // Only the two meter messages carry a number, directly after the prefix and its blank:
        // "Indirizzo HDLC 2 non valido" gives '2' - '0' = 2. This reads a single digit, enough for
        // meters 1 to 5. Other fields have meter 0.
        const bool meter = field == gfHDLCAddress || field == gfPassword;
        return {field, meter ? pError[start.size()] - '0' : 0};
    }
    // An empty message matches no prefix, so an accepted store is expected to give a default
    // TFieldRef.
    return {};
}

TEST_P(StoreChecksTest, ReportsTheFirstFailingCheck) {
    auto fields = ValidFields();
    GetParam().FEdit(fields);
    TSettingsFile file;
    std::string error;
    // Starts with a field and a meter that no row expects, so the test fails if an accepted store
    // leaves the caller's old value in place instead of clearing it.
    TFieldRef refused{gfTCPPort, 9};
    const bool ok = StoreGatewayFields(fields, file, error, &refused);
    EXPECT_EQ(ok, std::string(GetParam().FError).empty());
    EXPECT_EQ(error, GetParam().FError);
    // The refusal names the field of its message; an accepted store names none.
    const TFieldRef expected = FieldNamedBy(error);
    EXPECT_EQ(refused.FField, expected.FField);
    EXPECT_EQ(refused.FMeter, expected.FMeter);
}

// The rows fix limits, messages and the order of checks. Within a field the value is checked
// before control characters: "7\r\n" still passes as a slave ID number and is refused for its line
// break, while "\t7" already fails as a number. A new check put in another place can change which
// message the user sees first.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreChecksTest,
    testing::Values(
        TCheckCase{"valid", [](TGatewayFields&) {}, ""},
        TCheckCase{"meter 2 ticked without address",
                   [](TGatewayFields& f) {
                       f.Meters[1] = {true, "", "", 0};
                   },
                   "Indirizzo HDLC 2 non valido"},
        TCheckCase{"address of spaces counts as empty",
                   [](TGatewayFields& f) {
                       f.Meters[4] = {true, "   ", "", 0};
                   },
                   "Indirizzo HDLC 5 non valido"},
        TCheckCase{"unticked meter may be empty",
                   [](TGatewayFields& f) {
                       // Compare with meter 2 above: the same blank address is refused only when
                       // the meter is enabled.
                       f.Meters[3] = {false, "", "", 0};
                   },
                   ""},
        TCheckCase{"slave 0", [](TGatewayFields& f) { f.SlaveId = "0"; }, "Slave ID non valido"},
        TCheckCase{"slave 248", [](TGatewayFields& f) { f.SlaveId = "248"; },
                   "Slave ID non valido"},
        TCheckCase{"slave abc", [](TGatewayFields& f) { f.SlaveId = "abc"; },
                   "Slave ID non valido"},
        TCheckCase{"slave empty", [](TGatewayFields& f) { f.SlaveId = ""; }, "Slave ID non valido"},
        TCheckCase{"slave 247", [](TGatewayFields& f) { f.SlaveId = "247"; }, ""},
        TCheckCase{"timeout -1", [](TGatewayFields& f) { f.IdleTimeout = "-1"; },
                   "Timeout Inattività non valido (0 - 3600)"},
        TCheckCase{"timeout 3601", [](TGatewayFields& f) { f.IdleTimeout = "3601"; },
                   "Timeout Inattività non valido (0 - 3600)"},
        TCheckCase{"timeout 0", [](TGatewayFields& f) { f.IdleTimeout = "0"; }, ""},
        TCheckCase{"timeout 3600", [](TGatewayFields& f) { f.IdleTimeout = "3600"; }, ""},
        TCheckCase{"tcp .255", [](TGatewayFields& f) { f.TCPAddress = "192.168.1.255"; },
                   "Indirizzo TCP non valido"},
        TCheckCase{"tcp five parts", [](TGatewayFields& f) { f.TCPAddress = "10.0.0.1.99"; },
                   "Indirizzo TCP non valido"},
        TCheckCase{"mask 256", [](TGatewayFields& f) { f.TCPNetmask = "255.255.255.256"; },
                   "Maschera TCP non valido"},
        TCheckCase{"mask not contiguous", [](TGatewayFields& f) { f.TCPNetmask = "255.0.255.0"; },
                   "Maschera TCP non valido"},
        TCheckCase{"gateway three parts", [](TGatewayFields& f) { f.TCPGateway = "10.0.0"; },
                   "Default Gateway non valido"},
        TCheckCase{"gateway blank", [](TGatewayFields& f) { f.TCPGateway = "  "; }, ""},
        TCheckCase{"slave before tcp address",
                   [](TGatewayFields& f) {
                       // Both fields are wrong, and only the first in the order of checks is
                       // reported. The TCP address gets its message once the slave ID is right.
                       f.SlaveId = "0";
                       f.TCPAddress = "192.168.1.255";
                   },
                   "Slave ID non valido"},
        TCheckCase{"line break in a password",
                   [](TGatewayFields& f) { f.Meters[0].Password = "00000001\r\nMB_SLAVE_ID=99"; },
                   "Password 1 contiene un a capo o un carattere di controllo"},
        TCheckCase{"tab in a password", [](TGatewayFields& f) { f.Meters[2].Password = "a\tb"; },
                   "Password 3 contiene un a capo o un carattere di controllo"},
        // NEL (U+0085), a line end for some readers, in UTF-8.
        TCheckCase{"NEL in a password",
                   [](TGatewayFields& f) {
                       // The literal is split because a hexadecimal escape takes in as many hex
                       // digits as follow, and "b" is one: "\x85b" would be a single escape
                       // instead of a byte and a letter.
                       f.Meters[0].Password = "a\xC2\x85"
                                              "b";
                   },
                   "Password 1 contiene un a capo o un carattere di controllo"},
        TCheckCase{"NUL in a disabled meter's address",
                   [](TGatewayFields& f) {
                       // The length is given because a plain C string would end at the NUL and
                       // leave just "1". The meter is disabled, which shows that control
                       // characters are refused there as well.
                       f.Meters[3] = {false, std::string("1\0", 2), "", 0};
                   },
                   "Indirizzo HDLC 4 contiene un a capo o un carattere di controllo"},
        TCheckCase{"escape in an HDLC address",
                   [](TGatewayFields& f) { f.Meters[0].HDLCAddress = "1\x1B"; },
                   "Indirizzo HDLC 1 contiene un a capo o un carattere di controllo"},
        TCheckCase{"blank address is reported before a control character of the same meter",
                   [](TGatewayFields& f) {
                       f.Meters[1] = {true, " ", "a\nb", 0};
                   },
                   "Indirizzo HDLC 2 non valido"},
        TCheckCase{"CR LF after the slave ID", [](TGatewayFields& f) { f.SlaveId = "7\r\n"; },
                   "Slave ID contiene un a capo o un carattere di controllo"},
        TCheckCase{"tab before the slave ID fails the number check",
                   [](TGatewayFields& f) { f.SlaveId = "\t7"; }, "Slave ID non valido"},
        TCheckCase{"LF in the idle time-out", [](TGatewayFields& f) { f.IdleTimeout = "6\n0"; },
                   "Timeout Inattività contiene un a capo o un carattere di controllo"},
        TCheckCase{"LF after the TCP address",
                   [](TGatewayFields& f) { f.TCPAddress = "10.0.0.1\n"; },
                   "Indirizzo TCP contiene un a capo o un carattere di controllo"},
        TCheckCase{"CR in the mask", [](TGatewayFields& f) { f.TCPNetmask = "\r255.0.0.0"; },
                   "Maschera TCP contiene un a capo o un carattere di controllo"},
        TCheckCase{"LF as the whole default gateway",
                   [](TGatewayFields& f) { f.TCPGateway = "\n"; },
                   "Default Gateway contiene un a capo o un carattere di controllo"},
        TCheckCase{"control character in the port the gateway sent",
                   [](TGatewayFields& f) { f.TCPPort = "502\x01"; },
                   "Porta TCP contiene un a capo o un carattere di controllo"},
        TCheckCase{"slave ID checked before a bad TCP address with a line break",
                   [](TGatewayFields& f) {
                       f.SlaveId = "0";
                       f.TCPAddress = "1\n";
                   },
                   "Slave ID non valido"},
        TCheckCase{"meter before everything",
                   [](TGatewayFields& f) {
                       // Meters are checked first, so the bad slave ID is not mentioned.
                       f.Meters[0] = {true, "", "", 0};
                       f.SlaveId = "0";
                   },
                   "Indirizzo HDLC 1 non valido"}));

TEST(StoreGatewayFields, ALineBreakNeverReachesTheFile) {
    auto file = FromLines({"CONFIG_VERSION=1.7", "METER_PASSWORD_1=old", "MB_SLAVE_ID=7"});
    auto fields = ValidFields();
    // Written unchanged, this one password would take up two lines of the file, and the second
    // would read as a setting of its own.
    fields.Meters[0].Password = "00000001\r\nMB_SLAVE_ID=99";
    std::string error;
    EXPECT_FALSE(StoreGatewayFields(fields, file, error));
    EXPECT_EQ(file.Value("METER_PASSWORD_1"), "old");
    EXPECT_EQ(file.Value("MB_SLAVE_ID"), "7");
    // Checks the lines themselves as well as the two values, since Value looks up a key and would
    // not show a stray line elsewhere.
    for (const auto& line : file.Lines())
        EXPECT_FALSE(HasControlCharacter(line)) << line;
}

// Two files are compared by key, not line by line: names ignore letter case, only the first line
// of a name counts, and text without a name is skipped. Keys come in the order of the expected
// file, followed by those found only in the actual one, so B, A against Z, A, B gives B, A, Z.
TEST(DifferingKeys, NamesEveryKeyWhoseFirstLineDiffers) {
    struct {
        const char* FName;
        TLines FExpected;
        TLines FActual;
        TLines FKeys;
    } cases[] = {
        {"same", {"A=1", "# c", "B=2"}, {"A=1", "# c", "B=2"}, {}},
        {"value changed", {"A=1", "B=2"}, {"A=1", "B=3"}, {"B"}},
        {"line added and removed", {"A=1", "B=2"}, {"A=1", "C=3"}, {"B", "C"}},
        {"letter case of the name does not count", {"hdlc_addr_1=5"}, {"HDLC_ADDR_1=5"}, {}},
        {"empty value is not a missing line", {"A="}, {}, {"A"}},
        {"only the first line of a name counts", {"A=1", "A=2"}, {"A=1", "A=3"}, {}},
        {"lines without a name are not keys", {"A=1", "text"}, {"A=1", "other"}, {}},
        {"order of the expected file first",
         {"B=1", "A=1"},
         {"Z=1", "A=2", "B=2"},
         {"B", "A", "Z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DifferingKeys(FromLines(c.FExpected), FromLines(c.FActual)), c.FKeys) << c.FName;
}

// The store writes as it checks and does not roll back. After a refusal the file holds the values
// stored before the failing check: here the baud rate has already gone from 9600 to 19200, while
// the TCP address was never written. A caller must not take a refused file for an unchanged one.
TEST(StoreGatewayFields, StoresBeforeAFailingCheckRemain) {
    auto file = FromLines({"MB_BAUDRATE=9600"});
    auto fields = ValidFields();
    fields.TCPAddress = "bad";
    std::string error;
    EXPECT_FALSE(StoreGatewayFields(fields, file, error));
    EXPECT_EQ(file.Value("MB_BAUDRATE"), "19200");
    EXPECT_EQ(file.Value("MB_MAP_TYPE"), "0");
    EXPECT_EQ(file.Value("MBTCP_IP"), "");
}

// The version is compared as text, not as a number, so "1.70" and " 1.7" are refused although they
// have the same value. The message repeats the text found between brackets, which stay empty when
// the key is missing.
TEST(CheckConfigVersion, AcceptsExactly17) {
    struct {
        TLines FLines;
        bool FOk;
        const char* FMessage;
    } cases[] = {
        {{"CONFIG_VERSION=1.7"}, true, ""},
        {{"config_version=1.7"}, true, ""},
        {{"CONFIG_VERSION=1.70"},
         false,
         "Questo Dispositivo richiede una versione di programma di configurazione diversa [1.70]"},
        {{"CONFIG_VERSION=1.6"},
         false,
         "Questo Dispositivo richiede una versione di programma di configurazione diversa [1.6]"},
        {{"CONFIG_VERSION= 1.7"},
         false,
         "Questo Dispositivo richiede una versione di programma di configurazione diversa [ 1.7]"},
        {{"FOO=1"},
         false,
         "Questo Dispositivo richiede una versione di programma di configurazione diversa []"},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that a matching version also clears the message, so that a
        // caller does not display an old one.
        std::string message = "stale";
        EXPECT_EQ(CheckConfigVersion(FromLines(c.FLines), message), c.FOk);
        EXPECT_EQ(message, c.FMessage);
    }
}

TEST(ShippedSettings, ReadsAllKeysAndSavesUnchanged) {
    std::string bytes, error;
    // ROVAN_DATA_DIR has to be defined by the build as a string naming the folder that holds the
    // sample file.
    ASSERT_TRUE(ReadFileBytes(std::string(ROVAN_DATA_DIR) + "/settings_1.cfg", bytes, error))
        << error;
    TSettingsFile file;
    ASSERT_TRUE(file.LoadFromBytes(bytes, error)) << error;
    std::string message;
    EXPECT_TRUE(CheckConfigVersion(file, message)) << message;
    TGatewayFields fields;
    ReadGatewayFields(file, fields);
    EXPECT_EQ(fields.Meters[1].BaudRateIndex, 1);
    EXPECT_TRUE(fields.Meters[1].Enabled);
    EXPECT_FALSE(fields.Meters[2].Enabled);
    EXPECT_EQ(fields.SerialModeIndex, 1);
    // Reading and storing back every field changes nothing in the file.
    ASSERT_TRUE(StoreGatewayFields(fields, file, error)) << error;
    std::string saved;
    ASSERT_TRUE(file.SaveToBytes(saved, error)) << error;
    // Equality byte for byte covers line ends, order and unknown lines too. It also requires the
    // sample to have a line for each key the store writes, in the store's own spelling: a missing
    // key would be appended, and an enabled meter written as "1" would come back as "-1".
    EXPECT_EQ(saved, bytes);
}

} // namespace

// Each key the window sets reaches its own field: a value set by key and stored by the
// window's store comes back under that key, and under no other.
TEST(SetGatewayField, EveryKeyReachesItsOwnField) {
    struct TCase {
        const char* FKey;
        const char* FValue;
        const char* FStored; // what the window's store writes for it
    } cases[] = {
        {"HDLC_ADDR_3", "33", "33"},
        {"ENABLED_3", "1", "-1"},
        {"BAUDRATE_3", "115200", "115200"},
        {"METER_PASSWORD_3", "pw3", "pw3"},
        {"HDLC_ADDR_5", "55", "55"},
        {"ENABLED_1", "false", "0"},
        {"BAUDRATE_5", "115200", "115200"},
        {"METER_PASSWORD_5", "pw5", "pw5"},
        {"MB_BAUDRATE", "57600", "57600"},
        {"MB_SLAVE_ID", "17", "17"},
        {"MBTCP_IDLE_TIMEOUT", "3600", "3600"},
        {"MB_PARITY", "O", "O"},
        {"MB_SERIAL_MODE", "RS 232", "RS 232"},
        {"MB_BYTES_SEQUENCE", "3", "3"},
        {"MB_MAP_TYPE", "1", "1"},
        {"MBTCP_IP", " 10.1.2.3 ", "10.1.2.3"},
        {"MBTCP_MASK", "255.255.0.0", "255.255.0.0"},
        {"MBTCP_GATEWAY", "-", "-"},
        {"mbtcp_gateway", "10.1.2.254", "10.1.2.254"},
    };
    // Collects the upper case names tried in the loop, for the completeness check at the end.
    std::vector<std::string> covered;
    for (const auto& c : cases) {
        TGatewayFields base = ValidFields();
        // Meter 3 needs an address before the ENABLED_3 row can switch it on, or the store would
        // refuse it. The value 19 also differs from the 33 that the HDLC_ADDR_3 row sets.
        base.Meters[2].HDLCAddress = "19";
        TGatewayFields fields = base;
        std::string error;
        ASSERT_TRUE(SetGatewayField(fields, c.FKey, c.FValue, error)) << c.FKey << ": " << error;
        TSettingsFile before, after;
        ASSERT_TRUE(StoreGatewayFields(base, before, error)) << error;
        // Both stores start from the same lines, so whatever DifferingKeys finds afterwards comes
        // from the one field that was set.
        after = before;
        ASSERT_TRUE(StoreGatewayFields(fields, after, error)) << c.FKey << ": " << error;
        const std::string key = [&] {
            // One row gives its key in lower case to show that SetGatewayField accepts it. The
            // store writes names in upper case, so the key is converted before it is compared with
            // a name from the file.
            std::string k = c.FKey;
            for (auto& ch : k)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return k;
        }();
        EXPECT_EQ(after.Value(key), c.FStored) << key;
        for (const auto& differing : DifferingKeys(before, after))
            EXPECT_EQ(differing, key) << c.FKey << " changed another key";
        covered.push_back(key);
    }
    // Every key the window sets has a row of its kind above (meters by their prefix).
    for (const auto& key : SettableKeys()) {
        // Cuts off the meter number: in "BAUDRATE_5" the last character that is no digit is at
        // position 8, which leaves "BAUDRATE_". One row thus stands for a key of all five meters,
        // and a new kind of key without a row fails here.
        const std::string kind = key.substr(0, key.find_last_not_of("0123456789") + 1);
        EXPECT_TRUE(std::any_of(covered.begin(), covered.end(), [&](const std::string& c) {
            return c.substr(0, c.find_last_not_of("0123456789") + 1) == kind;
        })) << key;
    }
}

TEST(SetGatewayField, RefusesKeysTheWindowDoesNotSet) {
    TGatewayFields fields = ValidFields();
    std::string error;
    // Meters count from 1 to 5, so 0 and 6 are refused, as are a missing number and a number on a
    // key that takes none. MBTCP_PORT is read and stored but cannot be set.
    for (const char* key : {"CONFIG_VERSION", "MBTCP_PORT", "ENABLED_0", "ENABLED_6", "HDLC_ADDR_",
                            "FW_BUILD", "MB_SLAVE_ID_1", ""}) {
        EXPECT_FALSE(SetGatewayField(fields, key, "1", error)) << key;
        // The length takes in the colon after the key, so the message must name the key exactly as
        // given. For the empty key it just has to begin with ":".
        EXPECT_EQ(error.substr(0, std::string(key).size() + 1), std::string(key) + ":") << error;
    }
    EXPECT_TRUE(IsShownOnlyKey("mbtcp_port"));
    EXPECT_FALSE(IsShownOnlyKey("MB_SLAVE_ID"));
}

// A refusal names the field's key: the tools print it where the window puts the cursor.
TEST(FieldKey, NamesTheKeyOfEveryRefusedField) {
    struct TCase {
        TFieldRef FField;
        const char* FKey;
    } cases[] = {
        {{gfHDLCAddress, 4}, "HDLC_ADDR_4"},
        {{gfPassword, 2}, "METER_PASSWORD_2"},
        {{gfSlaveId, 0}, "MB_SLAVE_ID"},
        {{gfIdleTimeout, 0}, "MBTCP_IDLE_TIMEOUT"},
        {{gfTCPAddress, 0}, "MBTCP_IP"},
        {{gfTCPNetmask, 0}, "MBTCP_MASK"},
        {{gfTCPGateway, 0}, "MBTCP_GATEWAY"},
        {{gfTCPPort, 0}, "MBTCP_PORT"},
        {{gfNone, 0}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FieldKey(c.FField), c.FKey);
        // Each field that can be refused must have a rule text to show, and gfNone must have none.
        // A field added without a rule fails here once it has a row.
        EXPECT_EQ(FieldRule(c.FField.FField).empty(), c.FField.FField == gfNone) << c.FKey;
    }
}

TEST(LoadSettingsCopy, LoadsOnlyAReadableCopyOfTheRightVersion) {
    // A folder of the test's own, removed at the end.
    std::string pattern = ::testing::TempDir() + "rovan-settings-copy.XXXXXX";
    // mkdtemp replaces the six X characters inside the string itself, so the folder's name can
    // only be copied after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    // The destructor also runs when an assertion ends the test early. It uses the overload with an
    // error code because an exception leaving a destructor would end the program.
    struct TRemove {
        std::string FFolder;
        ~TRemove() {
            std::error_code ignored;
            std::filesystem::remove_all(FFolder, ignored);
        }
    } remove{folder};
    auto write = [&](const char* pName, const std::string& pBytes) {
        const std::string path = folder + "/" + pName;
        // Binary mode keeps "\r\n" and other bytes as given, and the length passed to fwrite lets
        // a NUL through.
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(pBytes.data(), 1, pBytes.size(), file);
        std::fclose(file);
        return path;
    };
    // One object serves all the calls, so each result can be checked against what the earlier load
    // left in it.
    TSettingsFile file;
    std::string message;
    EXPECT_EQ(LoadSettingsCopy(write("good.cfg", "CONFIG_VERSION=1.7\r\nMB_SLAVE_ID=4\r\n"), file,
                               message),
              scLoaded);
    EXPECT_EQ(file.Value("MB_SLAVE_ID"), "4");
    EXPECT_EQ(LoadSettingsCopy(write("old.cfg", "CONFIG_VERSION=1.6\r\nMB_SLAVE_ID=5\r\n"), file,
                               message),
              scWrongVersion);
    EXPECT_EQ(message, "Questo Dispositivo richiede una versione di programma di configurazione "
                       "diversa [1.6]");
    EXPECT_EQ(file.Value("MB_SLAVE_ID"), "4"); // a refused copy changes nothing
    // A file that does not exist and one whose bytes cannot be read as settings give the same
    // result. Only a readable file of another version is told apart.
    EXPECT_EQ(LoadSettingsCopy(folder + "/no-such-copy.cfg", file, message), scUnreadable);
    EXPECT_EQ(LoadSettingsCopy(write("binary.cfg", std::string("\xFF\xFE\x00", 3)), file, message),
              scUnreadable);
}
