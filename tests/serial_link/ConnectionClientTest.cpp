// The client loop of the worker thread against a scripted peer on a pty.
#include "tests/serial_link/SerialLineTestUtils.h"

#include <fcntl.h>

namespace {

// Query of the standard case: server 1, read 2 registers from 0.
const TBytes GoodReply = WithCRC(RegistersReply(1, 2));

// Puts a connection on the slave end of a pty and a scripted peer on the master end. Results reach
// FClient through FDispatcher, so a test sees them only while it pumps the dispatcher, as
// WaitForResults does.
class ClientLoop : public ::testing::Test {
protected:
    // Applies the port settings and opens the connection. Tests set their timing and hooks
    // beforehand, except where a change on an open connection is the point.
    void Open(TTransmissionMode AMode = tmRTU) {
        FConnection.SetTransmissionMode(AMode);
        FConnection.SetBaudRate(br115200);
        FConnection.SetPort(FPty.SlaveName());
        FClient.Bind(FConnection);
        FConnection.Open();
    }
    // Queues a read of ACount registers from 0, for FClient unless another originator is given,
    // and returns the transaction's ID for matching it with its result.
    uint32_t Enqueue(uint16_t ACount = 2, TModbusClientBase* AOriginator = nullptr,
                     bool APromiscuous = false) {
        TModbusClientBase* client = AOriginator ? AOriginator : &FClient;
        auto transaction = MakeReadHoldingRegisters(FConnection, client, 0, ACount);
        transaction->Promiscuous = APromiscuous;
        // Taken before the move below, which leaves the pointer empty.
        const uint32_t id = transaction->Info.ID;
        FConnection.EnqueueTransaction(std::move(transaction), client);
        return id;
    }
    // Returns false when the time runs out first. More results than asked for also satisfy it, so
    // a test that cares about duplicates has to compare the size afterwards.
    bool WaitForResults(size_t ACount, std::chrono::milliseconds ATimeout = 5000ms) {
        return PumpUntil(
            FDispatcher, [&] { return FClient.Results.size() >= ACount; }, ATimeout);
    }
    // The script runs apart from the test body, so an error the peer recorded is turned into a
    // test failure here.
    void TearDown() override { EXPECT_EQ(FPeer.Error(), ""); }

