// The server loop, synchronous calls into the main thread, and the monitor hook.
#include "tests/serial_link/SerialLineTestUtils.h"

namespace {

// Answers read-holding-register queries with registers 0, 1, 2 ...
class TTestServer : public TModbusServerBase {
public:
    explicit TTestServer(uint8_t AAddress) : FAddress(AAddress) {}
    // FConnection is null if the server was not bound or the connection went first; there is
    // nothing to unregister then.
    ~TTestServer() override {
        if (FConnection)
            FConnection->UnregisterServer(this);
    }
    void Bind(TModbusConnection& AConnection) {
        FConnection = &AConnection;
        AConnection.RegisterServer(this);
    }
    uint8_t Address() const override { return FAddress; }
    // Runs once for each query given to this server. Fail raises before the reply buffer is
    // touched, and a false Answer leaves it untouched. The function code is not looked at, so even
    // a write query gets a register reply.
    void ProcessTransaction(TModbusTransaction& Transaction) override {
        ++Processed;
        if (Fail)
            throw std::runtime_error("server failed");
        if (!Answer)
            return;
        TModbusBuffer& query = Transaction.QueryBuffer();
        // Address, function and start register take bytes 0 to 3, so the count starts at 4, high
        // byte first. In 01 03 00 00 00 02 this gives 2.
        query.SetPosition(4);
        const uint16_t count = query.GetWordHiLo();
        TModbusBuffer& reply = Transaction.ReplyBuffer();
        const TBytes body = RegistersReply(FAddress, count);
        // The body has no checksum yet. EmitErrorCheck appends it afterwards, over the bytes
        // already in the buffer, so the order must stay.
        reply.PutBlock(body.data(), static_cast<int32_t>(body.size()));
        ::EmitErrorCheck(Mode, reply);
    }
    // Clears the pointer so that the destructor does not use a connection that is gone. In the
    // fixture this happens regularly, because FConnection is destroyed before FServer.
    void ConnectionDestroying(TModbusConnection*) override { FConnection = nullptr; }

    int Processed = 0;
    bool Fail = false;
    bool Answer = true;
    TTransmissionMode Mode = tmRTU;

private:
    uint8_t FAddress;
    TModbusConnection* FConnection = nullptr;
};

// The connection plays the server here, and FPeer sends the queries. Tests call Open first and
// start the script afterwards, the reverse of the client tests.
class ServerLoop : public ::testing::Test {
protected:
    void Open() {
        FConnection.SetConnectionMode(cmServer);
        FConnection.SetBaudRate(br115200);
        FConnection.SetPort(FPty.SlaveName());
        FServer.Bind(FConnection);
        FConnection.OnInvalidFrameDiscard = [this](TModbusConnection*) { ++FInvalidFrames; };
        FConnection.Open();
        // The worker purges the line when it starts; a peer speaks only after that.
        EXPECT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }
    void TearDown() override { EXPECT_EQ(FPeer.Error(), ""); }

    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TTestServer FServer{1};
    int FInvalidFrames = 0;
    TModbusConnection FConnection{FDispatcher};
};

const TBytes Query = WithCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});

TEST_F(ServerLoop, AnswersAQueryThroughTheServerOfItsAddress) {
    TTestServer other(2);
    other.Bind(FConnection);
    Open();
    std::atomic<bool> done{false};
    // Not atomic itself: the script stores the reply before it sets done, and the test reads it
    // after it has seen done as true.
    TBytes reply;
    FPeer.Start([&](TScriptedPeer& p) {
        p.Write(Query);
        reply = p.ReadFrame();
        done = true;
    });
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return done.load(); }));
    FPeer.Stop();
    EXPECT_EQ(reply, WithCRC(RegistersReply(1, 2)));
    EXPECT_EQ(FServer.Processed, 1);
    EXPECT_EQ(other.Processed, 0);
}

TEST_F(ServerLoop, HandsABroadcastToEveryServerAndSendsNothing) {
    TTestServer other(2);
    other.Bind(FConnection);
    Open();
    // A write to register 1 sent to address 0. TTestServer fills its reply buffer for this query
    // too, so the silent line shows that the loop holds the reply back.
    FPeer.Start([](TScriptedPeer& p) { p.Write(WithCRC({0x00, 0x06, 0x00, 0x01, 0x00, 0x02})); });
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return other.Processed == 1; }));
    EXPECT_EQ(FServer.Processed, 1);
    // The script must have ended before the test reads from the same master side; otherwise the
    // two could take bytes from each other.
    FPeer.Stop();
    EXPECT_TRUE(ReadLine(FPty.Master(), 300ms).empty()) << "a broadcast is never answered";
}

