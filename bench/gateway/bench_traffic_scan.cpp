// What the traffic rows cost a poll, and how soon a cancel ends a bus scan.
//
// 1. CPU time of this process (every thread) per poll of meter 1's block from the
//    simulated gateway, over TCP and over its serial pseudo-terminal, polling back to back:
//    rounds without an observer interleaved with rounds whose observer keeps every row in
//    a ring as the traffic window does. Min / median / max per mode and the ratio of the
//    medians.
// 2. The time from Cancel to the end of a scan, over TCP and serial, against a simulator
//    that never answers (the worst case: a probe is waiting when the cancel comes).
//   bench_traffic_scan [POLLS_PER_ROUND] [ROUNDS]      (default 400 polls, 5 rounds)
#include "gateway/poll/BusScan.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/poll/TrafficLog.h"
#include "tests/tools/SimProcess.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> pFigures) {
    std::sort(pFigures.begin(), pFigures.end());
    return pFigures[pFigures.size() / 2];
}

void Report(const char* pName, std::vector<double> pFigures, const char* pUnit) {
    std::sort(pFigures.begin(), pFigures.end());
    std::printf("%-40s min %8.1f  median %8.1f  max %8.1f %s\n", pName, pFigures.front(),
                Median(pFigures), pFigures.back(), pUnit);
}

// Microseconds of CPU per poll over pPolls polls; false when a poll failed.
bool Round(TPollTransport& pTransport, int pPolls, double& pMicroseconds) {
    const double cpu = CpuSeconds();
    for (int i = 0; i < pPolls; ++i)
        if (pTransport.Poll(0, 75).FOutcome != poOk)
            return false;
    pMicroseconds = 1e6 * (CpuSeconds() - cpu) / pPolls;
    return true;
}

bool CompareObserver(const char* pName, TPollTransport& pTransport, int pPolls, int pRounds) {
    TTrafficRing ring(10000);
    const TTrafficObserver keep = [&ring](const TTrafficRow& pRow) { ring.Add(pRow); };
    std::vector<double> without, with;
    double figure = 0;
    // A round of each first to warm up, not counted.
    pTransport.SetTrafficObserver(nullptr);
    if (!Round(pTransport, pPolls / 4 + 1, figure))
        return false;
    for (int round = 0; round < pRounds; ++round) {
        pTransport.SetTrafficObserver(nullptr);
        if (!Round(pTransport, pPolls, figure))
            return false;
        without.push_back(figure);
        pTransport.SetTrafficObserver(keep);
        if (!Round(pTransport, pPolls, figure))
            return false;
        with.push_back(figure);
    }
    pTransport.SetTrafficObserver(nullptr);
    const std::string a = std::string(pName) + ", no observer";
    const std::string b = std::string(pName) + ", rows kept in a ring";
    Report(a.c_str(), without, "us CPU/poll");
    Report(b.c_str(), with, "us CPU/poll");
    std::printf("%-40s %.3f (rows kept: %zu)\n",
                (std::string(pName) + ", ratio of medians").c_str(), Median(with) / Median(without),
                ring.Size());
    return true;
}

// Milliseconds from Cancel to the end of the scan, with the cancel pDelay into it.
double CancelLatency(const TScanSettings& pSettings, std::chrono::milliseconds pDelay) {
    TBusScan scan(pSettings);
    auto running = std::async(std::launch::async, [&] { return scan.Run(); });
    std::this_thread::sleep_for(pDelay);
    const auto cancelled = TClock::now();
    scan.Cancel();
    running.wait();
    return std::chrono::duration<double, std::milli>(TClock::now() - cancelled).count();
}

} // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string error;
    TSimProcess sim;
    if (!sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp"}, error)) {
        std::fprintf(stderr, "bench_traffic_scan: %s\n", error.c_str());
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::atoi(sim.FModbusPort.c_str()));
    std::printf("%d polls a round, %d rounds a mode, interleaved\n", polls, rounds);
    TTcpPollTransport tcp("127.0.0.1", port, true, 2000);
    TSerialPollTransport serial(sim.FSerialLink, br115200, psNone, 1, true);
    TTransportOptions byLength;
    byLength.FEndReplyByLength = true;
    serial.SetOptions(byLength);
    if (!CompareObserver("TCP, connection kept", tcp, polls, rounds) ||
        !CompareObserver("serial 115200, port kept", serial, std::max(10, polls / 4), rounds)) {
        std::fprintf(stderr, "bench_traffic_scan: a poll failed\n");
        return 1;
    }
    tcp.Client().Disconnect();
    serial.Close();

    TSimProcess silent;
    if (!silent.Start({ROVAN_GATEWAY_SIM, "--modbus-port", "0", "--no-ftp", "--silent"}, error)) {
        std::fprintf(stderr, "bench_traffic_scan: %s\n", error.c_str());
        return 1;
    }
    TScanSettings overTcp;
    overTcp.FHost = "127.0.0.1";
    overTcp.FPort = static_cast<uint16_t>(std::atoi(silent.FModbusPort.c_str()));
    overTcp.FTimeOutMs = 2000;
    TScanSettings overSerial;
    overSerial.FSerial = true;
    overSerial.FSerialPort = silent.FSerialLink;
    // A long wait: the cancel must not wait for it to pass.
    overSerial.FTimeOutMs = 2000;
    std::vector<double> tcpLatency, serialLatency;
    for (int round = 0; round < rounds; ++round) {
        // Cancels at different moments of a probe's wait.
        const auto delay = std::chrono::milliseconds(150 + 37 * round);
        tcpLatency.push_back(CancelLatency(overTcp, delay));
        serialLatency.push_back(CancelLatency(overSerial, delay));
    }
    Report("scan cancel to end, TCP (2000 ms wait)", tcpLatency, "ms");
    Report("scan cancel to end, serial (2000 ms wait)", serialLatency, "ms");
    return 0;
}
