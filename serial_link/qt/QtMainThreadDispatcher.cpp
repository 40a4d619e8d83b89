#include "serial_link/qt/QtMainThreadDispatcher.h"

#include "desktop/QueuedCalls.h"

TQtMainThreadDispatcher::TQtMainThreadDispatcher() : FCalls(std::make_unique<TQueuedCalls>()) {}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() = default;

void TQtMainThreadDispatcher::Post(std::function<void()> AFunction) {
    // Runs once, in the order of posting, in the thread that created the dispatcher.
    FCalls->Post(std::move(AFunction));
}
