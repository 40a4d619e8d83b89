/*
 * Lends out one connection per target and keeps returned ones for reuse. Take marks the target as
 * in use and hands over its idle connection, if any; Give clears the mark, puts a live connection
 * at the end of the idle list and wakes the waiters. A sweeper thread closes what stays idle too
 * long. One mutex guards the list, the marks and the stop flag, and expired connections are moved
 * out under it but closed after its release.
 */
#include "tools/exporter/ConnectionPool.h"

using namespace std::chrono;

TTcpConnectionPool::TTcpConnectionPool(size_t pMaxIdle, milliseconds pIdleTime)
    : FMaxIdle(pMaxIdle), FIdleTime(pIdleTime) {
    // Started in the body, when every member the thread uses has been built. With nothing kept
    // there is nothing to sweep.
    if (FMaxIdle > 0)
        FSweeper = std::thread([this] { Sweep(); });
}

TTcpConnectionPool::~TTcpConnectionPool() {
    Stop();
    if (FSweeper.joinable())
        FSweeper.join();
}

void TTcpConnectionPool::Stop() {
    {
        std::lock_guard lock(FMutex);
        // Set under the mutex, so a thread between its check and its wait cannot miss the
        // notification.
        FStopping = true;
    }
    FWake.notify_all();
    FReturned.notify_all();
}

std::string TTcpConnectionPool::Key(const std::string& pHost, uint16_t pPort) {
    return pHost + ":" + std::to_string(pPort);
}

void TTcpConnectionPool::Expire(steady_clock::time_point pNow, size_t pKeep,
                                std::list<TIdle>& pDrop) {
    // The list is oldest first, so looking at the front is enough. With a limit of 2 and three
    // fresh connections, one is moved.
    while (!FIdle.empty() && (FIdle.size() > pKeep || pNow - FIdle.front().FSince >= FIdleTime)) {
        pDrop.splice(pDrop.end(), FIdle, FIdle.begin());
        ++FClosed;
    }
}

bool TTcpConnectionPool::Take(const std::string& pHost, uint16_t pPort,
                              steady_clock::time_point pDeadline,
                              std::unique_ptr<TTcpPollTransport>& pTransport) {
    pTransport.reset();
    if (FMaxIdle == 0)
        return true;
    std::list<TIdle> drop;
    const std::string key = Key(pHost, pPort);
    std::unique_lock lock(FMutex);
    ++FWaiting;
    // Gives the condition's last value, so a deadline already past still succeeds when the target
    // is free.
    const bool free =
        FReturned.wait_until(lock, pDeadline, [&] { return FStopping || FInUse.count(key) == 0; });
    --FWaiting;
    // A stop also satisfies the wait, hence the second test. No mark was set, so the caller owes
    // no Give.
    if (!free || FStopping)
        return false;
    FInUse.insert(key);
    Expire(steady_clock::now(), FMaxIdle, drop);
    for (auto it = FIdle.begin(); it != FIdle.end(); ++it)
        if (it->FKey == key) {
            pTransport = std::move(it->FTransport);
            FIdle.erase(it);
            ++FReused;
            break;
        }
    lock.unlock();
    return true; // what expired closes here, outside the lock
}

bool TTcpConnectionPool::TryTake(const std::string& pHost, uint16_t pPort,
                                 std::unique_ptr<TTcpPollTransport>& pTransport) {
    // A deadline already come: the turn only when it is free now.
    return Take(pHost, pPort, steady_clock::now(), pTransport);
}

void TTcpConnectionPool::Give(const std::string& pHost, uint16_t pPort,
                              std::unique_ptr<TTcpPollTransport> pTransport) {
    if (FMaxIdle == 0)
        return;
    const bool keep = pTransport && pTransport->Client().Connected();
    std::list<TIdle> drop;
    {
        std::lock_guard lock(FMutex);
        const std::string key = Key(pHost, pPort);
        // Cleared even for a failed connection, or later probes of this target would wait until
        // their deadlines.
        FInUse.erase(key);
        if (keep && !FStopping) {
            // The time is taken under the lock, which keeps the list in time order.
            FIdle.push_back({key, std::move(pTransport), steady_clock::now()});
            Expire(steady_clock::now(), FMaxIdle, drop);
        }
    }
    // Waiters for different targets share this condition; waking just one could pick the wrong
    // target's.
    FReturned.notify_all();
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
        // Give need not wake this: with 60 s of idle time, a wait begun at 0 ends at 60, before a
        // connection given at 10 expires at 70.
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