    // The order matters: members are destroyed from last to first, so the connection goes before
    // the client, the peer, the pty and the dispatcher it refers to.
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TRecordingClient FClient{1};
    TModbusConnection FConnection{FDispatcher};
};

// A descriptor the application hands over in blocking mode (openpty's default): the link
// makes it non-blocking while it has it, so neither an exchange nor the close waits on the
// peer, and gives it back as it was.
TEST_F(ClientLoop, AHookedBlockingHandleHangsNeitherAnExchangeNorTheClose) {
    // Confirms the blocking start state; without it the check after the close would prove nothing
    // about restoring the mode.
    ASSERT_EQ(fcntl(FPty.Slave(), F_GETFL) & O_NONBLOCK, 0);
    FConnection.SetReceiveTimeout(150);
    FConnection.SetMaxRetries(1);
    FConnection.SetHookExistingPort(true);
    // The connection gets its descriptor from this callback instead of opening a port by name, so
    // the test does not use Open(), which would set one.
    FConnection.OnGetHookedPortHandle = [this](TModbusConnection*, int& AHandle) {
        AHandle = FPty.Slave();
    };
    // The query is read and never answered.
    FPeer.Start([](TScriptedPeer& APeer) { APeer.ReadFrame(); });
    FClient.Bind(FConnection);
    FConnection.Open();
    // F_GETFL reads the flags of the open file description, so the change made by the connection
    // shows through the pty's own descriptor.
    EXPECT_NE(fcntl(FPty.Slave(), F_GETFL) & O_NONBLOCK, 0);
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    EXPECT_EQ(FClient.Results.front().Info.Reply, srNone);
    // Times the close alone; the exchange has already ended with its one attempt of 150 ms.
    const auto closing = std::chrono::steady_clock::now();
    FConnection.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
    EXPECT_EQ(fcntl(FPty.Slave(), F_GETFL) & O_NONBLOCK, 0) << "given back as it was";
    // F_GETFD gives -1 on a closed descriptor, so any other value shows that the close left it to
    // its owner.
    EXPECT_NE(fcntl(FPty.Slave(), F_GETFD), -1) << "and left open";
}

// One exchange: the settings, what the peer does and the outcome expected from it. The rows are
// filled by position, so a new field belongs at the end with a default, as SilentInterval has, or
// each row must change.
struct TExchangeCase {
    const char* Name;
    TTransmissionMode Mode;
    uint32_t MaxRetries;
    bool Echo;
    bool Promiscuous;
    // Answers the queries; each ReadFrame is one query.
    std::function<void(TScriptedPeer&)> Script;
    TServerReply Reply;
    // Counts attempts, the first included: a good first reply gives 1, a bad one followed by a
    // good one gives 2.
    uint32_t Retries;
    size_t QueriesSeen;
    // Compared only for srExceptionReply; the other rows carry 0.
    uint8_t ExceptionCode;
    // In character times; the default gives the 16 ms floor at 115200 bit/s.
    uint32_t SilentInterval = 4;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise a failure
// would show the struct as raw bytes.
void PrintTo(const TExchangeCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class ClientExchange : public ClientLoop, public ::testing::WithParamInterface<TExchangeCase> {};

// Runs one row: settings first, then the peer, then the open and a single request for two
// registers. The promiscuous flag travels with the transaction, while the rest are settings of the
// connection.
TEST_P(ClientExchange, ClassifiesTheReply) {
    const TExchangeCase& c = GetParam();
    // Short enough that three unanswered attempts take about half a second, yet longer than the 50
    // to 100 ms pauses in the scripts.
    FConnection.SetReceiveTimeout(150);
    FConnection.SetMaxRetries(c.MaxRetries);
    FConnection.SetEchoQueryBeforeReply(c.Echo);
    FConnection.SetSilentInterval(c.SilentInterval);
    FPeer.Start(c.Script);
    Open(c.Mode);
    Enqueue(2, nullptr, c.Promiscuous);
    ASSERT_TRUE(WaitForResults(1));
    const auto& result = FClient.Results.front();
    EXPECT_EQ(result.Info.Reply, c.Reply);
    EXPECT_EQ(result.Info.Retries, c.Retries);
    if (c.Reply == srExceptionReply) {
        EXPECT_EQ(result.Info.ExceptionCode, c.ExceptionCode);
        EXPECT_EQ(result.Info.Exception, CodeToServerException(c.ExceptionCode));
    }
    FConnection.Close();
    FPeer.Stop();
    // Counted after the close and the stop, so a surplus attempt made after the result would be
    // included.
    EXPECT_EQ(FPeer.Received().size(), c.QueriesSeen);
}

// Goes on reading without answering, so that further queries are still recorded and counted. The
// 200 ms limit on each read lets the loop notice a stop. Most scripts end with it to catch a retry
// that should not happen.
void Silent(TScriptedPeer& APeer) {
    while (!APeer.Stopped())
        APeer.ReadFrame(200ms);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClientExchange,
    ::
        testing::Values(TExchangeCase{"SilentPeerUsesEveryAttempt", tmRTU, 3, false, false, Silent,
                                      srNone, 3, 3, 0},
                        TExchangeCase{"BadCrcThenGoodReply", tmRTU, 3, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // A frame that fails its check uses up an attempt but
                                          // not the transaction: two of three attempts are left,
                                          // and the second brings the good reply.
                                          p.Write(Corrupted(GoodReply));
                                          p.ReadFrame();
                                          p.Write(GoodReply);
                                          Silent(p);
                                      },
                                      srNormalReply, 2, 2, 0},
                        TExchangeCase{"ExceptionReplyEndsAtOnce", tmRTU, 3, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // 0x83 is function 0x03 with the high bit set, the
                                          // Modbus mark of an exception, and 0x02 is its code.
                                          // This is a valid answer, so the two attempts left are
                                          // not used.
                                          p.Write(WithCRC({0x01, 0x83, 0x02}));
                                          Silent(p);
                                      },
                                      srExceptionReply, 1, 1, 2},
                        TExchangeCase{"GatewayExceptionCodeKeptRaw", tmRTU, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // 0x0B is 11, the number expected in ExceptionCode.
                                          p.Write(WithCRC({0x01, 0x83, 0x0B}));
                                          Silent(p);
                                      },
                                      srExceptionReply, 1, 1, 11},
                        TExchangeCase{"OtherFunctionIsUnmatched", tmRTU, 3, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // The right server and a valid CRC, but function 4
                                          // answers a query for function 3. The transaction ends
                                          // as unmatched at once, although two more attempts are
                                          // allowed.
                                          p.Write(WithCRC({0x01, 0x04, 0x02, 0x00, 0x00}));
                                          Silent(p);
                                      },
                                      srUnmatchedReply, 1, 1, 0},
                        TExchangeCase{"OtherAddressIgnoredThenReply", tmRTU, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // A valid frame from server 7 neither ends the wait nor
                                          // costs an attempt. The 60 ms pause is well over the 16
                                          // ms silence limit, so the good reply after it counts as
                                          // a frame of its own.
                                          p.Write(WithCRC(RegistersReply(7, 2)));
                                          p.Sleep(60ms);
                                          p.Write(GoodReply);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"OtherAddressAcceptedWhenPromiscuous", tmRTU, 1, false, true,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // The same foreign frame as in the row before, now taken
                                          // as the answer because the transaction is promiscuous.
                                          p.Write(WithCRC(RegistersReply(7, 2)));
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"EchoAloneThenReply", tmRTU, 1, true, false,
                                      [](TScriptedPeer& p) {
                                          const TBytes query = p.ReadFrame();
                                          // The line returns the query itself. With echo handling
                                          // on, this first frame is set aside, and the reply 60 ms
                                          // later still falls within the receive time-out.
                                          p.Write(query);
                                          p.Sleep(60ms);
                                          p.Write(GoodReply);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"EchoAndReplyInOneBurst", tmRTU, 1, true, false,
                                      [](TScriptedPeer& p) {
                                          TBytes burst = p.ReadFrame();
                                          // No silence separates the two, so they arrive as one
                                          // block: the 8 bytes of the query must be cut off the
                                          // front before the reply can be checked.
                                          burst.insert(burst.end(), GoodReply.begin(),
                                                       GoodReply.end());
                                          p.Write(burst);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"EchoWithoutEchoHandlingIsInvalid", tmRTU, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          // The same burst with echo handling off: query and reply
                                          // are judged as a single frame, which is not a valid
                                          // one.
                                          TBytes burst = p.ReadFrame();
                                          burst.insert(burst.end(), GoodReply.begin(),
                                                       GoodReply.end());
                                          p.Write(burst);
                                          Silent(p);
                                      },
                                      srInvalidFrame, 1, 1, 0},
                        // The line is silent for 16 ms at 115200 bit/s: a 10 ms gap stays inside
                        // the frame. 500 character times at 115200 bit/s: 48 ms of silence end a
                        // frame, so a 10 ms gap and a 100 ms gap are each tens of milliseconds from
                        // the limit.
                        TExchangeCase{"BurstsTenMillisecondsApartAreOneFrame", tmRTU, 1, false,
                                      false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // The worker is waiting for the reply by now.
                                          p.Sleep(50ms);
                                          p.Write(TBytes(GoodReply.begin(), GoodReply.begin() + 4));
                                          // The 48 ms limit follows from 11 bits per character:
                                          // 500 x 11 / 115200 s is 47.7 ms. A pause of 10 ms is
                                          // below it, so both pieces form one reply.
                                          p.Sleep(10ms);
                                          p.Write(TBytes(GoodReply.begin() + 4, GoodReply.end()));
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0, 500},
                        TExchangeCase{"BurstsAHundredMillisecondsApartAreTwoFrames", tmRTU, 1,
                                      false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // The worker is waiting for the reply by now.
                                          p.Sleep(50ms);
                                          p.Write(TBytes(GoodReply.begin(), GoodReply.begin() + 4));
                                          // Longer than the 48 ms limit, so the first four bytes
                                          // are closed off as a frame and fail the check. With one
                                          // attempt allowed that is the final result, whatever the
                                          // rest brings.
                                          p.Sleep(100ms);
                                          p.Write(TBytes(GoodReply.begin() + 4, GoodReply.end()));
                                          Silent(p);
                                      },
                                      srInvalidFrame, 1, 1, 0, 500},
                        // Bytes after the line end in the same chunk are not part of the frame.
                        TExchangeCase{"AsciiFrameWithBytesAfterItInTheSameChunk", tmASCII, 1, false,
                                      false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          TBytes chunk = AsciiFrame(RegistersReply(1, 2));
                                          // The frame is complete at its CR LF; were these four
                                          // digits kept, they would spoil its check.
                                          chunk.insert(chunk.end(), {'0', '1', '0', '3'});
                                          p.Write(chunk);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        // More than a frame without a pause: the excess is dropped so that the
                        // silence after it still ends the reception.
                        TExchangeCase{"OverlongReplyIsInvalid", tmRTU, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          p.Write(TBytes(2000, 0x55));
                                          Silent(p);
                                      },
                                      srInvalidFrame, 1, 1, 0},
                        TExchangeCase{"AsciiNoiseBeforeColonIsDropped", tmASCII, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // The noise has a CR LF of its own, which must not pass
                                          // for the end of a frame while no colon has been seen.
                                          TBytes burst = {'x', '\r', '\n', 0x00, 'Z'};
                                          const TBytes frame = AsciiFrame(RegistersReply(1, 2));
                                          burst.insert(burst.end(), frame.begin(), frame.end());
                                          p.Write(burst);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"AsciiSecondColonRestartsTheFrame", tmASCII, 1, false, false,
                                      [](TScriptedPeer& p) {
                                          p.ReadFrame();
                                          // A frame cut off after three digits. The next colon
                                          // discards them; if they were kept, the digits of the
                                          // good frame would follow "010" and decode wrongly.
                                          TBytes burst = {':', '0', '1', '0'};
                                          const TBytes frame = AsciiFrame(RegistersReply(1, 2));
                                          burst.insert(burst.end(), frame.begin(), frame.end());
                                          p.Write(burst);
                                          Silent(p);
                                      },
                                      srNormalReply, 1, 1, 0},
                        TExchangeCase{"AsciiBadLrcIsInvalid", tmASCII, 2, false, false,
                                      [](TScriptedPeer& p) {
                                          // Both allowed attempts get a bad reply, so the outcome
                                          // is that of the last one, an invalid frame, and not
                                          // srNone as with a silent peer.
                                          for (int i = 0; i < 2; ++i) {
                                              p.ReadFrame();
                                              TBytes frame = AsciiFrame(RegistersReply(1, 2));
                                              // CR and LF take the last two places, which puts the
                                              // second LRC digit at size - 3.
                                              frame[frame.size() - 3] ^= 0x01; // last LRC digit
                                              p.Write(frame);
                                          }
                                          Silent(p);
                                      },
                                      srInvalidFrame, 2, 2, 0}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A silent server: the second attempt goes out only after the receive time-out and then
// the refetch delay.
TEST_F(ClientLoop, WaitsTheRefetchDelayBetweenAttempts) {
    FConnection.SetReceiveTimeout(100);
    FConnection.SetRefetchDelay(300);
    FConnection.SetMaxRetries(2);
    std::chrono::steady_clock::time_point first, second;
    FPeer.Start([&](TScriptedPeer& p) {
        p.ReadFrame();
        first = std::chrono::steady_clock::now();
        p.ReadFrame();
        second = std::chrono::steady_clock::now();
        Silent(p);
    });
    Open();
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    // The script writes both time points from the peer's side, so the peer is stopped before they
    // are compared.
    FPeer.Stop();
    EXPECT_EQ(FClient.Results.front().Info.Retries, 2u);
    // 100 ms time-out + 300 ms delay; without the delay the gap is about 100 ms.
    EXPECT_GE(second - first, 350ms);
}

// Both timing values are set after the open. Two attempts of 80 ms take about 160 ms; with the
// default time-out they would take about 2 s and break the limit of 1 s.
TEST_F(ClientLoop, TakesTimingChangedWhileOpenAtTheNextUse) {
    FPeer.Start(Silent);
    Open();
    FConnection.SetMaxRetries(2);
    FConnection.SetReceiveTimeout(80);
    const auto start = std::chrono::steady_clock::now();
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    EXPECT_EQ(FClient.Results[0].Info.Retries, 2u);
    EXPECT_EQ(FClient.Results[0].Info.Reply, srNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "not the default 1000 ms each";
}

TEST_F(ClientLoop, DeliversEveryResultOnceAndInOrder) {
    FPeer.Start([](TScriptedPeer& p) {
        while (!p.Stopped()) {
            // An empty frame means that nothing came within 200 ms; the loop then checks for a
            // stop instead of answering.
            const TBytes query = p.ReadFrame(200ms, 2ms);
            if (!query.empty())
                p.Write(GoodReply);
        }
    });
    Open();
    std::vector<uint32_t> ids;
    // All twelve are queued without waiting, so the order of the results depends on the queue and
    // not on the test's pace.
    for (int i = 0; i < 12; ++i)
        ids.push_back(Enqueue());
    ASSERT_TRUE(WaitForResults(ids.size(), 15000ms));
    // Goes on pumping after the last expected result, so that one delivered twice would show in
    // the size check.
    FDispatcher.WaitAndProcess(100ms);
    ASSERT_EQ(FClient.Results.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(FClient.Results[i].Info.ID, ids[i]);
        EXPECT_EQ(FClient.Results[i].Info.Reply, srNormalReply);
        EXPECT_EQ(FClient.Results[i].Reply, GoodReply);
    }
}

// A broadcast goes to address 0, which no server answers. The worker therefore waits out the
// turnaround delay instead of a reply and reports nothing to the originator.
TEST_F(ClientLoop, SendsABroadcastWithoutWaitingAndWithoutCompletion) {
    FPeer.Start(Silent);
    FConnection.SetTurnaroundDelay(50);
    Open();
    TRecordingClient broadcaster(0);
    broadcaster.Bind(FConnection);
    const auto start = std::chrono::steady_clock::now();
    Enqueue(2, &broadcaster);
    Enqueue(); // queued behind it: runs once the turnaround delay has passed
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return !FClient.Results.empty(); }));
    // The second request gets a silent peer and its result comes after the broadcast's delay, so
    // at least 50 ms must have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Gives a completion of the broadcast, if one had been posted, time to arrive before its
    // absence is checked.
    FDispatcher.WaitAndProcess(100ms);
    EXPECT_TRUE(broadcaster.Results.empty());
    FConnection.Close();
    FPeer.Stop();
    ASSERT_GE(FPeer.Received().size(), 1u);
    EXPECT_EQ(FPeer.Received()[0][0], 0x00) << "sent to address 0";
}

