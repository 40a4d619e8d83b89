// rovan-config's pure side: gateway names, changes checked before any gateway is asked,
// a change applied to a gateway's file as the window's save applies it, the differences
// it prints, and the bound on the gateways worked on at once.
#include "tools/config/ConfigChange.h"
#include "tools/config/ConfigCommands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Holds the cases that the tests below lean on. Meters 1 and 2 are enabled, meter 3 is disabled
// with no HDLC_ADDR_3 line, and meters 4 and 5 are disabled but have addresses, so ENABLED_4 can
// be turned on and ENABLED_3 cannot. There is no METER_PASSWORD_2 line. HDLC_TIMEOUT_MS and the
// closing comment stand for lines that a save must carry through. Changing a value here changes
// expected texts further down.
TSettingsFile SampleFile() {
    TSettingsFile file;
    file.SetLines({"CONFIG_VERSION=1.7",
                   "HDLC_ADDR_1=17",
                   "ENABLED_1=-1",
                   "BAUDRATE_1=9600",
                   "METER_PASSWORD_1=secret1",
                   "HDLC_ADDR_2=18",
                   "ENABLED_2=-1",
                   "BAUDRATE_2=115200",
                   "ENABLED_3=0",
                   "BAUDRATE_3=9600",
                   "HDLC_ADDR_4=20",
                   "ENABLED_4=0",
                   "BAUDRATE_4=9600",
                   "HDLC_ADDR_5=21",
                   "ENABLED_5=0",
                   "BAUDRATE_5=9600",
                   "MB_BAUDRATE=19200",
                   "MB_SLAVE_ID=1",
                   "MB_PARITY=E",
                   "MB_SERIAL_MODE=RS 485",
                   "MB_BYTES_SEQUENCE=0",
                   "MB_MAP_TYPE=0",
                   "MBTCP_IP=192.168.1.50",
                   "MBTCP_MASK=255.255.255.0",
                   "MBTCP_GATEWAY=192.168.1.1",
                   "MBTCP_PORT=502",
                   "MBTCP_IDLE_TIMEOUT=60",
                   "HDLC_TIMEOUT_MS=1500",
                   "# kept as it stands"});
    return file;
}

// Goes through the same parser as the program, so keys and values reach the checks in their parsed
// form. Each text must be KEY=VALUE; one that is not fails the calling test with the parser's
// error. The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns one.
std::vector<TSettingChange> Changes(const std::vector<std::string>& pTexts) {
    std::vector<TSettingChange> changes;
    for (const auto& text : pTexts) {
        TSettingChange change;
        std::string error;
        EXPECT_TRUE(ParseSettingChange(text, change, error)) << error;
        changes.push_back(change);
    }
    return changes;
}

} // namespace

