// Runs probes: one poll per meter block of the module over the target's transport,
// within a time budget; probes of one serial port take turns (one master per bus).
#pragma once

#include "modbus_tcp/TcpClient.h"
#include "tools/exporter/Exposition.h"
#include "tools/exporter/ProbeRequest.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class TTcpConnectionPool;
class TTcpPollTransport;
class TSerialPollTransport;

// A probe's turn at its gateway (see TTcpConnectionPool), with the gateway's kept
// connection if there is one; given back when it ends, keeping the connection only when
// the probe says it is in step.
class TGatewayTurn {
public:
    TGatewayTurn(TTcpConnectionPool* pPool, std::string pHost, uint16_t pPort);
    ~TGatewayTurn();
    TGatewayTurn(const TGatewayTurn&) = delete;
    TGatewayTurn& operator=(const TGatewayTurn&) = delete;

    std::unique_ptr<TTcpPollTransport> FTransport;
    bool FKeep = false;

private:
    TTcpConnectionPool* FPool;
    std::string FHost;
    uint16_t FPort;
};

class TProber {
public:
    // pPool: where Modbus TCP connections are kept between probes (null: none kept, each
    // probe connects and closes).
    explicit TProber(TTcpConnectionPool* pPool = nullptr);
    ~TProber();
    TProber(const TProber&) = delete;
    TProber& operator=(const TProber&) = delete;

    // Polls the target's meters; every poll ends by pBudget from now. A target named by a
    // host name is resolved first, within the same budget. pTurn: the gateway's turn,
    // taken already (TryTakeTurn); pWait: how the probe's Modbus TCP waits wait (see
    // TTcpClient::SetWaitFunction; empty: in poll(2) on this thread).
    TProbeReport Probe(const TProbeTarget& pTarget, std::chrono::milliseconds pBudget,
                       std::unique_ptr<TGatewayTurn> pTurn = nullptr,
                       const TTcpClient::TWaitFunction& pWait = {});

    // For a TCP target given as an address, which a probe reaches without waiting for a
    // name lookup: takes the gateway's turn unless another probe has it, never waiting.
    // False for any other target, and while the gateway is another probe's.
    bool TryTakeTurn(const TProbeTarget& pTarget, std::unique_ptr<TGatewayTurn>& pTurn);

    // Any thread, at the end: every probe under way stops waiting (for a reply, for its
    // gateway's or its serial port's turn, for a name lookup) and ends at once, failed with
    // StoppingReason; a probe that starts later ends so before it begins. Probes given a
    // wait function are stopped by whoever gave it.
    void Stop();

    // Probes waiting now for their gateway's or their serial port's turn.
    size_t WaitingForATurn();

private:
    // One serial port's bus: a probe has it while FBusy. (A flag under a mutex rather than a
    // timed mutex: the same wait with a deadline, and every sanitizer follows it.)
    struct TBus {
        std::mutex FMutex;
        std::condition_variable FFreed;
        bool FBusy = false;
        // Probes waiting for the bus, or about to have it.
        size_t FWaiting = 0;
    };
    std::shared_ptr<TBus> SerialBus(const std::string& pPort);
    // A serial link under way, cancelled by Stop while it is noted.
    class TNotedLink;

    TTcpConnectionPool* FPool;
    std::mutex FLocksMutex;
    std::map<std::string, std::shared_ptr<TBus>> FSerialBuses;
    std::atomic<bool> FStopped{false};
    // Readable once stopped: the Modbus TCP waits of the probes on workers watch it.
    int FStopEvent = -1;
    std::mutex FLinksMutex;
    std::set<TSerialPollTransport*> FLinks;
};

// The exporter's own metrics, shared by the request threads.
class TExporterMetrics {
public:
    enum EOutcome { poSuccess, poFailure, poBadRequest, poOverloaded, poOutcomeCount };
    static constexpr std::array<double, 11> Buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

    void Count(EOutcome pOutcome) { ++FOutcomes[pOutcome]; }
    void Observe(double pSeconds);
    // Takes a place for a probe unless pLimit probes are running; false: none free.
    bool Enter(int pLimit);
    void Leave() { --FInFlight; }
    int InFlight() const { return FInFlight.load(); }
    std::string Exposition(const std::string& pVersion) const;

private:
    std::array<std::atomic<uint64_t>, poOutcomeCount> FOutcomes{};
    std::atomic<int> FInFlight{0};
    mutable std::mutex FHistogramMutex;
    std::array<uint64_t, Buckets.size()> FBucketCounts{};
    uint64_t FCount = 0;
    double FSum = 0;
};
