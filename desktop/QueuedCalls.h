// Functions posted from any thread, run one by one in the event loop of the thread that
// owns the object, in the order they were posted.
//
// The functions travel through a queue of our own, guarded by a mutex, and the Qt event
// only says "run the next one": a thread checker sees the hand-over of every function,
// which it cannot see inside an uninstrumented Qt.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class TQueuedCalls : public QObject {
    Q_OBJECT
public:
    TQueuedCalls() = default;

    // Thread-safe. Functions not yet run when the object goes are dropped with it; the
    // caller keeps Post and the destruction apart.
    void Post(std::function<void()> AFunction);

private:
    // One queued event per posted function, so a function that runs a nested event loop
    // (a modal box) lets the later ones run, as a plain queued call would.
    Q_INVOKABLE void RunNext();

    std::mutex FLock;
    std::deque<std::function<void()>> FCalls;
};
