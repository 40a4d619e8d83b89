// rovan-gateway-sim and rovan-poll as programs on loopback and on the simulator's
// pseudo-terminal: the settings changed through the configuration program's FTP transfer
// code, the polls' texts compared exactly over TCP and serial RTU, the injected faults'
// Italian texts, and a clean stop.
#include "gateway/settings/FtpTransfer.h"
#include "gateway/settings/GatewaySettings.h"
#include "gateway/settings/SettingsFile.h"
#include "tests/peers/MisbehavingDevice.h"
#include "tests/tools/SimProcess.h"
#include "tools/gateway_sim/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The CSV row of the entry with this description: its six grid columns.
std::vector<std::string> Row(const std::string& pCSV, const std::string& pDesc) {
    std::istringstream lines(pCSV);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ','))
            cells.push_back(cell);
        if (cells.size() == 7 && cells[6] == pDesc)
            return {cells.begin() + 1, cells.end()};
    }
    return {};
}

class GatewaySim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rovan-sim-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FWorkDir = pattern;
    }

    void TearDown() override {
        if (FSim.FChild.Running())
            FSim.FChild.Terminate(5000);
        std::error_code error;
        fs::remove_all(FWorkDir, error);
    }

    // Starts the simulator on free ports with fixed values; pWorkDir false lets it make
    // a temporary working folder of its own.
    void StartSim(std::vector<std::string> pExtra = {}, bool pWorkDir = true) {
        std::vector<std::string> args{ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0",
                                      "--ftp-port",      "0"};
        if (pWorkDir) {
            args.push_back("--workdir");
            args.push_back(FWorkDir);
        }
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        std::string error;
        ASSERT_TRUE(FSim.Start(args, error)) << error;
    }

    TRun Poll(std::vector<std::string> pExtra) {
        std::vector<std::string> args{ROVAN_POLL, "--host",          "127.0.0.1",
                                      "--port",   FSim.FModbusPort,  "--format",
                                      "csv",      "--decimal-point", "."};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        return RunProgram(args);
    }

    TRun SerialPoll(std::vector<std::string> pExtra) {
        std::vector<std::string> args{ROVAN_POLL, "--serial-port", FSim.FSerialLink,
                                      "--format", "csv",           "--decimal-point",
                                      "."};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        return RunProgram(args);
    }

    TFtpSessionSettings Session() const {
        TFtpSessionSettings session;
        session.Host = "127.0.0.1";
        session.Port = static_cast<unsigned>(FSim.FFtpPort);
        session.User = "RovanCfg";
        session.Password = "Wobra7k42";
        session.ConnectTimeoutMs = 5000;
        session.ReadTimeoutMs = 4000;
        return session;
    }

    // Reads the settings as Config_ROVAN does, changes the fields, checks and stores them
    // and sends the file back; then waits for the simulator to apply it.
    void ChangeSettings(const std::function<void(TGatewayFields&)>& pChange,
                        const std::string& pExpectedState) {
        std::string bytes, error;
        ASSERT_TRUE(FtpGetFile(Session(), bytes, error)) << error;
        TSettingsFile settings;
        ASSERT_TRUE(settings.LoadFromBytes(bytes, error)) << error;
        std::string message;
        ASSERT_TRUE(CheckConfigVersion(settings, message)) << message;
        TGatewayFields fields;
        ReadGatewayFields(settings, fields);
        pChange(fields);
        ASSERT_TRUE(StoreGatewayFields(fields, settings, error)) << error;
        ASSERT_TRUE(settings.SaveToBytes(bytes, error)) << error;
        ASSERT_TRUE(FtpPutFile(Session(), bytes, error)) << error;
        std::string line;
        ASSERT_TRUE(FSim.FChild.ReadLine(line, 10000)) << "no reload reported";
        EXPECT_EQ(line, "RELOADED " + pExpectedState);
    }

    std::string FWorkDir;
    TSimProcess FSim;
};

