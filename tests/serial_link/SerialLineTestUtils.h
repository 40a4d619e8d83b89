// A serial line for tests: an openpty pair whose slave end the connection opens by
// name, and a scripted peer on the master end that reads frames and answers with chosen
// bytes and timings.
#pragma once

#include "serial_link/SerialLink.h"
#include "tests/peers/PtyPair.h"
// The line tests look inside the connection: the port, the worker thread and its line.
#include "serial_link/internal/SerialPort.h"
#include "serial_link/internal/TransactionThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using TBytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline TBytes WithCRC(TBytes ABytes) {
    const uint16_t crc = ComputeCRC16(ABytes);
    ABytes.push_back(static_cast<uint8_t>(crc));
    ABytes.push_back(static_cast<uint8_t>(crc >> 8));
    return ABytes;
}

inline void PrintTo(TServerReply AReply, std::ostream* AOut) {
    static constexpr const char* Names[] = {
        "srNone",           "srInvalidFrame",   "srUnexpectedReply",
        "srUnmatchedReply", "srExceptionReply", "srNormalReply"};
    *AOut << (AReply <= srNormalReply ? Names[AReply] : "?");
}

inline TBytes Corrupted(TBytes ABytes) {
    if (!ABytes.empty())
        ABytes[ABytes.size() - 1] = static_cast<uint8_t>(ABytes[ABytes.size() - 1] ^ 0xFF);
    return ABytes;
}

// The ASCII line form of a frame given without its LRC.
inline TBytes AsciiFrame(const TBytes& ABytes) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    TBytes all = ABytes;
    all.push_back(ComputeLRC8(ABytes));
    TBytes line{':'};
    for (uint8_t b : all) {
        line.push_back(static_cast<uint8_t>(Hex[b >> 4]));
        line.push_back(static_cast<uint8_t>(Hex[b & 0xF]));
    }
    line.push_back('\r');
    line.push_back('\n');
    return line;
}

// A read-holding-registers reply of ACount registers valued 0, 1, 2, ... (no check).
inline TBytes RegistersReply(uint8_t AAddress, uint16_t ACount) {
    TBytes reply{AAddress, 0x03, static_cast<uint8_t>(2 * ACount)};
    for (uint16_t i = 0; i < ACount; ++i) {
        reply.push_back(static_cast<uint8_t>(i >> 8));
        reply.push_back(static_cast<uint8_t>(i));
    }
    return reply;
}

// Runs a script on the master end of a pty on its own thread. Every wait is bounded and
// ends early when the peer is stopped.
class TScriptedPeer {
public:
    using TScript = std::function<void(TScriptedPeer&)>;

    explicit TScriptedPeer(int AHandle) : FHandle(AHandle) {}
    ~TScriptedPeer() { Stop(); }

    void Start(TScript AScript) {
        FThread = std::thread([this, script = std::move(AScript)] {
            try {
                script(*this);
            } catch (const std::exception& e) {
                std::lock_guard guard(FLock);
                FError = e.what();
            }
        });
    }
    void Stop() {
        FStopped = true;
        if (FThread.joinable())
            FThread.join();
    }
    bool Stopped() const { return FStopped.load(); }

    // Reads one burst: waits up to AFirst for a byte, then reads until ASilence passes
    // without one. Empty when nothing came.
    TBytes ReadFrame(std::chrono::milliseconds AFirst = 3000ms,
                     std::chrono::milliseconds ASilence = 8ms) {
        TBytes frame;
        auto deadline = std::chrono::steady_clock::now() + AFirst;
        while (!FStopped) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            const auto slice = std::min<std::chrono::milliseconds>(
                20ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            pollfd item{FHandle, POLLIN, 0};
            if (::poll(&item, 1, static_cast<int>(slice.count())) <= 0)
                continue;
            uint8_t buffer[1024];
            const ssize_t count = ::read(FHandle, buffer, sizeof buffer);
            if (count <= 0)
                break;
            frame.insert(frame.end(), buffer, buffer + count);
            deadline = std::chrono::steady_clock::now() + ASilence;
        }
        if (!frame.empty()) {
            std::lock_guard guard(FLock);
            FReceived.push_back(frame);
        }
        return frame;
    }
    void Write(const TBytes& ABytes) {
        size_t done = 0;
        while (done < ABytes.size()) {
            const ssize_t count = ::write(FHandle, ABytes.data() + done, ABytes.size() - done);
            if (count <= 0)
                throw std::runtime_error("peer write failed");
            done += static_cast<size_t>(count);
        }
    }
    void Sleep(std::chrono::milliseconds ADuration) {
        const auto end = std::chrono::steady_clock::now() + ADuration;
        while (!FStopped && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(1ms, end - std::chrono::steady_clock::now()));
    }

