// rovan-poll: the test program's poll without its window, for scripts and for logging a
// gateway over hours. Reads the map of one meter from the gateway, over Modbus TCP or
// serial Modbus RTU, with the very same map reader, transports and decode pass as
// Test_ROVAN, and prints the grid as a table, CSV or JSON, or one JSON line per poll; a
// log file takes one CSV row per poll. Polling goes on through failed polls, as the
// window's does; each failure prints the window's Italian text on the error output.
// Here the command line is read; the run itself is in tools/poll/PollRun.
#include "common/Commons.h"
#include "common/StopSignals.h"
#include "common/ToolCommandLine.h"
#include "tools/poll/PollRun.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

constexpr const char* ExitStatusText =
    "exit status: 0 when every poll succeeded, 1 when some failed (or the output or log\n"
    "could not be written), 2 for a wrong command line.\n"
    "SIGINT or SIGTERM ends the run once the poll in progress is done; what was polled\n"
    "is all written. SIGHUP opens the --log file anew (logrotate's postrotate); a log\n"
    "that is moved away or deleted is opened anew by the next poll, header first.\n";

constexpr const char* ScanExitStatusText =
    "with --scan: 0 when a device answered, 1 when none did, 3 when the port or the host\n"
    "could not be used; SIGINT or SIGTERM ends the scan and keeps what was found.\n";

// A wrong command line: the reason and the short usage on the error output, status 2.
int UsageError(const std::string& pMessage) {
    std::fprintf(stderr,
                 "rovan-poll: %s\nusage: rovan-poll [options]  (rovan-poll --help lists them)\n",
                 pMessage.c_str());
    return 2;
}