TEST_F(GatewaySim, SettingsStoredOverFtpChangeWhatThePollShows) {
    StartSim();
    // The sample settings: sequence 1 - 0 - 3 - 2, meters 1 and 2 enabled.
    TRun run = Poll({"--meter", "1", "--sequence", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(
        Row(run.FOut, "Versione Firmware ROVAN"),
        (std::vector<std::string>{"0", "INT16", "", "170", "AA00", "Versione Firmware ROVAN"}));
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1", "FLOAT32", "1-0:32.7.0", "230.1", "66439A19",
                                        "Tensione L1 (V)"}));
    EXPECT_EQ(Row(run.FOut, "Data del contatore")[3], "31/01/2024");
    EXPECT_EQ(Row(run.FOut, "Ora del contatore")[3], "09:30:05");
    run = Poll({"--meter", "2", "--sequence", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Versione Firmware ROVAN")[3], "170");
    EXPECT_EQ(Row(run.FOut, "Energia attiva importata totale (kWh)")[3], "13345.67");
    // The serial side serves the same image, at the settings' slave address 1.
    run = SerialPoll({"--meter", "2", "--sequence", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1001", "FLOAT32", "1-0:32.7.0", "230.1", "66439A19",
                                        "Tensione L1 (V)"}));
    EXPECT_EQ(Row(run.FOut, "Energia attiva importata totale (kWh)")[3], "13345.67");

    ChangeSettings(
        [](TGatewayFields& pFields) {
            pFields.BytesSequenceIndex = 3;
            pFields.Meters[1].Enabled = false;
            pFields.SlaveId = "17";
        },
        "byte_sequence=3 map_type=0 enabled=1,0,0,0,0 slave_id=17");

    // The same values, now sent big-endian (the sequence named as in the lists).
    run = Poll({"--meter", "1", "--sequence", "3 - 2 - 1 - 0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Versione Firmware ROVAN")[4], "AA00");
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1", "FLOAT32", "1-0:32.7.0", "230.1", "9A196643",
                                        "Tensione L1 (V)"}));
    EXPECT_EQ(Row(run.FOut, "Energia attiva importata totale (kWh)")[3], "12345.67");
    // The 32-bit copy 200 higher follows the new sequence too.
    run = Poll({"--meter", "1", "--sequence", "3", "--float32"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)")[0], "201");
    EXPECT_EQ(Row(run.FOut, "Energia attiva importata totale (kWh)")[3], "12345.67");
    // The old sequence no longer reads the voltage.
    run = Poll({"--meter", "1", "--sequence", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_NE(Row(run.FOut, "Tensione L1 (V)")[3], "230.1");
    // Meter 2 is off: over TCP the window shows the raw marker, not "<N/A>".
    run = Poll({"--meter", "2", "--sequence", "3"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Versione Firmware ROVAN"),
              (std::vector<std::string>{"1000", "INT16", "", "65535", "FFFF",
                                        "Versione Firmware ROVAN"}));
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)")[3], "0");

    // Over the serial line the gateway now answers at address 17 only, in the new sequence,
    // and the serial path knows the marker of a meter without data.
    run = SerialPoll({"--meter", "1", "--sequence", "3", "--slave", "17"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1", "FLOAT32", "1-0:32.7.0", "230.1", "9A196643",
                                        "Tensione L1 (V)"}));
    run = SerialPoll({"--meter", "2", "--sequence", "3", "--slave", "17"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Versione Firmware ROVAN"),
              (std::vector<std::string>{"1000", "INT16", "", "<N/A>", "FFFF",
                                        "Versione Firmware ROVAN"}));
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1001", "FLOAT32", "1-0:32.7.0", "<N/A>", "00000000",
                                        "Tensione L1 (V)"}));
    run = SerialPoll({"--meter", "1", "--sequence", "3"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, "Nessuna Risposta\n");

    // What the gateway serves now is what was stored.
    std::string bytes, error;
    ASSERT_TRUE(FtpGetFile(Session(), bytes, error)) << error;
    TSettingsFile stored;
    ASSERT_TRUE(stored.LoadFromBytes(bytes, error)) << error;
    EXPECT_EQ(stored.Value("MB_BYTES_SEQUENCE"), "3");
    EXPECT_EQ(stored.Value("ENABLED_2"), "0");
    EXPECT_EQ(stored.Value("MB_SLAVE_ID"), "17");
    EXPECT_EQ(stored.Value("FW_BUILD"), "2024-03-18"); // unknown keys pass through
}

