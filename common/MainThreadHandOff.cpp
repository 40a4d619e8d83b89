/*
 * Runs a function on the thread that created the object while the calling thread waits. Run queues
 * the call on the context object and sleeps; the finished call or Shutdown wakes it through the
 * state they share.
 */
#include "MainThreadHandOff.h"

#include <QMetaObject>

TMainThreadHandOff::TMainThreadHandOff()
    : FState(std::make_shared<TState>()), FContext(std::make_unique<QObject>()) {}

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
    // This copy keeps the lock and the condition alive for a waiting caller even when the object
    // is destroyed meanwhile.
    auto state = FState;
    std::unique_lock lock(state->FLock);
    if (state->FShutDown)
        return false;
    // Posting under the lock: Shutdown() cannot free the context meanwhile.
    QMetaObject::invokeMethod(
        FContext.get(),
        [state, call] {
            {
                std::lock_guard guard(state->FLock);
                if (state->FShutDown)
                    return;
            }
            call->FFunction();
            std::lock_guard guard(state->FLock);
            call->FDone = true;
            state->FChanged.notify_all();
        },
        Qt::QueuedConnection);
    // Waiting releases the lock the queued call needs. Run from the context's own thread would
    // wait for itself.
    state->FChanged.wait(lock, [&] { return call->FDone || state->FShutDown; });
    return call->FDone;
}

void TMainThreadHandOff::Shutdown() {
    std::lock_guard lock(FState->FLock);
    if (FState->FShutDown)
        return;
    FState->FShutDown = true;
    FState->FChanged.notify_all();
    // Calls still queued on the context are dropped with it.
    FContext.reset();
}
