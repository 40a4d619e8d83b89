// rovan-config as a program against pyftpdlib servers on loopback, one per gateway: each
// server records its sessions and commands in a file they share, in the order they came.
#include "gateway/settings/SettingsFile.h"
#include "tests/peers/FtpPeer.h"
#include "tests/tools/SampleSettings.h"
#include "tests/tools/SimProcess.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace {

std::string WithLine(std::string pText, const std::string& pFrom, const std::string& pTo) {
    const size_t at = pText.find(pFrom);
    if (at != std::string::npos)
        pText.replace(at, pFrom.size(), pTo);
    return pText;
}

TSettingsFile Parsed(const std::string& pBytes) {
    TSettingsFile file;
    std::string error;
    EXPECT_TRUE(file.LoadFromBytes(pBytes, error)) << error;
    return file;
}

bool Contains(const std::string& pText, const std::string& pPart) {
    return pText.find(pPart) != std::string::npos;
}

class ConfigRunTest : public ::testing::Test {
protected:
    std::string FHome;
    std::string FRecord;

    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path() / "rovan-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FHome = pattern;
        FRecord = FHome + "/sessions";
        // Config_ROVAN's settings (created with the defaults: the peers' login) and the
        // local copies stay in this test's folder.
        ::setenv("XDG_CONFIG_HOME", (FHome + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (FHome + "/state").c_str(), 1);
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(FHome, ignored);
    }

    // Servers with the sample file, recording into the shared file.
    std::vector<std::unique_ptr<TFtpPeer>> StartPeers(size_t pCount,
                                                      std::vector<std::string> pOptions = {}) {
        pOptions.insert(pOptions.end(), {"--record", FRecord});
        std::vector<std::unique_ptr<TFtpPeer>> peers;
        for (size_t i = 0; i < pCount; ++i) {
            peers.push_back(std::make_unique<TFtpPeer>(pOptions));
            EXPECT_GT(peers.back()->Port(), 0);
            peers.back()->PutFile(SampleText);
        }
        return peers;
    }

    static std::string Gateway(const TFtpPeer& pPeer) {
        return "127.0.0.1:" + std::to_string(pPeer.Port());
    }

    static std::vector<std::string> Gateways(const std::vector<std::unique_ptr<TFtpPeer>>& pPeers) {
        std::vector<std::string> names;
        for (const auto& peer : pPeers)
            names.push_back(Gateway(*peer));
        return names;
    }

    std::string WriteFile(const std::string& pName, const std::string& pText) const {
        const std::string path = FHome + "/" + pName;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << pText;
        return path;
    }

    TRun Config(std::vector<std::string> pArgs) const {
        pArgs.insert(pArgs.begin(), ROVAN_CONFIG);
        return RunProgram(pArgs, 60000);
    }

    TRun Apply(const std::string& pChange, const std::vector<std::string>& pGateways,
               std::vector<std::string> pOptions = {}) const {
        std::vector<std::string> args{"apply", WriteFile("change.cfg", pChange)};
        args.insert(args.end(), pGateways.begin(), pGateways.end());
        args.insert(args.end(), pOptions.begin(), pOptions.end());
        return Config(args);
    }

    // The recorded events: "<port> open", "<port> <COMMAND>", "<port> close".
    std::vector<std::string> Recorded() const {
        std::ifstream file(FRecord);
        return Lines({std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
    }

    size_t RecordedCommands(const std::string& pCommand) const {
        const auto events = Recorded();
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
            return e.substr(e.find(' ') + 1) == pCommand;
        }));
    }

    // The most sessions open at once over all the servers.
    size_t MostSessionsAtOnce() const {
        size_t open = 0, most = 0;
        for (const auto& event : Recorded()) {
            const std::string what = event.substr(event.find(' ') + 1);
            if (what == "open")
                most = std::max(most, ++open);
            else if (what == "close" && open > 0)
                --open;
        }
        return most;
    }
};

