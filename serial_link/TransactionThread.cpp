#include "serial_link/internal/TransactionThread.h"

#include "serial_link/FrameCodec.h"
#include "serial_link/MainThreadDispatcher.h"
#include "serial_link/ReplyDecoding.h"
#include "serial_link/SerialLinkErrors.h"

#include <chrono>
#include <cstring>
#include <utility>

// ---- synchronous calls ----

TSynchronizer::TSynchronizer() : FState(std::make_shared<TState>()) {}

// Stores only a pointer to AFunction. That works because the caller stays blocked here until FDone
// is set, so the function and whatever it captures by reference outlive the call. The state holds
// one pending call at a time. The posted lambda keeps its own reference to the state, as it may
// run after this object has gone.
void TSynchronizer::Synchronize(TMainThreadDispatcher& ADispatcher,
                                const std::function<void()>& AFunction) {
    std::unique_lock lock(FState->FLock);
    FState->FPending = &AFunction;
    FState->FDone = false;
    FState->FError = nullptr;
    lock.unlock();
    FState->FChanged.notify_all();
    // Whoever comes first serves the call: the dispatcher's loop, or a main thread that
    // waits in ServeUntilFinished. The later one finds nothing pending.
    ADispatcher.Post([state = FState] { state->ServeOne(); });
    lock.lock();
    FState->FChanged.wait(lock, [this] { return FState->FDone; });
    std::exception_ptr error = std::exchange(FState->FError, nullptr);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

// Taking FPending under the lock claims the call, so it runs once even though two routes lead
// here. The function itself runs without the lock, and its exception is kept for the worker
// instead of escaping into the main thread's loop.
void TSynchronizer::TState::ServeOne() {
    const std::function<void()>* function;
    {
        std::lock_guard guard(FLock);
        function = std::exchange(FPending, nullptr);
    }
    if (!function)
        return;
    std::exception_ptr error;
    try {
        (*function)();
    } catch (...) {
        error = std::current_exception();
    }
    {
        // FError and FDone change under one lock, so the worker cannot wake to a finished call
        // whose error is not stored yet.
        std::lock_guard guard(FLock);
        FError = error;
        FDone = true;
    }
    FChanged.notify_all();
}

// FFinished stays set, so it makes no difference whether the main thread is already waiting or
// arrives later.
void TSynchronizer::Finish() {
    {
        std::lock_guard guard(FState->FLock);
        FState->FFinished = true;
    }
    FState->FChanged.notify_all();
}

void TSynchronizer::ServeUntilFinished() {
    std::unique_lock lock(FState->FLock);
    for (;;) {
        // A pending call is looked at before FFinished, and the loop returns only when none is
        // left.
        FState->FChanged.wait(lock, [this] { return FState->FFinished || FState->FPending; });
        if (FState->FPending) {
            // ServeOne takes FLock itself, and the mutex is not recursive, so it has to be
            // released here first.
            lock.unlock();
            FState->ServeOne();
            lock.lock();
            continue;
        }
        return;
    }
}

// ---- the thread ----

TTransactionThread::TTransactionThread(TWorkerLine& ALine, TMonitorLoop AMonitorLoop,
                                       uint32_t ASession)
    : FLine(ALine), FConnectionMode(ALine.Timing().ConnectionMode),
      FTransmissionMode(ALine.Timing().TransmissionMode), FMonitorLoop(std::move(AMonitorLoop)),
      FSession(ASession),
      FInterimBufferSize(static_cast<uint32_t>(DetermineInterimBufferSize(FTransmissionMode))),
      FInputBuffer(FInterimBufferSize), FOutputBuffer(FInterimBufferSize),
      FThread([this] { Execute(); }) {}

// Must run on the thread that serves synchronous calls. The flag goes up before the interrupt, so
// a loop that wakes from a line wait already sees it.
TTransactionThread::~TTransactionThread() {
    FTerminated = true;
    // Every wait on the line ends at once, in every mode: a close never waits on a peer.
    FLine.Interrupt();
    // Only the client loop sleeps on the queue. FEvent is set under the lock, as otherwise the
    // notification could fall between the worker's check and its wait and be lost.
    if (FConnectionMode == cmClient) {
        {
            std::lock_guard guard(FQueueLock);
            FEvent = true;
        }
        FQueueChanged.notify_all();
    }
    // Joining first would deadlock with a worker that is waiting in Synchronize for this very
    // thread.
    FSynchronizer.ServeUntilFinished();
    FThread.join();
    std::lock_guard guard(FQueueLock);
    FTransactionQueue.clear();
}

// Takes ownership. The transaction and FEvent are set under the same lock, so a worker woken by
// the event finds the entry in the queue.
void TTransactionThread::Enqueue(std::unique_ptr<TModbusTransaction> Transaction) {
    {
        std::lock_guard guard(FQueueLock);
        FTransactionQueue.push_back(std::move(Transaction));
        FEvent = true;
    }
    FQueueChanged.notify_one();
}

void TTransactionThread::DiscardPendingTransactions(const TModbusClientBase* AClient) {
    // Declared before the guard and so destroyed after it: when the whole queue is dropped, the
    // transactions are freed with the lock already released. A transaction being executed has left
    // the queue and is not affected.
    std::deque<std::unique_ptr<TModbusTransaction>> discarded;
    std::lock_guard guard(FQueueLock);
    if (!AClient) {
        FTransactionQueue.swap(discarded);
        return;
    }
    std::erase_if(FTransactionQueue, [AClient](const auto& T) { return T->Originator == AClient; });
}

// APredicate runs with the queue locked, so it must not call back into the queue methods. The
// transaction in progress is not counted.
int32_t TTransactionThread::CountPendingTransactions(
    const std::function<bool(const TModbusTransaction&)>& APredicate) {
    std::lock_guard guard(FQueueLock);
    int32_t count = 0;
    for (const auto& transaction : FTransactionQueue)
        if (APredicate(*transaction))
            ++count;
    return count;
}

std::unique_ptr<TModbusTransaction> TTransactionThread::Dequeue() {
    std::lock_guard guard(FQueueLock);
    if (FTransactionQueue.empty())
        return nullptr;
    auto transaction = std::move(FTransactionQueue.front());
    FTransactionQueue.pop_front();
    return transaction;
}

// May return with an empty queue. If B is enqueued while A runs, the inner loop of ClientExecute
// takes B but FEvent stays true; the next call returns at once, Dequeue gives null, and the call
// after that really waits.
void TTransactionThread::WaitForWork() {
    std::unique_lock lock(FQueueLock);
    if (!FEvent) {
        FLine.SetWorkerState(wsIdle);
        FQueueChanged.wait(lock, [this] { return FEvent; });
        FLine.SetWorkerState(wsBusy);
    }
    FEvent = false;
}

void TTransactionThread::Synchronize(const std::function<void()>& AFunction) {
    // A destructor restores the state, so it also returns to wsBusy when the call raises its
    // exception here again.
    struct TWaiting {
        TWorkerLine& FLine;
        ~TWaiting() { FLine.SetWorkerState(wsBusy); }
    } waiting{FLine};
    FLine.SetWorkerState(wsWaitingForMainThread);
    FSynchronizer.Synchronize(FLine.MainThread(), AFunction);
}

void TTransactionThread::HandleException(std::exception_ptr AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const EAbort&) {
        return;
    } catch (...) {
    }
    try {
        Synchronize([this, &AError] { FLine.ReportError(AError); });
    } catch (...) {
        // The error display itself failed; the loop goes on regardless.
    }
}

