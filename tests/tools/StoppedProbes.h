// Probes a stop cuts short: two probes of one target on threads of their own, the second
// started while the first waits for its gateway, then the prober's Stop.
#pragma once

#include "tools/exporter/Prober.h"

#include <chrono>
#include <functional>
#include <thread>

struct TStoppedProbes {
    TProbeReport FPolling; // the first: it had the gateway and waited for its reply
    TProbeReport FWaiting; // the second: it waited for the gateway's turn
    // From the stop to the end of the later of the two.
    std::chrono::steady_clock::duration FEndedAfter{};
};

// pFirstWaits: whether the first probe's request has reached its gateway (looked at every
// 10 ms, for 5 s at most), so that the second one comes while the first has the gateway;
// the stop comes once the second waits for its turn (looked at the same way).
inline TStoppedProbes StopTwoProbes(TProber& pProber, const TProbeTarget& pTarget,
                                    std::chrono::milliseconds pBudget,
                                    const std::function<bool()>& pFirstWaits) {
    using namespace std::chrono_literals;
    TStoppedProbes stopped;
    std::thread first([&] { stopped.FPolling = pProber.Probe(pTarget, pBudget); });
    for (int i = 0; i < 500 && !pFirstWaits(); ++i)
        std::this_thread::sleep_for(10ms);
    std::thread second([&] { stopped.FWaiting = pProber.Probe(pTarget, pBudget); });
    for (int i = 0; i < 500 && pProber.WaitingForATurn() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    const auto stoppedAt = std::chrono::steady_clock::now();
    pProber.Stop();
    first.join();
    second.join();
    stopped.FEndedAfter = std::chrono::steady_clock::now() - stoppedAt;
    return stopped;
}