// The case: five gateways, the save cut on one (its server dies in the upload,
// half the data written). That gateway keeps its file; the four others are changed and
// verified; exit 1 naming it.
TEST_F(ConfigRunTest, ShouldLeaveAGatewayWhoseSaveWasCutAsItWasAndChangeTheOthers) {
    auto peers = StartPeers(4);
    peers.insert(peers.begin() + 2, std::make_unique<TFtpPeer>(std::vector<std::string>{
                                        "--die-in-stor", "1", "--record", FRecord}));
    peers[2]->PutFile(SampleText);
    ASSERT_GT(peers[2]->Port(), 0);

    const TRun run = Apply("MBTCP_IDLE_TIMEOUT=120\nMB_SLAVE_ID=7\n", Gateways(peers));
    EXPECT_EQ(run.FStatus, 1) << run.FOut << run.FErr;
    const std::string cut = Gateway(*peers[2]);
    for (size_t i = 0; i < peers.size(); ++i) {
        const std::string stored = peers[i]->StoredFile();
        if (i == 2) {
            EXPECT_EQ(stored, SampleText);
            EXPECT_TRUE(Contains(run.FOut, cut + ": failed: ")) << run.FOut;
            EXPECT_TRUE(Contains(run.FOut, "the gateway's file is as it was")) << run.FOut;
            continue;
        }
        const TSettingsFile file = Parsed(stored);
        EXPECT_EQ(file.Value("MBTCP_IDLE_TIMEOUT"), "120") << i;
        EXPECT_EQ(file.Value("MB_SLAVE_ID"), "7") << i;
        EXPECT_EQ(file.Value("HDLC_TIMEOUT_MS"), "1500") << i;
        EXPECT_TRUE(Contains(run.FOut, Gateway(*peers[i]) +
                                           ": changed and verified: MB_SLAVE_ID: \"1\" -> \"7\"; "
                                           "MBTCP_IDLE_TIMEOUT: \"60\" -> \"120\"\n"))
            << run.FOut;
    }
    EXPECT_EQ(Lines(run.FOut).back(),
              "5 gateways: 4 changed and verified, 0 already so, 1 failed: " + cut);

    // Run again once the cut gateway is back: the four are already so, the fifth is
    // changed, and what the cut upload left on it is removed on the way.
    TFtpPeer again({}, peers[2]->Root());
    ASSERT_GT(again.Port(), 0);
    std::vector<std::string> gateways = Gateways(peers);
    gateways[2] = Gateway(again);
    const TRun rerun = Apply("MBTCP_IDLE_TIMEOUT=120\nMB_SLAVE_ID=7\n", gateways);
    EXPECT_EQ(rerun.FStatus, 0) << rerun.FOut << rerun.FErr;
    EXPECT_EQ(Lines(rerun.FOut).back(),
              "5 gateways: 1 changed and verified, 4 already so, 0 failed");
    EXPECT_EQ(Parsed(again.StoredFile()).Value("MB_SLAVE_ID"), "7");
    EXPECT_EQ(again.OtherFiles(), std::vector<std::string>{});
}

// A value that one gateway's file makes refused (meter 4 has no address there) changes
// no gateway, not even those read before it: no server sees a store.
// Two writers at once on one gateway, the first save held back by the server until the
// other has read: no change is lost while its run says "verified". The later save finds the
// gateway's file changed since its read and leaves it alone, with the reason in Italian.
TEST_F(ConfigRunTest, ShouldNeverLoseAChangeToAnotherWriterAtTheSameTime) {
    auto peers = StartPeers(1, {"--delay-first-stor", "1.5"});
    const std::string gateway = Gateway(*peers[0]);
    TRun idle, slave;
    std::thread first([&] { idle = Config({"set", gateway, "MBTCP_IDLE_TIMEOUT=123"}); });
    std::thread second([&] { slave = Config({"set", gateway, "MB_SLAVE_ID=77"}); });
    first.join();
    second.join();
    const std::string stored = peers[0]->StoredFile();
    const bool idleKept = Contains(stored, "MBTCP_IDLE_TIMEOUT=123");
    const bool slaveKept = Contains(stored, "MB_SLAVE_ID=77");
    // A run that says it changed the gateway did.
    EXPECT_EQ(idle.FStatus == 0, idleKept) << idle.FOut << idle.FErr << stored;
    EXPECT_EQ(slave.FStatus == 0, slaveKept) << slave.FOut << slave.FErr << stored;
    EXPECT_TRUE(idleKept || slaveKept) << stored;
    for (const TRun* run : {&idle, &slave})
        if (run->FStatus != 0) {
            EXPECT_TRUE(
                Contains(run->FOut + run->FErr, "modificato da un altro programma nel frattempo"))
                << run->FOut << run->FErr;
        }
    // No temporary file of either save is left on the gateway.
    EXPECT_TRUE(peers[0]->OtherFiles().empty());
}

