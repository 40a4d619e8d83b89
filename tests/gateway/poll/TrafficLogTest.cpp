// The traffic rows: the one-line readings of frames, and the rows the TCP and serial
// transports make, compared with the bytes a scripted peer received and sent (over
// loopback TCP and over a pseudo-terminal), time-outs and invalid frames included.
#include "gateway/poll/TrafficLog.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/poll/TcpPollWorker.h"

#include "serial_link/Checksums.h"
#include "tests/modbus_tcp/TestPeers.h"
#include "tests/peers/PtyPair.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Rtu(TBytes pFrame) {
    const uint16_t crc = ComputeCRC16(pFrame);
    pFrame.push_back(static_cast<uint8_t>(crc & 0xFF));
    pFrame.push_back(static_cast<uint8_t>(crc >> 8));
    return pFrame;
}

// ---- readings ----

struct TReadingCase {
    const char* FName;
    bool FSerial;
    bool FRequest;
    TBytes FFrame;
    const char* FReading;
};

class FrameReadings : public ::testing::TestWithParam<TReadingCase> {};

TEST_P(FrameReadings, SayFunctionAddressesCountsAndChecks) {
    const TReadingCase& c = GetParam();
    EXPECT_EQ(c.FSerial ? ReadRtuFrame(c.FFrame, c.FRequest) : ReadTcpFrame(c.FFrame, c.FRequest),
              c.FReading);
}

TBytes BadCrc(TBytes pFrame) {
    pFrame.back() ^= 0x01;
    return pFrame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReadings,
    ::testing::Values(
        TReadingCase{"TcpRead",
                     false,
                     true,
                     {0, 7, 0, 0, 0, 6, 1, 3, 0x03, 0xE8, 0, 124},
                     "tid 7, unità 1, fn 03, inizio 1000, quantità 124"},
        TReadingCase{"TcpReply",
                     false,
                     false,
                     {0, 7, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2},
                     "tid 7, unità 1, fn 03, 4 byte"},
        TReadingCase{"TcpShortOfItsByteCount",
                     false,
                     false,
                     {0, 7, 0, 0, 0, 5, 1, 3, 4, 0, 1},
                     "tid 7, unità 1, fn 03, 4 byte dichiarati, 2 presenti"},
        TReadingCase{"TcpException",
                     false,
                     false,
                     {0, 2, 0, 0, 0, 3, 0, 0x83, 2},
                     "tid 2, unità 0, fn 83 eccezione 2 (Indirizzo Illegale)"},
        TReadingCase{"TcpGatewayException",
                     false,
                     false,
                     {0, 2, 0, 0, 0, 3, 0, 0x83, 11},
                     "tid 2, unità 0, fn 83 eccezione 11 (Nessuna risposta dal gateway)"},
        TReadingCase{"TcpLengthThatDisagrees",
                     false,
                     false,
                     {0, 1, 0, 0, 0, 9, 0, 3, 2, 0, 1},
                     "tid 1, unità 0, fn 03, 2 byte, lunghezza MBAP 9 per 5 byte"},
        TReadingCase{"TcpOtherProtocol",
                     false,
                     false,
                     {0, 1, 0, 5, 0, 5, 0, 3, 2, 0, 1},
                     "tid 1, unità 0, fn 03, 2 byte, protocollo 5"},
        TReadingCase{"TcpTooShort", false, false, {0, 1, 0, 0, 0}, "frame corto (5 byte)"},
        TReadingCase{"TcpWriteRegisters",
                     false,
                     true,
                     {0, 3, 0, 0, 0, 11, 0, 16, 0, 10, 0, 2, 4, 0, 1, 0, 2},
                     "tid 3, unità 0, fn 10, inizio 10, quantità 2, 4 byte"},
        TReadingCase{"RtuRead", true, true, Rtu({17, 3, 0, 0, 0, 1}),
                     "slave 17, fn 03, inizio 0, quantità 1, CRC ok"},
        TReadingCase{"RtuReply", true, false, Rtu({17, 3, 2, 0, 0xAA}),
                     "slave 17, fn 03, 2 byte, CRC ok"},
        TReadingCase{"RtuCrcError", true, false, BadCrc(Rtu({17, 3, 2, 0, 0xAA})),
                     "slave 17, fn 03, 2 byte, CRC errato"},
        TReadingCase{"RtuException", true, false, Rtu({1, 0x83, 10}),
                     "slave 1, fn 83 eccezione 10 (Percorso di comunicazione Gateway non "
                     "disponibile), CRC ok"},
        TReadingCase{"RtuTruncatedRequest", true, true, Rtu({1, 3, 0}),
                     "slave 1, fn 03, troncato (1 byte di dati), CRC ok"},
        TReadingCase{"RtuTooShort", true, false, {1, 3, 0}, "frame corto (3 byte)"}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

TEST(TrafficLine, CarriesDirectionAnswerTimeTransportBytesAndReading) {
    TTrafficRow row;
    row.FTimeMs = 1'700'000'000'123;
    row.FKind = tkReply;
    row.FSerial = true;
    row.FBytes = {0x11, 0x03, 0x02, 0x00, 0xAA};
    row.FReading = "reading";
    row.FAnswerMs = 12;
    const std::string line = TrafficLine(row);
    // The clock is local time; its milliseconds and everything after it are fixed.
    EXPECT_EQ(line.substr(8), ".123 RX    12 ms RTU 11 03 02 00 AA | reading");
    row.FKind = tkTimeOut;
    row.FBytes.clear();
    row.FAnswerMs = -1;
    EXPECT_EQ(TrafficLine(row).substr(8), ".123 --          RTU | reading");
    row.FKind = tkRequest;
    row.FSerial = false;
    EXPECT_EQ(TrafficLine(row).substr(12, 7), " TX    ");
}

TEST(TrafficRing, KeepsTheNewestRowsInOrder) {
    TTrafficRing ring(3);
    for (int i = 0; i < 5; ++i) {
        TTrafficRow row;
        row.FReading = std::to_string(i);
        EXPECT_EQ(ring.Add(row), i >= 3) << i;
    }
    ASSERT_EQ(ring.Size(), 3u);
    EXPECT_EQ(ring.At(0).FReading, "2");
    EXPECT_EQ(ring.At(2).FReading, "4");
    const std::string text = ring.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("| 2\n"), std::string::npos);
    EXPECT_EQ(text.find("| 1\n"), std::string::npos);
    ring.Clear();
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ring.Text(), "");
}

