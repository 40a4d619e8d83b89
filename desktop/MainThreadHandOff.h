// Synchronous hand-off from a worker thread to the UI thread: the worker posts a
// function to the UI thread's event loop and waits until it has run there.
//
// The owner (a window) calls Shutdown() before it goes away: waiting workers return at
// once, and functions not yet run are dropped, so a window that closes while a worker
// waits can never deadlock with it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class TQueuedCalls;

class TMainThreadHandOff {
public:
    // Must be created on the UI thread.
    TMainThreadHandOff();
    ~TMainThreadHandOff();
    TMainThreadHandOff(const TMainThreadHandOff&) = delete;
    TMainThreadHandOff& operator=(const TMainThreadHandOff&) = delete;

    // From a worker thread: runs pFunction on the UI thread and waits for it to return.
    // False when the hand-off was shut down before the function could run.
    bool Run(std::function<void()> pFunction);

    // From the UI thread: no function runs any more; waiting workers are released.
    void Shutdown();

private:
    // Shared with the queued calls, which may outlive the hand-off object when a
    // function closes the window that owns it.
    struct TState {
        std::mutex FLock;
        std::condition_variable FChanged;
        bool FShutDown = false;
    };

    std::shared_ptr<TState> FState;
    std::unique_ptr<TQueuedCalls> FCalls;
};