TEST_F(ConfigRunTest, ShouldChangeNoGatewayWhenOneRefusesTheValue) {
    auto peers = StartPeers(5);
    const std::string withoutAddress = WithLine(SampleText, "HDLC_ADDR_3=19\r\n", "");
    peers[3]->PutFile(withoutAddress);
    std::vector<std::string> hosts = Gateways(peers);

    TRun run = Apply("ENABLED_3=-1\n", {}, {"--hosts", WriteFile("site.txt", [&] {
                                                std::string text = "# the site\n";
                                                for (const auto& host : hosts)
                                                    text += host + "\n";
                                                return text;
                                            }())});
    EXPECT_EQ(run.FStatus, 2) << run.FOut << run.FErr;
    EXPECT_TRUE(Contains(run.FOut, hosts[3] +
                                       ": refused: HDLC_ADDR_3: Indirizzo HDLC 3 non valido (non "
                                       "vuoto con il contatore abilitato, senza caratteri di "
                                       "controllo); the gateway holds \"\"\n"))
        << run.FOut;
    EXPECT_EQ(Lines(run.FOut).back(), "5 gateways: the change was refused, none was saved");
    EXPECT_EQ(RecordedCommands("RETR"), 5u);
    EXPECT_EQ(RecordedCommands("STOR"), 0u);
    for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_EQ(peers[i]->StoredFile(), i == 3 ? withoutAddress : SampleText) << i;

    // A value no gateway can take is refused before any is asked.
    run = Apply("MBTCP_IDLE_TIMEOUT=4000\n", hosts);
    EXPECT_EQ(run.FStatus, 2);
    EXPECT_EQ(run.FErr, "rovan-config: refused: MBTCP_IDLE_TIMEOUT=4000: Timeout Inattività non "
                        "valido (0 - 3600) (secondi, 0 - 3600); no gateway was "
                        "asked\n");
    EXPECT_EQ(RecordedCommands("open"), 5u); // only the sessions of the first run
}

// Two gateways behind one address, told apart by their port: each keeps its own copies,
// diff compares a gateway with its own copies only, and restoring one gateway's copy onto
// the other is refused unless asked for by the gateway it came from.
TEST_F(ConfigRunTest, ShouldKeepCopiesPerGatewayAtOneAddress) {
    auto peers = StartPeers(2);
    const std::string first = Gateway(*peers[0]);
    const std::string second = Gateway(*peers[1]);
    TRun run = Config({"set", first, "MB_SLAVE_ID=77"});
    ASSERT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    // The second gateway has never been changed: nothing of the first's shows in its diff.
    run = Config({"diff", second});
    EXPECT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_FALSE(Contains(run.FOut, "77")) << run.FOut;
    EXPECT_TRUE(Contains(run.FErr, "no local copy differs")) << run.FErr;
    // The first gateway's diff is its own change.
    run = Config({"diff", first});
    EXPECT_TRUE(Contains(run.FOut, "MB_SLAVE_ID")) << run.FOut << run.FErr;

    run = Config({"backup", first});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    const std::string copyOfFirst = Lines(run.FOut).at(0);
    run = Config({"restore", second, copyOfFirst});
    EXPECT_EQ(run.FStatus, 2) << run.FOut << run.FErr;
    EXPECT_TRUE(Contains(run.FErr, "a copy of " + first)) << run.FErr;
    EXPECT_EQ(peers[1]->StoredFile(), SampleText);
    // Asked for by the gateway it came from, it goes through.
    run = Config({"restore", second, copyOfFirst, "--from", first});
    EXPECT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_EQ(Parsed(peers[1]->StoredFile()).Value("MB_SLAVE_ID"), "77");
}