// ---- rows of the TCP transport against a scripted peer ----

struct TRows {
    std::mutex FLock;
    std::vector<TTrafficRow> FRows;
    TTrafficObserver Observer() {
        return [this](const TTrafficRow& pRow) {
            const std::lock_guard lock(FLock);
            FRows.push_back(pRow);
        };
    }
};

// What the peer does with the poll's request: its reply bytes (built from the request's
// transaction id), whether it then stays silent until the client gives up.
struct TTcpTrafficCase {
    const char* FName;
    std::function<TBytes(uint16_t)> FReply;
    ETrafficKind FKind; // of the row after the request
    EPollOutcome FOutcome;
};

class TcpTrafficRows : public ::testing::TestWithParam<TTcpTrafficCase> {};

TEST_P(TcpTrafficRows, AreTheBytesThePeerReceivedAndSent) {
    const TTcpTrafficCase& c = GetParam();
    TBytes received, sent;
    TScriptedServer server([&](TScriptedPeer& pPeer) {
        received = pPeer.ReadRequest();
        sent = c.FReply(TransactionOf(received));
        pPeer.Send(sent);
        pPeer.WaitForClientClose();
    });
    TTcpPollTransport transport("127.0.0.1", server.Port(), false, 300);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    const TPollResult result = transport.Poll(1000, 2);
    server.Join();
    EXPECT_EQ(result.FOutcome, c.FOutcome);
    ASSERT_EQ(rows.FRows.size(), 2u);
    EXPECT_EQ(rows.FRows[0].FKind, tkRequest);
    EXPECT_EQ(rows.FRows[0].FBytes, received);
    EXPECT_FALSE(rows.FRows[0].FSerial);
    EXPECT_EQ(rows.FRows[1].FKind, c.FKind);
    EXPECT_EQ(rows.FRows[1].FBytes, sent);
    EXPECT_GE(rows.FRows[1].FAnswerMs, 0);
    if (c.FKind == tkTimeOut) {
        EXPECT_NE(rows.FRows[1].FReading.find("entro 300 ms"), std::string::npos);
        // Given up once the whole time-out has passed since the request (the clock read
        // for the row may trail the one the wait began with by a millisecond or two).
        EXPECT_GE(rows.FRows[1].FAnswerMs, 295);
    }
}