// The bytes are copied because the worker reuses its buffers while the message still waits. Asking
// for a handler first spares that copy when nobody listens.
void TTransactionThread::InitFrameDataEvent(const uint8_t* ABuffer, uint32_t ASize, bool ASending) {
    if (ASize == 0 || !FLine.WantsFrameData(ASending))
        return;
    TConnectionMessage message;
    message.Msg = UM_FRAMEDATA;
    message.WParam = ASending ? 1 : 0;
    message.FrameData = CreateFrameBuffer(ASize);
    std::memcpy(message.FrameData->data(), ABuffer, ASize);
    FLine.PostMessage(std::move(message));
}

void TTransactionThread::PostInspectCapturedFrame(
    std::unique_ptr<TInspectCapturedFrameEventArgs> AArgs) {
    TConnectionMessage message;
    message.Msg = UM_INSPECTCAPTUREDFRAME;
    message.CapturedFrame = std::move(AArgs);
    FLine.PostMessage(std::move(message));
}

void TTransactionThread::Execute() {
    try {
        try {
            switch (FConnectionMode) {
            case cmClient:
                ClientExecute();
                break;
            case cmServer:
                ServerExecute();
                break;
            case cmMonitor:
                if (!FMonitorLoop)
                    InternalError();
                FMonitorLoop(*this);
                break;
            default:
                InternalError();
            }
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            HandleException(error);
            // Nothing more can be done on a device that has gone: the main thread closes
            // the connection once the error has been shown.
            if (IsDeviceDisconnected(error) && !Terminated()) {
                TConnectionMessage message;
                message.Msg = UM_DEVICELOST;
                message.WParam = FSession;
                FLine.PostMessage(std::move(message));
            }
        }
    } catch (...) {
        // The report itself failed; the thread ends all the same.
    }
    // Has to be reached on every path, which is why both handlers above swallow everything:
    // without it the destructor would wait in ServeUntilFinished for good.
    FSynchronizer.Finish();
}

