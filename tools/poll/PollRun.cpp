#include "tools/poll/PollRun.h"

#include "common/DataFiles.h"
#include "gateway/poll/BusScan.h"
#include "gateway/poll/MeterReader.h"
#include "gateway/poll/TrafficLog.h"
#include "gateway/registers/GatewayTexts.h"
#include "gateway/registers/GridLayout.h"
#include "gateway/registers/PollLog.h"
#include "gateway/registers/PollRecord.h"
#include "tools/poll/ScanOutput.h"

#include <poll.h>
#include <sys/signalfd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

namespace {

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

// --unit or --slave into pOptions.FAddresses.
bool CheckAddresses(const TPollCommandLine& pLine, TPollOptions& pOptions, std::string& pError) {
    pOptions.FAddresses = {pOptions.FSerial ? uint8_t{1} : uint8_t{0}};
    if (!pLine.FUnits.empty() && !pLine.FSlaves.empty()) {
        pError = "give the addresses with --unit or with --slave, not both";
        return false;
    }
    const std::string& list = pLine.FUnits.empty() ? pLine.FSlaves : pLine.FUnits;
    if (list.empty())
        return true;
    std::string error;
    // Over serial, address 0 is a broadcast (never answered) and 248-255 are reserved:
    // a slave answers at 1-247. A TCP unit id is any byte.
    if (!ParseAddressList(list, 0, 255, pOptions.FAddresses, error)) {
        pError = "wrong address list: " + error;
        return false;
    }
    if (pOptions.FSerial)
        for (const uint8_t address : pOptions.FAddresses) {
            if (address == 0) {
                pError = "address 0 is a broadcast over serial Modbus RTU: no device answers it; "
                         "give an address 1-247";
                return false;
            }
            if (address > MaxSlaveAddress) {
                pError = "address " + std::to_string(address) +
                         " is reserved over serial Modbus RTU; give an address 1-247";
                return false;
            }
        }
    return true;
}

// --scan and the options that only go with it.
bool CheckScan(const TPollCommandLine& pLine, TPollOptions& pOptions, std::string& pError) {
    if (pOptions.FScan) {
        if (pOptions.FFormat != ofTable && pOptions.FFormat != ofJSONLines) {
            pError = "--scan writes a table or, with --format jsonl, JSON lines";
            return false;
        }
        if (!pLine.FUnits.empty() || !pLine.FSlaves.empty()) {
            pError = "--scan takes its addresses from --scan-range";
            return false;
        }
        std::vector<uint8_t> range;
        std::string rangeError;
        const size_t dash = pLine.FScanRange.find('-');
        if (dash == std::string::npos || dash == 0 ||
            pLine.FScanRange.find(',') != std::string::npos ||
            !ParseAddressList(pLine.FScanRange, 0, 255, range, rangeError) || range.empty()) {
            pError = "--scan-range wants FIRST-LAST, as 1-247";
            return false;
        }
        pOptions.FScanFirst = range.front();
        pOptions.FScanLast = range.back();
        if (pOptions.FScanFirst == 0) {
            pError = "--scan-range: address 0 is a broadcast, nobody answers it; start at 1";
            return false;
        }
        if (pOptions.FSerial && pOptions.FScanLast > MaxSlaveAddress) {
            pError = "--scan-range: serial slave addresses end at 247";
            return false;
        }
    } else if (pLine.FScanRangeGiven || pOptions.FScanSweep || pLine.FScanTimeoutGiven) {
        pError = "--scan-range, --scan-sweep and --scan-timeout go with --scan";
        return false;
    }
    if (pOptions.FScanSweep && !pOptions.FSerial) {
        pError = "--scan-sweep tries serial rates and parities: give --serial-port";
        return false;
    }
    return true;
}

// The scan, on a thread of its own so that a signal cancels it; the found devices are
// printed as they answer. Returns the exit status.
int RunScan(TScanSettings pSettings, bool pJsonLines, int pSignalFd, int pOutFd) {
    const bool serial = pSettings.FSerial;
    TBusScan scan(std::move(pSettings));
    if (!pJsonLines)
        WriteAll(pOutFd, ScanTableHeader() + "\n");
    TScanReport report;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        report = scan.Run([&](const TScanProgress&, const TScanFound* pFound) {
            if (pFound)
                WriteAll(pOutFd, (pJsonLines ? ScanJsonLine(*pFound, serial)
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
    if (!report.FNoDevice.empty())
        std::fprintf(stderr,
                     "rovan-poll: the gateway answered %zu more with exception 10 or 11: %s\n",
                     report.FNoDevice.size(), GatewayNoDeviceText);
    return report.FFound.empty() ? 1 : 0;
}

// The map of the meter's block; false when it could not be read (said on the error
// output).
bool LoadMap(const TPollOptions& pOptions, TRegisterMap& pMap) {
    std::string mapFile = pOptions.FMapFile;
    if (mapFile.empty())
        mapFile = FindDataFile(MapFileName(pOptions.FMapType), true);
    std::string error;
    switch (LoadRegisterMapFile(mapFile, pOptions.FMapType,
                                BaseAddress(pOptions.FFloat32, pOptions.FMeter - 1),
                                pOptions.FFloat32, pMap, error)) {
    case TMapLoadResult::mlLoaded:
        return true;
    case TMapLoadResult::mlInvalid:
        std::fprintf(stderr, "%s: %s\n", mapFile.c_str(), std::string(InvalidMapMessage).c_str());
        return false;
    case TMapLoadResult::mlUnreadable:
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return false;
}

// The log file, header first; none when it cannot be opened (said on the error output).
std::unique_ptr<TPollLogFile> OpenLog(const std::string& pFileName,
                                      const std::vector<std::string>& pColumns) {
    auto log = std::make_unique<TPollLogFile>();
    std::string error, notice;
    if (!log->Open(pFileName, LogHeader(pColumns), error, &notice)) {
        std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
        return nullptr;
    }
    if (!notice.empty())
        std::fprintf(stderr, "rovan-poll: %s\n", notice.c_str());
    return log;
}

std::unique_ptr<TPollTransport> MakeTransport(const TPollOptions& pOptions, bool pRepeated) {
    std::unique_ptr<TPollTransport> transport;
    if (pOptions.FSerial) {
        auto serialTransport = std::make_unique<TSerialPollTransport>(
            pOptions.FSerialPort, pOptions.FRate, pOptions.FParity, pOptions.FAddresses.front(),
            pRepeated);
        // A repeated run is the tool's own: its replies end by their length unless told.
        TTransportOptions options;
        options.FEndReplyByLength =
            pOptions.FFraming.empty() ? pRepeated : pOptions.FFraming == "length";
        serialTransport->SetOptions(options);
        transport = std::move(serialTransport);
    } else
        transport = std::make_unique<TTcpPollTransport>(pOptions.FHost, pOptions.FPort,
                                                        pOptions.FLeaveOpen, pOptions.FTimeout);
    if (pOptions.FTrace)
        transport->SetTrafficObserver(WriteTraceLine);
    return transport;
}

// The polls of a run, one address after the other, with what each writes.
class TPollLoop {
public:
    TPollLoop(const TPollOptions& pOptions, int pSignalFd, int pOutFd, TRegisterMap pMap,
              std::vector<std::string> pColumns, std::unique_ptr<TPollLogFile> pLog)
        : FOptions(pOptions), FSignalFd(pSignalFd), FOutFd(pOutFd), FMap(std::move(pMap)),
          FColumns(std::move(pColumns)), FLog(std::move(pLog)), FJsonLines(FColumns),
          FTagged(pOptions.FAddresses.size() > 1),
          // Polls back to back into a pipe or a file go out in batches, as C's standard
          // output would have it: one write per poll is as many system calls as the poll
          // itself makes. A batch waits at most 100 ms (and a poll in progress), and never
          // over a pause. With a log, each poll's output goes out before its row, so that
          // a row is only logged for a poll whose output was written; with --trace, before
          // the next poll's traffic, so that both in one file stay in order.
          FBatched(pOptions.FInterval == 0 && !FLog && !pOptions.FTrace && !::isatty(pOutFd)) {
        // A run of several polls keeps the serial port open between them.
        FTransport =
            MakeTransport(pOptions, pOptions.FCount != 1 || pOptions.FAddresses.size() > 1);
        FBlock = MeterBlock(FMap, pOptions.FMeter, pOptions.FFloat32, pOptions.FSequence);
        FOut.reserve(16384);
        FLogRow.reserve(4096);
        FLastWrite = std::chrono::steady_clock::now();
    }

    int Run() {
        const TPollOptions& o = FOptions;
        for (int poll = 1; !FStop && (o.FCount == 0 || poll <= o.FCount); ++poll) {
            for (size_t a = 0; a < o.FAddresses.size() && !FStop; ++a) {
                if (WaitForStop(FSignalFd, 0, FReopenLog)) {
                    FStop = true;
                    break;
                }
                if (const auto exitStatus = PollAddress(poll, a))
                    return *exitStatus;
            }
            if (!FStop && o.FInterval > 0 && (o.FCount == 0 || poll < o.FCount) &&
                WaitForStop(FSignalFd, o.FInterval * 1000, FReopenLog))
                FStop = true;
        }
        if (!Flush(true))
            return 1;
        return FAnyFailed ? 1 : 0;
    }

private:
    // One poll of the address at pIndex, its output and its log row; the exit status when
    // the run ends here.
    std::optional<int> PollAddress(int pPoll, size_t pIndex) {
        const TPollOptions& o = FOptions;
        const uint8_t address = o.FAddresses[pIndex];
        FTransport->SetAddress(address);
        const auto wallTime = std::chrono::system_clock::now();
        const auto start = std::chrono::steady_clock::now();
        ReadMeter(*FTransport, FMap.FRegs, FBlock, FReading);
        const double durationMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const TPollResult& result = FReading.FResult;
        const bool decoded = FReading.Succeeded();
        TPollRecord record;
        record.FTime = IsoTimeText(wallTime);
        record.FAddress = address;
        record.FMeter = o.FMeter;
        record.FDurationMs = durationMs;
        record.FOutcome = decoded ? PollSucceededText : result.ErrorText();
        record.FValues = decoded ? &FReading.FValues : nullptr;
        if (!decoded) {
            FAnyFailed = true;
            if (FTagged)
                std::fprintf(stderr, "%s %d: %s\n", o.FSerial ? "slave" : "unit", address,
                             result.ErrorText().c_str());
            else
                std::fprintf(stderr, "%s\n", result.ErrorText().c_str());
        }
        if (o.FFormat == ofJSONLines)
            FJsonLines.Append(FOut, record);
        else if (decoded)
            AppendGrid(pPoll, address, wallTime);
        if (!Flush(false))
            return 1;
        if (FLog && !WriteLogRow(record)) {
            Flush(true);
            return 1;
        }
        // A gateway that cannot be reached is tried again at the next poll, but never in
        // a tight loop.
        if (!result.Continue() && o.FInterval == 0 &&
            (o.FCount == 0 || pPoll < o.FCount || pIndex + 1 < o.FAddresses.size())) {
            if (!Flush(true))
                return 1;
            if (WaitForStop(FSignalFd, 1000, FReopenLog))
                FStop = true;
        }
        return std::nullopt;
    }

    // The grid of a decoded poll as a table, CSV or JSON.
    void AppendGrid(int pPoll, uint8_t pAddress, std::chrono::system_clock::time_point pWallTime) {
        const TPollOptions& o = FOptions;
        FillGridRows(FRows, FMap.FRegs, FReading.FValues, o.FDecimalPoint, o.FFloat32);
        // The table is for people ("0.##"); CSV and JSON carry the exact values, with '.'
        // unless a separator was asked for.
        if (o.FFormat != ofTable)
            UseExactValues(FRows, FReading.FValues, o.FExactDecimalPoint);
        TPollInfo info;
        info.FPoll = pPoll;
        info.FTime = LocalTimeText(pWallTime);
        info.FMeter = o.FMeter;
        info.FBaseAddress = FBlock.FBaseAddress;
        info.FByteSequence = ByteSequenceNames[o.FSequence];
        info.FAddress = FTagged ? pAddress : -1;
        switch (o.FFormat) {
        case ofTable:
            if (FHeaderDone)
                FOut += '\n';
            AppendTable(FOut, info, FRows);
            break;
        case ofCSV:
            AppendCSV(FOut, info, FRows, !FHeaderDone);
            break;
        case ofJSON:
            AppendJSON(FOut, info, FRows, &FReading.FValues);
            break;
        case ofJSONLines:
            break;
        }
        FHeaderDone = true;
    }

    // The poll's row in the log; false when the run must end (said on the error output).
    bool WriteLogRow(const TPollRecord& pRecord) {
        std::string error;
        // On SIGHUP, and when the log was moved away (logrotate) or deleted, the path is
        // opened anew, header first: no row goes unseen into a file nobody reads.
        const bool moved = FLog->PathMoved();
        if (moved || FReopenLog) {
            FReopenLog = false;
            std::string notice;
            if (!FLog->Reopen(error, &notice)) {
                std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
                return false;
            }
            if (moved)
                std::fprintf(stderr, "rovan-poll: %s was moved or removed: writing it anew\n",
                             FOptions.FLogFile.c_str());
            if (!notice.empty())
                std::fprintf(stderr, "rovan-poll: %s\n", notice.c_str());
        }
        FLogRow.clear();
        AppendLogRow(FLogRow, pRecord, FColumns.size());
        if (!FLog->Append(FLogRow, error)) {
            std::fprintf(stderr, "rovan-poll: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // The output gathered so far, unless it may wait for more (pNow: it may not); false
    // when it could not be written (said on the error output).
    bool Flush(bool pNow) {
        const auto now = std::chrono::steady_clock::now();
        if (FOut.empty() || (!pNow && FBatched && FOut.size() < 32768 &&
                             now - FLastWrite < std::chrono::milliseconds(100)))
            return true;
        FLastWrite = now;
        const bool written = WriteAll(FOutFd, FOut);
        FOut.clear();
        if (!written)
            std::fprintf(stderr, "rovan-poll: cannot write the output: %s\n", std::strerror(errno));
        return written;
    }

    const TPollOptions& FOptions;
    const int FSignalFd;
    const int FOutFd;
    TRegisterMap FMap;
    // The register columns of the log and of the JSON lines.
    const std::vector<std::string> FColumns;
    const std::unique_ptr<TPollLogFile> FLog;
    const TJsonLineWriter FJsonLines;
    const bool FTagged;
    const bool FBatched;
    std::unique_ptr<TPollTransport> FTransport;
    TMeterBlock FBlock;
    TMeterReading FReading;
    std::vector<TGridRow> FRows;
    std::string FOut;
    std::string FLogRow;
    std::chrono::steady_clock::time_point FLastWrite;
    bool FAnyFailed = false;
    bool FStop = false;
    bool FReopenLog = false;
    bool FHeaderDone = false;
};

} // namespace

bool CheckPollOptions(const TPollCommandLine& pLine, TPollOptions& pOptions, std::string& pError) {
    pOptions = TPollOptions{};
    // Given, it must name a sequence: an empty text is no choice.
    if (pLine.FSequenceGiven && !ReadByteSequence(pLine.FSequence, pOptions.FSequence)) {
        pError = "unknown byte sequence \"" + pLine.FSequence + "\"";
        return false;
    }
    for (const auto& [text, value] : SerialPollRates)
        if (pLine.FBaud == text)
            pOptions.FRate = value;
    ReadParity(pLine.FParity, pOptions.FParity); // checked by the option's choices
    pOptions.FSerial = !pLine.FSerialPort.empty();
    if (!CheckAddresses(pLine, pOptions, pError))
        return false;
    pOptions.FFormat = pLine.FFormat == "csv"     ? ofCSV
                       : pLine.FFormat == "json"  ? ofJSON
                       : pLine.FFormat == "jsonl" ? ofJSONLines
                                                  : ofTable;
    pOptions.FScan = pLine.FScan;
    pOptions.FScanSweep = pLine.FScanSweep;
    if (!CheckScan(pLine, pOptions, pError))
        return false;
    // The locale is only loaded when its separator is wanted.
    pOptions.FDecimalPoint = pLine.FDecimalPointGiven ? pLine.FDecimalPoint : LocaleDecimalPoint();
    pOptions.FExactDecimalPoint = pLine.FDecimalPointGiven ? pLine.FDecimalPoint : ".";
    pOptions.FMapType = pLine.FMKMB ? mpMKMB : mpNormal;
    // The MKMB map has no 32-bit floating point copy and always uses 0 - 1 - 2 - 3.
    pOptions.FFloat32 = pLine.FFloat32;
    if (pOptions.FMapType == mpMKMB) {
        pOptions.FFloat32 = false;
        pOptions.FSequence = BS_0_1_2_3;
    }
    pOptions.FHost = pLine.FHost;
    pOptions.FPort = pLine.FPort;
    pOptions.FLeaveOpen = pLine.FLeaveOpen;
    pOptions.FTimeout = pLine.FTimeout;
    pOptions.FSerialPort = pLine.FSerialPort;
    pOptions.FFraming = pLine.FFraming;
    pOptions.FMeter = pLine.FMeter;
    pOptions.FInterval = pLine.FInterval;
    pOptions.FCount = pLine.FCount;
    pOptions.FMapFile = pLine.FMapFile;
    pOptions.FLogFile = pLine.FLogFile;
    pOptions.FTrace = pLine.FTrace;
    pOptions.FScanTimeout = pLine.FScanTimeout;
    return true;
}

int RunPoll(const TPollOptions& pOptions, int pSignalFd, int pOutFd) {
    TRegisterMap map;
    if (!LoadMap(pOptions, map))
        return 1;
    // The register columns of the log and of the JSON lines: the map's entries, with the
    // data type, so that a log of the 32-bit copy never mixes with one of the 64-bit.
    std::vector<std::string> columns;
    columns.reserve(map.FRegs.size());
    for (const auto& reg : map.FRegs)
        columns.push_back(LogColumnName(reg, pOptions.FFloat32));
    std::unique_ptr<TPollLogFile> log;
    if (!pOptions.FLogFile.empty() && !(log = OpenLog(pOptions.FLogFile, columns)))
        return 1;
    TPollLoop loop(pOptions, pSignalFd, pOutFd, std::move(map), std::move(columns), std::move(log));
    return loop.Run();
}

int RunScanFromOptions(const TPollOptions& pOptions, int pSignalFd, int pOutFd) {
    TScanSettings scan;
    scan.FSerial = pOptions.FSerial;
    scan.FHost = pOptions.FHost;
    scan.FPort = pOptions.FPort;
    scan.FSerialPort = pOptions.FSerialPort;
    scan.FRates = {pOptions.FRate};
    scan.FParities = {pOptions.FParity};
    if (pOptions.FScanSweep) {
        scan.FRates.clear();
        for (const auto& choice : SerialPollRates)
            scan.FRates.push_back(choice.FRate);
        scan.FParities = {psNone, psEven, psOdd};
    }
    scan.FFirst = pOptions.FScanFirst;
    scan.FLast = pOptions.FScanLast;
    scan.FTimeOutMs = pOptions.FScanTimeout;
    if (pOptions.FTrace)
        scan.FTraffic = WriteTraceLine;
    return RunScan(std::move(scan), pOptions.FFormat == ofJSONLines, pSignalFd, pOutFd);
}
