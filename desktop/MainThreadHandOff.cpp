/*
 * Run wraps the caller's function, posts it through TQueuedCalls and sleeps until the UI thread
 * reports it done or Shutdown sets the flag. Both sides share FState under one lock.
 */
#include "desktop/MainThreadHandOff.h"

#include "desktop/QueuedCalls.h"

TMainThreadHandOff::TMainThreadHandOff()
    : FState(std::make_shared<TState>()), FCalls(std::make_unique<TQueuedCalls>()) {}

TMainThreadHandOff::~TMainThreadHandOff() {
    Shutdown();
}

bool TMainThreadHandOff::Run(std::function<void()> pFunction) {
    struct TCall {
        std::function<void()> FFunction;
        bool FDone = false;
    };
    auto call = std::make_shared<TCall>();
    call->FFunction = std::move(pFunction);
    // This copy keeps the mutex and condition alive until the worker has left, even if the
    // hand-off object goes first.
    auto state = FState;
    std::unique_lock lock(state->FLock);
    if (state->FShutDown)
        return false;
    // Posting under the lock: Shutdown() cannot free the queue meanwhile.
    FCalls->Post([state, call] {
        {
            std::lock_guard guard(state->FLock);
            if (state->FShutDown)
                return;
        }
        // Runs without the lock, so the function may itself call Shutdown, which takes it.
        call->FFunction();
        std::lock_guard guard(state->FLock);
        call->FDone = true;
        state->FChanged.notify_all();
    });
    state->FChanged.wait(lock, [&] { return call->FDone || state->FShutDown; });
    return call->FDone;
}

void TMainThreadHandOff::Shutdown() {
    std::lock_guard lock(FState->FLock);
    if (FState->FShutDown)
        return;
    FState->FShutDown = true;
    FState->FChanged.notify_all();
    // Calls still queued are dropped with the queue.
    FCalls.reset();
}
