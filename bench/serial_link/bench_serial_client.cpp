// Read-125-registers exchanges over a pty pair against a libmodbus RTU server: our
// client (through the connection's worker thread and main-thread delivery) and the
// libmodbus RTU client, in the same run. Our exchange ends only after RealSilentInterval
// of line silence; the counter "overhead_us" is the time beyond that.
#include "serial_link/SerialLink.h"
#include "tests/peers/PtyPair.h"
#include "tests/peers/RtuPeer.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <chrono>

namespace {

// A pty pair with a libmodbus RTU server (address 1) on the master end.
class TServerLine {
public:
    TServerLine() { FPeer.Start(); }
    const std::string& Name() const { return FLine.SlaveName(); }

private:
    TPtyPair FLine;
    TRtuPeer FPeer{FLine.Master(), 1, 0, 0, 200, 0};
};

void BM_OurClientRead125(benchmark::State& state) {
    TServerLine line;
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    connection.SetPort(line.Name());
    connection.SetParity(psNone);
    connection.SetBaudRate(br115200);
    TModbusClient client;
    client.SetConnection(&connection);
    connection.Open();
    bool done = false;
    TServerReply reply = srNone;
    client.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                        uint16_t, const TRegValues&) {
        reply = i.Reply;
        done = true;
    };
    const double silence = connection.RealSilentInterval() / 1000.0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        done = false;
        client.ReadHoldingRegisters(0, 125);
        while (!done)
            dispatcher.WaitAndProcess(std::chrono::milliseconds(50));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (reply != srNormalReply)
            state.SkipWithError("no normal reply");
    }
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["silence_ms"] = silence * 1000;
    state.counters["overhead_us"] =
        (total / static_cast<double>(state.iterations()) - silence) * 1e6;
}
BENCHMARK(BM_OurClientRead125)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LibmodbusClientRead125(benchmark::State& state) {
    TServerLine line;
    modbus_t* client = modbus_new_rtu(line.Name().c_str(), 115200, 'N', 8, 1);
    modbus_set_slave(client, 1);
    if (modbus_connect(client) != 0) {
        state.SkipWithError("connect");
        modbus_free(client);
        return;
    }
    uint16_t values[125];
    for (auto _ : state)
        if (modbus_read_registers(client, 0, 125, values) != 125)
            state.SkipWithError("read");
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    modbus_close(client);
    modbus_free(client);
}
BENCHMARK(BM_LibmodbusClientRead125)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
