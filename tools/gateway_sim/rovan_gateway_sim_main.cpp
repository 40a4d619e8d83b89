// rovan-gateway-sim: a ROVAN gateway on this computer, for trying Test_ROVAN, Config_ROVAN
// and rovan-poll without a gateway on the desk. Serves Modbus TCP and FTP on 127.0.0.1
// and serial Modbus RTU on a pseudo-terminal until SIGINT or SIGTERM, and reloads its
// settings whenever a new file is stored.
//
// Its standard output is for programs: one "READY ..." line once the servers listen,
// one "RELOADED ..." line per applied settings file. Everything for people goes to the
// error output.
#include "Commons.h"
#include "GatewaySimulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

int Usage(const char* pMessage = nullptr) {
    if (pMessage)
        std::fprintf(stderr, "rovan-gateway-sim: %s\n", pMessage);
    std::fputs(
        "usage: rovan-gateway-sim [options] [SETTINGS_FILE]\n"
        "  SETTINGS_FILE         gateway settings to start with, copied into the working\n"
        "                        folder as config/settings_1.cfg (default: the shipped sample)\n"
        "  --workdir DIR         working folder served by FTP, kept at the end\n"
        "                        (default: a new temporary folder, removed at the end)\n"
        "  --modbus-port PORT    Modbus TCP port on 127.0.0.1, 0 for a free one (5020)\n"
        "  --ftp-port PORT       FTP port on 127.0.0.1, 0 for a free one (2121)\n"
        "  --no-ftp              no FTP server\n"
        "  --serial-link PATH    stable name linked to the serial server's pseudo-terminal\n"
        "                        (default: ttyROVAN in $XDG_RUNTIME_DIR or /tmp/rovan-UID)\n"
        "  --no-serial           no serial Modbus RTU server\n"
        "  --ftp-user NAME       FTP user name (RovanCfg)\n"
        "  --ftp-password TEXT   FTP password (Wobra7k42)\n"
        "  --python PATH         Python with pyftpdlib (/usr/bin/python3)\n"
        "  --frozen              fixed values at a fixed moment (31/01/2024 09:30:05)\n"
        "  --firmware N          firmware version register, 0-65534 (170)\n"
        "faults:\n"
        "  --exception METER:CODE  reads of meter 1-5 answer exception CODE (10, 11 ...)\n"
        "  --delay MS            wait before every reply\n"
        "  --silent              never answer\n"
        "  --drop-after N        close each TCP connection after N answers (0: at once)\n",
        stderr);
    return 2;
}

bool ReadNumber(const char* pText, int32_t pMin, int32_t pMax, int32_t& pValue) {
    return TryReadInteger(pText, pValue) && pValue >= pMin && pValue <= pMax;
}

