/*
 * Scans a range of addresses with one-register reads and reports which of them answer. Run picks
 * the serial or the TCP loop; both look at FCancel before a probe, poll, sort the outcome into the
 * report and call the progress event. Each loop publishes its transport under FLock so that Cancel
 * can interrupt a wait from another thread, and withdraws it before the transport is destroyed.
 * ScanProbeCount follows the same address and pair rules as the loops, so FDone can be measured
 * against FTotal.
 */
#include "gateway/poll/BusScan.h"

#include "common/ModbusProtocol.h"
#include "gateway/registers/GatewayTexts.h"

#include <algorithm>
#include <cstdlib>

namespace {

using TClock = std::chrono::steady_clock;

double MillisecondsSince(TClock::time_point pStart) {
    return std::chrono::duration<double, std::milli>(TClock::now() - pStart).count();
}

} // namespace

size_t ScanProbeCount(const TScanSettings& pSettings) {
    const int first = std::max<int>(pSettings.FFirst, 1);
    // From 0 to 10 gives 10 - 1 + 1 = 10 probes. A reversed range gives 0; without the test its
    // negative difference could become a huge size_t.
    const size_t addresses = pSettings.FLast >= first ? size_t(pSettings.FLast - first + 1) : 0;
    if (!pSettings.FSerial)
        return addresses;
    // 10 addresses at 2 rates and 3 parities make 60 probes. An empty rate or parity list gives 0,
    // and RunSerial then probes nothing.
    return addresses * pSettings.FRates.size() * pSettings.FParities.size();
}

std::chrono::milliseconds ScanProbeTime(const TScanSettings& pSettings) {
    if (!pSettings.FSerial)
        return std::chrono::milliseconds(pSettings.FTimeOutMs ? pSettings.FTimeOutMs
                                                              : DefaultTcpScanTimeOutMs);
    // The query on the line at the slowest rate tried (8 characters of 11 bits), the wait,
    // and the silences that end the frames (16 ms at least each).
    uint32_t slowest = 115200;
    // The start value is also the ceiling: a list with no readable rate leaves 115200 in place.
    for (const TBaudRate rate : pSettings.FRates)
        // A rate outside the window's list reads as 0 ("?") and is left out.
        if (const auto bits = static_cast<uint32_t>(std::strtoul(RateText(rate), nullptr, 10)))
            slowest = std::min(slowest, bits);
    // Rounded up to whole milliseconds: at 9600 the query takes 88000 / 9600 = 9.17, so 10. With
    // the default wait the estimate is 200 + 10 + 32 = 242 ms.
    const uint32_t query = (8 * 11 * 1000 + slowest - 1) / slowest;
    return std::chrono::milliseconds(
        (pSettings.FTimeOutMs ? pSettings.FTimeOutMs : DefaultSerialScanTimeOutMs) + query + 32);
}

TScanReport TBusScan::Run(const TProgressEvent& pProgress) {
    return FSettings.FSerial ? RunSerial(pProgress) : RunTcp(pProgress);
}

void TBusScan::Cancel() {
    // Set before the pointers are looked at: a scan that has not published its transport yet finds
    // the flag instead, and starts no probe.
    FCancel = true;
    const std::lock_guard lock(FLock);
    if (FTcpClient)
        FTcpClient->Cancel();
    if (FSerialTransport)
        FSerialTransport->Cancel();
}