TEST(ConfigGatewayAddress, ShouldReadHostsPortsAndIPv6AndRefuseTheRest) {
    // FHost and FPort are compared only in rows with FOk set. Port 0 means that the text named no
    // port, which is why an explicit ":0" is refused. A bare "::1" is all host; an IPv6 address
    // needs brackets before a port can follow, as in "[::1]:21". 65536 is one past the highest
    // port.
    struct TCase {
        const char* FText;
        bool FOk;
        const char* FHost;
        unsigned FPort;
    } cases[] = {
        {"192.168.1.100", true, "192.168.1.100", 0},
        {"gw-3.site:2121", true, "gw-3.site", 2121},
        {"[::1]:21", true, "::1", 21},
        {"[fe80::1]", true, "fe80::1", 0},
        {"::1", true, "::1", 0},
        {"10.0.0.1:0", false, "", 0},
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:", false, "", 0},
        {"10.0.0.1:2x", false, "", 0},
        {"[::1:21", false, "", 0},
        {"[::1]x", false, "", 0},
        {"010.0.0.1", false, "", 0},
        {"a b", false, "", 0},
        {"host/path", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        TGatewayAddress address;
        std::string error;
        EXPECT_EQ(ParseGatewayAddress(c.FText, address, error), c.FOk) << c.FText;
        if (c.FOk) {
            EXPECT_EQ(address.Host, c.FHost) << c.FText;
            EXPECT_EQ(address.Port, c.FPort) << c.FText;
            // Text stays as typed, brackets and port included: "[::1]:21" gives Host "::1", Port
            // 21 and Text "[::1]:21".
            EXPECT_EQ(address.Text, c.FText);
        } else {
            EXPECT_NE(error.find(c.FText), std::string::npos) << error;
        }
    }
}

// Host names are compared without regard to case, and the port is part of the identity. gw1:2121
// and gw1:2122 are therefore two gateways, while GW1:2121 repeats the first. The message quotes
// the later name as it was typed.
TEST(ConfigGatewayAddress, ShouldRefuseAGatewayNamedTwice) {
    std::vector<TGatewayAddress> gateways(3);
    std::string error;
    ASSERT_TRUE(ParseGatewayAddress("gw1:2121", gateways[0], error));
    ASSERT_TRUE(ParseGatewayAddress("gw1:2122", gateways[1], error));
    ASSERT_TRUE(ParseGatewayAddress("GW1:2121", gateways[2], error));
    EXPECT_TRUE(CheckDistinctGateways({gateways[0], gateways[1]}, error));
    EXPECT_FALSE(CheckDistinctGateways(gateways, error));
    EXPECT_EQ(error, "GW1:2121 is named twice");
}

// Every refusal before any gateway is asked names the key, and for a value the window's
// checks refuse, the window's message and the rule.
TEST(ConfigCheckChange, ShouldRefuseWhatTheWindowCouldNotHoldOrWouldRefuse) {
    // CheckChange is given no gateway file, so it can refuse only what the change alone shows to
    // be wrong. HDLC_ADDR_2 without a value passes by itself, but a blank one is refused together
    // with ENABLED_2=-1, because that change enables the meter. The expected password message
    // names the key without its value. Keys that differ only in case count as the same key, hence
    // "set twice" for MB_SLAVE_ID and mb_slave_id.
    struct TCase {
        std::vector<std::string> FChange;
        const char* FError; // empty: accepted
    } cases[] = {
        {{"MBTCP_IDLE_TIMEOUT=120", "mb_slave_id=247"}, ""},
        {{"ENABLED_3=1", "BAUDRATE_3=115200", "MB_PARITY=N", "MB_SERIAL_MODE=RS 232"}, ""},
        {{"MBTCP_GATEWAY=-", "MBTCP_IP=10.1.2.3", "MB_BYTES_SEQUENCE=3", "MB_MAP_TYPE=1"}, ""},
        {{"HDLC_ADDR_2="}, ""}, // refused only where meter 2 is enabled
        {{}, "no KEY=VALUE to set"},
        {{"MB_SLAVE_ID=0"}, "MB_SLAVE_ID=0: Slave ID non valido (1 - 247)"},
        {{"MB_SLAVE_ID=248"}, "MB_SLAVE_ID=248: Slave ID non valido (1 - 247)"},
        {{"MBTCP_IDLE_TIMEOUT=3601"},
         "MBTCP_IDLE_TIMEOUT=3601: Timeout Inattività non valido (0 - 3600) (secondi, 0 - 3600)"},
        {{"MBTCP_IP=10.0.0.256"}, "MBTCP_IP=10.0.0.256: Indirizzo TCP non valido"},
        {{"MBTCP_MASK=255.0.255.0"}, "MBTCP_MASK=255.0.255.0: Maschera TCP non valido"},
        {{"MBTCP_GATEWAY=gw"}, "MBTCP_GATEWAY=gw: Default Gateway non valido"},
        {{"ENABLED_2=-1", "HDLC_ADDR_2= "}, "HDLC_ADDR_2= : Indirizzo HDLC 2 non valido"},
        {{"METER_PASSWORD_1=a\tb"}, "METER_PASSWORD_1: Password 1 contiene un a capo"},
        {{"MB_BAUDRATE=4800"}, "MB_BAUDRATE=4800: vuole uno tra \"9600\", \"19200\""},
        {{"BAUDRATE_1=19200"}, "BAUDRATE_1=19200: vuole uno tra \"9600\" o \"115200\""},
        {{"MB_PARITY=Pari"}, "MB_PARITY=Pari: vuole uno tra \"E\", \"O\" o \"N\""},
        {{"MB_BYTES_SEQUENCE=4"}, "MB_BYTES_SEQUENCE=4: vuole un numero intero 0 - 3"},
        {{"ENABLED_1=yes"}, "ENABLED_1=yes: vuole -1"},
        {{"MBTCP_PORT=503"}, "MBTCP_PORT: the window shows it but never changes it"},
        {{"CONFIG_VERSION=1.8"}, "CONFIG_VERSION: the window shows it but never changes it"},
        {{"HDLC_ADDR_6=1"}, "HDLC_ADDR_6: no setting of the window"},
        {{"HDLC_TIMEOUT_MS=100"}, "HDLC_TIMEOUT_MS: no setting of the window"},
        {{"MB_SLAVE_ID=2", "mb_slave_id=3"}, "MB_SLAVE_ID is set twice"},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = CheckChange(Changes(c.FChange), error);
        const std::string expected = c.FError;
        // The row without changes has no first element to print, so the label must test for that
        // before it indexes.
        EXPECT_EQ(ok, expected.empty()) << (c.FChange.empty() ? "" : c.FChange[0]) << ": " << error;
        if (!expected.empty()) {
            // Only the start of the message is compared, so a row may leave out the rest of a long
            // rule. An error shorter than expected fails the comparison and does not throw, since
            // substr from position 0 is valid for any length.
            EXPECT_EQ(error.substr(0, expected.size()), expected);
        }
    }
}

TEST(ConfigChangeFile, ShouldReadKeyValueLinesAndNameTheLineOfAFault) {
    const std::string path = ::testing::TempDir() + "/rovan-config-change.cfg";
    {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // Five lines that must give two changes: the two comment styles and the blank line are
        // skipped, the lower-case key comes back in upper case, the CR of each line end is
        // dropped, and the space inside "RS 485" survives.
        std::fputs(
            "# site change\r\n\r\n; old style\r\nmbtcp_idle_timeout=120\r\nMB_SERIAL_MODE=RS "
            "485\r\n",
            file);
        std::fclose(file);
    }
    std::vector<TSettingChange> changes;
    std::string error;
    ASSERT_TRUE(ReadChangeFile(path, changes, error)) << error;
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].Key, "MBTCP_IDLE_TIMEOUT");
    EXPECT_EQ(changes[0].Value, "120");
    EXPECT_EQ(changes[1].Value, "RS 485");

    {
        FILE* file = std::fopen(path.c_str(), "w");
        std::fputs("MB_SLAVE_ID=2\nMB_PARITY\n", file);
        std::fclose(file);
    }
    changes.clear();
    EXPECT_FALSE(ReadChangeFile(path, changes, error));
    EXPECT_EQ(error, path + ": line 2: MB_PARITY: not KEY=VALUE");
    std::remove(path.c_str());
}

