// rovan-poll: the test program's poll without its window, for scripts and for logging a
// gateway over hours. Reads the map of one meter from the gateway, over Modbus TCP or
// serial Modbus RTU, with the very same map reader, transports and decode pass as
// Test_ROVAN, and prints the grid as a table, CSV or JSON, or one JSON line per poll; a
// log file takes one CSV row per poll. Polling goes on through failed polls, as the
// window's does; each failure prints the window's Italian text on the error output.
#include "common/Commons.h"
#include "common/DataFiles.h"
#include "common/ModbusProtocol.h"
#include "common/StopSignals.h"
#include "common/ToolCommandLine.h"
#include "gateway/poll/BusScan.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/poll/MeterReader.h"
#include "gateway/registers/GatewayTexts.h"
#include "gateway/registers/PollLog.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"
#include "tools/poll/PollOutput.h"
#include "tools/poll/ScanOutput.h"

#include <CLI/CLI.hpp>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr const char* ExitStatusText =
    "exit status: 0 when every poll succeeded, 1 when some failed (or the output or log\n"
    "could not be written), 2 for a wrong command line.\n"
    "SIGINT or SIGTERM ends the run once the poll in progress is done; what was polled\n"
    "is all written. SIGHUP opens the --log file anew (logrotate's postrotate); a log\n"
    "that is moved away or deleted is opened anew by the next poll, header first.\n";

// The separator of the user's regional settings, as the window takes it from its locale.
std::string LocaleDecimalPoint() {
    std::string point = ".";
    if (std::setlocale(LC_NUMERIC, "")) {
        if (const char* p = std::localeconv()->decimal_point; p && *p)
            point = p;
    }
    // The number formatting underneath expects the C locale's point.
    std::setlocale(LC_NUMERIC, "C");
    return point;
}