TScanReport TBusScan::RunSerial(const TProgressEvent& pProgress) {
    TScanReport report;
    TScanProgress progress;
    progress.FTotal = ScanProbeCount(FSettings);
    const uint8_t first = std::max<uint8_t>(FSettings.FFirst, 1);
    const uint32_t timeOut =
        FSettings.FTimeOutMs ? FSettings.FTimeOutMs : DefaultSerialScanTimeOutMs;
    for (const TBaudRate rate : FSettings.FRates)
        for (const TParityScheme parity : FSettings.FParities) {
            // The port stays open for the addresses of one rate and parity.
            TSerialPollTransport transport(FSettings.FSerialPort, rate, parity, first, true);
            // One attempt each; a probe that is answered need not wait for the silence
            // after the reply.
            TTransportOptions options;
            options.FReplyTimeOutMs = timeOut;
            options.FMaxRetries = 1;
            options.FEndReplyByLength = true;
            transport.SetOptions(options);
            // The transport closes its connection when the observer changes, so this comes before
            // the first Poll opens the port.
            transport.SetTrafficObserver(FSettings.FTraffic);
            {
                const std::lock_guard lock(FLock);
                FSerialTransport = &transport;
            }
            // Declared after the transport and so destroyed before it, on the early returns too.
            // The lock makes a Cancel either finish its call on a live transport or find null.
            struct TForget {
                TBusScan& FScan;
                ~TForget() {
                    const std::lock_guard lock(FScan.FLock);
                    FScan.FSerialTransport = nullptr;
                }
            } forget{*this};
            // The counter is an int because a uint8_t would wrap from 255 to 0 and never pass an
            // FLast of 255.
            for (int address = first; address <= FSettings.FLast; ++address) {
                if (FCancel) {
                    report.FEnd = snCancelled;
                    return report;
                }
                transport.SetAddress(static_cast<uint8_t>(address));
                const auto start = TClock::now();
                const TPollResult result = transport.Poll(FSettings.FRegister, 1);
                const double answerMs = MillisecondsSince(start);
                // A cancelled probe is not counted, as it says nothing about its address.
                if (result.FOutcome == poCancelled) {
                    report.FEnd = snCancelled;
                    return report;
                }
                ++report.FProbes;
                // A lost port ends the whole scan, with the remaining rates and parities; a
                // missing or garbled reply just moves on to the next address.
                if (result.FOutcome == poPortFailed || result.FOutcome == poDeviceLost) {
                    report.FEnd = snFailed;
                    report.FError = result.ErrorText();
                    return report;
                }
                TScanFound found;
                found.FAddress = static_cast<uint8_t>(address);
                found.FRate = rate;
                found.FParity = parity;
                found.FAnswerMs = answerMs;
                const bool answered = result.FOutcome == poOk || result.FOutcome == poException;
                if (result.FOutcome == poOk && !result.FRegisters.empty())
                    found.FFirmware = result.FRegisters[0];
                found.FException = result.FOutcome == poException;
                found.FExceptionCode = result.FExceptionCode;
                if (answered)
                    report.FFound.push_back(found);
                progress.FDone = report.FProbes;
                progress.FAddress = found.FAddress;
                progress.FRate = rate;
                progress.FParity = parity;
                // The pointer leads into FFound, where a later push_back may move the entries: a
                // callback that wants to keep the device must copy it.
                if (pProgress)
                    pProgress(progress, answered ? &report.FFound.back() : nullptr);
            }
        }
    // FEnd still has its default, snCompleted, since the other endings return from inside the
    // loop. A cancel that comes after the last probe's reply does not change it.
    return report;
}

TScanReport TBusScan::RunTcp(const TProgressEvent& pProgress) {
    TScanReport report;
    TScanProgress progress;
    progress.FTotal = ScanProbeCount(FSettings);
    const uint32_t timeOut = FSettings.FTimeOutMs ? FSettings.FTimeOutMs : DefaultTcpScanTimeOutMs;
    // One connection for the whole scan, made again when the gateway closes it (some close
    // on a unit id they do not serve).
    TTcpPollTransport transport(FSettings.FHost, FSettings.FPort, true, timeOut);
    transport.SetTrafficObserver(FSettings.FTraffic);
    {
        const std::lock_guard lock(FLock);
        FTcpClient = &transport.Client();
        // A Cancel that ran before the pointer was published could set just the flag, so it is
        // passed on to the client here, under the same lock.
        if (FCancel)
            FTcpClient->Cancel();
    }
    struct TForget {
        TBusScan& FScan;
        ~TForget() {
            const std::lock_guard lock(FScan.FLock);
            FScan.FTcpClient = nullptr;
        }
    } forget{*this};

    const uint8_t first = std::max<uint8_t>(FSettings.FFirst, 1);
    for (int address = first; address <= FSettings.FLast; ++address) {
        if (FCancel) {
            report.FEnd = snCancelled;
            return report;
        }
        transport.SetAddress(static_cast<uint8_t>(address));
        const auto start = TClock::now();
        const TPollResult result = transport.Poll(FSettings.FRegister, 1);
        if (result.FOutcome == poCancelled) {
            report.FEnd = snCancelled;
            return report;
        }
        // Nobody to ask at that address and port (a closed or reset connection is made
        // again by the next probe).
        if (result.FOutcome == poRefused || result.FOutcome == poHostNotFound ||
            result.FOutcome == poOsError) {
            report.FEnd = snFailed;
            report.FError = result.ErrorText();
            return report;
        }
        ++report.FProbes;
        const bool answered = result.FOutcome == poOk || result.FOutcome == poException;
        const TScanFound* listed = nullptr;
        if (answered) {
            TScanFound found;
            found.FAddress = static_cast<uint8_t>(address);
            // Poll connects when there is no connection yet, so the time of such a probe includes
            // connecting.
            found.FAnswerMs = MillisecondsSince(start);
            found.FException = result.FOutcome == poException;
            found.FExceptionCode = result.FExceptionCode;
            // The gateway's "path unavailable" and "target failed to respond": it is there,
            // the unit id has no device.
            found.FNoDevice =
                found.FException && (found.FExceptionCode == Exc_GatewayPathUnavailable ||
                                     found.FExceptionCode == Exc_GatewayTargetNoResponse);
            if (!result.FRegisters.empty())
                found.FFirmware = result.FRegisters[0];
            // Exception 2 from a unit puts it in FFound, exception 11 in FNoDevice. The progress
            // event gets a pointer in both cases and must look at FNoDevice to tell them apart.
            auto& list = found.FNoDevice ? report.FNoDevice : report.FFound;
            list.push_back(found);
            listed = &list.back();
        }
        progress.FDone = report.FProbes;
        progress.FAddress = static_cast<uint8_t>(address);
        if (pProgress)
            pProgress(progress, listed);
    }
    transport.Client().Disconnect();
    return report;
}