TEST_F(ClientLoop, DeliversACustomBroadcastWithItsReply) {
    FPeer.Start([](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(WithCRC(RegistersReply(0, 2)));
        Silent(p);
    });
    Open();
    TRecordingClient broadcaster(0);
    broadcaster.Bind(FConnection);
    auto transaction = MakeReadHoldingRegisters(FConnection, &broadcaster, 0, 2);
    // This flag makes the difference from the plain broadcast above: the worker waits for an
    // answer to address 0 and delivers it.
    transaction->Custom = true;
    FConnection.EnqueueTransaction(std::move(transaction), &broadcaster);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return !broadcaster.Results.empty(); }));
    EXPECT_EQ(broadcaster.Results[0].Info.Reply, srNormalReply);
}

// Covers two ways for a result to lose its receiver: the client is unregistered, or its address no
// longer matches the one the query was made for. In both cases the transaction still runs but its
// result is dropped.
TEST_F(ClientLoop, DropsResultsOfAClientThatChangedAddressOrLeft) {
    FConnection.SetReceiveTimeout(100);
    FPeer.Start(Silent);
    Open();
    TRecordingClient leaving(1);
    leaving.Bind(FConnection);
    Enqueue(2, &leaving);
    Enqueue();
    // The queued request was made for server 1; from here on the client stands for server 2.
    FClient.SetServerAddress(2);
    FConnection.UnregisterClient(&leaving);
    // A later request shows that the earlier ones have been handled.
    TRecordingClient marker(3);
    marker.Bind(FConnection);
    Enqueue(2, &marker);
    // Requests run in the order queued, so the marker's result proves that both earlier ones are
    // over and that the empty lists below are not just early.
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return !marker.Results.empty(); }));
    EXPECT_TRUE(FClient.Results.empty());
    EXPECT_TRUE(leaving.Results.empty());
}

