#include "QtMainThreadDispatcher.h"

#include <QMetaObject>

TQtMainThreadDispatcher::TQtMainThreadDispatcher() : FContext(std::make_unique<QObject>()) {}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() = default;

void TQtMainThreadDispatcher::Post(std::function<void()> AFunction) {
    // A queued call keeps the order of posting and runs once, in the context's thread.
    QMetaObject::invokeMethod(FContext.get(), std::move(AFunction), Qt::QueuedConnection);
}