TEST_F(GatewaySim, MkmbMapStoredOverFtpIsServedInItsFixedSequence) {
    StartSim();
    ChangeSettings(
        [](TGatewayFields& pFields) {
            pFields.RegisterMapIndex = 1;
            pFields.BytesSequenceIndex = 2; // ignored with the MKMB map
        },
        "byte_sequence=2 map_type=1 enabled=1,1,0,0,0 slave_id=1");
    TRun run = Poll({"--mkmb", "--meter", "2"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1000", "FLOAT64", "1-0:32.7.0", "230.1",
                                        "406CC33333333333", "Tensione L1 (V)"}));
    EXPECT_EQ(Row(run.FOut, "Data del contatore")[3], "31/01/2024");
    // The MKMB map starts with a double, not the firmware word: over the serial line the
    // data never counts as available, and only the raw texts show.
    run = SerialPoll({"--mkmb", "--meter", "2"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)"),
              (std::vector<std::string>{"1000", "FLOAT64", "1-0:32.7.0", "<N/A>",
                                        "406CC33333333333", "Tensione L1 (V)"}));
}

struct TFaultCase {
    std::vector<std::string> FSimArgs;
    std::vector<std::string> FPollArgs;
    const char* FText; // the error output, exactly; "{port}" is the simulator's TCP port
    bool FSerial = false;
    // Where the system decides between texts (a close that meets the request in flight is
    // a reset, one that comes first an end of the connection, one seen before the poll a
    // lost connection): a pattern for the whole error output instead; "{port}" as above.
    const char* FPattern = nullptr;
};

