// Delivery to the main thread of a Qt program: posted functions run in the Qt event
// loop of the thread that created the dispatcher.
#pragma once

#include "serial_link/MainThreadDispatcher.h"

#include <memory>

class TQueuedCalls;

class TQtMainThreadDispatcher : public TMainThreadDispatcher {
public:
    // Must be created on the main thread, before any connection that uses it.
    TQtMainThreadDispatcher();
    ~TQtMainThreadDispatcher() override;

    void Post(std::function<void()> AFunction) override;

private:
    // Functions still queued when the dispatcher goes are dropped with this queue.
    std::unique_ptr<TQueuedCalls> FCalls;
};