void TTransactionThread::CheckTerminated() const {
    if (Terminated())
        throw EAbort();
}

void TTransactionThread::ClientExecute() {
    FLine.ClearDeviceBuffers(true, true);
    FLine.WaitForQuietLine();
    while (!Terminated()) {
        WaitForWork();
        while (!Terminated()) {
            std::unique_ptr<TModbusTransaction> transaction = Dequeue();
            if (!transaction)
                break;
            try {
                ExecuteTransaction(*transaction);
                // Worked out before the transaction is moved away. A broadcast that is not Custom
                // gets no completion message and is freed at the end of this round.
                const bool delivered =
                    transaction->Info.Address != BroadcastAddress || transaction->Custom;
                if (delivered) {
                    TConnectionMessage message;
                    message.Msg = UM_TRANSACTIONCOMPLETE;
                    message.Transaction = std::move(transaction);
                    FLine.PostMessage(std::move(message));
                }
            } catch (...) {
                transaction.reset();
                // A lost device leaves the loop unreported, because Execute reports it and asks
                // for the close; reporting here too would show it twice.
                if (IsDeviceDisconnected(std::current_exception()))
                    throw;
                HandleException(std::current_exception());
            }
        }
    }
}

// The query is encoded once and every try resends FOutputBuffer, so nothing may write to that
// buffer until the transaction is done. A failed send leaves srNone and counts as a try.
void TTransactionThread::ExecuteTransaction(TModbusTransaction& T) {
    T.Info.Retries = 0;
    const uint32_t querySize = EncodeFrame(FTransmissionMode, T.QueryBuffer(), FOutputBuffer);
    for (;;) {
        CheckTerminated();
        T.Info.Reply = srNone;
        ++T.Info.Retries;
        InitFrameDataEvent(FOutputBuffer.data(), querySize, true);
        // Late bytes from an earlier try would otherwise be read as the answer to this one.
        FLine.ClearDeviceBuffers(true, true);
        if (FLine.SendFrame(FOutputBuffer.data(), querySize, FLine.Timing().SendTimeout)) {
            if (T.Info.Address == BroadcastAddress && !T.Custom) {
                FLine.Pause(FLine.Timing().TurnaroundDelay);
                T.Info.Reply = srNormalReply;
            } else {
                // Replies for other addresses are skipped, but all of them together get no
                // more time than one reply: the time-out, the longest frame and the silence
                // that ends it. A line that never goes quiet cannot hold the transaction.
                const TLineTiming timing = FLine.Timing();
                TReceiveBounds bounds;
                // With a time-out of 1000, a longest frame of 150 and a silence of 5, all
                // receptions of this try end within 1155 ms. The sum is formed in 64 bits so that
                // a very large time-out cannot wrap.
                bounds.Deadline =
                    TReceiveBounds::TClock::now() +
                    std::chrono::milliseconds(uint64_t{timing.ReceiveTimeout} +
                                              timing.MaximumFrameTime + timing.RealSilentInterval);
                do {
                    CheckTerminated();
                    ReceiveReply(T, querySize, bounds);
                } while (T.Info.Reply == srUnexpectedReply);
            }
        }
        CheckTerminated();
        // This pause also follows a successful try, so it separates successive transactions as
        // well as retries.
        FLine.Pause(FLine.Timing().RefetchDelay);
        // Depends on the order of the enumerators: results after srUnexpectedReply are final.
        // Retries counts tries including the first, so MaxRetries 3 means three sends at most.
        if (T.Info.Reply > srUnexpectedReply || T.Info.Retries >= FLine.Timing().MaxRetries)
            return;
    }
}