// Values no gateway should hold are refused before any gateway is asked, by set and by
// apply alike, with the key named: control characters (a NUL byte, a carriage return),
// an address part with a leading zero (read as octal by some), a value beyond its length.
TEST_F(ConfigRunTest, ShouldRefuseValuesAGatewayMustNotHoldWhateverTheyComeBy) {
    auto peers = StartPeers(1);
    const std::string gateway = Gateway(*peers[0]);
    struct TCase {
        std::string FChange;
        std::string FKey;
    };
    const TCase cases[] = {
        {std::string("METER_PASSWORD_1=ab\0cd", 22), "METER_PASSWORD_1"},
        {std::string("MB_SLAVE_ID=1\0", 14) + "0", "MB_SLAVE_ID"},
        {"HDLC_ADDR_1=1\r7", "HDLC_ADDR_1"},
        {"MBTCP_IP=192.168.001.050", "MBTCP_IP"},
        {"MBTCP_MASK=255.255.255.00", "MBTCP_MASK"},
        {"MBTCP_GATEWAY=010.0.0.1", "MBTCP_GATEWAY"},
        {"METER_PASSWORD_2=" + std::string(65, 'p'), "METER_PASSWORD_2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FKey);
        const TRun applied = Apply(c.FChange + "\n", {gateway});
        EXPECT_EQ(applied.FStatus, 2) << applied.FOut << applied.FErr;
        EXPECT_TRUE(Contains(applied.FErr, c.FKey)) << applied.FErr;
        if (c.FChange.find('\0') == std::string::npos) {
            const TRun set = Config({"set", gateway, c.FChange});
            EXPECT_EQ(set.FStatus, 2) << set.FOut << set.FErr;
            EXPECT_TRUE(Contains(set.FErr, c.FKey)) << set.FErr;
        }
    }
    // A local copy goes through the same checks before it is restored.
    const std::string copy = WriteFile("copy.cfg", WithLine(SampleText, "MBTCP_IP=192.168.1.50\r\n",
                                                            "MBTCP_IP=192.168.001.050\r\n"));
    const TRun restored = Config({"restore", gateway, copy});
    EXPECT_EQ(restored.FStatus, 2) << restored.FOut << restored.FErr;
    EXPECT_TRUE(Contains(restored.FOut + restored.FErr, "MBTCP_IP"))
        << restored.FOut << restored.FErr;
    EXPECT_EQ(RecordedCommands("STOR"), 0u);
    EXPECT_EQ(peers[0]->StoredFile(), SampleText);
}

// --dry-run reads (and keeps its copies) but writes nothing: no STOR, no rename, no
// delete on any server.
TEST_F(ConfigRunTest, ShouldWriteNothingOnADryRun) {
    auto peers = StartPeers(3);
    TRun run =
        Config({"set", Gateway(*peers[0]), "MBTCP_IDLE_TIMEOUT=120", "ENABLED_3=1", "--dry-run"});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(run.FOut, Gateway(*peers[0]) +
                            ": would change: ENABLED_3: \"0\" -> \"-1\"; MBTCP_IDLE_TIMEOUT: "
                            "\"60\" -> \"120\"\n");
    run = Apply("MB_PARITY=N\n", Gateways(peers), {"--dry-run"});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Lines(run.FOut).back(), "3 gateways: 3 would change, 0 already so, 0 failed");
    EXPECT_EQ(RecordedCommands("RETR"), 4u);
    for (const char* command : {"STOR", "STOU", "APPE", "RNFR", "RNTO", "DELE"})
        EXPECT_EQ(RecordedCommands(command), 0u) << command;
    for (const auto& peer : peers)
        EXPECT_EQ(peer->StoredFile(), SampleText);
}

// --jobs bounds the sessions open at once over all gateways. Each command waits a little
// on the servers, so that sessions last and overlap when they may; the same record shows
// more than two at once without the bound.
TEST_F(ConfigRunTest, ShouldNeverOpenMoreSessionsThanItsJobs) {
    auto peers = StartPeers(6, {"--command-delay", "0.02"});
    TRun run = Apply("MBTCP_IDLE_TIMEOUT=120\n", Gateways(peers), {"--jobs", "2"});
    ASSERT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    // Six reads, then six saves of two sessions each (upload, re-read).
    EXPECT_EQ(RecordedCommands("open"), 18u);
    EXPECT_EQ(RecordedCommands("close"), 18u);
    EXPECT_EQ(MostSessionsAtOnce(), 2u);

    std::filesystem::remove(FRecord);
    run = Apply("MBTCP_IDLE_TIMEOUT=180\n", Gateways(peers), {"--jobs", "6"});
    ASSERT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_GT(MostSessionsAtOnce(), 2u);
    EXPECT_LE(MostSessionsAtOnce(), 6u);
}