// The options, their groups and help texts, bound to pLine.
void AddPollOptions(CLI::App& pApp, TPollCommandLine& pLine) {
    // Read from the program file only when asked: it costs a read of the whole file.
    pApp.set_version_flag("--version",
                          [] { return std::string("rovan-poll ") + GetVersionStr(""); });
    pApp.get_formatter()->column_width(30);
    // As before: an option given twice takes its last value (scripts add to a base line).
    pApp.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* tcp = "over Modbus TCP (the default)";
    pApp.add_option("--host", pLine.FHost, "gateway address")->group(tcp)->capture_default_str();
    pApp.add_option("--port", pLine.FPort, "Modbus TCP port")
        ->group(tcp)
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    pApp.add_option("--unit", pLine.FUnits, "unit ids, as 1,3,5-8 (0-255; 0)")->group(tcp);
    pApp.add_flag("--leave-open", pLine.FLeaveOpen,
                  "keep the connection open between polls (without it every poll\n"
                  "connects anew: at --interval 0 the closed connections wait in\n"
                  "TIME_WAIT and the rate falls by about eight times within minutes)")
        ->group(tcp);
    pApp.add_option("--timeout", pLine.FTimeout, "reply time-out in ms")
        ->group(tcp)
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    auto* serial = "over serial Modbus RTU";
    pApp.add_option("--serial-port", pLine.FSerialPort,
                    "serial port, as /dev/ttyUSB0: polls over it")
        ->group(serial);
    pApp.add_option("--baud", pLine.FBaud, "9600, 19200, 38400, 57600 or 115200")
        ->group(serial)
        ->check(CLI::IsMember({"9600", "19200", "38400", "57600", "115200"}))
        ->capture_default_str();
    pApp.add_option("--parity", pLine.FParity, "none, even or odd")
        ->group(serial)
        ->transform(CLI::IsMember({"none", "even", "odd"}, CLI::ignore_case))
        ->capture_default_str();
    pApp.add_option("--framing", pLine.FFraming,
                    "how a reply ends: silence (as the window) or length (as soon as its "
                    "announced bytes and a good CRC are in; the first query then waits for a "
                    "quiet gap between frames, not the silence); default length when polling "
                    "repeatedly, else silence")
        ->group(serial)
        ->check(CLI::IsMember({"silence", "length"}));
    pApp.add_option("--slave", pLine.FSlaves,
                    "slave addresses, as 1,3,5-8 (1-247; 1); over TCP the same as --unit")
        ->group(serial);
    auto* what = "what and how";
    pApp.add_option("--meter", pLine.FMeter, "meter 1-5")
        ->group(what)
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    pApp.add_flag("--float32", pLine.FFloat32, "the 32-bit floating point copy of the block")
        ->group(what);
    pApp.add_flag("--mkmb", pLine.FMKMB, "the MKMB 3-e-3 map (byte sequence 0 - 1 - 2 - 3)")
        ->group(what);
    pApp.add_option("--sequence", pLine.FSequence,
                    "byte sequence 0-3 or its digits, as 1-0-3-2 (0)")
        ->group(what);
    pApp.add_option("--interval", pLine.FInterval,
                    "seconds between polls, 0-86400; at 0 without --log or --trace, output to a "
                    "pipe or a file goes out in batches, 100 ms apart at the most")
        ->group(what)
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    pApp.add_option("--count", pLine.FCount, "polls of every address, 0 for no end")
        ->group(what)
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    pApp.add_option("--format", pLine.FFormat,
                    "table, csv or json (the grid of each poll), jsonl (one line per poll)")
        ->group(what)
        ->check(CLI::IsMember({"table", "csv", "json", "jsonl"}))
        ->capture_default_str();
    pApp.add_option("--log", pLine.FLogFile,
                    "append one CSV row per poll to FILE (header once, refused when the\n"
                    "file holds the columns of another map)")
        ->group(what);
    pApp.add_option("--decimal-point", pLine.FDecimalPoint,
                    "decimal separator of the table (the locale's); for csv, instead of the\n"
                    "exact values' '.'")
        ->group(what);
    pApp.add_option("--map", pLine.FMapFile,
                    "map file (map.cfg or mkmbmap.cfg, looked for as Test_ROVAN looks for it)")
        ->group(what);
    pApp.add_flag("--trace", pLine.FTrace,
                  "write every request and reply on the error output: time, direction,\n"
                  "answer time, the bytes as on the wire, what they say; time-outs and\n"
                  "invalid frames too")
        ->group(what);
    auto* scanGroup = "finding devices";
    pApp.add_flag("--scan", pLine.FScan,
                  "instead of polling, find the devices that answer: over TCP the unit\n"
                  "ids at --host:--port, over serial the slave addresses at --baud and\n"
                  "--parity (one read of the firmware register each; an exception is an\n"
                  "answer too)")
        ->group(scanGroup);
    pApp.add_option("--scan-range", pLine.FScanRange, "addresses tried, FIRST-LAST (1-247)")
        ->group(scanGroup)
        ->capture_default_str();
    pApp.add_flag("--scan-sweep", pLine.FScanSweep,
                  "serial: every rate of --baud's list with none, even and odd parity")
        ->group(scanGroup);
    pApp.add_option("--scan-timeout", pLine.FScanTimeout,
                    "ms to wait for each answer (serial 200, TCP 500)")
        ->group(scanGroup)
        ->check(CLI::Range(1, 60000));
    pApp.footer(std::string(ExitStatusText) + ScanExitStatusText);
}

} // namespace

namespace {

int PollMain(int argc, char** argv) {
    TPollCommandLine line;
    CLI::App app{"rovan-poll: the test program's poll of a ROVAN gateway without a window.",
                 "rovan-poll"};
    AddPollOptions(app, line);
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, UsageError))
        return *exitStatus;
    line.FSequenceGiven = app.count("--sequence") > 0;
    line.FDecimalPointGiven = app.count("--decimal-point") > 0;
    line.FScanRangeGiven = app.count("--scan-range") > 0;
    line.FScanTimeoutGiven = app.count("--scan-timeout") > 0;
    TPollOptions options;
    std::string error;
    if (!CheckPollOptions(line, options, error))
        return UsageError(error);

    // Signals are taken from a descriptor between polls; every thread started from here
    // on (the serial link's worker) inherits the blocked mask.
    // SIGHUP reopens the log (logrotate's postrotate), it does not stop the run.
    const TStopSignals stopSignals{SIGHUP};
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-poll: %s\n", stopSignals.Failure().c_str());
        return 1;
    }
    if (options.FScan)
        return RunScanFromOptions(options, stopSignals.Fd());
    return RunPoll(options, stopSignals.Fd());
}

} // namespace

int main(int argc, char** argv) {
    return RunToolMain("rovan-poll", [&] { return PollMain(argc, argv); });
}
