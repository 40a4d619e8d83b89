#include "ConnectionPool.h"

using namespace std::chrono;

TTcpConnectionPool::TTcpConnectionPool(size_t pMaxIdle, milliseconds pIdleTime)
    : FMaxIdle(pMaxIdle), FIdleTime(pIdleTime) {
    if (FMaxIdle > 0)
        FSweeper = std::thread([this] { Sweep(); });
}

TTcpConnectionPool::~TTcpConnectionPool() {
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FSweeper.joinable())
        FSweeper.join();
}

std::string TTcpConnectionPool::Key(const std::string& pHost, uint16_t pPort) {
    return pHost + ":" + std::to_string(pPort);
}

void TTcpConnectionPool::Expire(steady_clock::time_point pNow, size_t pKeep,
                                std::list<TIdle>& pDrop) {
    while (!FIdle.empty() && (FIdle.size() > pKeep || pNow - FIdle.front().FSince >= FIdleTime)) {
        pDrop.splice(pDrop.end(), FIdle, FIdle.begin());
        ++FClosed;
    }
}

std::unique_ptr<TTcpPollTransport> TTcpConnectionPool::Take(const std::string& pHost,
                                                            uint16_t pPort) {
    if (FMaxIdle == 0)
        return nullptr;
    std::list<TIdle> drop;
    std::unique_ptr<TTcpPollTransport> taken;
    {
        std::lock_guard lock(FMutex);
        Expire(steady_clock::now(), FMaxIdle, drop);
        const std::string key = Key(pHost, pPort);
        // The most recently used connection of the target: the likeliest to be alive.
        for (auto it = FIdle.rbegin(); it != FIdle.rend(); ++it)
            if (it->FKey == key) {
                taken = std::move(it->FTransport);
                FIdle.erase(std::next(it).base());
                ++FReused;
                break;
            }
    }
    return taken; // what expired closes here, outside the lock
}

void TTcpConnectionPool::Give(const std::string& pHost, uint16_t pPort,
                              std::unique_ptr<TTcpPollTransport> pTransport) {
    if (FMaxIdle == 0 || !pTransport || !pTransport->Client().Connected())
        return;
    std::list<TIdle> drop;
    {
        std::lock_guard lock(FMutex);
        if (FStopping)
            return;
        FIdle.push_back({Key(pHost, pPort), std::move(pTransport), steady_clock::now()});
        Expire(steady_clock::now(), FMaxIdle, drop);
    }
}

size_t TTcpConnectionPool::Idle() const {
    std::lock_guard lock(FMutex);
    return FIdle.size();
}

void TTcpConnectionPool::Sweep() {
    std::unique_lock lock(FMutex);
    while (!FStopping) {
        // Wakes for the oldest connection's end of idle time, or at a stop.
        const auto next =
            FIdle.empty() ? steady_clock::now() + FIdleTime : FIdle.front().FSince + FIdleTime;
        FWake.wait_until(lock, next, [this] { return FStopping; });
        std::list<TIdle> drop;
        Expire(steady_clock::now(), FMaxIdle, drop);
        lock.unlock();
        drop.clear(); // closes the connections
        lock.lock();
    }
    // The kept connections close with the pool.
    std::list<TIdle> rest;
    rest.swap(FIdle);
    lock.unlock();
}