TEST_F(ServerLoop, ReportsAnInvalidFrameAndOnceMoreAtClose) {
    Open();
    FPeer.Start([](TScriptedPeer& p) { p.Write(Corrupted(Query)); });
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FInvalidFrames == 1; }));
    EXPECT_EQ(FServer.Processed, 0);
    // The worker back in its wait for the next query: that wait is what the close breaks.
    ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    FConnection.Close();
    EXPECT_EQ(FInvalidFrames, 2) << "the break at close ends an empty reception";
}

TEST_F(ServerLoop, SendsNoReplyWhenProcessingRaises) {
    std::vector<std::string> errors;
    FDispatcher.SetErrorHandler([&](TModbusConnection*, std::exception_ptr AError) {
        errors.push_back(ErrorMessage(AError));
    });
    FServer.Fail = true;
    Open();
    FPeer.Start([](TScriptedPeer& p) { p.Write(Query); });
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{"server failed"});
    FPeer.Stop();
    EXPECT_TRUE(ReadLine(FPty.Master(), 300ms).empty()) << "no reply when processing raises";
}

// The main thread closes without pumping while the worker waits in a synchronous call:
// the close serves the call instead of waiting for ever.
TEST_F(ServerLoop, ClosesWhileTheWorkerWaitsForTheMainThread) {
    Open();
    FPeer.Start([](TScriptedPeer& p) { p.Write(Corrupted(Query)); });
    // This wait must not pump: pumping would serve the call, and the close would no longer meet a
    // waiting worker.
    ASSERT_TRUE(WaitForWorkerInSynchronousCall(FConnection));
    EXPECT_EQ(FInvalidFrames, 0) << "nothing pumped yet";
    FConnection.Close();
    // Served by the close; the worker then sees the stop request before waiting again.
    EXPECT_EQ(FInvalidFrames, 1);
    EXPECT_FALSE(FConnection.Active());
}

TEST_F(ServerLoop, NeverRunsTransactionsQueuedInServerMode) {
    Open();
    TRecordingClient client(1);
    client.Bind(FConnection);
    // The queue accepts the request in server mode, but the server loop does not take requests
    // from it.
    FConnection.EnqueueTransaction(MakeReadHoldingRegisters(FConnection, &client, 0, 1), &client);
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 1);
    // A worker that took the transaction would have sent its query by now, and the
    // queue would be empty.
    EXPECT_TRUE(ReadLine(FPty.Master(), 300ms).empty()) << "nothing is sent in server mode";
    FDispatcher.WaitAndProcess(20ms);
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 1);
    FConnection.Close();
    FDispatcher.WaitAndProcess(50ms);
    EXPECT_TRUE(client.Results.empty());
}