// A gateway whose file fails the window's version check is left alone unless --force.
TEST_F(ConfigRunTest, ShouldLeaveAGatewayOfAnotherVersionAloneUnlessForced) {
    auto peers = StartPeers(2);
    const std::string old = WithLine(SampleText, "CONFIG_VERSION=1.7", "CONFIG_VERSION=1.6");
    peers[1]->PutFile(old);
    TRun run = Apply("MB_SLAVE_ID=3\n", Gateways(peers));
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_TRUE(Contains(run.FOut, Gateway(*peers[1]) +
                                       ": left alone: Questo Dispositivo richiede una versione di "
                                       "programma di configurazione diversa [1.6] (--force "
                                       "changes it all the same)\n"))
        << run.FOut;
    EXPECT_EQ(peers[1]->StoredFile(), old);
    EXPECT_EQ(Parsed(peers[0]->StoredFile()).Value("MB_SLAVE_ID"), "3");

    run = Apply("MB_SLAVE_ID=3\n", Gateways(peers), {"--force"});
    EXPECT_EQ(run.FStatus, 0) << run.FOut;
    EXPECT_EQ(Lines(run.FOut).back(), "2 gateways: 1 changed and verified, 1 already so, 0 failed");
    const TSettingsFile forced = Parsed(peers[1]->StoredFile());
    EXPECT_EQ(forced.Value("MB_SLAVE_ID"), "3");
    EXPECT_EQ(forced.Value("CONFIG_VERSION"), "1.6");
}

// get, backup, set, diff and restore on one gateway, the copies in the window's folder.
TEST_F(ConfigRunTest, ShouldGetBackUpChangeCompareAndRestore) {
    auto peers = StartPeers(1);
    const std::string gateway = Gateway(*peers[0]);

    TRun run = Config({"get", gateway});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    const auto lines = Lines(run.FOut);
    EXPECT_EQ(lines.size(), 26u); // every setting once, the password left out
    EXPECT_EQ(lines[0], "CONFIG_VERSION=1.7");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MB_SERIAL_MODE=RS 485"), 1);
    EXPECT_FALSE(Contains(run.FOut, "secret1"));
    run = Config({"get", gateway, "--show-passwords", "meter_password_1", "MBTCP_PORT"});
    EXPECT_EQ(run.FOut, "METER_PASSWORD_1=secret1\nMBTCP_PORT=502\n");
    run = Config({"get", gateway, "MB_SLAVE_ID", "MBTCP_IDLE_TIMEOUT", "--format", "json"});
    ASSERT_EQ(run.FStatus, 0);
    EXPECT_EQ(nlohmann::json::parse(run.FOut),
              (nlohmann::json{{"MB_SLAVE_ID", "1"}, {"MBTCP_IDLE_TIMEOUT", "60"}}));
    run = Config({"get", gateway, "NO_SUCH_KEY"});
    EXPECT_EQ(run.FStatus, 2);
    EXPECT_EQ(run.FErr, "rovan-config: NO_SUCH_KEY: no setting of the window\n");

    run = Config({"backup", gateway});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    const std::string copy = Lines(run.FOut).at(0);
    // The gateway's own folder: its address and its port.
    EXPECT_EQ(std::filesystem::path(copy).parent_path(),
              std::filesystem::path(FHome + "/state/ROVAN/backups/127.0.0.1+" +
                                    std::to_string(peers[0]->Port())));
    // The copy holds what was downloaded (line ends as the ASCII transfer gives them).
    std::ifstream copyFile(copy, std::ios::binary);
    EXPECT_EQ(Parsed(std::string(std::istreambuf_iterator<char>(copyFile), {})).Lines(),
              Parsed(SampleText).Lines());

    run = Config({"set", gateway, "MB_SLAVE_ID=9", "METER_PASSWORD_1=other"});
    ASSERT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_EQ(run.FOut, gateway + ": changed and verified: METER_PASSWORD_1: (hidden) -> (hidden); "
                                  "MB_SLAVE_ID: \"1\" -> \"9\"\n");

    // Without a file: against the state before the last change.
    run = Config({"diff", gateway});
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_EQ(run.FOut, "METER_PASSWORD_1: (hidden) -> (hidden)\nMB_SLAVE_ID: \"9\" -> \"1\"\n");
    run = Config({"diff", gateway, WriteFile("same.cfg", "MB_SLAVE_ID=9\n")});
    EXPECT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_EQ(run.FOut, "");
    run = Config({"diff", gateway, WriteFile("other.cfg", "mb_parity=O\n")});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FOut, "MB_PARITY: \"E\" -> \"O\"\n");

    run = Config({"restore", gateway, std::filesystem::path(copy).filename()});
    EXPECT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_EQ(run.FOut, gateway + ": changed and verified: METER_PASSWORD_1: (hidden) -> (hidden); "
                                  "MB_SLAVE_ID: \"9\" -> \"1\"\n");
    const TSettingsFile restored = Parsed(peers[0]->StoredFile());
    EXPECT_EQ(restored.Lines(), Parsed(SampleText).Lines());
    // A copy by its name, and a whole file from elsewhere, are compared whole.
    run = Config({"diff", gateway, std::filesystem::path(copy).filename()});
    EXPECT_EQ(run.FStatus, 0) << run.FOut << run.FErr;
    EXPECT_EQ(run.FOut, "");
    run = Config({"diff", gateway,
                  WriteFile("whole.cfg", WithLine(SampleText, "HDLC_TIMEOUT_MS=1500\r\n", ""))});
    EXPECT_EQ(run.FStatus, 1) << run.FErr;
    EXPECT_EQ(run.FOut, "HDLC_TIMEOUT_MS: \"1500\" -> (none)\n");

    // A copy of another version is refused as the window refuses it.
    run = Config({"restore", gateway, WriteFile("old.cfg", WithLine(SampleText, "=1.7", "=1.5"))});
    EXPECT_EQ(run.FStatus, 2);
    EXPECT_TRUE(Contains(run.FErr, "refused: Questo Dispositivo richiede una versione di programma "
                                   "di configurazione diversa [1.5]"))
        << run.FErr;
}

