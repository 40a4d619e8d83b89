// Overhead of one exchange through the connection: from queueing a read of 125
// registers to its completion on the main thread, over an openpty pair whose other end
// answers at once, minus RealSilentInterval (the silence that ends the reply, which is
// protocol time and not overhead). Reported as median and 99th percentile.
#include "serial_link/SerialLink.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counts every allocation of the process, to show what one exchange allocates.
std::atomic<uint64_t> GAllocations{0};

void* operator new(size_t ASize) {
    GAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(ASize == 0 ? 1 : ASize))
        return block;
    throw std::bad_alloc();
}
// gcc sees malloc behind operator new no more, and warns about free here wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* ABlock) noexcept {
    std::free(ABlock);
}
void operator delete(void* ABlock, size_t) noexcept {
    std::free(ABlock);
}

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class TCountingClient : public TModbusClientBase {
public:
    uint8_t ServerAddress() const override { return 1; }
    void DoneTransaction(TModbusTransaction& Transaction) override {
        LastReply = Transaction.Info.Reply;
        ++Done;
    }
    void ConnectionDestroying(TModbusConnection*) override {}
    int Done = 0;
    TServerReply LastReply = srNone;
};

// Answers every 8-byte query at once with the same 125-register reply.
void InstantPeer(int AHandle, const std::atomic<bool>& AStop) {
    std::vector<uint8_t> reply{0x01, 0x03, 250};
    for (int i = 0; i < 125; ++i) {
        reply.push_back(static_cast<uint8_t>(i >> 8));
        reply.push_back(static_cast<uint8_t>(i));
    }
    const uint16_t crc = ComputeCRC16(reply);
    reply.push_back(static_cast<uint8_t>(crc));
    reply.push_back(static_cast<uint8_t>(crc >> 8));
    size_t pending = 0;
    while (!AStop) {
        pollfd item{AHandle, POLLIN, 0};
        if (::poll(&item, 1, 20) <= 0)
            continue;
        uint8_t buffer[64];
        const ssize_t count = ::read(AHandle, buffer, sizeof buffer);
        if (count <= 0)
            break;
        pending += static_cast<size_t>(count);
        if (pending >= 8) {
            pending = 0;
            if (::write(AHandle, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        }
    }
}

void BM_ReadHoldingRegisters125Overhead(benchmark::State& state) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread peer(InstantPeer, master, std::cref(stop));
    std::vector<double> overheads;
    {
        TPlainMainThreadDispatcher dispatcher;
        TCountingClient client;
        TModbusConnection connection(dispatcher);
        connection.RegisterClient(&client);
        connection.SetBaudRate(br115200);
        connection.SetPort(name);
        connection.Open();
        const auto silence = std::chrono::milliseconds(connection.RealSilentInterval());
        const uint64_t allocationsBefore = GAllocations.load();
        for (auto _ : state) {
            const auto start = TClock::now();
            auto transaction = std::make_unique<TModbusTransaction>(
                static_cast<uint32_t>(connection.DetermineMaximumFrameSize()));
            transaction->Info.ID = connection.GetNextUniqueID();
            transaction->Info.Address = 1;
            TModbusBuffer& query = transaction->QueryBuffer();
            connection.EmitHeader(&client, query);
            query.PutByte(0x03);
            query.PutWordHiLo(0);
            query.PutWordHiLo(125);
            connection.EmitErrorCheck(query);
            const int before = client.Done;
            connection.EnqueueTransaction(std::move(transaction), &client);
            while (client.Done == before)
                dispatcher.WaitAndProcess(100ms);
            const std::chrono::duration<double> overhead = TClock::now() - start - silence;
            overheads.push_back(overhead.count());
            state.SetIterationTime(overhead.count());
            if (client.LastReply != srNormalReply) {
                state.SkipWithError("reply was not normal");
                break;
            }
        }
        // The test's own transaction (object and two buffers) is part of the count.
        state.counters["allocs_per_exchange"] =
            static_cast<double>(GAllocations.load() - allocationsBefore) /
            static_cast<double>(std::max<size_t>(overheads.size(), 1));
        connection.Close();
    }
    stop = true;
    peer.join();
    ::close(master);
    ::close(slave);
    if (overheads.empty())
        return;
    std::sort(overheads.begin(), overheads.end());
    state.counters["median_us"] = overheads[overheads.size() / 2] * 1e6;
    state.counters["p99_us"] =
        overheads[std::min(overheads.size() - 1, overheads.size() * 99 / 100)] * 1e6;
}
BENCHMARK(BM_ReadHoldingRegisters125Overhead)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