// The answer time is the wait from the request to the reply, as the window, --trace and
// the log show it.
TEST(TcpTraffic, TheAnswerTimeIsTheWaitForTheReply) {
    TScriptedServer server([&](TScriptedPeer& pPeer) {
        const TBytes request = pPeer.ReadRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        pPeer.Send(Frame(TransactionOf(request), 3, {4, 0, 1, 0, 2}, 0));
        pPeer.WaitForClientClose();
    });
    TTcpPollTransport transport("127.0.0.1", server.Port(), false, 5000);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_EQ(transport.Poll(1000, 2).FOutcome, poOk);
    server.Join();
    ASSERT_EQ(rows.FRows.size(), 2u);
    EXPECT_EQ(rows.FRows[0].FAnswerMs, -1) << "a request waits for nothing";
    EXPECT_GE(rows.FRows[1].FAnswerMs, 120);
    EXPECT_LT(rows.FRows[1].FAnswerMs, 5000);
    const std::string line = TrafficLine(rows.FRows[1]);
    EXPECT_NE(line.find(" RX "), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(rows.FRows[1].FAnswerMs) + " ms TCP"), std::string::npos)
        << line;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TcpTrafficRows,
    ::testing::Values(
        TTcpTrafficCase{"Good",
                        [](uint16_t t) {
                            return Frame(t, 3, {4, 0, 1, 0, 2}, 0);
                        },
                        tkReply, poOk},
        TTcpTrafficCase{"Exception", [](uint16_t t) { return Frame(t, 0x83, {2}, 0); }, tkReply,
                        poException},
        TTcpTrafficCase{"ShortOfRegisters",
                        [](uint16_t t) {
                            return Frame(t, 3, {2, 0, 1}, 0);
                        },
                        tkInvalid, poInvalidFrame},
        TTcpTrafficCase{"ByteMoreThanItsLength",
                        [](uint16_t t) {
                            TBytes frame = Frame(t, 3, {4, 0, 1, 0, 2}, 0);
                            frame.push_back(0x55);
                            return frame;
                        },
                        tkInvalid, poInvalidFrame},
        TTcpTrafficCase{"NotModbusTcp",
                        [](uint16_t) {
                            const std::string banner = "220 FTP ready\r\n";
                            return TBytes(banner.begin(), banner.end());
                        },
                        tkInvalid, poInvalidFrame},
        TTcpTrafficCase{"Silence", [](uint16_t) { return TBytes{}; }, tkTimeOut, poNoReply},
        TTcpTrafficCase{"HalfAReply",
                        [](uint16_t t) {
                            TBytes frame = Frame(t, 3, {4, 0, 1, 0, 2}, 0);
                            frame.resize(9);
                            return frame;
                        },
                        tkTimeOut, poNoReply}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

TEST(TcpTraffic, ARefusedConnectionIsARowOfItsOwn) {
    // A port that was just free: nothing listens there.
    uint16_t port = 0;
    {
        TScriptedServer server(std::vector<TScriptedServer::TScript>{});
        port = server.Port();
    }
    TTcpPollTransport transport("127.0.0.1", port, false, 300);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poRefused);
    ASSERT_EQ(rows.FRows.size(), 1u);
    EXPECT_EQ(rows.FRows[0].FKind, tkEvent);
    EXPECT_NE(rows.FRows[0].FReading.find("rifiutata"), std::string::npos)
        << rows.FRows[0].FReading;
}

TEST(TcpTraffic, WithoutAnObserverTheClientHasNoWireHook) {
    TTcpPollTransport transport("127.0.0.1", 1, false, 300);
    EXPECT_FALSE(transport.Client().OnWireFrame);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_TRUE(transport.Client().OnWireFrame);
    transport.SetTrafficObserver(nullptr);
    EXPECT_FALSE(transport.Client().OnWireFrame);
}