class GatewaySimFault : public GatewaySim, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(GatewaySimFault, FailedPollPrintsTheWindowsTextAndFails) {
    StartSim(GetParam().FSimArgs);
    const TRun run =
        GetParam().FSerial ? SerialPoll(GetParam().FPollArgs) : Poll(GetParam().FPollArgs);
    EXPECT_EQ(run.FStatus, 1);
    auto withPort = [&](const char* pText) {
        std::string text = pText;
        if (const size_t at = text.find("{port}"); at != std::string::npos)
            text.replace(at, 6, FSim.FModbusPort);
        return text;
    };
    if (GetParam().FPattern)
        EXPECT_TRUE(std::regex_match(run.FErr, std::regex(withPort(GetParam().FPattern))))
            << run.FErr;
    else
        EXPECT_EQ(run.FErr, withPort(GetParam().FText) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GatewaySimFault,
    ::testing::Values(
        TFaultCase{{"--exception", "2:10"},
                   {"--meter", "2"},
                   "Eccezione Server: Percorso di comunicazione Gateway non disponibile"},
        TFaultCase{{"--exception", "2:11"},
                   {"--meter", "2", "--float32"},
                   "Eccezione Server: Nessuna risposta dal gateway"},
        TFaultCase{{"--exception", "5:9"}, {"--meter", "5"}, "Eccezione Server: Sconosciuta"},
        // The connection kept open is closed by the gateway after one answer: lost, whether
        // found gone before the second poll or closed or reset under it.
        TFaultCase{{"--drop-after", "1"},
                   {"--leave-open", "--count", "2", "--interval", "0"},
                   "Connessione col dispositivo interrotta"},
        // Closed before any answer: what happened, not "interrupted".
        TFaultCase{{"--drop-after", "0"},
                   {},
                   "127.0.0.1:{port}: connessione chiusa dal dispositivo",
                   false,
                   "127\\.0\\.0\\.1:{port}: connessione (chiusa|interrotta) dal dispositivo\n"},
        TFaultCase{{"--silent"}, {"--timeout", "300"}, "Nessuna Risposta"},
        TFaultCase{{"--delay", "1500"}, {"--timeout", "300"}, "Nessuna Risposta"},
        // The serial path does not name the gateway's own codes.
        TFaultCase{
            {"--exception", "2:10"}, {"--meter", "2"}, "Eccezione Server: Sconosciuta", true},
        TFaultCase{{"--exception", "2:11"},
                   {"--meter", "2", "--float32"},
                   "Eccezione Server: Sconosciuta",
                   true},
        TFaultCase{{"--exception", "1:4"},
                   {"--meter", "1"},
                   "Eccezione Server: Fallimento del Server",
                   true},
        TFaultCase{{"--silent"}, {}, "Nessuna Risposta", true},
        // The serial link waits 1000 ms for a reply.
        TFaultCase{{"--delay", "1500"}, {}, "Nessuna Risposta", true},
        TFaultCase{{}, {"--slave", "9"}, "Nessuna Risposta", true}));

TEST_F(GatewaySim, EveryOutputFormatCarriesTheSameGrid) {
    StartSim();
    TRun run = Poll({"--format", "json", "--count", "2", "--interval", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(run.FOut.rfind("{\"poll\":1,", 0), 0u) << run.FOut;
    EXPECT_NE(run.FOut.find("\n{\"poll\":2,"), std::string::npos);
    EXPECT_NE(run.FOut.find("{\"Indirizzo\":\"1\",\"Tipo\":\"FLOAT32\",\"OBIS\":\"1-0:32.7.0\","
                            "\"Valore\":230.1,\"Valore Registri\":\"66439A19\","
                            "\"Descrizione\":\"Tensione L1 (V)\"}"),
              std::string::npos)
        << run.FOut;
    run = Poll({"--format", "table", "--decimal-point", ","});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_NE(run.FOut.find("\nIndirizzo  Tipo     OBIS         Valore      Valore Registri   "
                            "Descrizione\n"),
              std::string::npos)
        << run.FOut;
    EXPECT_NE(run.FOut.find("\n1          FLOAT32  1-0:32.7.0   230,1       66439A19          "
                            "Tensione L1 (V)\n"),
              std::string::npos)
        << run.FOut;
}

TEST_F(GatewaySim, PollRefusesWrongOptionsWithoutPolling) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--meter", "6"},
                                                 {"--sequence", "1-2-3-4"},
                                                 {"--format", "xml"},
                                                 {"--port"},
                                                 {"--interval", "-1"},
                                                 // Given, a sequence must name one.
                                                 {"--sequence", ""},
                                                 // 248-255 are reserved on a serial bus.
                                                 {"--serial-port", "/dev/null", "--slave", "248"},
                                                 {"--serial-port", "/dev/null", "--slave", "0"}}) {
        std::vector<std::string> full{ROVAN_POLL, "--host", "127.0.0.1"};
        full.insert(full.end(), args.begin(), args.end());
        const TRun run = RunProgram(full);
        EXPECT_EQ(run.FStatus, 2) << args[0];
        EXPECT_NE(run.FErr.find("usage: rovan-poll"), std::string::npos) << args[0];
        EXPECT_EQ(run.FOut, "");
    }
}