// Does without the fixture because the connection has to be destroyed in the middle of the test
// while the dispatcher, the client and the peer live on.
TEST(ClientDelivery, DropsMessagesStillWaitingWhenTheConnectionGoes) {
    TPlainMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TScriptedPeer peer(pty.Master());
    peer.Start([](TScriptedPeer& p) {
        while (!p.Stopped())
            if (!p.ReadFrame(200ms, 2ms).empty())
                p.Write(GoodReply);
    });
    TRecordingClient client(1);
    int frames = 0;
    {
        TModbusConnection connection(dispatcher);
        client.Bind(connection);
        connection.OnFrameReceive = [&](TModbusConnection*, const TFrameData&) { ++frames; };
        connection.SetBaudRate(br115200);
        connection.SetPort(pty.SlaveName());
        connection.Open();
        connection.EnqueueTransaction(MakeReadHoldingRegisters(connection, &client, 0, 2), &client);
        // Let the exchange finish: the query on the line, then the worker idle again once
        // it has posted the result; nothing is pumped meanwhile.
        for (int i = 0; i < 200 && peer.Received().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        // Waiting for the query first is essential: the worker is also idle before it takes up the
        // transaction, and this loop alone could end too soon.
        for (int i = 0; i < 2000 && connection.WorkerState() != wsIdle; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(connection.WorkerState(), wsIdle);
    }
    // The messages are still in the dispatcher and get processed, but with their connection gone
    // they reach neither the client nor the frame handler.
    EXPECT_GT(dispatcher.ProcessMessages(), 0) << "the posts were there";
    EXPECT_TRUE(client.Results.empty());
    EXPECT_EQ(frames, 0);
}

// Counting and discarding select differently: a count for a client takes in every pending
// transaction with its server address, while a discard removes just those the client itself
// queued.
TEST_F(ClientLoop, CountsByAddressAndDiscardsByOriginator) {
    // Keeps the first request in progress while the counts below are taken; a shorter time-out
    // could let the worker take another from the queue.
    FConnection.SetReceiveTimeout(2000);
    FPeer.Start(Silent);
    Open();
    TRecordingClient sameAddress(1);
    TRecordingClient otherAddress(5);
    sameAddress.Bind(FConnection);
    otherAddress.Bind(FConnection);
    Enqueue(); // in progress while the rest waits
    // A running transaction is no longer pending, so a count of 0 means that the worker has picked
    // up the first one.
    ASSERT_TRUE(
        PumpUntil(FDispatcher, [&] { return FConnection.CountPendingTransactions(nullptr) == 0; }));
    Enqueue();
    Enqueue();
    Enqueue(2, &sameAddress);
    Enqueue(2, &otherAddress);
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 4);
    // Its own two plus the one of sameAddress, which also talks to server 1.
    EXPECT_EQ(FConnection.CountPendingTransactions(&FClient), 3);
    EXPECT_EQ(FConnection.CountPendingTransactions(&otherAddress), 1);
    FConnection.DiscardPendingTransactions(&FClient);
    // The two of FClient are gone. Those of sameAddress and otherAddress remain, although the
    // first shares the address of the discarded ones.
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 2);
    EXPECT_EQ(FConnection.CountPendingTransactions(&sameAddress), 1);
    // A null client selects the whole queue, as it does for the count.
    FConnection.DiscardPendingTransactions(nullptr);
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 0);
}

