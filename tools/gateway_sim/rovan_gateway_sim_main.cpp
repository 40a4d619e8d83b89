// rovan-gateway-sim: a ROVAN gateway on this computer, for trying Test_ROVAN, Config_ROVAN
// and rovan-poll without a gateway on the desk. Serves Modbus TCP and FTP on 127.0.0.1
// and serial Modbus RTU on a pseudo-terminal until SIGINT or SIGTERM, and reloads its
// settings whenever a new file is stored.
//
// Its standard output is for programs: one "READY ..." line once the servers listen,
// one "RELOADED ..." line per applied settings file. Everything for people goes to the
// error output.
#include "common/Commons.h"
#include "common/StopSignals.h"
#include "common/ToolCommandLine.h"
#include "gateway/poll/GatewayPoll.h"
#include "tools/gateway_sim/GatewaySimulator.h"

#include <CLI/CLI.hpp>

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

// Reads the command line into pOptions; false with the status to end with (0 after
// --help or --version, 2 for a wrong command line, its reason on the error output).
bool ParseOptions(int argc, char** argv, TSimulatorOptions& pOptions, int& pExit) {
    CLI::App app{"rovan-gateway-sim: a ROVAN gateway on this computer (Modbus TCP and FTP on\n"
                 "127.0.0.1, serial Modbus RTU on a pseudo-terminal) until SIGINT or SIGTERM.",
                 "rovan-gateway-sim"};
    // Read from the program file only when asked: it costs a read of the whole file.
    app.set_version_flag("--version",
                         [] { return std::string("rovan-gateway-sim ") + GetVersionStr(""); });
    app.footer("exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start, 2 for a wrong\n"
               "command line.\n");
    // The default set next reaches just the options added after it, so it has to stay ahead of the
    // first add_option.
    app.get_formatter()->column_width(30);
    // As before: an option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("SETTINGS_FILE", pOptions.FSettingsFile,
                   "gateway settings to start with, copied into the working folder as\n"
                   "config/settings_1.cfg (default: the shipped sample)");
    app.add_option("--workdir", pOptions.FWorkDir,
                   "working folder served by FTP, kept at the end\n"
                   "(default: a new temporary folder, removed at the end)");
    app.add_option("--modbus-port", pOptions.FModbusPort,
                   "Modbus TCP port on 127.0.0.1, 0 for a free one")
        ->capture_default_str();
    app.add_option("--ftp-port", pOptions.FFtpPort, "FTP port on 127.0.0.1, 0 for a free one")
        ->capture_default_str();
    // The flag works in reverse: it clears a setting, and SimulatorMain later reads FFtp to decide
    // whether to print the FTP details and watch the server's output.
    app.add_flag_callback(
        "--no-ftp", [&] { pOptions.FFtp = false; }, "no FTP server");
    app.add_option("--serial-link", pOptions.FSerialLink,
                   "stable name linked to the serial server's pseudo-terminal\n"
                   "(default: ttyROVAN in $XDG_RUNTIME_DIR or /tmp/rovan-UID)");
    app.add_flag_callback(
        "--no-serial", [&] { pOptions.FSerial = false; }, "no serial Modbus RTU server");
    // These locals receive the texts of the options and are converted after parsing. The parser
    // keeps references to them, so they must outlive the parse call below.
    std::string rate = DefaultSerialPollRate, parity = "none";
    // 0 stands for "not given"; the range check on the option keeps a user from entering it.
    int slave = 0;
    app.add_option("--serial-device", pOptions.FSerialLine.FDevice,
                   "serve on this serial device (a paced line's end, an adapter)\n"
                   "instead of a new pseudo-terminal; no link is made");
    app.add_option("--serial-rate", rate, "rate of the serial side: 9600 ... 115200")
        ->check(CLI::IsMember({"9600", "19200", "38400", "57600", "115200"}))
        ->capture_default_str();
    // The transform replaces the text with the spelling in the list, so "EVEN" arrives at
    // ReadParity as "even".
    app.add_option("--serial-parity", parity, "parity of the serial side: none, even or odd")
        ->transform(CLI::IsMember({"none", "even", "odd"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--slave", slave,
                   "slave address of the serial side, 1-247 (default: MB_SLAVE_ID of the\n"
                   "settings, also after a reload)")
        ->check(CLI::Range(1, 247));
    app.add_option("--ftp-user", pOptions.FFtpUser, "FTP user name")->capture_default_str();
    app.add_option("--ftp-password", pOptions.FFtpPassword, "FTP password")->capture_default_str();
    app.add_option("--python", pOptions.FPython, "Python with pyftpdlib")->capture_default_str();
    app.add_flag("--frozen", pOptions.FFrozen,
                 "fixed values at a fixed moment (31/01/2024 09:30:05)");
    app.add_option("--firmware", pOptions.FFirmwareVersion, "firmware version register")
        ->check(CLI::Range(0, 65534))
        ->capture_default_str();
    auto* faults = "faults";
    std::vector<std::string> exceptions;
    // This option overrides the take-last default, since several meters can each be given a code
    // in one command line.
    app.add_option("--exception", exceptions,
                   "METER:CODE, reads of meter 1-5 answer exception CODE (10, 11 ...)")
        ->group(faults)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--delay", pOptions.FFaults.FReplyDelayMs, "MS to wait before every reply")
        ->group(faults)
        ->check(CLI::Range(0, 600000));
    app.add_flag("--silent", pOptions.FFaults.FSilent, "never answer")->group(faults);
    app.add_option("--drop-after", pOptions.FFaults.FDropAfter,
                   "close each TCP connection after N answers (0: at once)")
        ->group(faults)
        ->check(CLI::Range(0, 1000000));
    // Sets the exit status and returns false, so that a check in this function can report and
    // leave with a single return statement.
    auto fail = [&](const std::string& pMessage) {
        std::fprintf(stderr,
                     "rovan-gateway-sim: %s\nusage: rovan-gateway-sim [options] [SETTINGS_FILE]"
                     "  (rovan-gateway-sim --help lists them)\n",
                     pMessage.c_str());
        pExit = 2;
        return false;
    };
    // The parser's callback has to return a status rather than a bool, so this wraps fail and
    // passes on the 2 it stored.
    const auto usageError = [&](const std::string& pMessage) {
        fail(pMessage);
        return pExit;
    };
    // A status here means the program is to end, be it after --help or after an error; an empty
    // result means parsing succeeded and the conversions below may run.
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, usageError)) {
        pExit = *exitStatus;
        return false;
    }
    // The option's check admits five texts. If the table held no match for one of them, FRate
    // would silently keep its default, so the two lists must be changed together.
    for (const auto& choice : SerialPollRates)
        if (rate == choice.FText)
            pOptions.FSerialLine.FRate = choice.FRate;
    ReadParity(parity, pOptions.FSerialLine.FParity); // checked by the option's choices
    // Fits in a byte because the range ends at 247. A 0 is passed on, and the start message then
    // shows the slave address of the settings.
    pOptions.FSlaveAddress = static_cast<uint8_t>(slave);
    // "2:11" splits at index 1 into meter 2 and code 11, which stores 11 at index 0 + 1 of the
    // array. A later entry for the same meter replaces the earlier one.
    for (const std::string& value : exceptions) {
        const size_t colon = value.find(':');
        int32_t meter = 0, code = 0;
        // The colon test must come first: without a colon, colon + 1 wraps to 0 and the whole text
        // would be read as the code. The upper limit of 255 keeps the cast to a byte lossless.
        if (colon == std::string::npos || !TryReadInteger(value.substr(0, colon), meter) ||
            meter < 1 || meter > 5 || !TryReadInteger(value.substr(colon + 1), code) || code < 1 ||
            code > 255)
            return fail("--exception wants METER:CODE, meter 1-5, code 1-255");
        pOptions.FFaults.FMeterExceptions[meter - 1] = static_cast<uint8_t>(code);
    }
    return true;
}

} // namespace

