/*
 * Carries functions from any thread to the one that pumps the queue, oldest first. FLock guards
 * FQueue and is held only while an entry is added or taken.
 */
#include "serial_link/MainThreadDispatcher.h"

bool TMainThreadDispatcher::HandleError(TModbusConnection* ASender, std::exception_ptr AError) {
    if (!FErrorHandler)
        return false;
    try {
        FErrorHandler(ASender, std::move(AError));
    } catch (...) {
    }
    return true;
}

void TPlainMainThreadDispatcher::Post(std::function<void()> AFunction) {
    {
        std::lock_guard guard(FLock);
        FQueue.push_back(std::move(AFunction));
    }
    FPosted.notify_one();
}

int TPlainMainThreadDispatcher::ProcessMessages() {
    int count = 0;
    for (;;) {
        std::function<void()> function;
        {
            std::lock_guard guard(FLock);
            if (FQueue.empty())
                return count;
            function = std::move(FQueue.front());
            FQueue.pop_front();
        }
        ++count;
        // Called without the lock, so the function may itself call Post; this loop then runs that
        // entry too.
        function();
    }
}

int TPlainMainThreadDispatcher::WaitAndProcess(std::chrono::milliseconds ATimeout) {
    {
        std::unique_lock lock(FLock);
        // The predicate returns at once if something is already queued.
        FPosted.wait_for(lock, ATimeout, [this] { return !FQueue.empty(); });
    }
    return ProcessMessages();
}
