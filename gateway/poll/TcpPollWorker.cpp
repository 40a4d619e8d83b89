/*
 * Runs one job at a time on a poll thread and brings its outcome back to the main thread.
 * StartWork puts the job in a single slot under FLock; Run takes it, works with the lock released
 * and posts a closure that delivers the result. The busy flag and generation in FMainSide belong
 * to the main thread and need no lock. Each job carries the generation it was started under, which
 * is how a result that Cancel has overtaken is recognised and dropped.
 */
#include "gateway/poll/TcpPollWorker.h"

#include <algorithm>
#include <span>

TTcpPollWorker::TTcpPollWorker(TMainThreadDispatcher& pDispatcher, uint32_t pTimeOutMs)
    : FDispatcher(pDispatcher), FTransport(std::string(), 502, false, pTimeOutMs),
      FThread([this] { Run(); }) {}

// The order matters: Cancel ends the client's wait so that join is not held up by the gateway, and
// the client is disconnected only after join, when the thread no longer uses it.
TTcpPollWorker::~TTcpPollWorker() {
    Cancel();
    {
        const std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
    FTransport.Client().Disconnect();
}

bool TTcpPollWorker::Start(TRequest pRequest, TDelivery pDelivery) {
    return StartWork([request = std::move(pRequest),
                      delivery = std::move(pDelivery)](TTcpPollTransport& pTransport) {
        pTransport.SetTarget(request.FHost, request.FPort, request.FLeaveOpen);
        if (request.FFirstTime)
            pTransport.BeginRun();
        // Poll runs here, on the poll thread, while the closure's captures are built; only the
        // call of delivery is left for the main thread.
        return std::function<void()>(
            [delivery, result = pTransport.Poll(request.FBaseAddress, request.FCount)] {
                delivery(result);
            });
    });
}

bool TTcpPollWorker::StartDiagnostic(TDiagnosticRequest pRequest, TDiagnosticDelivery pDelivery) {
    return StartWork([request = std::move(pRequest),
                      delivery = std::move(pDelivery)](TTcpPollTransport& pTransport) {
        TDiagnosticResult result;
        auto& client = pTransport.Client();
        try {
            client.SetHost(request.FHost);
            // Declared before Connect, so the connection is closed on every way out of the block,
            // a throw from Connect or the read included.
            struct TDisconnect {
                TModbusTcpClient& FClient;
                ~TDisconnect() { FClient.Disconnect(); }
            } disconnect{client};
            client.Connect();
            if (request.FLength > 0) {
                // The buffer holds 4097 values; longer blocks are refused by the client.
                result.FValues.assign(std::min<size_t>(request.FLength, 4097), 0);
                result.FRead = client.ReadHoldingRegisters(
                    request.FStart, request.FLength,
                    std::span(result.FValues.data(), result.FValues.size()));
                if (!result.FRead)
                    result.FValues.clear();
            }
        } catch (...) {
            // An exception leaving the thread's function would end the program, so it travels to
            // the main thread inside the result.
            result.FError = std::current_exception();
        }
        return std::function<void()>([delivery, result] { delivery(result); });
    });
}

bool TTcpPollWorker::StartWork(TWork pWork) {
    if (FMainSide->FBusy)
        return false;
    FMainSide->FBusy = true;
    // Whether to trace is decided here, on the main thread, and travels with the job: the
    // client's observer is only ever touched by the poll thread.
    if (FMainSide->FTraffic)
        pWork = [this, work = std::move(pWork)](TTcpPollTransport& pTransport) {
            // The row is copied into the post, and the observer is looked up when the post runs,
            // so one removed meanwhile gets no more rows.
            pTransport.SetTrafficObserver([this](const TTrafficRow& pRow) {
                FDispatcher.Post([mainSide = FMainSide, pRow] {
                    if (mainSide->FTraffic)
                        mainSide->FTraffic(pRow);
                });
            });
            return work(pTransport);
        };
    else
        pWork = [work = std::move(pWork)](TTcpPollTransport& pTransport) {
            // Takes off the observer that an earlier traced job may have left on the transport.
            pTransport.SetTrafficObserver(nullptr);
            return work(pTransport);
        };
    {
        const std::lock_guard lock(FLock);
        FJob = std::move(pWork);
        FJobGeneration = FMainSide->FGeneration;
    }
    FWake.notify_one();
    return true;
}

void TTcpPollWorker::Cancel() {
    if (!FMainSide->FBusy)
        return;
    FMainSide->FBusy = false;
    // A job started under generation 4 finds 5 when its delivery runs and does nothing, even if a
    // new Start has set FBusy again by then.
    ++FMainSide->FGeneration;
    const std::lock_guard lock(FLock);
    FJob = nullptr;
    // Under the lock: the thread clears the cancel only when it takes the next job.
    if (FRunning)
        FTransport.Client().Cancel();
}

bool TTcpPollWorker::Idle() const {
    const std::lock_guard lock(FLock);
    return !FJob && !FRunning;
}

void TTcpPollWorker::Run() {
    std::unique_lock lock(FLock);
    for (;;) {
        FWake.wait(lock, [this] { return FStopping || FJob != nullptr; });
        if (FStopping)
            return;
        const TWork work = std::move(FJob);
        // A moved-from std::function is in an unspecified state; without this the wait above could
        // take it for a new job.
        FJob = nullptr;
        const uint64_t generation = FJobGeneration;
        // Set in the same hold of the lock that empties the slot, so Idle never sees a gap between
        // the two, and Cancel finds the job either still queued or running.
        FRunning = true;
        auto& client = FTransport.Client();
        client.ResumeAfterCancel();
        lock.unlock();

        // The lock is released during the work so that Start, Cancel and Idle never wait for a
        // poll.
        std::function<void()> done = work(FTransport);
        // A cancelled poll may have left a kept-open connection in the middle of a
        // request: it is never used again.
        if (client.Cancelled())
            client.Disconnect();
        FDispatcher.Post([mainSide = FMainSide, generation, done = std::move(done)] {
            if (mainSide->FGeneration != generation || !mainSide->FBusy)
                return;
            // Cleared before the delivery, which may therefore start the next poll itself.
            mainSide->FBusy = false;
            done();
        });

        lock.lock();
        // The post has already gone out, so a delivery can run while Idle is still false.
        FRunning = false;
    }
}