bool ParseOptions(int argc, char** argv, TSimulatorOptions& pOptions, int& pExit) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int32_t n = 0;
        auto number = [&](int32_t pMin, int32_t pMax) {
            return hasValue && ReadNumber(argv[++i], pMin, pMax, n);
        };
        if (arg == "--help" || arg == "-h") {
            Usage();
            pExit = 0;
            return false;
        } else if (arg == "--workdir" && hasValue) {
            pOptions.FWorkDir = argv[++i];
        } else if (arg == "--modbus-port" && number(0, 65535)) {
            pOptions.FModbusPort = static_cast<uint16_t>(n);
        } else if (arg == "--ftp-port" && number(0, 65535)) {
            pOptions.FFtpPort = static_cast<uint16_t>(n);
        } else if (arg == "--serial-link" && hasValue) {
            pOptions.FSerialLink = argv[++i];
        } else if (arg == "--no-serial") {
            pOptions.FSerial = false;
        } else if (arg == "--no-ftp") {
            pOptions.FFtp = false;
        } else if (arg == "--ftp-user" && hasValue) {
            pOptions.FFtpUser = argv[++i];
        } else if (arg == "--ftp-password" && hasValue) {
            pOptions.FFtpPassword = argv[++i];
        } else if (arg == "--python" && hasValue) {
            pOptions.FPython = argv[++i];
        } else if (arg == "--frozen") {
            pOptions.FFrozen = true;
        } else if (arg == "--firmware" && number(0, 65534)) {
            pOptions.FFirmwareVersion = static_cast<uint16_t>(n);
        } else if (arg == "--exception" && hasValue) {
            const std::string value = argv[++i];
            const size_t colon = value.find(':');
            int32_t meter = 0, code = 0;
            if (colon == std::string::npos ||
                !ReadNumber(value.substr(0, colon).c_str(), 1, 5, meter) ||
                !ReadNumber(value.substr(colon + 1).c_str(), 1, 255, code)) {
                pExit = Usage("--exception wants METER:CODE, meter 1-5, code 1-255");
                return false;
            }
            pOptions.FFaults.FMeterExceptions[meter - 1] = static_cast<uint8_t>(code);
        } else if (arg == "--delay" && number(0, 600000)) {
            pOptions.FFaults.FReplyDelayMs = n;
        } else if (arg == "--silent") {
            pOptions.FFaults.FSilent = true;
        } else if (arg == "--drop-after" && number(0, 1000000)) {
            pOptions.FFaults.FDropAfter = n;
        } else if (!arg.empty() && arg[0] != '-' && pOptions.FSettingsFile.empty()) {
            pOptions.FSettingsFile = argv[i];
        } else {
            pExit = Usage(("unknown or incomplete option " + std::string(arg)).c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    TSimulatorOptions options;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, options, exitCode))
        return exitCode;

    // The signals are taken from a descriptor by the main loop; every thread started
    // from here on inherits the blocked mask, so none of them is interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader that goes away must not kill us in the middle of a line.
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "rovan-gateway-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    TGatewaySimulator simulator(options);
    try {
        simulator.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rovan-gateway-sim: %s\n", e.what());
        simulator.Stop();
        ::close(signalFd);
        return 1;
    }
    const TGatewayState state = simulator.State();
    std::printf("READY modbus_tcp_port=%u ftp_port=%u ftp_pid=%d workdir=%s serial_device=%s "
                "serial_link=%s\n",
                simulator.ModbusPort(), simulator.FtpPort(),
                static_cast<int>(options.FFtp ? simulator.FtpPid() : 0),
                simulator.WorkDir().c_str(), simulator.SerialDevice().c_str(),
                simulator.SerialLink().c_str());
    std::printf("SETTINGS %s\n", DescribeState(state).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "rovan-gateway-sim: Modbus TCP on %s:%u, ", options.FAddress.c_str(),
                 simulator.ModbusPort());
    if (options.FFtp)
        std::fprintf(stderr, "FTP on %s:%u (user %s), ", options.FAddress.c_str(),
                     simulator.FtpPort(), options.FFtpUser.c_str());
    if (options.FSerial)
        std::fprintf(stderr, "Modbus RTU on %s (%s, slave %d), ", simulator.SerialLink().c_str(),
                     simulator.SerialDevice().c_str(), state.FSlaveId);
    std::fprintf(stderr, "settings %s\n", simulator.SettingsPath().c_str());

    bool ftp = options.FFtp;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {simulator.FtpOutputFd(), POLLIN, 0}};
        const int ready = ::poll(fds, ftp ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                std::fprintf(stderr, "rovan-gateway-sim: %s, stopping\n",
                             strsignal(static_cast<int>(info.ssi_signo)));
            break;
        }
        if (ftp && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool ended = false;
            for (const auto& line : simulator.HandleFtpOutput(ended)) {
                std::printf("%s\n", line.c_str());
                std::fprintf(stderr, "rovan-gateway-sim: %s\n", line.c_str());
            }
            std::fflush(stdout);
            if (ended) {
                std::fprintf(stderr, "rovan-gateway-sim: the FTP server has stopped\n");
                ftp = false;
            }
        }
    }
    simulator.Stop();
    ::close(signalFd);
    return 0;
}
