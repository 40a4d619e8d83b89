// Round trips per second of a 125-register read over loopback, our client against the
// libmodbus client, both talking to the same libmodbus server in this process. The two
// benchmarks run interleaved in several rounds; the summary compares their median rates
// (wall-clock time) and prints the ratio ours / libmodbus.
#include "modbus_tcp/ModbusTcpClient.h"
#include "tests/modbus_tcp/TestPeers.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// 125 is the most holding registers one Modbus read may ask for; both clients use this constant,
// so they carry the same payload.
constexpr uint16_t Registers = 125;

void ReadWithRovan(benchmark::State& pState, uint16_t pPort) {
    TModbusTcpClient client;
    // As the test program sets it up for polling.
    client.SetHost("127.0.0.1");
    client.SetPort(pPort);
    client.SetAutoConnect(false);
    client.SetBaseRegister(0);
    client.SetUnitID(0);
    client.SetReadTimeout(100);
    // The connection is made before the timed loop, so the measured time covers reads on an open
    // connection and not its set-up.
    client.Connect();
    std::array<uint16_t, Registers> values{};
    for (auto _ : pState) {
        if (!client.ReadHoldingRegisters(0, Registers, values)) {
            pState.SkipWithError("read failed");
            // SkipWithError does not leave a range-based loop by itself, so the break is needed to
            // stop reading.
            break;
        }
        benchmark::DoNotOptimize(values.data());
    }
    // One register is checked against the server's image after timing ends, so the check adds
    // nothing to the measured round trips.
    if (values[1] != ImageHoldingRegister(1))
        pState.SkipWithError("wrong values");
    client.Disconnect();
}

void ReadWithLibmodbus(benchmark::State& pState, uint16_t pPort) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", pPort);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        pState.SkipWithError("libmodbus cannot connect");
        // The condition above also holds when no context was created, so only an existing one is
        // freed.
        if (ctx != nullptr)
            modbus_free(ctx);
        return;
    }
    // Matches the unit ID 0 given to the other client, keeping the two requests alike.
    modbus_set_slave(ctx, 0);
    std::array<uint16_t, Registers> values{};
    for (auto _ : pState) {
        // libmodbus returns the number of registers read, or -1 on failure, so anything but the
        // full count is an error.
        if (modbus_read_registers(ctx, 0, Registers, values.data()) != Registers) {
            pState.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(values.data());
    }
    if (values[1] != ImageHoldingRegister(1))
        pState.SkipWithError("wrong values");
    modbus_close(ctx);
    modbus_free(ctx);
}

// Console output plus the round-trip rate of every repetition, for the summary.
class TRateReporter : public benchmark::ConsoleReporter {
public:
    // With repetitions the library also reports aggregates such as mean and median; the run_type
    // test keeps these out of the rates, along with failed runs. The time is in seconds: 10,000
    // iterations in 0.5 s give 20,000 round trips/s. The key is the registered name without
    // suffixes such as "/real_time", so main can look it up unchanged.
    void ReportRuns(const std::vector<Run>& pReports) override {
        ConsoleReporter::ReportRuns(pReports);
        for (const Run& run : pReports)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                run.real_accumulated_time > 0)
                FRates[run.run_name.function_name].push_back(static_cast<double>(run.iterations) /
                                                             run.real_accumulated_time);
    }

    // Sorts a copy, so FRates keeps the order of the runs for PrintRates. With eight rates it
    // averages sorted items 3 and 4, counting from 0; with no rates it returns 0, which main tests
    // before dividing.
    double Median(const std::string& pName) const {
        const auto found = FRates.find(pName);
        if (found == FRates.end() || found->second.empty())
            return 0;
        std::vector<double> rates = found->second;
        std::sort(rates.begin(), rates.end());
        const size_t n = rates.size();
        return n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    }

    void PrintRates(const std::string& pName) const {
        const auto found = FRates.find(pName);
        std::printf("%-28s", pName.c_str());
        if (found != FRates.end())
            for (const double rate : found->second)
                std::printf(" %8.0f", rate);
        std::printf("   median %8.0f round trips/s\n", Median(pName));
    }

private:
    std::map<std::string, std::vector<double>> FRates;
};

} // namespace

int main(int argc, char** argv) {
    TLibmodbusServer server;
    const uint16_t port = server.Port();
    // Real time sets both the iteration count and the rate, since CPU time would leave out waiting
    // for the server's reply.
    benchmark::RegisterBenchmark("ReadHolding125/rovan", [port](benchmark::State& s) {
        ReadWithRovan(s, port);
    })->UseRealTime();
    benchmark::RegisterBenchmark("ReadHolding125/libmodbus", [port](benchmark::State& s) {
        ReadWithLibmodbus(s, port);
    })->UseRealTime();

    // Defaults: several interleaved rounds; flags on the command line override them.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=8";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string minTime = "--benchmark_min_time=0.5";
    // The defaults go right after the program name and before the user's flags, because the last
    // value parsed for a flag wins. The strings are named variables since args holds pointers into
    // them.
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), minTime.data()});
    int count = static_cast<int>(args.size());
    // Initialize removes the flags it recognises and lowers count, so whatever remains is reported
    // as unrecognised.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    TRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nRound trips per second, every round (wall-clock time):\n");
    reporter.PrintRates("ReadHolding125/rovan");
    reporter.PrintRates("ReadHolding125/libmodbus");
    const double ours = reporter.Median("ReadHolding125/rovan");
    const double theirs = reporter.Median("ReadHolding125/libmodbus");
    if (ours > 0 && theirs > 0)
        std::printf("Ratio rovan / libmodbus (medians): %.3f\n", ours / theirs);
    return 0;
}