TEST(ConfigPrepareChange, ShouldChangeOnlyWhatTheWindowsSaveWouldChange) {
    const TSettingsFile current = SampleFile();
    const TPreparedChange prepared =
        PrepareChange(current, Changes({"MBTCP_IDLE_TIMEOUT=120", "ENABLED_4=1", "MB_PARITY=N"}));
    ASSERT_EQ(prepared.Result, crChanged) << prepared.Refusal;
    // The keys come in the order of the sample file's lines, not in the order given, where
    // MBTCP_IDLE_TIMEOUT was first.
    EXPECT_EQ(prepared.Differing,
              (std::vector<std::string>{"ENABLED_4", "MB_PARITY", "MBTCP_IDLE_TIMEOUT"}));
    // Enabled is written the window's way; the lines the window does not know stay.
    EXPECT_EQ(prepared.File.Value("ENABLED_4"), "-1");
    EXPECT_EQ(prepared.File.Value("HDLC_TIMEOUT_MS"), "1500");
    EXPECT_EQ(prepared.File.Lines().back(), "# kept as it stands");
    // Changed keys replace their own lines, so an equal count shows that nothing was appended or
    // lost.
    EXPECT_EQ(prepared.File.Lines().size(), current.Lines().size());

    // Sameness is judged after the value is put in the window's form: "true" becomes the "-1"
    // already held, so there is nothing to save.
    EXPECT_EQ(PrepareChange(current, Changes({"MB_SLAVE_ID=1", "ENABLED_1=true"})).Result, crSame);
}

TEST(ConfigPrepareChange, ShouldRefuseByTheGatewaysOwnFile) {
    // Meter 3 has no address: enabling it is refused on this gateway only.
    TPreparedChange prepared = PrepareChange(SampleFile(), Changes({"ENABLED_3=-1"}));
    EXPECT_EQ(prepared.Result, crRefused);
    // The change sets ENABLED_3, yet the refusal names HDLC_ADDR_3, the key whose value breaks the
    // rule. A value that comes from the gateway's file is reported as "the gateway holds", whereas
    // one from the change itself is shown as KEY=VALUE.
    EXPECT_EQ(prepared.Refusal,
              "HDLC_ADDR_3: Indirizzo HDLC 3 non valido (non vuoto con il contatore abilitato, "
              "senza caratteri di controllo); the gateway holds \"\"");

    // A value the gateway holds already, outside the change, is refused as the window
    // refuses it: the change cannot be saved past it.
    TSettingsFile broken = SampleFile();
    broken.Store("MB_SLAVE_ID", "0");
    prepared = PrepareChange(broken, Changes({"MBTCP_IDLE_TIMEOUT=120"}));
    EXPECT_EQ(prepared.Result, crRefused);
    EXPECT_EQ(prepared.Refusal, "MB_SLAVE_ID: Slave ID non valido (1 - 247); the "
                                "gateway holds \"0\"");
}

