/*
 * Brings up a simulated gateway from a settings file and keeps it in step with that file. Start
 * prepares the folder, settings and maps before the servers, because the servers call back into
 * ReadRegisters from their own threads. A store reported by the FTP process reaches
 * HandleFtpOutput, which calls Reload to replace the shared FState under FLock, and later register
 * reads build their image from the new state. Stop ends the FTP process and the servers before a
 * temporary folder goes.
 */
#include "tools/gateway_sim/GatewaySimulator.h"

#include "common/DataFiles.h"
#include "common/TextCodec.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Serves both as the path below the working folder and as the text expected after "STORED ", so it
// has to match the path the FTP process reports relative to its root.
constexpr const char* SettingsRelativePath = "config/settings_1.cfg";

// pState is assigned after both the read and the parse succeed, so a failure leaves the caller's
// state untouched and the reason in pError.
bool LoadState(const std::string& pFile, TGatewayState& pState, std::string& pError) {
    std::string bytes;
    TSettingsFile settings;
    if (!ReadFileBytes(pFile, bytes, pError) || !settings.LoadFromBytes(bytes, pError))
        return false;
    pState = ReadGatewayState(settings);
    return true;
}

} // namespace

// FModel reads FOptions, not the moved-from pOptions, which relies on FOptions being declared
// first. The meters' time starts here, at construction, not in Start.
TGatewaySimulator::TGatewaySimulator(TSimulatorOptions pOptions)
    : FOptions(std::move(pOptions)), FModel(FOptions.FFrozen, TSimClock::now()) {}

TGatewaySimulator::~TGatewaySimulator() {
    Stop();
}

std::string TGatewaySimulator::SettingsPath() const {
    return (fs::path(FWorkDir) / SettingsRelativePath).string();
}

uint16_t TGatewaySimulator::ModbusPort() const {
    return FServer ? FServer->Port() : 0;
}

// Returns a copy made under FLock, so the caller can work on it while Reload replaces the
// original.
TGatewayState TGatewaySimulator::State() const {
    std::lock_guard lock(FLock);
    return FState;
}

void TGatewaySimulator::Start() {
    std::error_code error;
    if (FOptions.FWorkDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(tmp && *tmp ? tmp : "/tmp") / "rovan-gateway-sim.XXXXXX").string();
        // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a working folder in " + pattern);
        FWorkDir = pattern;
        FTemporaryWorkDir = true;
    } else {
        // Made absolute so that the path keeps its meaning if the current directory changes, also
        // for the FTP process that gets it as its root.
        FWorkDir = fs::absolute(FOptions.FWorkDir, error).string();
        fs::create_directories(FWorkDir, error);
        if (error)
            throw std::runtime_error("cannot create " + FWorkDir + ": " + error.message());
    }
    fs::create_directories(fs::path(FWorkDir) / "config", error);
    const std::string settings = SettingsPath();
    // A working folder of an earlier run keeps what was stored in it, unless a file is given.
    std::string source = FOptions.FSettingsFile;
    if (source.empty() && !fs::exists(settings, error))
        source = FindDataFile("settings_1.cfg", false);
    if (!source.empty()) {
        fs::copy_file(source, settings, fs::copy_options::overwrite_existing, error);
        if (error)
            throw std::runtime_error("cannot copy " + source + " to " + settings + ": " +
                                     error.message());
    }

    std::string message;
    if (!LoadGatewayMaps(FindDataFile(MapFileName(mpNormal), true),
                         FindDataFile(MapFileName(mpMKMB), true), FMaps, message))
        throw std::runtime_error(message);
    // Loaded into a local first: FState changes only after a good load, and the steps below use
    // this copy without taking FLock.
    TGatewayState state;
    if (!LoadState(settings, state, message))
        throw std::runtime_error(message);
    {
        std::lock_guard lock(FLock);
        FState = state;
    }

    const TRegisterSource registers = [this](uint16_t pAddress, uint16_t pCount,
                                             std::vector<uint16_t>& pValues) {
        return ReadRegisters(pAddress, pCount, pValues);
    };
    FServer = std::make_unique<TGatewayTcpServer>(registers, FOptions.FFaults);
    // Set before the server starts, so the first connection already has the timeout from the
    // settings.
    FServer->SetIdleTimeout(state.FIdleTimeout);
    FServer->Start(FOptions.FAddress, FOptions.FModbusPort);

    if (FOptions.FSerial) {
        const std::string link =
            FOptions.FSerialLink.empty()
                ? (fs::path(TGatewaySerialServer::DefaultLinkFolder()) / "ttyROVAN").string()
                : FOptions.FSerialLink;
        FSerialServer = std::make_unique<TGatewaySerialServer>(registers, FOptions.FFaults);
        // A device given in the options is served without a link: the empty string asks for none.
        FSerialServer->Start(FOptions.FSerialLine.FDevice.empty() ? link : std::string(),
                             ServedAddress(state), FOptions.FSerialLine);
    }

    if (FOptions.FFtp) {
        const std::string script = FindDataFile("gateway_ftp_server.py", false);
        // The password goes through the pipe: a command line is visible to every user.
        FFtp.Start({FOptions.FPython, script, "--root", FWorkDir, "--user", FOptions.FFtpUser,
                    "--port", std::to_string(FOptions.FFtpPort)},
                   false, true);
        FFtp.WriteStdin(FOptions.FFtpPassword + "\n");
        std::string line;
        // The process has 15 seconds to report "PORT <n>"; the 5 skipped below is the length of
        // "PORT ", so "PORT 2121" gives 2121. On failure the Modbus servers already run, and Stop
        // or the destructor ends them.
        if (!FFtp.ReadLine(line, 15000) || line.rfind("PORT ", 0) != 0) {
            FFtp.Terminate(2000);
            throw std::runtime_error("the FTP server did not start (" + FOptions.FPython + " " +
                                     script + ", port " + std::to_string(FOptions.FFtpPort) + ")");
        }
        FFtpPort = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }
}