std::string LocalTimeText(std::chrono::system_clock::time_point pTime) {
    const std::time_t now = std::chrono::system_clock::to_time_t(pTime);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

struct TOptions {
    std::string FHost = "192.168.1.50";
    uint16_t FPort = 502;
    int FMeter = 1;
    bool FFloat32 = false;
    bool FMKMB = false;
    std::string FSequence;
    int FInterval = 2;
    int FCount = 1;
    std::string FFormat = "table";
    bool FLeaveOpen = false;
    uint32_t FTimeout = 15000;
    std::string FDecimalPoint;
    std::string FMapFile;
    std::string FLogFile;
    std::string FSerialPort;
    std::string FBaud = DefaultSerialPollRate;
    std::string FParity = "none";
    // "silence", "length", or empty: length when polling repeatedly, else silence.
    std::string FFraming;
    std::string FSlaves;
    std::string FUnits;
    bool FTrace = false;
    bool FScan = false;
    std::string FScanRange = "1-247";
    bool FScanSweep = false;
    uint32_t FScanTimeout = 0;
};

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

// Waits up to pMs for SIGINT or SIGTERM on pSignalFd; true when one came.
// Waits up to pMs for SIGINT or SIGTERM on pSignalFd; true when one came. A SIGHUP on the
// way (logrotate's postrotate) sets pReopen and the wait goes on.
bool WaitForStop(int pSignalFd, int pMs, bool& pReopen) {
    pollfd fd{pSignalFd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(pSignalFd, &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGHUP) {
                pReopen = true;
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return true;
        }
        if (ready == 0 || (ready < 0 && errno != EINTR))
            return false;
    }
}

// Writes a trace row on the error output, whole.
void WriteTraceLine(const TTrafficRow& pRow) {
    WriteAll(STDERR_FILENO, TrafficLine(pRow) + "\n");
}

// The scan, on a thread of its own so that a signal cancels it; the found devices are
// printed as they answer. Returns the exit status.
int RunScan(TScanSettings pSettings, bool pJsonLines, int pSignalFd) {
    const bool serial = pSettings.FSerial;
    TBusScan scan(std::move(pSettings));
    if (!pJsonLines)
        WriteAll(STDOUT_FILENO, ScanTableHeader() + "\n");
    TScanReport report;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        report = scan.Run([&](const TScanProgress&, const TScanFound* pFound) {
            if (pFound)
                WriteAll(STDOUT_FILENO, (pJsonLines ? ScanJsonLine(*pFound, serial)
                                                    : ScanTableLine(*pFound, serial)) +
                                            "\n");
        });
        done = true;
    });
    // A probe's waits are short: the signal is looked for every 50 ms and ends the scan
    // before its next probe.
    bool reopen = false;
    while (!done)
        if (WaitForStop(pSignalFd, 50, reopen)) {
            scan.Cancel();
            break;
        }
    worker.join();
    switch (report.FEnd) {
    case snFailed:
        std::fprintf(stderr, "rovan-poll: %s\n", report.FError.c_str());
        return 3;
    case snCancelled:
        std::fprintf(stderr, "rovan-poll: scan stopped after %zu probes\n", report.FProbes);
        break;
    case snCompleted:
        break;
    }
    std::fprintf(stderr, "rovan-poll: %zu of %zu probes answered\n", report.FFound.size(),
                 report.FProbes);
    return report.FFound.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    TOptions o;
    CLI::App app{"rovan-poll: the test program's poll of a ROVAN gateway without a window.",
                 "rovan-poll"};
    // Read from the program file only when asked: it costs a read of the whole file.
    app.set_version_flag("--version",
                         [] { return std::string("rovan-poll ") + GetVersionStr(""); });
    app.get_formatter()->column_width(30);
    // As before: an option given twice takes its last value (scripts add to a base line).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* tcp = "over Modbus TCP (the default)";
    app.add_option("--host", o.FHost, "gateway address")->group(tcp)->capture_default_str();
    app.add_option("--port", o.FPort, "Modbus TCP port")
        ->group(tcp)
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--unit", o.FUnits, "unit ids, as 1,3,5-8 (0-255; 0)")->group(tcp);
    app.add_flag("--leave-open", o.FLeaveOpen,
                 "keep the connection open between polls (without it every poll\n"
                 "connects anew: at --interval 0 the closed connections wait in\n"
                 "TIME_WAIT and the rate falls by about eight times within minutes)")
        ->group(tcp);
    app.add_option("--timeout", o.FTimeout, "reply time-out in ms")
        ->group(tcp)
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    auto* serial = "over serial Modbus RTU";
    app.add_option("--serial-port", o.FSerialPort, "serial port, as /dev/ttyUSB0: polls over it")
        ->group(serial);
    app.add_option("--baud", o.FBaud, "9600, 19200, 38400, 57600 or 115200")
        ->group(serial)
        ->check(CLI::IsMember({"9600", "19200", "38400", "57600", "115200"}))
        ->capture_default_str();
    app.add_option("--parity", o.FParity, "none, even or odd")
        ->group(serial)
        ->transform(CLI::IsMember({"none", "even", "odd"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--framing", o.FFraming,
                   "how a reply ends: silence (as the window) or length (as soon as its "
                   "announced bytes and a good CRC are in; the first query then waits for a "
                   "quiet gap between frames, not the silence); default length when polling "
                   "repeatedly, else silence")
        ->group(serial)
        ->check(CLI::IsMember({"silence", "length"}));
    app.add_option("--slave", o.FSlaves,
                   "slave addresses, as 1,3,5-8 (1-247; 1); over TCP the same as --unit")
        ->group(serial);
    auto* what = "what and how";
    app.add_option("--meter", o.FMeter, "meter 1-5")
        ->group(what)
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    app.add_flag("--float32", o.FFloat32, "the 32-bit floating point copy of the block")
        ->group(what);
    app.add_flag("--mkmb", o.FMKMB, "the MKMB 3-e-3 map (byte sequence 0 - 1 - 2 - 3)")
        ->group(what);
    app.add_option("--sequence", o.FSequence, "byte sequence 0-3 or its digits, as 1-0-3-2 (0)")
        ->group(what);
    app.add_option("--interval", o.FInterval,
                   "seconds between polls, 0-86400; at 0 without --log or --trace, output to a "
                   "pipe or a file goes out in batches, 100 ms apart at the most")
        ->group(what)
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    app.add_option("--count", o.FCount, "polls of every address, 0 for no end")
        ->group(what)
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--format", o.FFormat,
                   "table, csv or json (the grid of each poll), jsonl (one line per poll)")
        ->group(what)
        ->check(CLI::IsMember({"table", "csv", "json", "jsonl"}))
        ->capture_default_str();
    app.add_option("--log", o.FLogFile,
                   "append one CSV row per poll to FILE (header once, refused when the\n"
                   "file holds the columns of another map)")
        ->group(what);
    app.add_option("--decimal-point", o.FDecimalPoint,
                   "decimal separator of the table (the locale's); for csv, instead of the\n"
                   "exact values' '.'")
        ->group(what);
    app.add_option("--map", o.FMapFile,
                   "map file (map.cfg or mkmbmap.cfg, looked for as Test_ROVAN looks for it)")
        ->group(what);
    app.add_flag("--trace", o.FTrace,
                 "write every request and reply on the error output: time, direction,\n"
                 "answer time, the bytes as on the wire, what they say; time-outs and\n"
                 "invalid frames too")
        ->group(what);
    auto* scanGroup = "finding devices";
    app.add_flag("--scan", o.FScan,
                 "instead of polling, find the devices that answer: over TCP the unit\n"
                 "ids at --host:--port, over serial the slave addresses at --baud and\n"
                 "--parity (one read of the firmware register each; an exception is an\n"
                 "answer too)")
        ->group(scanGroup);
    app.add_option("--scan-range", o.FScanRange, "addresses tried, FIRST-LAST (1-247)")
        ->group(scanGroup)
        ->capture_default_str();
    app.add_flag("--scan-sweep", o.FScanSweep,
                 "serial: every rate of --baud's list with none, even and odd parity")
        ->group(scanGroup);
    app.add_option("--scan-timeout", o.FScanTimeout,
                   "ms to wait for each answer (serial 200, TCP 500)")
        ->group(scanGroup)
        ->check(CLI::Range(1, 60000));
    app.footer(std::string(ExitStatusText) + ScanExitStatusText);
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, UsageError))
        return *exitStatus;

    EByteSequence sequence = BS_1_0_3_2;
    // Given, it must name a sequence: an empty text is no choice.
    if (app.count("--sequence") && !ReadByteSequence(o.FSequence, sequence))
        return UsageError("unknown byte sequence \"" + o.FSequence + "\"");
    TBaudRate rate = br115200;
    for (const auto& [text, value] : SerialPollRates)
        if (o.FBaud == text)
            rate = value;
    TParityScheme parity = psNone;
    ReadParity(o.FParity, parity); // checked by the option's choices
    const bool overSerial = !o.FSerialPort.empty();
    std::vector<uint8_t> addresses{overSerial ? uint8_t{1} : uint8_t{0}};
    if (!o.FUnits.empty() && !o.FSlaves.empty())
        return UsageError("give the addresses with --unit or with --slave, not both");
    if (const std::string& list = o.FUnits.empty() ? o.FSlaves : o.FUnits; !list.empty()) {
        std::string error;
        // Over serial, address 0 is a broadcast (never answered) and 248-255 are reserved:
        // a slave answers at 1-247. A TCP unit id is any byte.
        if (!ParseAddressList(list, 0, 255, addresses, error))
            return UsageError("wrong address list: " + error);
        if (overSerial)
            for (const uint8_t address : addresses) {
                if (address == 0)
                    return UsageError("address 0 is a broadcast over serial Modbus RTU: no "
                                      "device answers it; give an address 1-247");
                if (address > MaxSlaveAddress)
                    return UsageError("address " + std::to_string(address) +
                                      " is reserved over serial Modbus RTU; give an address "
                                      "1-247");
            }
    }
    const bool tagged = addresses.size() > 1;
    TOutputFormat format = o.FFormat == "csv"     ? ofCSV
                           : o.FFormat == "json"  ? ofJSON
                           : o.FFormat == "jsonl" ? ofJSONLines
                                                  : ofTable;
    uint8_t scanFirst = 1, scanLast = MaxSlaveAddress;
    if (o.FScan) {
        if (format != ofTable && format != ofJSONLines)
            return UsageError("--scan writes a table or, with --format jsonl, JSON lines");
        if (!o.FUnits.empty() || !o.FSlaves.empty())
            return UsageError("--scan takes its addresses from --scan-range");
        std::vector<uint8_t> range;
        std::string rangeError;
        const size_t dash = o.FScanRange.find('-');
        if (dash == std::string::npos || dash == 0 || o.FScanRange.find(',') != std::string::npos ||
            !ParseAddressList(o.FScanRange, 0, 255, range, rangeError) || range.empty())
            return UsageError("--scan-range wants FIRST-LAST, as 1-247");
        scanFirst = range.front();
        scanLast = range.back();
        if (scanFirst == 0)
            return UsageError("--scan-range: address 0 is a broadcast, nobody answers it; "
                              "start at 1");
        if (overSerial && scanLast > MaxSlaveAddress)
            return UsageError("--scan-range: serial slave addresses end at 247");
    } else if (app.count("--scan-range") || o.FScanSweep || app.count("--scan-timeout")) {
        return UsageError("--scan-range, --scan-sweep and --scan-timeout go with --scan");
    }
    if (o.FScanSweep && !overSerial)
        return UsageError("--scan-sweep tries serial rates and parities: give --serial-port");
    // The locale is only loaded when its separator is wanted.
    const std::string decimalPoint =
        app.count("--decimal-point") ? o.FDecimalPoint : LocaleDecimalPoint();
    const EMapType mapType = o.FMKMB ? mpMKMB : mpNormal;
    // The MKMB map has no 32-bit floating point copy and always uses 0 - 1 - 2 - 3.
    bool float32 = o.FFloat32;
    if (mapType == mpMKMB) {
        float32 = false;
        sequence = BS_0_1_2_3;
    }

    // Signals are taken from a descriptor between polls; every thread started from here
    // on (the serial link's worker) inherits the blocked mask.
    // SIGHUP reopens the log (logrotate's postrotate), it does not stop the run.
    const TStopSignals stopSignals{SIGHUP};
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-poll: %s\n", stopSignals.Failure().c_str());
        return 1;
    }
    const int signalFd = stopSignals.Fd();

    if (o.FScan) {
        TScanSettings scan;
        scan.FSerial = overSerial;
        scan.FHost = o.FHost;
        scan.FPort = o.FPort;
        scan.FSerialPort = o.FSerialPort;
        scan.FRates = {rate};
        scan.FParities = {parity};
        if (o.FScanSweep) {
            scan.FRates.clear();
            for (const auto& choice : SerialPollRates)
                scan.FRates.push_back(choice.FRate);
            scan.FParities = {psNone, psEven, psOdd};
        }
        scan.FFirst = scanFirst;
        scan.FLast = scanLast;
        scan.FTimeOutMs = o.FScanTimeout;
        if (o.FTrace)
            scan.FTraffic = WriteTraceLine;
        return RunScan(std::move(scan), format == ofJSONLines, signalFd);
    }

    std::string mapFile = o.FMapFile;
    if (mapFile.empty())
        mapFile = FindDataFile(MapFileName(mapType), true);
    TRegisterMap map;
    std::string error;
    switch (LoadRegisterMapFile(mapFile, mapType, BaseAddress(float32, o.FMeter - 1), float32, map,
                                error)) {
    case TMapLoadResult::mlLoaded:
        break;
    case TMapLoadResult::mlInvalid:
        std::fprintf(stderr, "%s: %s\n", mapFile.c_str(), std::string(InvalidMapMessage).c_str());
        return 1;
    case TMapLoadResult::mlUnreadable:
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // The register columns of the log and of the JSON lines: the map's entries, with the
    // data type, so that a log of the 32-bit copy never mixes with one of the 64-bit.
    std::vector<std::string> columns;
    columns.reserve(map.FRegs.size());
    for (const auto& reg : map.FRegs)
        columns.push_back(LogColumnName(reg, float32));
    std::unique_ptr<TPollLogFile> log;
    if (!o.FLogFile.empty()) {
        log = std::make_unique<TPollLogFile>();
        std::string notice;
        if (!log->Open(o.FLogFile, LogHeader(columns), error, &notice)) {
            std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
            return 1;
        }
        if (!notice.empty())
            std::fprintf(stderr, "rovan-poll: %s\n", notice.c_str());
    }

    const TJsonLineWriter jsonLines(columns);
    std::unique_ptr<TPollTransport> transport;
    // A run of several polls keeps the serial port open between them.
    const bool repeated = o.FCount != 1 || addresses.size() > 1;
    if (overSerial) {
        auto serialTransport = std::make_unique<TSerialPollTransport>(o.FSerialPort, rate, parity,
                                                                      addresses.front(), repeated);
        // A repeated run is the tool's own: its replies end by their length unless told.
        TTransportOptions options;
        options.FEndReplyByLength = o.FFraming.empty() ? repeated : o.FFraming == "length";
        serialTransport->SetOptions(options);
        transport = std::move(serialTransport);
    } else
        transport = std::make_unique<TTcpPollTransport>(o.FHost, o.FPort, o.FLeaveOpen, o.FTimeout);
    if (o.FTrace)
        transport->SetTrafficObserver(WriteTraceLine);

    const TMeterBlock block = MeterBlock(map, o.FMeter, float32, sequence);
    TMeterReading reading;
    std::vector<TGridRow> rows;
    std::string out, logRow;
    out.reserve(16384);
    logRow.reserve(4096);
    bool anyFailed = false;
    bool stop = false;
    bool reopenLog = false;
    bool headerDone = false;
    // Polls back to back into a pipe or a file go out in batches, as C's standard output
    // would have it: one write per poll is as many system calls as the poll itself makes.
    // A batch waits at most 100 ms (and a poll in progress), and never over a pause. With
    // a log, each poll's output goes out before its row, so that a row is only logged
    // for a poll whose output was written; with --trace, before the next poll's traffic,
    // so that both in one file stay in order.
    const bool batched = o.FInterval == 0 && !log && !o.FTrace && !::isatty(STDOUT_FILENO);
    auto lastWrite = std::chrono::steady_clock::now();
    auto flushOutput = [&](bool pNow) {
        const auto now = std::chrono::steady_clock::now();
        if (out.empty() || (!pNow && batched && out.size() < 32768 &&
                            now - lastWrite < std::chrono::milliseconds(100)))
            return true;
        lastWrite = now;
        const bool written = WriteAll(STDOUT_FILENO, out);
        out.clear();
        if (!written)
            std::fprintf(stderr, "rovan-poll: cannot write the output: %s\n", std::strerror(errno));
        return written;
    };
    for (int poll = 1; !stop && (o.FCount == 0 || poll <= o.FCount); ++poll) {
        for (size_t a = 0; a < addresses.size() && !stop; ++a) {
            if (WaitForStop(signalFd, 0, reopenLog)) {
                stop = true;
                break;
            }
            transport->SetAddress(addresses[a]);
            const auto wallTime = std::chrono::system_clock::now();
            const auto start = std::chrono::steady_clock::now();
            ReadMeter(*transport, map.FRegs, block, reading);
            const double durationMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            const TPollResult& result = reading.FResult;
            const bool decoded = reading.Succeeded();
            TPollRecord record;
            record.FTime = IsoTimeText(wallTime);
            record.FAddress = addresses[a];
            record.FMeter = o.FMeter;
            record.FDurationMs = durationMs;
            record.FOutcome = decoded ? PollSucceededText : result.ErrorText();
            record.FValues = decoded ? &reading.FValues : nullptr;
            if (!decoded) {
                anyFailed = true;
                if (tagged)
                    std::fprintf(stderr, "%s %d: %s\n", overSerial ? "slave" : "unit", addresses[a],
                                 result.ErrorText().c_str());
                else
                    std::fprintf(stderr, "%s\n", result.ErrorText().c_str());
            }
            if (format == ofJSONLines) {
                jsonLines.Append(out, record);
            } else if (decoded) {
                FillGridRows(rows, map.FRegs, reading.FValues, decimalPoint, float32);
                // The table is for people ("0.##"); CSV and JSON carry the exact values,
                // with '.' unless a separator was asked for.
                if (format != ofTable)
                    UseExactValues(rows, reading.FValues,
                                   app.count("--decimal-point") ? o.FDecimalPoint : ".");
                TPollInfo info;
                info.FPoll = poll;
                info.FTime = LocalTimeText(wallTime);
                info.FMeter = o.FMeter;
                info.FBaseAddress = block.FBaseAddress;
                info.FByteSequence = ByteSequenceNames[sequence];
                info.FAddress = tagged ? addresses[a] : -1;
                switch (format) {
                case ofTable:
                    if (headerDone)
                        out += '\n';
                    AppendTable(out, info, rows);
                    break;
                case ofCSV:
                    AppendCSV(out, info, rows, !headerDone);
                    break;
                case ofJSON:
                    AppendJSON(out, info, rows, &reading.FValues);
                    break;
                case ofJSONLines:
                    break;
                }
                headerDone = true;
            }
            if (!flushOutput(false))
                return 1;
            if (log) {
                // On SIGHUP, and when the log was moved away (logrotate) or deleted, the
                // path is opened anew, header first: no row goes unseen into a file
                // nobody reads.
                const bool moved = log->PathMoved();
                if (moved || reopenLog) {
                    reopenLog = false;
                    std::string notice;
                    if (!log->Reopen(error, &notice)) {
                        std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
                        flushOutput(true);
                        return 1;
                    }
                    if (moved)
                        std::fprintf(stderr,
                                     "rovan-poll: %s was moved or removed: writing it anew\n",
                                     o.FLogFile.c_str());
                    if (!notice.empty())
                        std::fprintf(stderr, "rovan-poll: %s\n", notice.c_str());
                }
                logRow.clear();
                AppendLogRow(logRow, record, columns.size());
                if (!log->Append(logRow, error)) {
                    std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
                    flushOutput(true);
                    return 1;
                }
            }
            // A gateway that cannot be reached is tried again at the next poll, but
            // never in a tight loop.
            if (!result.Continue() && o.FInterval == 0 &&
                (o.FCount == 0 || poll < o.FCount || a + 1 < addresses.size())) {
                if (!flushOutput(true))
                    return 1;
                if (WaitForStop(signalFd, 1000, reopenLog))
                    stop = true;
            }
        }
        if (!stop && o.FInterval > 0 && (o.FCount == 0 || poll < o.FCount) &&
            WaitForStop(signalFd, o.FInterval * 1000, reopenLog))
            stop = true;
    }
    if (!flushOutput(true))
        return 1;
    return anyFailed ? 1 : 0;
}