    std::vector<TBytes> Received() {
        std::lock_guard guard(FLock);
        return FReceived;
    }
    std::string Error() {
        std::lock_guard guard(FLock);
        return FError;
    }

private:
    int FHandle;
    std::atomic<bool> FStopped{false};
    std::mutex FLock;
    std::vector<TBytes> FReceived;
    std::string FError;
    std::thread FThread;
};

// What arrives on the master end of a pty until it has been quiet for AQuiet: read
// straight from the line, not through a peer that may have stopped listening.
inline TBytes ReadLine(int AHandle, std::chrono::milliseconds AQuiet) {
    TBytes bytes;
    for (;;) {
        pollfd item{AHandle, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(AQuiet.count())) <= 0 || !(item.revents & POLLIN))
            return bytes;
        uint8_t buffer[512];
        const ssize_t count = ::read(AHandle, buffer, sizeof buffer);
        if (count <= 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

// A client that records what the connection hands back.
class TRecordingClient : public TModbusClientBase {
public:
    struct TResult {
        TTransactionInfo Info;
        TBytes Reply;
    };

    explicit TRecordingClient(uint8_t AAddress = 1) : FAddress(AAddress) {}
    // Like a real client, one that goes first leaves its connection's list.
    ~TRecordingClient() override {
        if (FConnection && !ConnectionGone)
            FConnection->UnregisterClient(this);
    }
    void Bind(TModbusConnection& AConnection) {
        FConnection = &AConnection;
        AConnection.RegisterClient(this);
    }
    uint8_t ServerAddress() const override { return FAddress; }
    void SetServerAddress(uint8_t AAddress) { FAddress = AAddress; }
    void DoneTransaction(TModbusTransaction& Transaction) override {
        auto bytes = Transaction.ReplyBuffer().Bytes();
        Results.push_back({Transaction.Info, TBytes(bytes.begin(), bytes.end())});
        if (OnDone)
            OnDone(Transaction);
    }
    void ConnectionDestroying(TModbusConnection*) override { ConnectionGone = true; }

    std::vector<TResult> Results;
    std::function<void(TModbusTransaction&)> OnDone;
    bool ConnectionGone = false;

private:
    uint8_t FAddress;
    TModbusConnection* FConnection = nullptr;
};

// A read of ACount holding registers from AStart, built as the client will build it.
inline std::unique_ptr<TModbusTransaction>
MakeReadHoldingRegisters(TModbusConnection& AConnection, const TModbusClientBase* AClient,
                         uint16_t AStart, uint16_t ACount) {
    auto transaction = std::make_unique<TModbusTransaction>(
        static_cast<uint32_t>(AConnection.DetermineMaximumFrameSize()));
    transaction->Info.ID = AConnection.GetNextUniqueID();
    transaction->Info.Address = AClient ? AClient->ServerAddress() : BroadcastAddress;
    TModbusBuffer& query = transaction->QueryBuffer();
    AConnection.EmitHeader(AClient, query);
    query.PutByte(0x03);
    query.PutWordHiLo(AStart);
    query.PutWordHiLo(ACount);
    AConnection.EmitErrorCheck(query);
    return transaction;
}

// Pumps the dispatcher until APredicate holds or ATimeout has passed.
template <typename TPredicate>
bool PumpUntil(TPlainMainThreadDispatcher& ADispatcher, TPredicate APredicate,
               std::chrono::milliseconds ATimeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        ADispatcher.WaitAndProcess(10ms);
    }
    return true;
}

// Pumps until the connection's worker sits idle in its wait: the start-up purge is over
// and nothing is being handled. Tests wait for this instead of sleeping.
inline bool WaitForWorkerIdle(TPlainMainThreadDispatcher& ADispatcher,
                              const TModbusConnection& AConnection,
                              std::chrono::milliseconds ATimeout = 5000ms) {
    if (!PumpUntil(
            ADispatcher, [&] { return AConnection.WorkerState() == wsIdle; }, ATimeout))
        return false;
    // What the worker posted before it went idle is handled too.
    ADispatcher.ProcessMessages();
    return true;
}

// Without pumping: until the worker waits for a synchronous call on the main thread.
inline bool WaitForWorkerInSynchronousCall(const TModbusConnection& AConnection,
                                           std::chrono::milliseconds ATimeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (AConnection.WorkerState() != wsWaitingForMainThread) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs an action that must raise an exception with exactly the given text.
template <typename TAction> void ExpectLinkErrorText(TAction AAction, const std::string& AText) {
    try {
        AAction();
        ADD_FAILURE() << "nothing raised, expected \"" << AText << "\"";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), AText);
    }
}
