// The probes' kept-open Modbus TCP connections, per gateway address and port. A probe takes
// its target's connection (it is then the probe's alone: one request at a time per
// connection) and gives it back when every poll went well; a connection that failed is
// closed instead. A gateway has one connection from the exporter at most: a second probe
// of it waits for the first one's connection rather than opening another, since many
// gateways serve few connections (one, for some) and the technician's tools need one too.
// Idle connections close after the idle time, the oldest first beyond the limit.
#pragma once

#include "gateway/poll/GatewayPoll.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class TTcpConnectionPool {
public:
    // pMaxIdle 0: nothing is kept, every probe connects anew.
    TTcpConnectionPool(size_t pMaxIdle, std::chrono::milliseconds pIdleTime);
    ~TTcpConnectionPool();
    TTcpConnectionPool(const TTcpConnectionPool&) = delete;
    TTcpConnectionPool& operator=(const TTcpConnectionPool&) = delete;

    // The turn of pHost:pPort (a numeric address): waits until no other probe uses the
    // target, at most until pDeadline (false: still in use). Granted, pTransport is the
    // kept connection, or null when there is none and the caller connects. Every granted
    // turn ends with Give.
    bool Take(const std::string& pHost, uint16_t pPort,
              std::chrono::steady_clock::time_point pDeadline,
              std::unique_ptr<TTcpPollTransport>& pTransport);
    // The same without waiting: false at once while another probe uses the target (for a
    // caller that must never wait, the server's own loop).
    bool TryTake(const std::string& pHost, uint16_t pPort,
                 std::unique_ptr<TTcpPollTransport>& pTransport);
    // Ends the turn; keeps pTransport when its connection is open and in step (the caller
    // passes null otherwise).
    void Give(const std::string& pHost, uint16_t pPort,
              std::unique_ptr<TTcpPollTransport> pTransport);

    // Any thread: turns waited for are refused at once, and nothing is kept any more.
    void Stop();

    size_t Idle() const;
    // Probes in Take now, waiting for a turn or about to get it.
    size_t Waiting() const {
        const std::lock_guard lock(FMutex);
        return FWaiting;
    }
    // Connections taken again, and connections closed for being idle or beyond the limit.
    uint64_t Reused() const { return FReused.load(); }
    uint64_t Closed() const { return FClosed.load(); }

private:
    struct TIdle {
        std::string FKey;
        std::unique_ptr<TTcpPollTransport> FTransport;
        std::chrono::steady_clock::time_point FSince;
    };
    static std::string Key(const std::string& pHost, uint16_t pPort);
    // Moves what has been idle too long (and what is beyond pKeep) into pDrop, to be closed
    // outside the lock.
    void Expire(std::chrono::steady_clock::time_point pNow, size_t pKeep, std::list<TIdle>& pDrop);
    void Sweep();

    const size_t FMaxIdle;
    const std::chrono::milliseconds FIdleTime;
    mutable std::mutex FMutex;
    std::condition_variable FWake;
    bool FStopping = false;
    // Oldest first.
    std::list<TIdle> FIdle;
    // Targets a probe is using now.
    std::set<std::string> FInUse;
    size_t FWaiting = 0;
    std::condition_variable FReturned;
    std::atomic<uint64_t> FReused{0};
    std::atomic<uint64_t> FClosed{0};
    std::thread FSweeper;
};