void TTransactionThread::ReceiveReply(TModbusTransaction& T, uint32_t AQuerySize,
                                      TReceiveBounds& ABounds) {
    const TTransmissionMode mode = FTransmissionMode;
    const TLineTiming timing = FLine.Timing();
    uint32_t replySize =
        FLine.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, timing.ReceiveTimeout, ABounds);
    // An echo may arrive alone, and then the reply is a second reception under the same deadline,
    // or joined to the reply. With a query of 8 bytes and 15 received, the last 7 move to the
    // front and replySize becomes 7.
    if (!ABounds.Overflow && timing.EchoQueryBeforeReply &&
        IsEcho({FOutputBuffer.data(), AQuerySize}, {FInputBuffer.data(), replySize})) {
        if (replySize == AQuerySize) {
            replySize = FLine.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize,
                                           FLine.Timing().ReceiveTimeout, ABounds);
        } else {
            std::memmove(FInputBuffer.data(), FInputBuffer.data() + AQuerySize,
                         replySize - AQuerySize);
            replySize -= AQuerySize;
        }
    }
    InitFrameDataEvent(FInputBuffer.data(), replySize, false);
    if (ABounds.Overflow) {
        // Longer than any frame: whatever it was, it is no reply.
        T.Info.Reply = srInvalidFrame;
    } else if (replySize == 0 || ABounds.Expired) {
        // Bytes cut off by the deadline count as no reply, and srNone also ends the caller's loop
        // over unexpected replies.
        T.Info.Reply = srNone;
    } else if (!DecodeFrame(mode, cmClient, {FInputBuffer.data(), replySize}, T.ReplyBuffer())) {
        T.Info.Reply = srInvalidFrame;
    } else {
        const TReplyClass reply =
            ClassifyReply(mode, T.QueryBuffer(), T.ReplyBuffer(), T.Promiscuous);
        T.Info.Reply = reply.Reply;
        if (reply.Reply == srExceptionReply) {
            T.Info.Exception = reply.Exception;
            T.Info.ExceptionCode = reply.ExceptionCode;
        }
    }
}

void TTransactionThread::ServerExecute() {
    const TTransmissionMode mode = FTransmissionMode;
    FLine.ClearDeviceBuffers(true, true);
    FLine.WaitForData(FLine.Timing().RealSilentInterval);
    // One transaction serves every query, so the reply left by the previous one is emptied before
    // each processing.
    TModbusTransaction T(static_cast<uint32_t>(DetermineMaximumFrameSize(mode)));
    while (!Terminated()) {
        try {
            TReceiveBounds bounds;
            const uint32_t querySize =
                FLine.ReceiveFrame(FInputBuffer.data(), FInterimBufferSize, INFINITE, bounds);
            InitFrameDataEvent(FInputBuffer.data(), querySize, false);
            if (bounds.Overflow ||
                !DecodeFrame(mode, cmServer, {FInputBuffer.data(), querySize}, T.QueryBuffer())) {
                Synchronize([this] { FLine.InvalidFrameDiscarded(); });
                continue;
            }
            T.Info.Address = AcquireServerAddress(T.QueryBuffer());
            T.ReplyBuffer().SetSize(0);
            Synchronize([this, &T] { FLine.ProcessQuery(T); });
            // A broadcast is processed like any other query but never answered.
            if (T.Info.Address != BroadcastAddress) {
                const uint32_t replySize = EncodeFrame(mode, T.ReplyBuffer(), FOutputBuffer);
                InitFrameDataEvent(FOutputBuffer.data(), replySize, true);
                // Drops whatever arrived while the main thread was working on the query, so it is
                // not taken for the start of the next one.
                FLine.ClearDeviceBuffers(true, true);
                FLine.SendFrame(FOutputBuffer.data(), replySize, FLine.Timing().SendTimeout);
            }
        } catch (...) {
            if (IsDeviceDisconnected(std::current_exception()))
                throw;
            HandleException(std::current_exception());
        }
    }
}