namespace {

// Runs the program in a fixed order: options, stop signals, simulator, announcement, then a loop
// that waits for a signal or FTP output. Returns the parser's status if the command line ends the
// run, 1 if the signals or the servers cannot be set up, and 0 after the loop.
int SimulatorMain(int argc, char** argv) {
    TSimulatorOptions options;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, options, exitCode))
        return exitCode;

    // The signals are taken from a descriptor by the main loop; every thread started
    // from here on inherits the blocked mask, so none of them is interrupted.
    const TStopSignals stopSignals{SIGHUP};
    // Checked before the simulator exists, so there is nothing to stop on this path.
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-gateway-sim: %s\n", stopSignals.Failure().c_str());
        return 1;
    }
    const int signalFd = stopSignals.Fd();

    TGatewaySimulator simulator(options);
    try {
        simulator.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rovan-gateway-sim: %s\n", e.what());
        // Start may have thrown partway, and this return bypasses the Stop at the end of the
        // function, so it is called here as well.
        simulator.Stop();
        return 1;
    }
    // Taken once after Start, for the start messages; a later reload does not change this copy.
    const TGatewayState state = simulator.State();
    // The ports come from the simulator, not from the options, because an option of 0 asks for a
    // free port whose number is known only now. With --no-ftp the process number is printed as 0.
    std::printf("READY modbus_tcp_port=%u ftp_port=%u ftp_pid=%d workdir=%s serial_device=%s "
                "serial_link=%s\n",
                simulator.ModbusPort(), simulator.FtpPort(),
                static_cast<int>(options.FFtp ? simulator.FtpPid() : 0),
                simulator.WorkDir().c_str(), simulator.SerialDevice().c_str(),
                simulator.SerialLink().c_str());
    std::printf("SETTINGS %s\n", DescribeState(state).c_str());
    // Output to a pipe is buffered in full, and the loop below may block for hours; without the
    // flush a program waiting for READY would not see it.
    std::fflush(stdout);
    std::fprintf(stderr, "rovan-gateway-sim: Modbus TCP on %s:%u, ", options.FAddress.c_str(),
                 simulator.ModbusPort());
    if (options.FFtp)
        std::fprintf(stderr, "FTP on %s:%u (user %s), ", options.FAddress.c_str(),
                     simulator.FtpPort(), options.FFtpUser.c_str());
    // An empty link means there is just the device to name. The joined text is a temporary, but it
    // lives until the whole fprintf call has finished, so its c_str stays valid.
    if (options.FSerial)
        std::fprintf(stderr, "Modbus RTU on %s (%s %s, slave %d), ",
                     simulator.SerialLink().empty()
                         ? simulator.SerialDevice().c_str()
                         : (simulator.SerialLink() + " -> " + simulator.SerialDevice()).c_str(),
                     RateText(options.FSerialLine.FRate), ParityText(options.FSerialLine.FParity),
                     options.FSlaveAddress ? options.FSlaveAddress : state.FSlaveId);
    std::fprintf(stderr, "settings %s\n", simulator.SettingsPath().c_str());

    // Whether the second descriptor takes part in poll; cleared once the FTP server has ended.
    bool ftp = options.FFtp;
    for (;;) {
        // Rebuilt on each round, which clears revents and asks the simulator for its current
        // descriptor.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {simulator.FtpOutputFd(), POLLIN, 0}};
        // Waits without a time limit, so an idle simulator uses no processor time here. With a
        // count of 1 the second entry is ignored.
        const int ready = ::poll(fds, ftp ? 2 : 1, -1);
        if (ready < 0) {
            // An interrupted wait is simply repeated; another error leaves the loop and still
            // reaches Stop.
            if (errno == EINTR)
                continue;
            break;
        }
        // Looked at before the FTP output, so a stop request wins when both are ready in the same
        // round.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // A short or failed read costs just the message; the loop ends either way.
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                std::fprintf(stderr, "rovan-gateway-sim: %s, stopping\n",
                             strsignal(static_cast<int>(info.ssi_signo)));
            break;
        }
        // A hang-up or error is reported without being asked for. If it were not handled, poll
        // would return at once each time and the loop would spin.
        if (ftp && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool ended = false;
            // Each line goes to both streams: standard output for the controlling program, the
            // error output for people.
            for (const auto& line : simulator.HandleFtpOutput(ended)) {
                std::printf("%s\n", line.c_str());
                std::fprintf(stderr, "rovan-gateway-sim: %s\n", line.c_str());
            }
            std::fflush(stdout);
            if (ended) {
                std::fprintf(stderr, "rovan-gateway-sim: the FTP server has stopped\n");
                // The closed descriptor would keep reporting a hang-up, so it is no longer
                // watched. The loop goes on, and the Modbus servers are not stopped by this.
                ftp = false;
            }
        }
    }
    simulator.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return RunToolMain("rovan-gateway-sim", [&] { return SimulatorMain(argc, argv); });
}
