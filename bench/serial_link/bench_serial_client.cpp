// Read-125-registers exchanges over a pty pair against a libmodbus RTU server: our
// client (through the connection's worker thread and main-thread delivery) and the
// libmodbus RTU client, in the same run. Our exchange ends only after RealSilentInterval
// of line silence; the counter "overhead_us" is the time beyond that.
#include "SerialLink.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// A pty pair with a libmodbus RTU server (address 1) on the master end.
class TServerLine {
public:
    TServerLine() {
        char name[256] = {};
        if (::openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        FName = name;
        termios t{};
        tcgetattr(FSlave, &t);
        cfmakeraw(&t);
        tcsetattr(FSlave, TCSANOW, &t);
        FContext = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        modbus_set_slave(FContext, 1);
        modbus_set_socket(FContext, FMaster);
        FMapping = modbus_mapping_new(0, 0, 200, 0);
        FThread = std::thread([this] {
            uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!FStop) {
                pollfd item{FMaster, POLLIN, 0};
                if (::poll(&item, 1, 20) <= 0)
                    continue;
                const int length = modbus_receive(FContext, query);
                if (length > 0)
                    modbus_reply(FContext, query, length, FMapping);
            }
        });
    }
    ~TServerLine() {
        FStop = true;
        FThread.join();
        modbus_mapping_free(FMapping);
        modbus_free(FContext);
        ::close(FMaster);
        ::close(FSlave);
    }
    const std::string& Name() const { return FName; }

private:
    int FMaster = -1, FSlave = -1;
    std::string FName;
    modbus_t* FContext;
    modbus_mapping_t* FMapping;
    std::atomic<bool> FStop{false};
    std::thread FThread;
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
