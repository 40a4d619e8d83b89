/*
 * Post stores the function before it queues the event, so that RunNext finds it waiting at its
 * turn.
 */
#include "desktop/QueuedCalls.h"

#include <QMetaObject>

void TQueuedCalls::Post(std::function<void()> AFunction) {
    {
        std::lock_guard guard(FLock);
        FCalls.push_back(std::move(AFunction));
    }
    QMetaObject::invokeMethod(this, "RunNext", Qt::QueuedConnection);
}

void TQueuedCalls::RunNext() {
    std::function<void()> call;
    {
        std::lock_guard guard(FLock);
        if (FCalls.empty())
            return;
        call = std::move(FCalls.front());
        FCalls.pop_front();
    }
    // The lock is released by now, so the function may Post again.
    call();
}
