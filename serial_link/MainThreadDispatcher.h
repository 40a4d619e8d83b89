// The one way back from a connection's worker thread to the main thread.
//
// A dispatcher runs functions on the main thread, each exactly once and in the order
// they were posted. Everything the worker hands back travels this way: finished
// transactions, frame copies, captured frames, and the synchronous calls (server
// processing, the invalid-frame notice, error display), which the worker posts and
// then waits for. The dispatcher also holds the application's error handler, where
// errors of the worker and of event handlers run on the main thread end up.
//
// TPlainMainThreadDispatcher serves tests and headless tools: the main thread pumps it.
// The Qt programs use TQtMainThreadDispatcher (serial_link_qt), which posts into the Qt
// event loop. A dispatcher must outlive every connection that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

class TModbusConnection;

// Called on the main thread with the connection the error belongs to.
using TApplicationErrorHandler =
    std::function<void(TModbusConnection* Sender, std::exception_ptr Error)>;

class TMainThreadDispatcher {
public:
    TMainThreadDispatcher() = default;
    virtual ~TMainThreadDispatcher() = default;
    TMainThreadDispatcher(const TMainThreadDispatcher&) = delete;
    TMainThreadDispatcher& operator=(const TMainThreadDispatcher&) = delete;

    // Any thread: AFunction runs once on the main thread, after everything posted before.
    virtual void Post(std::function<void()> AFunction) = 0;

    // Main thread.
    void SetErrorHandler(TApplicationErrorHandler AHandler) { FErrorHandler = std::move(AHandler); }
    bool HasErrorHandler() const { return static_cast<bool>(FErrorHandler); }
    // Hands AError to the installed handler; false (and nothing done) when there is none.
    // An exception of the handler itself is dropped: there is nobody left to tell.
    bool HandleError(TModbusConnection* ASender, std::exception_ptr AError);

private:
    TApplicationErrorHandler FErrorHandler;
};

class TPlainMainThreadDispatcher : public TMainThreadDispatcher {
public:
    void Post(std::function<void()> AFunction) override;

    // Main thread: runs everything posted so far (and what those functions post);
    // returns how many functions ran. An exception of a function is passed on after it
    // has been taken off the queue.
    int ProcessMessages();
    // Main thread: waits up to ATimeout for something to be posted, then runs what is
    // there; returns how many functions ran.
    int WaitAndProcess(std::chrono::milliseconds ATimeout);

private:
    std::mutex FLock;
    std::condition_variable FPosted;
    std::deque<std::function<void()>> FQueue;
};