TEST_F(ClientLoop, ClosesWhileATransactionRunsAndDeliversNothing) {
    // Two attempts of 3 s would hold the worker for 6 s, so a close within 1 s can only come from
    // cutting the wait short.
    FConnection.SetReceiveTimeout(3000);
    FConnection.SetMaxRetries(2);
    FPeer.Start(Silent);
    Open();
    Enqueue();
    Enqueue();
    // Wait until the first query is on the line, then close.
    for (int i = 0; i < 200 && FPeer.Received().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(FPeer.Received().empty());
    const auto start = std::chrono::steady_clock::now();
    FConnection.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms)
        << "the close ends the wait for the reply instead of waiting for it";
    // Pumps after the close as well, since a result posted during it would otherwise go unnoticed.
    FDispatcher.WaitAndProcess(200ms);
    EXPECT_TRUE(FClient.Results.empty());
    FPeer.Stop();
    EXPECT_EQ(FPeer.Received().size(), 1u) << "no further attempt, nothing of the second";
}

// ASCII mode is used because its line bytes differ plainly from the decoded message: the events
// must carry the colon, the hex digits and the CR LF.
TEST_F(ClientLoop, HandsRawLineBytesToTheFrameEvents) {
    std::vector<std::pair<bool, TBytes>> frames;
    FConnection.OnFrameSend = [&](TModbusConnection*, const TFrameData& AData) {
        frames.emplace_back(true, AData);
    };
    FConnection.OnFrameReceive = [&](TModbusConnection*, const TFrameData& AData) {
        frames.emplace_back(false, AData);
    };
    const TBytes reply = AsciiFrame(RegistersReply(1, 2));
    FPeer.Start([reply](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(reply);
        Silent(p);
    });
    Open(tmASCII);
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    // Lets any further frame events come in, so the count of two also rules out extras.
    FDispatcher.WaitAndProcess(50ms);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].first);
    // The bytes add up to 6, so the LRC is 0xFA and the line carries ":010300000002FA" with CR LF.
    EXPECT_EQ(frames[0].second, AsciiFrame({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_FALSE(frames[1].first);
    EXPECT_EQ(frames[1].second, reply);
}

TEST_F(ClientLoop, LetsTheApplicationRewriteReceivedBytes) {
    // The line adds a stray byte after every reply; the application strips it.
    FConnection.OnPreprocessIncomingFrame = [](TModbusConnection*, uint8_t*, uint32_t,
                                               uint32_t& ADataSize) {
        // The size is passed by reference, and lowering it cuts the last byte off before the frame
        // is checked. The test for zero matters because the size is unsigned and would wrap to a
        // huge value.
        if (ADataSize > 0)
            --ADataSize;
    };
    FPeer.Start([](TScriptedPeer& p) {
        p.ReadFrame();
        TBytes reply = GoodReply;
        reply.push_back(0xEE);
        p.Write(reply);
        Silent(p);
    });
    Open();
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    EXPECT_EQ(FClient.Results[0].Info.Reply, srNormalReply);
}

TEST_F(ClientLoop, RaisesRtsAroundEachFrameWhenToggling) {
    FConnection.SetFlowControl(fcRtsToggle);
    // Holds RTS long enough for the peer to read the query and look at the line state before it
    // drops.
    FConnection.SetRTSHoldDelay(150);
    std::atomic<uint32_t> linesAtQuery{0};
    FPeer.Start([&](TScriptedPeer& p) {
        p.ReadFrame(3000ms, 1ms);
        linesAtQuery = FConnection.Device().ModemLines();
        p.Write(GoodReply);
        Silent(p);
    });
    // Both variables start as the opposite of what is expected, 0 for the raised line and 0xFF for
    // the dropped one, so code that did not run cannot pass for the right state.
    std::atomic<uint32_t> linesAfterSend{0xFF};
    FConnection.OnAfterFrameSendAsync = [&](TModbusConnection* AConnection) {
        linesAfterSend = AConnection->Device().ModemLines();
    };
    Open();
    EXPECT_EQ(FConnection.Device().ModemLines() & mlRTS, 0u);
    Enqueue();
    ASSERT_TRUE(WaitForResults(1));
    EXPECT_EQ(linesAtQuery & mlRTS, mlRTS) << "raised while the frame leaves";
    EXPECT_EQ(linesAfterSend & mlRTS, 0u) << "dropped after the hold delay";
    // The script and the callback refer to local variables of this test, so the connection and the
    // peer are stopped before those go out of scope.
    FConnection.Close();
    FPeer.Stop();
}

TEST_F(ClientLoop, ReportsWorkerErrorsToTheApplicationErrorHandler) {
    std::vector<std::string> errors;
    FDispatcher.SetErrorHandler([&](TModbusConnection* ASender, std::exception_ptr AError) {
        EXPECT_EQ(ASender, &FConnection);
        errors.push_back(ErrorMessage(AError));
    });
    FPeer.Start([](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(GoodReply);
        Silent(p);
    });
    Open();
    // A query that does not fit the line buffer cannot be encoded.
    auto oversized = std::make_unique<TModbusTransaction>(400);
    oversized->Info.Address = 1;
    TBytes big(300, 0x11);
    oversized->QueryBuffer().PutBlock(big.data(), static_cast<int32_t>(big.size()));
    FConnection.EnqueueTransaction(std::move(oversized), &FClient);
    Enqueue();
    // The oversized transaction yields an error and no result, so the first result belongs to the
    // good request queued behind it.
    ASSERT_TRUE(WaitForResults(1));
    EXPECT_EQ(errors, std::vector<std::string>{"Failed to encode frame"});
    EXPECT_EQ(FClient.Results[0].Info.Reply, srNormalReply) << "the loop goes on";
}

TEST_F(ClientLoop, PassesHandlerErrorsOnAndStillFreesTheTransaction) {
    std::vector<std::string> errors;
    FDispatcher.SetErrorHandler([&](TModbusConnection*, std::exception_ptr AError) {
        errors.push_back(ErrorMessage(AError));
    });
    // Thrown while the result is being delivered, not in the worker; the dispatcher passes it to
    // the same error handler instead of letting it escape from the pump.
    FClient.OnDone = [](TModbusTransaction&) { throw std::runtime_error("handler failed"); };
    FPeer.Start([](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(GoodReply);
        Silent(p);
    });
    Open();
    Enqueue();
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});
}

} // namespace