TEST_F(GatewaySim, UnreadableStoredFileLeavesTheRunningSettings) {
    StartSim();
    std::string error;
    // A UTF-8 mark followed by bytes that are no UTF-8.
    ASSERT_TRUE(FtpPutFile(Session(), "\xEF\xBB\xBFMB_BYTES_SEQUENCE=3\xFF\xFE\r\n", error))
        << error;
    std::string line;
    ASSERT_TRUE(FSim.FChild.ReadLine(line, 10000));
    EXPECT_EQ(line.rfind("RELOAD-FAILED ", 0), 0u) << line;
    const TRun run = Poll({"--sequence", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)")[3], "230.1");
}

TEST_F(GatewaySim, IdleConnectionIsClosedAfterTheSettingsTimeOut) {
    // A settings file of its own, given on the command line.
    const std::string file = FWorkDir + "/idle.cfg";
    {
        std::ofstream out(file, std::ios::binary);
        out << "CONFIG_VERSION=1.7\r\nENABLED_1=-1\r\nMBTCP_IDLE_TIMEOUT=1\r\n";
    }
    StartSim({file});
    // Kept open, the connection outlives the gateway's one second of patience.
    const TRun run = Poll({"--leave-open", "--count", "2", "--interval", "3"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, "Connessione col dispositivo interrotta\n");
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)")[3], "230.1"); // the first poll went through
}

TEST_F(GatewaySim, FtpLoginIsTheOneGivenOnTheCommandLine) {
    StartSim({"--ftp-user", "tecnico", "--ftp-password", "Altra 9 parola"});
    std::string bytes, error;
    EXPECT_FALSE(FtpGetFile(Session(), bytes, error)); // the program's default login
    TFtpSessionSettings session = Session();
    session.User = "tecnico";
    session.Password = "Altra 9 parola";
    ASSERT_TRUE(FtpGetFile(session, bytes, error)) << error;
    EXPECT_NE(bytes.find("CONFIG_VERSION=1.7"), std::string::npos);
    // Only the settings folder takes uploads.
    session.RemoteFile = "other.cfg";
    EXPECT_FALSE(FtpPutFile(session, "A=1\r\n", error));
}

TEST_F(GatewaySim, OtherMetersStillAnswerBesideAFaultyOne) {
    StartSim({"--exception", "2:10"});
    const TRun run = Poll({"--meter", "1"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Versione Firmware ROVAN")[3], "170");
}

TEST_F(GatewaySim, ReadBeyondTheImageIsAnIllegalAddress) {
    StartSim();
    // 300 doubles from meter 5's block run past the last register the gateway has.
    const std::string map = FWorkDir + "/long_map.cfg";
    {
        std::ofstream file(map);
        for (int i = 0; i < 300; ++i)
            file << "1-0:1.8.0|F|Energia " << i << " (kWh)\n";
    }
    const TRun run = Poll({"--meter", "5", "--map", map});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, "Eccezione Server: Indirizzo Illegale\n");
}

TEST_F(GatewaySim, SlowGatewayStillAnswersWithinTheTimeOut) {
    StartSim({"--delay", "300"});
    TRun run = Poll({"--timeout", "5000", "--count", "2", "--interval", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_EQ(Row(run.FOut, "Tensione L1 (V)")[3], "230.1");
    EXPECT_NE(run.FOut.find("\n2,1,FLOAT32,1-0:32.7.0,230.1,"), std::string::npos) << run.FOut;
    run = SerialPoll({"--count", "2", "--interval", "0"});
    ASSERT_EQ(run.FStatus, 0) << run.FErr;
    EXPECT_NE(run.FOut.find("\n2,1,FLOAT32,1-0:32.7.0,230.1,"), std::string::npos) << run.FOut;
}

TEST_F(GatewaySim, SerialPollRefusedByTheClientStopsWithItsMessage) {
    StartSim();
    // 130 registers do not fit one serial request: the client refuses before sending.
    const std::string map = FWorkDir + "/long_map.cfg";
    {
        std::ofstream file(map);
        for (int i = 0; i < 65; ++i)
            file << "1-0:1.8.0|I|Energia " << i << " (kWh)\n";
    }
    TRun run = SerialPoll({"--map", map});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_NE(run.FErr.find("125"), std::string::npos) << run.FErr;
    EXPECT_EQ(run.FOut, "");
    // A port that is not there: the system's reason in words.
    run = RunProgram({ROVAN_POLL, "--serial-port", FWorkDir + "/no-such-tty"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, "Porta seriale " + FWorkDir +
                            "/no-such-tty non disponibile: il dispositivo non esiste "
                            "(adattatore scollegato o nome sbagliato?)\n");
}

// RELOADED means in effect: a serial poll at the new slave address straight after it
// is answered.
TEST_F(GatewaySim, ReloadedIsReportedOnceTheSerialSideAnswersAtTheNewAddress) {
    StartSim();
    ChangeSettings([](TGatewayFields& pFields) { pFields.SlaveId = "23"; },
                   "byte_sequence=0 map_type=0 enabled=1,1,0,0,0 slave_id=23");
    const TRun run = SerialPoll({"--slave", "23", "--timeout", "1000"});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
}

// Clients that went away without closing hold connections; a new client is served all
// the same, and the connection idle the longest is the one closed for it.
TEST_F(GatewaySim, IdleConnectionsBeyondTheLimitMakeRoomOldestFirst) {
    StartSim();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(FSim.FModbusPort)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Accepted in this order, so that the first is the oldest.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const TRun run = Poll({"--meter", "1", "--timeout", "3000"});
    EXPECT_EQ(run.FStatus, 0) << run.FErr;
    // The oldest was closed by the gateway; the newest is still open.
    pollfd oldest{idle.front(), POLLIN, 0};
    ASSERT_EQ(::poll(&oldest, 1, 3000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
    EXPECT_EQ(::recv(idle.back(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (const int fd : idle)
        ::close(fd);
}

struct TFaultyLineCase {
    const char* FName;
    TMisbehavingDevice::TKind FKind;
    const char* FMessage; // what rovan-poll prints, %s: the device
};

class FaultyLine : public ::testing::TestWithParam<TFaultyLineCase> {};

// A device pulled in the middle of a reply, a line that never goes quiet: rovan-poll
// ends at once with the reason, never hangs.
TEST_P(FaultyLine, RovanPollEndsWithTheReason) {
    const TFaultyLineCase& c = GetParam();
    TMisbehavingDevice device(c.FKind);
    const auto start = std::chrono::steady_clock::now();
    const TRun run = RunProgram({ROVAN_POLL, "--serial-port", device.Port()}, 10000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::string message = c.FMessage;
    if (const size_t at = message.find("%s"); at != std::string::npos)
        message.replace(at, 2, device.Port());
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, message + "\n");
    EXPECT_EQ(run.FOut, "");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    std::printf("%s: rovan-poll ended after %lld ms\n", c.FName,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FaultyLine,
    ::testing::Values(TFaultyLineCase{"Vanishing", TMisbehavingDevice::dkVanishesMidReply,
                                      "Serial device %s disconnected"},
                      TFaultyLineCase{"NeverQuiet", TMisbehavingDevice::dkNeverQuiet,
                                      "Frame non valido"}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

TEST_F(GatewaySim, StopsCleanlyOnSigtermWithWhatItStarted) {
    StartSim({}, false);
    ASSERT_GT(FSim.FFtpPid, 0);
    ASSERT_TRUE(fs::is_regular_file(fs::path(FSim.FWorkDir) / "config" / "settings_1.cfg"));
    ASSERT_EQ(::kill(FSim.FChild.Pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(FSim.FChild.Wait(10000, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The FTP server was its child and has been reaped; its own temporary folder is gone.
    EXPECT_EQ(::kill(FSim.FFtpPid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fs::exists(FSim.FWorkDir));
    // Nothing listens any more, and the serial link is gone with its pseudo-terminal.
    const TRun run = Poll({"--timeout", "1000"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_EQ(run.FErr, "127.0.0.1:" + FSim.FModbusPort +
                            ": connessione rifiutata (nessun servizio su questa porta)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(FSim.FSerialLink)));
}

TEST_F(GatewaySim, RefusesToStartWithoutItsSettingsFile) {
    const TRun run = RunProgram({ROVAN_GATEWAY_SIM, "--modbus-port", "0", "--no-ftp", "--workdir",
                                 FWorkDir, FWorkDir + "/missing.cfg"});
    EXPECT_EQ(run.FStatus, 1);
    EXPECT_NE(run.FErr.find("missing.cfg"), std::string::npos) << run.FErr;
    EXPECT_EQ(run.FOut, "");
}

} // namespace