// The login: Config_ROVAN's settings by default, the options over them; the password
// only from a file.
TEST_F(ConfigRunTest, ShouldLogInWithTheWindowsSettingsOrTheOptions) {
    auto peers = StartPeers(1);
    std::filesystem::create_directories(FHome + "/config/ROVAN");
    WriteFile("config/ROVAN/Config_ROVAN.conf",
              "[Ftp]\nUser=RovanCfg\nPassword=wrong\nPort=" + std::to_string(peers[0]->Port()) +
                  "\nReadTimeoutMs=3000\n");
    TRun run = Config({"get", "127.0.0.1", "MB_SLAVE_ID"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_TRUE(Contains(run.FErr, "rovan-config: 127.0.0.1: cannot read the settings: "))
        << run.FErr;
    run = Config({"get", "127.0.0.1", "MB_SLAVE_ID", "--password-file",
                  WriteFile("password", std::string(TFtpPeer::Password) + "\n")});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(run.FOut, "MB_SLAVE_ID=1\n");
    run = Config({"get", "127.0.0.1", "MB_SLAVE_ID", "--user", "nobody", "--password-file",
                  FHome + "/password"});
    EXPECT_EQ(run.FStatus, 1);
}

// A wrong command line: status 2, the reason, and no gateway asked.
TEST_F(ConfigRunTest, ShouldRefuseAWrongCommandLine) {
    struct TCase {
        std::vector<std::string> FArgs;
        const char* FReason;
    } cases[] = {
        {{"set", "127.0.0.1", "MB_SLAVE_ID=1", "--password", "x"}, "--password"},
        {{"set", "127.0.0.1"}, "KEY=VALUE is required"},
        {{"set", "127.0.0.1", "MB_SLAVE_ID"}, "MB_SLAVE_ID: not KEY=VALUE"},
        {{"set", "127.0.0.1:99999", "MB_SLAVE_ID=1"}, "the port after"},
        {{"get", "a b"}, "a b: not a host name"},
        {{"apply", "/no/such/change.cfg", "127.0.0.1"}, "/no/such/change.cfg"},
        {{"apply", "change.cfg"}, "apply: no gateway"},
        {{"apply", "change.cfg", "127.0.0.1:21", "127.0.0.1:21"}, "127.0.0.1:21 is named twice"},
        {{"apply", "change.cfg", "127.0.0.1", "--jobs", "0"}, "--jobs"},
        {{"get", "127.0.0.1", "--password-file", "/no/such/password"}, "/no/such/password"},
        {{}, "A subcommand is required"},
    };
    const std::string change = WriteFile("change.cfg", "MB_SLAVE_ID=2\n");
    for (auto c : cases) {
        for (auto& arg : c.FArgs)
            if (arg == "change.cfg")
                arg = change;
        const TRun run = Config(c.FArgs);
        EXPECT_EQ(run.FStatus, 2) << c.FReason << ": " << run.FErr;
        EXPECT_TRUE(Contains(run.FErr, c.FReason)) << run.FErr;
        EXPECT_TRUE(Contains(run.FErr, "usage: rovan-config")) << run.FErr;
        EXPECT_EQ(run.FOut, "");
    }
}

} // namespace