TEST(MonitorHook, RunsTheInstalledLoopAndDeliversCapturedFrames) {
    TPlainMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TModbusConnection connection(dispatcher);
    connection.SetConnectionMode(cmMonitor);
    connection.SetPort(pty.SlaveName());
    connection.SetMonitorLoop([](TTransactionThread& AThread) {
        TWorkerLine& c = AThread.Line();
        while (!AThread.Terminated()) {
            // INFINITE does not block the end of the thread: closing the connection breaks the
            // wait, and the loop condition then sees the termination.
            const uint32_t size =
                c.ReceiveFrame(AThread.InputBuffer().data(), AThread.InterimBufferSize(), INFINITE);
            // Address, function and two checksum bytes are the least a frame can have. The check
            // also covers the empty reception at close and keeps the range below from ending
            // before it starts.
            if (size < 4)
                continue;
            auto args = std::make_unique<TInspectCapturedFrameEventArgs>();
            args->ServerAddress = AThread.InputBuffer()[0];
            args->CommandCode = AThread.InputBuffer()[1];
            // Skips address and function in front and the two checksum bytes at the end. Of the 8
            // bytes sent in this test, 00 00 00 01 remain.
            args->CommandData.assign(AThread.InputBuffer().begin() + 2,
                                     AThread.InputBuffer().begin() + size - 2);
            AThread.PostInspectCapturedFrame(std::move(args));
        }
    });
    std::vector<TBytes> captured;
    connection.OnInspectCapturedFrame = [&](TModbusConnection*, uint8_t AAddress, uint8_t ACode,
                                            const TFrameData& AData) {
        TBytes frame{AAddress, ACode};
        frame.insert(frame.end(), AData.begin(), AData.end());
        captured.push_back(frame);
    };
    connection.Open();
    TScriptedPeer peer(pty.Master());
    // Bytes written before the worker is ready would be lost when it purges the line.
    ASSERT_TRUE(WaitForWorkerIdle(dispatcher, connection));
    peer.Write(WithCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_TRUE(PumpUntil(dispatcher, [&] { return !captured.empty(); }));
    EXPECT_EQ(captured[0], (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    connection.Close();
}

// The monitor hook runs code on the worker thread, where the reception functions live.
TEST(MonitorHook, ReceptionWithoutTimeoutReturnsAtOnceAndIsStillPreprocessed) {
    TPlainMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TModbusConnection connection(dispatcher);
    connection.SetConnectionMode(cmMonitor);
    connection.SetPort(pty.SlaveName());
    std::vector<uint32_t> preprocessed;
    connection.OnPreprocessIncomingFrame = [&](TModbusConnection*, uint8_t*, uint32_t,
                                               uint32_t& ADataSize) {
        preprocessed.push_back(ADataSize);
    };
    std::atomic<bool> done{false};
    // Starts at 1 so that the expected 0 can only come from the reception.
    uint32_t size = 1;
    std::chrono::steady_clock::duration took{};
    connection.SetMonitorLoop([&](TTransactionThread& AThread) {
        const auto start = std::chrono::steady_clock::now();
        size = AThread.Line().ReceiveFrame(AThread.InputBuffer().data(),
                                           AThread.InterimBufferSize(), 0);
        took = std::chrono::steady_clock::now() - start;
        done = true;
        // Keeps the thread running until the close. It waits for data instead of receiving frames,
        // so no further preprocessing adds to the list, which must hold a single 0.
        while (!AThread.Terminated())
            AThread.Line().WaitForData(INFINITE);
    });
    connection.Open();
    ASSERT_TRUE(PumpUntil(dispatcher, [&] { return done.load(); }));
    connection.Close();
    EXPECT_EQ(size, 0u);
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(preprocessed, std::vector<uint32_t>{0});
}

TEST(MonitorHook, ReportsAMissingLoopAsAnInternalError) {
    TPlainMainThreadDispatcher dispatcher;
    TPtyPair pty;
    std::vector<std::string> errors;
    dispatcher.SetErrorHandler([&](TModbusConnection*, std::exception_ptr AError) {
        errors.push_back(ErrorMessage(AError));
    });
    TModbusConnection connection(dispatcher);
    connection.SetConnectionMode(cmMonitor);
    connection.SetPort(pty.SlaveName());
    // With no loop installed the worker has nothing to run in monitor mode. This must come out as
    // a reported error.
    connection.SetMonitorLoop(nullptr);
    connection.Open();
    ASSERT_TRUE(PumpUntil(dispatcher, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{"Internal error"});
    EXPECT_TRUE(connection.Active()) << "the thread has ended, the connection stays open";
    connection.Close();
}

// A flood before a good query: the overlong frame is dropped within the receive time-out,
// and the query that follows the silence is still answered.
TEST_F(ServerLoop, DropsAnOverlongFrameAndAnswersTheNextQuery) {
    Open();
    TBytes answer;
    std::atomic<bool> done{false};
    FPeer.Start([&](TScriptedPeer& p) {
        p.Write(TBytes(600, 0x42));
        // The pause ends the flood as a frame. Without it the query would follow directly and be
        // dropped as part of the excess.
        p.Sleep(100ms);
        p.Write(Query);
        answer = p.ReadFrame(2000ms);
        done = true;
    });
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return done.load(); }));
    FPeer.Stop();
    EXPECT_EQ(FServer.Processed, 1);
    // All 600 bytes count as one invalid frame; the excess is not reported as further frames.
    EXPECT_EQ(FInvalidFrames, 1);
    EXPECT_EQ(answer, WithCRC(RegistersReply(1, 2)));
}

} // namespace