TEST(TcpTraffic, ALateReplyIsShownBeforeTheAwaitedOne) {
    // The reply to an earlier request that timed out arrives with the next one: both are
    // on the wire, the old one is skipped by the client.
    TBytes first, second, late, answer;
    TScriptedServer server([&](TScriptedPeer& pPeer) {
        first = pPeer.ReadRequest();
        second = pPeer.ReadRequest();
        late = Frame(TransactionOf(first), 3, {2, 0, 9}, 0);
        answer = Frame(TransactionOf(second), 3, {2, 0, 1}, 0);
        TBytes both = late;
        both.insert(both.end(), answer.begin(), answer.end());
        pPeer.Send(both);
        pPeer.WaitForClientClose();
    });
    TTcpPollTransport transport("127.0.0.1", server.Port(), true, 300);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poNoReply);
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poOk);
    transport.Client().Disconnect();
    server.Join();
    ASSERT_EQ(rows.FRows.size(), 5u);
    const ETrafficKind kinds[] = {tkRequest, tkTimeOut, tkRequest, tkReply, tkReply};
    const TBytes* bytes[] = {&first, nullptr, &second, &late, &answer};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows.FRows[i].FKind, kinds[i]) << i;
        if (bytes[i]) {
            EXPECT_EQ(rows.FRows[i].FBytes, *bytes[i]) << i;
        }
    }
}