// Start and Reload both choose the address here, so a non-zero option also outlasts a reload.
uint8_t TGatewaySimulator::ServedAddress(const TGatewayState& pState) const {
    return FOptions.FSlaveAddress != 0 ? FOptions.FSlaveAddress
                                       : static_cast<uint8_t>(pState.FSlaveId);
}

void TGatewaySimulator::Stop() {
    // The FTP process goes first because it works inside the folder removed at the end. It gets 3
    // seconds to close by itself before it is terminated.
    if (FFtp.Running()) {
        // Its input ending is the FTP server's signal to close.
        FFtp.CloseStdin();
        int status = 0;
        if (!FFtp.Wait(3000, status))
            FFtp.Terminate(2000);
    }
    if (FServer)
        FServer->Stop();
    if (FSerialServer)
        FSerialServer->Stop();
    if (FTemporaryWorkDir) {
        std::error_code error;
        fs::remove_all(FWorkDir, error);
        // Cleared so that a second call does not remove the folder again.
        FTemporaryWorkDir = false;
    }
}

bool TGatewaySimulator::Reload(std::string& pError) {
    TGatewayState state;
    if (!LoadState(SettingsPath(), state, pError))
        return false;
    {
        // The lock covers just the assignment. The new state is in place before connections are
        // dropped, so a client that reconnects reads the new settings.
        std::lock_guard lock(FLock);
        FState = state;
    }
    if (FServer) {
        FServer->SetIdleTimeout(state.FIdleTimeout);
        FServer->DropConnections();
    }
    // Only once the serial side answers at the new address is the change reported.
    if (FSerialServer && !FSerialServer->SetSlaveAddress(ServedAddress(state)))
        std::fprintf(stderr, "rovan-gateway-sim: the serial side keeps its slave address\n");
    // A serial side that keeps its address does not fail the reload, since the new state is
    // already in effect for register reads.
    return true;
}

std::vector<std::string> TGatewaySimulator::HandleFtpOutput(bool& pFtpEnded) {
    std::vector<std::string> report;
    pFtpEnded = false;
    if (!FFtp.Running())
        return report;
    const bool open = FFtp.Pump();
    std::string line;
    // Lines already received are handled even when the pipe has closed, so a store reported just
    // before the process ended still causes a reload.
    while (FFtp.ReadLine(line, 0)) {
        if (line != std::string("STORED ") + SettingsRelativePath)
            continue;
        std::string error;
        // Reload has released FLock when it returns, so State() can take it again for the report.
        if (Reload(error))
            report.push_back("RELOADED " + DescribeState(State()));
        else
            report.push_back("RELOAD-FAILED " + error);
    }
    if (!open) {
        pFtpEnded = true;
        int status = 0;
        if (!FFtp.Wait(2000, status))
            FFtp.Terminate(1000);
    }
    return report;
}

bool TGatewaySimulator::ReadRegisters(uint16_t pAddress, uint16_t pCount,
                                      std::vector<uint16_t>& pValues) {
    // The sum is wider than 16 bits: address 65535 with count 2 compares as 65537, not as 1. A
    // range that ends exactly at the image's end is accepted.
    if (size_t{pAddress} + pCount > GatewayImageSize)
        return false;
    // Working on a copy keeps FLock free while the image is built. The image is built anew for one
    // moment per request, so the registers of one reply agree with each other, while two requests
    // may see different moments unless the model is frozen.
    const TGatewayState state = State();
    const auto image =
        BuildGatewayImage(state, FMaps, FModel, TSimClock::now(), FOptions.FFirmwareVersion);
    pValues.assign(image.begin() + pAddress, image.begin() + pAddress + pCount);
    return true;
}
