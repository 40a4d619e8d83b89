/*
 * Runs Modbus TCP polls on a thread of its own, one job at a time, and posts each result to the
 * dispatcher. Start leaves the job under FLock and wakes Run, which polls with the lock released.
 * FBusy and FGeneration are used without the lock, so Start, Cancel and the posted delivery must
 * run on the same thread.
 */
#include "TcpPollWorker.h"

TTcpPollWorker::TTcpPollWorker(TMainThreadDispatcher& pDispatcher, uint32_t pTimeOutMs)
    : FDispatcher(pDispatcher), FTransport(std::string(), 502, false, pTimeOutMs),
      FThread([this] { Run(); }) {}

TTcpPollWorker::~TTcpPollWorker() {
    Cancel();
    {
        const std::lock_guard lock(FLock);
        // Set under the lock, so the thread cannot test the flag, miss the change and then sleep
        // through the notify.
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
    FTransport.Client().Disconnect();
}

bool TTcpPollWorker::Start(TRequest pRequest, TDelivery pDelivery) {
    if (FMainSide->FBusy)
        return false;
    FMainSide->FBusy = true;
    {
        const std::lock_guard lock(FLock);
        FJob = std::move(pRequest);
        FJobDelivery = std::move(pDelivery);
        FJobGeneration = FMainSide->FGeneration;
    }
    FWake.notify_one();
    return true;
}

void TTcpPollWorker::Cancel() {
    if (!FMainSide->FBusy)
        return;
    FMainSide->FBusy = false;
    // Makes a result already on its way stale: a job started at generation 4 finds 5 here and is
    // dropped, even if a new Start has set FBusy again.
    ++FMainSide->FGeneration;
    const std::lock_guard lock(FLock);
    FJob.reset();
    FJobDelivery = nullptr;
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
        FWake.wait(lock, [this] { return FStopping || FJob.has_value(); });
        if (FStopping)
            return;
        const TRequest request = std::move(*FJob);
        // A moved-from optional still has a value; without the reset the wait would take the same
        // job twice.
        FJob.reset();
        TDelivery delivery = std::move(FJobDelivery);
        const uint64_t generation = FJobGeneration;
        FRunning = true;
        auto& client = FTransport.Client();
        // Done under the lock that sets FRunning: an earlier Cancel has removed the job, a later
        // one reaches the client and is not wiped out here.
        client.ResumeAfterCancel();
        lock.unlock();

        FTransport.SetTarget(request.FHost, request.FPort, request.FLeaveOpen);
        if (request.FFirstTime)
            FTransport.BeginRun();
        TPollResult result = FTransport.Poll(request.FBaseAddress, request.FCount);
        // A cancelled poll may have left a kept-open connection in the middle of a
        // request: it is never used again.
        if (client.Cancelled())
            client.Disconnect();
        FDispatcher.Post([mainSide = FMainSide, generation, delivery = std::move(delivery),
                          result = std::move(result)] {
            if (mainSide->FGeneration != generation || !mainSide->FBusy)
                return;
            mainSide->FBusy = false;
            delivery(result);
        });

        lock.lock();
        FRunning = false;
    }
}