TEST(TcpPollWorkerTraffic, RowsArriveOnTheMainThreadOnlyWhileObserved) {
    TBytes received, sent;
    std::vector<TScriptedServer::TScript> scripts(2, [&](TScriptedPeer& pPeer) {
        received = pPeer.ReadRequest();
        sent = Frame(TransactionOf(received), 3, {2, 0, 5}, 0);
        pPeer.Send(sent);
        pPeer.WaitForClientClose();
    });
    TScriptedServer server(scripts);
    TPlainMainThreadDispatcher dispatcher;
    TTcpPollWorker worker(dispatcher, 2000);
    std::vector<TTrafficRow> rows;
    std::vector<std::thread::id> threads;
    worker.SetTrafficObserver([&](const TTrafficRow& pRow) {
        rows.push_back(pRow);
        threads.push_back(std::this_thread::get_id());
    });
    auto poll = [&] {
        bool done = false;
        TTcpPollWorker::TRequest request;
        request.FHost = "127.0.0.1";
        request.FPort = server.Port();
        request.FCount = 1;
        ASSERT_TRUE(worker.Start(request, [&](const TPollResult&) { done = true; }));
        for (int i = 0; i < 100 && !done; ++i)
            dispatcher.WaitAndProcess(std::chrono::milliseconds(50));
        ASSERT_TRUE(done);
    };
    poll();
    // The rows were posted before the result: all there once it is.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].FBytes, received);
    EXPECT_EQ(rows[1].FBytes, sent);
    for (const auto& id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    worker.SetTrafficObserver(nullptr);
    poll();
    dispatcher.ProcessMessages();
    EXPECT_EQ(rows.size(), 2u);
    server.Join();
}

// ---- rows of the serial transport against a scripted device on a pty ----

// A device on the master end of a pty: for each query it reads, the script's next reply
// (empty: silence). Every wait is bounded.
class TScriptedLineDevice {
public:
    explicit TScriptedLineDevice(std::vector<TBytes> pReplies)
        : FReplies(std::move(pReplies)), FThread([this] { Run(); }) {}
    ~TScriptedLineDevice() {
        FStop = true;
        FThread.join();
    }
    const std::string& Port() const { return FLine.SlaveName(); }
    std::vector<TBytes> Queries() {
        const std::lock_guard lock(FLock);
        return FQueries;
    }

private:
    void Run() {
        for (const TBytes& reply : FReplies) {
            TBytes query;
            // The query: bytes until 20 ms of quiet, within 5 s.
            for (int i = 0; i < 500 && !FStop; ++i) {
                pollfd item{FLine.Master(), POLLIN, 0};
                if (::poll(&item, 1, query.empty() ? 10 : 20) == 1) {
                    uint8_t buffer[300];
                    const ssize_t n = ::read(FLine.Master(), buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    query.insert(query.end(), buffer, buffer + n);
                } else if (!query.empty()) {
                    break;
                }
            }
            if (FStop || query.empty())
                return;
            {
                const std::lock_guard lock(FLock);
                FQueries.push_back(query);
            }
            if (!reply.empty() && ::write(FLine.Master(), reply.data(), reply.size()) !=
                                      static_cast<ssize_t>(reply.size()))
                return;
        }
    }

    TPtyPair FLine;
    std::vector<TBytes> FReplies;
    std::mutex FLock;
    std::vector<TBytes> FQueries;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

struct TSerialTrafficCase {
    const char* FName;
    std::vector<TBytes> FReplies; // one per attempt
    uint32_t FRetries;
    std::vector<ETrafficKind> FKinds;
    EPollOutcome FOutcome;
};

class SerialTrafficRows : public ::testing::TestWithParam<TSerialTrafficCase> {};

TEST_P(SerialTrafficRows, AreTheBytesTheDeviceReceivedAndSent) {
    const TSerialTrafficCase& c = GetParam();
    TScriptedLineDevice device(c.FReplies);
    TSerialPollTransport transport(device.Port(), br115200, psNone, 17);
    TTransportOptions options;
    options.FReplyTimeOutMs = 150;
    options.FMaxRetries = c.FRetries;
    transport.SetOptions(options);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    const TPollResult result = transport.Poll(0, 1);
    EXPECT_EQ(result.FOutcome, c.FOutcome);
    const std::vector<TBytes> queries = device.Queries();
    ASSERT_EQ(rows.FRows.size(), c.FKinds.size());
    size_t query = 0, reply = 0;
    for (size_t i = 0; i < rows.FRows.size(); ++i) {
        const TTrafficRow& row = rows.FRows[i];
        EXPECT_EQ(row.FKind, c.FKinds[i]) << i;
        EXPECT_TRUE(row.FSerial);
        switch (row.FKind) {
        case tkRequest:
            ASSERT_LT(query, queries.size());
            EXPECT_EQ(row.FBytes, queries[query++]) << i;
            break;
        case tkReply:
        case tkInvalid:
            ASSERT_LT(reply, c.FReplies.size());
            EXPECT_EQ(row.FBytes, c.FReplies[reply++]) << i;
            break;
        case tkTimeOut:
            EXPECT_TRUE(row.FBytes.empty());
            // Each attempt waited its whole reply time-out.
            EXPECT_GE(row.FAnswerMs, 145) << i;
            ++reply;
            break;
        case tkEvent:
            break;
        }
    }
    EXPECT_EQ(query, queries.size());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SerialTrafficRows,
    ::testing::Values(
        TSerialTrafficCase{"Good", {Rtu({17, 3, 2, 0, 170})}, 1, {tkRequest, tkReply}, poOk},
        TSerialTrafficCase{"Exception", {Rtu({17, 0x83, 2})}, 1, {tkRequest, tkReply}, poException},
        TSerialTrafficCase{"CrcError",
                           {BadCrc(Rtu({17, 3, 2, 0, 170}))},
                           1,
                           {tkRequest, tkInvalid},
                           poInvalidFrame},
        TSerialTrafficCase{"Silence", {TBytes{}}, 1, {tkRequest, tkTimeOut}, poNoReply},
        // Each attempt its own rows: a silent one, then an answered retry.
        TSerialTrafficCase{"RetryAfterSilence",
                           {TBytes{}, Rtu({17, 3, 2, 0, 170})},
                           2,
                           {tkRequest, tkTimeOut, tkRequest, tkReply},
                           poOk},
        TSerialTrafficCase{"SilentTwice",
                           {TBytes{}, TBytes{}},
                           2,
                           {tkRequest, tkTimeOut, tkRequest, tkTimeOut},
                           poNoReply}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

TEST(SerialTraffic, AMissingPortIsARowOfItsOwn) {
    TSerialPollTransport transport("/dev/rovan-no-such-port", br115200, psNone, 1);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poPortFailed);
    ASSERT_EQ(rows.FRows.size(), 1u);
    EXPECT_EQ(rows.FRows[0].FKind, tkEvent);
}

TEST(SerialTraffic, WithoutAnObserverTheLinkCopiesNoFrames) {
    TScriptedLineDevice device({Rtu({17, 3, 2, 0, 170}), Rtu({17, 3, 2, 0, 170})});
    TSerialPollTransport transport(device.Port(), br115200, psNone, 17);
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poOk);
    // The frame events are set at each open, and only while someone watches.
    EXPECT_FALSE(transport.Connection().OnFrameSend);
    EXPECT_FALSE(transport.Connection().OnFrameReceive);
    TRows rows;
    transport.SetTrafficObserver(rows.Observer());
    EXPECT_EQ(transport.Poll(0, 1).FOutcome, poOk);
    EXPECT_TRUE(transport.Connection().OnFrameSend);
    EXPECT_EQ(rows.FRows.size(), 2u);
}

} // namespace