TEST(ConfigPrepareRestore, ShouldCheckTheCopyAndSayWhatItChanges) {
    TSettingsFile copy = SampleFile();
    copy.Store("MB_SLAVE_ID", "9");
    // The gateway's present file comes first and the copy to be written second; Differing lists
    // what the restore would alter.
    TPreparedChange prepared = PrepareRestore(SampleFile(), copy);
    ASSERT_EQ(prepared.Result, crChanged);
    EXPECT_EQ(prepared.Differing, std::vector<std::string>{"MB_SLAVE_ID"});
    EXPECT_EQ(PrepareRestore(SampleFile(), SampleFile()).Result, crSame);
    // The copy still differs in MB_SLAVE_ID as well, so this also shows that an invalid value
    // outweighs a valid difference.
    copy.Store("MBTCP_IP", "1.2.3");
    EXPECT_EQ(PrepareRestore(SampleFile(), copy).Result, crRefused);
}

TEST(ConfigDescribeChanges, ShouldHidePasswordsAndShowMissingLines) {
    const TSettingsFile from = SampleFile();
    TSettingsFile to = from;
    to.Store("METER_PASSWORD_1", "other");
    to.Store("METER_PASSWORD_2", "new");
    to.Store("MBTCP_GATEWAY", "");
    const std::vector<std::string> keys{"METER_PASSWORD_1", "METER_PASSWORD_2", "MBTCP_GATEWAY"};
    // A changed password still gets its line, so the reader learns that it changed but not to
    // what. "(none)" is kept apart from "(hidden)", which shows that METER_PASSWORD_2 is new. The
    // last argument turns the hiding off.
    EXPECT_EQ(DescribeChanges(from, to, keys, false),
              (std::vector<std::string>{"METER_PASSWORD_1: (hidden) -> (hidden)",
                                        "METER_PASSWORD_2: (none) -> (hidden)",
                                        "MBTCP_GATEWAY: \"192.168.1.1\" -> (none)"}));
    EXPECT_EQ(DescribeChanges(from, to, keys, true)[0],
              "METER_PASSWORD_1: \"secret1\" -> \"other\"");
}

TEST(ConfigFileSettings, ShouldListEachKeyOnceAsTheGatewayReadsIt) {
    TSettingsFile file;
    // Five lines give three settings. The comment is left out; of the two spellings of one key the
    // first wins with its own spelling and value, 4 and not 5; EMPTY stays listed; and "A=b=c" is
    // split at its first equals sign.
    file.SetLines({"# header", "Mb_Slave_Id=4", "MB_SLAVE_ID=5", "EMPTY=", "A=b=c"});
    const auto settings = FileSettings(file);
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[0].Key, "Mb_Slave_Id");
    EXPECT_EQ(settings[0].Value, "4");
    EXPECT_EQ(settings[1].Value, "");
    EXPECT_EQ(settings[2].Value, "b=c");
}

// The bound of --jobs: never more at once, every gateway exactly once, and as many at
// once as allowed when there is work enough.
TEST(ConfigRunBounded, ShouldNeverRunMoreThanTheJobsAtOnce) {
    for (unsigned jobs : {1u, 2u, 5u}) {
        // running counts the calls inside the job now, and most keeps the highest count seen.
        // Since most never falls, later jobs stop waiting as soon as the bound has been reached
        // once.
        std::atomic<int> running{0}, most{0};
        std::vector<int> runs(12, 0);
        std::mutex lock;
        RunBounded(runs.size(), jobs, [&](size_t pIndex) {
            const int now = ++running;
            int seen = most.load();
            // Raises most to now without a lock. A failed exchange reloads seen, so the loop tries
            // again only while now is still higher: with now 3, finding 2 means another try, and
            // finding 4 ends it.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Held until as many run as the bound allows (or a bounded wait is over): a
            // pool smaller than its bound shows as fewer at once.
            for (int i = 0; i < 400 && most.load() < static_cast<int>(jobs); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                // Guards the plain int counters, so that an index wrongly given to two threads
                // would still be counted as 2 and not be lost in a race.
                std::lock_guard guard(lock);
                ++runs[pIndex];
            }
            // Comes last, so that the wait and the counting above both fall within the time the
            // job counts as running.
            --running;
        });
        // Read without the lock, which relies on RunBounded returning only after its last job has
        // ended; the job also refers to locals of this loop.
        EXPECT_EQ(runs, std::vector<int>(12, 1)) << jobs;
        // Equality checks both sides: a higher count breaks the bound, a lower one means that the
        // pool never filled.
        EXPECT_EQ(most.load(), static_cast<int>(jobs));
    }
    int calls = 0;
    // With no work the callback must not be called at all, even though four jobs are allowed.
    RunBounded(0, 4, [&](size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}
