#include "tools/exporter/Prober.h"

#include "common/HostNames.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/poll/MeterReader.h"
#include "tools/exporter/ConnectionPool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

using namespace std::chrono;

namespace {

// A meter's readout from the reader's reading of its block, laid out by pLayout.
void FillReadout(TMeterReading& pReading, std::shared_ptr<const TMeterLayout> pLayout,
                 TMeterReadout& pReadout) {
    pReadout.FException = pReading.FResult.FOutcome == poException;
    pReadout.FExceptionCode = pReading.FResult.FExceptionCode;
    if (!pReading.Succeeded()) {
        pReadout.FError = pReading.FailureReason();
        return;
    }
    pReadout.FLayout = std::move(pLayout);
    pReadout.FRead = true;
    pReadout.FAvailable = pReading.FAvailable;
    pReadout.FValues = std::move(pReading.FValues);
}

uint32_t MillisecondsLeft(steady_clock::time_point pDeadline) {
    const auto left = duration_cast<milliseconds>(pDeadline - steady_clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

} // namespace

class TProber::TNotedLink {
public:
    TNotedLink(TProber& pProber, TSerialPollTransport& pLink) : FProber(pProber), FLink(pLink) {
        const std::lock_guard lock(FProber.FLinksMutex);
        FProber.FLinks.insert(&FLink);
        // Stopped before it was noted: Stop has been through the list already.
        if (FProber.FStopped)
            FLink.Cancel();
    }
    ~TNotedLink() {
        const std::lock_guard lock(FProber.FLinksMutex);
        FProber.FLinks.erase(&FLink);
    }
    TNotedLink(const TNotedLink&) = delete;
    TNotedLink& operator=(const TNotedLink&) = delete;

private:
    TProber& FProber;
    TSerialPollTransport& FLink;
};

TProber::TProber(TTcpConnectionPool* pPool)
    : FPool(pPool), FStopEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TProber::~TProber() {
    if (FStopEvent >= 0)
        ::close(FStopEvent);
}

void TProber::Stop() {
    FStopped = true;
    // The pool first: a probe waiting for its gateway's turn must not get it once the stop
    // has woken the others, connect and start reading after the stop.
    if (FPool)
        FPool->Stop();
    if (FStopEvent >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(FStopEvent, &one, sizeof one);
    }
    std::vector<std::shared_ptr<TBus>> buses;
    {
        const std::lock_guard lock(FLocksMutex);
        for (const auto& [port, bus] : FSerialBuses)
            buses.push_back(bus);
    }
    for (const auto& bus : buses) {
        // Under the bus's lock, so that a probe about to wait for it sees the stop first.
        { const std::lock_guard lock(bus->FMutex); }
        bus->FFreed.notify_all();
    }
    const std::lock_guard lock(FLinksMutex);
    for (TSerialPollTransport* link : FLinks)
        link->Cancel();
}

size_t TProber::WaitingForATurn() {
    size_t waiting = FPool ? FPool->Waiting() : 0;
    std::vector<std::shared_ptr<TBus>> buses;
    {
        const std::lock_guard lock(FLocksMutex);
        for (const auto& [port, bus] : FSerialBuses)
            buses.push_back(bus);
    }
    for (const auto& bus : buses) {
        const std::lock_guard lock(bus->FMutex);
        waiting += bus->FWaiting;
    }
    return waiting;
}

TGatewayTurn::TGatewayTurn(TTcpConnectionPool* pPool, std::string pHost, uint16_t pPort)
    : FPool(pPool), FHost(std::move(pHost)), FPort(pPort) {}

TGatewayTurn::~TGatewayTurn() {
    if (FPool)
        FPool->Give(FHost, FPort, FKeep ? std::move(FTransport) : nullptr);
}

bool TProber::TryTakeTurn(const TProbeTarget& pTarget, std::unique_ptr<TGatewayTurn>& pTurn) {
    pTurn.reset();
    if (pTarget.FSerial || pTarget.FHostIsName)
        return false;
    const std::string host = IPv4Text(pTarget.FIPv4);
    std::unique_ptr<TTcpPollTransport> transport;
    if (FPool && !FPool->TryTake(host, pTarget.FPort, transport))
        return false;
    pTurn = std::make_unique<TGatewayTurn>(FPool, host, pTarget.FPort);
    pTurn->FTransport = std::move(transport);
    return true;
}

std::shared_ptr<TProber::TBus> TProber::SerialBus(const std::string& pPort) {
    std::lock_guard lock(FLocksMutex);
    auto& entry = FSerialBuses[pPort];
    if (!entry)
        entry = std::make_shared<TBus>();
    return entry;
}

TProbeReport TProber::Probe(const TProbeTarget& pTarget, milliseconds pBudget,
                            std::unique_ptr<TGatewayTurn> pTurn,
                            const TTcpClient::TWaitFunction& pWait) {
    const auto start = steady_clock::now();
    const auto deadline = start + pBudget;
    const TExporterModule& module = *pTarget.FModule;
    const auto count = static_cast<uint16_t>(module.FMap.FMBRegCount & 0xFFFF);
    TProbeReport report;
    for (int meter : module.FMeters) {
        report.FMeters.emplace_back();
        report.FMeters.back().FMeter = meter;
    }
    // Without a wait function of the caller's, the Modbus TCP waits are poll(2) here, on the
    // socket and on the stop.
    TTcpClient::TWaitFunction stopWait;
    if (!pWait && FStopEvent >= 0)
        stopWait = [this](int pFd, short pEvents, int pTimeoutMs, short& pRevents) {
            pollfd fds[2] = {{pFd, pEvents, 0}, {FStopEvent, POLLIN, 0}};
            const int rc = ::poll(fds, 2, pTimeoutMs);
            if (rc > 0 && fds[1].revents != 0) {
                errno = ECANCELED;
                return -1;
            }
            pRevents = fds[0].revents;
            return rc;
        };
    const TTcpClient::TWaitFunction& wait = pWait ? pWait : stopWait;
    if (FStopped)
        report.FError = StoppingReason;
    // The meters' blocks as the reader reads them: each with its layout, made once with
    // the module's map. A meter without one is not polled.
    std::vector<TBlockToRead> blocks;
    std::vector<std::shared_ptr<const TMeterLayout>> layouts;
    for (auto& readout : report.FMeters) {
        const auto layout = module.FLayouts.find(readout.FMeter);
        if (layout == module.FLayouts.end() || !layout->second) {
            readout.FError = "the module's map is not loaded";
            continue;
        }
        TBlockToRead block;
        block.FRegs = &layout->second->FRegs;
        block.FBlock.FMeter = readout.FMeter;
        block.FBlock.FBaseAddress =
            static_cast<uint16_t>(BaseAddress(module.FFloat32, readout.FMeter - 1));
        block.FBlock.FCount = count;
        block.FBlock.FSequence = module.FByteSequence;
        block.FBlock.FFloat32 = module.FFloat32;
        // Both transports: a block whose first register holds 0xFFFF has no data.
        block.FBlock.FAvailabilityRule = true;
        blocks.push_back(block);
        layouts.push_back(layout->second);
    }
    TReadOptions options;
    options.FTransport.FReplyTimeOutMs = module.FTimeoutMs;
    // Polls every meter; true when each got its answer (values or an exception), so that
    // the connection is in step for the next probe. pReconnect, for a kept connection:
    // called when the first poll finds it gone; it gives the transport to poll again with.
    auto pollAll = [&](TPollTransport& pTransport,
                       const std::function<TPollTransport*()>& pReconnect) -> bool {
        TMetersReading read = ReadMeters(pTransport, blocks, options, deadline, pReconnect);
        size_t next = 0;
        for (auto& readout : report.FMeters) {
            if (!readout.FError.empty())
                continue; // no layout: not polled
            FillReadout(read.FReadings[next], layouts[next], readout);
            ++next;
        }
        return read.FInStep;
    };
    if (!report.FError.empty()) {
        // Stopped before it began: nothing is polled.
    } else if (pTarget.FSerial) {
        const auto bus = SerialBus(pTarget.FSerialPort);
        bool mine = false;
        {
            std::unique_lock lock(bus->FMutex);
            ++bus->FWaiting;
            mine = bus->FFreed.wait_until(lock, deadline, [&] {
                return !bus->FBusy || FStopped;
            }) && !FStopped;
            --bus->FWaiting;
            if (mine)
                bus->FBusy = true;
        }
        // Gives the bus back on every way out of the poll.
        struct TRelease {
            TBus* FBus;
            ~TRelease() {
                if (!FBus)
                    return;
                {
                    std::lock_guard lock(FBus->FMutex);
                    FBus->FBusy = false;
                }
                FBus->FFreed.notify_one();
            }
        } release{mine ? bus.get() : nullptr};
        if (!mine) {
            report.FError =
                FStopped ? StoppingReason : "the serial port stayed busy for the whole time-out";
        } else {
            TSerialPollTransport transport(pTarget.FSerialPort, module.FBaud, module.FParity,
                                           pTarget.FAddress, true);
            const TNotedLink noted(*this, transport);
            // A reply ends as soon as its announced length has arrived; one attempt each.
            options.FTransport.FEndReplyByLength = true;
            options.FTransport.FMaxRetries = 1;
            pollAll(transport, {});
        }
    } else if (TProbeTarget resolved = pTarget; !ResolveProbeHost(
                   resolved, milliseconds(MillisecondsLeft(deadline)), report.FError, &FStopped)) {
        // A name that cannot be resolved in time, or whose address the module does not
        // allow: nothing is polled.
    } else {
        // The address that was checked, as text the client takes literally: no second
        // reading of what the URL said.
        const std::string host = IPv4Text(resolved.FIPv4);
        auto connect = [&] {
            auto made = std::make_unique<TTcpPollTransport>(
                host, pTarget.FPort, true, std::min(MillisecondsLeft(deadline), module.FTimeoutMs));
            made->Client().SetNumericHostOnly(true);
            made->Client().SetWaitFunction(wait);
            return made;
        };
        // The target's turn: another probe of the same gateway finishes first. The turn
        // ends on every path, keeping the connection only when it is in step.
        if (!pTurn) {
            std::unique_ptr<TTcpPollTransport> kept;
            if (FPool && !FPool->Take(host, pTarget.FPort, deadline, kept)) {
                report.FError = FStopped
                                    ? StoppingReason
                                    : "the gateway's connection stayed busy for the whole time-out";
                report.FSuccess = false;
                report.FDurationSeconds = duration<double>(steady_clock::now() - start).count();
                return report;
            }
            pTurn = std::make_unique<TGatewayTurn>(FPool, host, pTarget.FPort);
            pTurn->FTransport = std::move(kept);
        }
        // A turn granted as the exporter stops is given back unused (the kept connection
        // with it: nothing was asked on it).
        if (FStopped) {
            pTurn->FKeep = true;
            report.FError = StoppingReason;
            report.FSuccess = false;
            report.FDurationSeconds = duration<double>(steady_clock::now() - start).count();
            return report;
        }
        std::unique_ptr<TTcpPollTransport>& transport = pTurn->FTransport;
        const bool kept = transport != nullptr;
        if (kept)
            transport->Client().SetWaitFunction(wait);
        else
            transport = connect();
        transport->SetAddress(pTarget.FAddress);
        const bool inStep = pollAll(*transport, [&]() -> TPollTransport* {
            if (!kept)
                return nullptr;
            transport = connect();
            transport->SetAddress(pTarget.FAddress);
            return transport.get();
        });
        // Kept for the next probe only when every reply came in step; otherwise closed.
        // A kept connection waits in poll(2) again, whoever takes it next.
        transport->Client().SetWaitFunction({});
        if (FPool && inStep)
            pTurn->FKeep = true;
        else
            transport->Client().Disconnect();
    }
    report.FSuccess = report.FError.empty();
    for (const auto& readout : report.FMeters) {
        if (!readout.FRead) {
            report.FSuccess = false;
            if (report.FError.empty()) {
                report.FFailedMeter = readout.FMeter;
                report.FError = readout.FError.empty() ? "not read" : readout.FError;
            }
        }
    }
    report.FDurationSeconds = duration<double>(steady_clock::now() - start).count();
    return report;
}

void TExporterMetrics::Observe(double pSeconds) {
    std::lock_guard lock(FHistogramMutex);
    for (size_t i = 0; i < Buckets.size(); ++i)
        if (pSeconds <= Buckets[i])
            ++FBucketCounts[i];
    ++FCount;
    FSum += pSeconds;
}

bool TExporterMetrics::Enter(int pLimit) {
    int current = FInFlight.load();
    do {
        if (current >= pLimit)
            return false;
    } while (!FInFlight.compare_exchange_weak(current, current + 1));
    return true;
}

std::string TExporterMetrics::Exposition(const std::string& pVersion) const {
    std::string out;
    AppendFamilyHeader(out, "rovan_exporter_build_info",
                       "The exporter's version, as a label; the value is always 1.", "gauge");
    out += "rovan_exporter_build_info{version=\"" + EscapeLabelValue(pVersion) + "\"} 1\n";
    AppendFamilyHeader(out, "rovan_exporter_probes_total", "Probe requests by outcome.", "counter");
    static constexpr const char* Names[poOutcomeCount] = {"success", "failure", "bad_request",
                                                          "overloaded"};
    for (int i = 0; i < poOutcomeCount; ++i)
        out += std::string("rovan_exporter_probes_total{outcome=\"") + Names[i] + "\"} " +
               std::to_string(FOutcomes[static_cast<size_t>(i)].load()) + "\n";
    AppendFamilyHeader(out, "rovan_exporter_probes_in_flight", "Probes running now.", "gauge");
    out += "rovan_exporter_probes_in_flight " + std::to_string(FInFlight.load()) + "\n";
    AppendFamilyHeader(out, "rovan_exporter_probe_duration_seconds", "How long the probes took.",
                       "histogram");
    std::lock_guard lock(FHistogramMutex);
    for (size_t i = 0; i < Buckets.size(); ++i)
        out += "rovan_exporter_probe_duration_seconds_bucket{le=\"" + SampleValueText(Buckets[i]) +
               "\"} " + std::to_string(FBucketCounts[i]) + "\n";
    out += "rovan_exporter_probe_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(FCount) +
           "\n";
    out += "rovan_exporter_probe_duration_seconds_sum " + SampleValueText(FSum) + "\n";
    out += "rovan_exporter_probe_duration_seconds_count " + std::to_string(FCount) + "\n";
    return out;
}
