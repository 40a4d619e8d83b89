// The probes' kept Modbus TCP connections, against scripted gateways that count what
// they are sent: a kept connection serves the next probe, one the gateway has closed is
// replaced within the probe, one that failed is never kept, idle ones close.
#include "tools/exporter/ConnectionPool.h"
#include "tests/modbus_tcp/TestPeers.h"
#include "tests/tools/StoppedProbes.h"
#include "tools/exporter/ExporterConfig.h"
#include "tools/exporter/ProbeRequest.h"
#include "tools/exporter/Prober.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The reply frame's data starts with its byte count.
std::vector<uint8_t> Block(uint16_t pCount) {
    std::vector<uint8_t> data(1 + 2u * pCount, 0);
    data[0] = static_cast<uint8_t>(2u * pCount);
    return data;
}

// A module with the standard map (75 registers for meter 1), a short time-out.
// A wait as the server's loop gives one, in poll(2) here, noting the events of each wait.
TTcpClient::TWaitFunction NotingWait(std::vector<short>& pWaitedFor) {
    return [&pWaitedFor](int pFd, short pEvents, int pTimeoutMs, short& pRevents) {
        pWaitedFor.push_back(pEvents);
        pollfd p{pFd, pEvents, 0};
        const int rc = ::poll(&p, 1, pTimeoutMs);
        pRevents = p.revents;
        return rc;
    };
}

// Looks every 10 ms, for 5 s at most.
bool WaitFor(const std::function<bool()>& pCondition) {
    for (int i = 0; i < 500; ++i) {
        if (pCondition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pCondition();
}

class ConnectionPoolTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(ParseExporterConfig("modules:\n  bench: {meters: [1], timeout: 700ms}\n",
                                        FConfig, error, false))
            << error;
        auto& module = FConfig.FModules.at("bench");
        TRegisterMap map;
        ASSERT_EQ(LoadRegisterMapFile(std::string(ROVAN_DATA_DIR) + "/map.cfg", mpNormal, 0, false,
                                      map, error),
                  TMapLoadResult::mlLoaded);
        SetModuleMap(module, std::move(map));
        FCount = static_cast<uint16_t>(module.FMap.FMBRegCount);
    }

    TProbeTarget Target(uint16_t pPort) {
        TProbeTarget target;
        std::string reason;
        EXPECT_TRUE(ParseProbeRequest(
            {{"target", "127.0.0.1:" + std::to_string(pPort)}, {"module", "bench"}}, FConfig,
            target, reason))
            << reason;
        return target;
    }

    // A connection's script: answers pRequests requests with the whole block (each after
    // pDelay), then closes its end after pCloseAfter, or (pCloseAfter negative) waits for
    // the client to close and says whether it did in *pClosedByClient. *pClosed is set
    // once it has closed its end.
    TScriptedServer::TScript Answers(int pRequests, std::chrono::milliseconds pDelay = 0ms,
                                     std::chrono::milliseconds pCloseAfter = -1ms,
                                     bool* pClosedByClient = nullptr,
                                     std::atomic<bool>* pClosed = nullptr) {
        return [=, this](TScriptedPeer& pPeer) {
            for (int i = 0; i < pRequests; ++i) {
                const auto request = pPeer.ReadRequest();
                ASSERT_FALSE(request.empty()) << "request " << i;
                std::this_thread::sleep_for(pDelay);
                pPeer.Send(Frame(TransactionOf(request), 3, Block(FCount), 1));
            }
            if (pCloseAfter >= 0ms) {
                std::this_thread::sleep_for(pCloseAfter);
                pPeer.Close();
                if (pClosed)
                    *pClosed = true;
                return;
            }
            const bool closed = pPeer.WaitForClientClose();
            if (pClosedByClient)
                *pClosedByClient = closed;
        };
    }

    TExporterConfig FConfig;
    uint16_t FCount = 0;
};

} // namespace

TEST_F(ConnectionPoolTest, AKeptConnectionServesTheNextProbes) {
    // One connection only: a second one would find no script and no answer.
    TScriptedServer server(Answers(3));
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    for (int i = 0; i < 3; ++i) {
        const TProbeReport report = prober.Probe(Target(server.Port()), 2s);
        EXPECT_TRUE(report.FSuccess) << i << ": " << report.FError;
    }
    EXPECT_EQ(pool.Reused(), 2u);
    EXPECT_EQ(pool.Idle(), 1u);
}

TEST_F(ConnectionPoolTest, AConnectionTheGatewayClosedIsReplacedWithinTheProbe) {
    // The gateway closes the first connection after one answer (as one does after its own
    // idle time); the next probe finds it gone and connects again.
    // Closed once the exporter has kept it.
    std::atomic<bool> closed{false};
    TScriptedServer server(std::vector<TScriptedServer::TScript>{
        Answers(1, 0ms, 400ms, nullptr, &closed), Answers(1)});
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    EXPECT_TRUE(prober.Probe(Target(server.Port()), 2s).FSuccess);
    EXPECT_EQ(pool.Idle(), 1u);
    ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
    const TProbeReport second = prober.Probe(Target(server.Port()), 2s);
    EXPECT_TRUE(second.FSuccess) << second.FError;
    EXPECT_EQ(pool.Reused(), 1u);
}

// The same on the server's loop: the new connection and its exchange wait through the
// loop's wait function, and the connection is kept again afterwards.
TEST_F(ConnectionPoolTest, AConnectionTheGatewayClosedIsReplacedOnTheLoop) {
    std::atomic<bool> closed{false};
    TScriptedServer server(std::vector<TScriptedServer::TScript>{
        Answers(1, 0ms, 400ms, nullptr, &closed), Answers(1)});
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    EXPECT_TRUE(prober.Probe(Target(server.Port()), 2s).FSuccess);
    ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
    std::vector<short> waitedFor;
    std::unique_ptr<TGatewayTurn> turn;
    ASSERT_TRUE(prober.TryTakeTurn(Target(server.Port()), turn));
    ASSERT_NE(turn->FTransport, nullptr);
    const TProbeReport second =
        prober.Probe(Target(server.Port()), 2s, std::move(turn), NotingWait(waitedFor));
    EXPECT_TRUE(second.FSuccess) << second.FError;
    // The probe's waits for replies went through the loop.
    EXPECT_NE(std::find(waitedFor.begin(), waitedFor.end(), short{POLLIN}), waitedFor.end());
    EXPECT_EQ(pool.Idle(), 1u);
}

TEST_F(ConnectionPoolTest, AConnectionThatFailedIsNeverKept) {
    // The first connection's request is never answered: that probe fails, and its
    // connection (whose answer may still come) is closed, not kept.
    bool closedByClient = false;
    TScriptedServer server(
        std::vector<TScriptedServer::TScript>{[&](TScriptedPeer& pPeer) {
                                                  EXPECT_FALSE(pPeer.ReadRequest().empty());
                                                  closedByClient = pPeer.WaitForClientClose();
                                              },
                                              Answers(1)});
    {
        TTcpConnectionPool pool(8, 30s);
        TProber prober(&pool);
        EXPECT_FALSE(prober.Probe(Target(server.Port()), 2s).FSuccess);
        EXPECT_EQ(pool.Idle(), 0u);
        const TProbeReport second = prober.Probe(Target(server.Port()), 2s);
        EXPECT_TRUE(second.FSuccess) << second.FError;
        EXPECT_EQ(pool.Reused(), 0u);
    }
    server.Join();
    EXPECT_TRUE(closedByClient);
}

TEST_F(ConnectionPoolTest, IdleConnectionsCloseAfterTheirTimeAndBeyondTheLimit) {
    bool closedByClient = false;
    TScriptedServer first(Answers(1, 0ms, -1ms, &closedByClient));
    TScriptedServer second(Answers(1));
    {
        // At most one kept: the second target's connection pushes the first one out.
        TTcpConnectionPool pool(1, 30s);
        TProber prober(&pool);
        EXPECT_TRUE(prober.Probe(Target(first.Port()), 2s).FSuccess);
        EXPECT_TRUE(prober.Probe(Target(second.Port()), 2s).FSuccess);
        EXPECT_EQ(pool.Idle(), 1u);
        first.Join();
        EXPECT_TRUE(closedByClient);
    }
    closedByClient = false;
    TScriptedServer third(Answers(1, 0ms, -1ms, &closedByClient));
    // Idle for longer than its time: closed by the pool on its own, no probe needed.
    TTcpConnectionPool pool(8, 200ms);
    TProber prober(&pool);
    EXPECT_TRUE(prober.Probe(Target(third.Port()), 2s).FSuccess);
    third.Join();
    EXPECT_TRUE(closedByClient);
    EXPECT_EQ(pool.Idle(), 0u);
}

TEST_F(ConnectionPoolTest, WithoutAPoolEveryProbeConnectsAnew) {
    TScriptedServer server(std::vector<TScriptedServer::TScript>{Answers(1), Answers(1)});
    TTcpConnectionPool pool(0, 30s);
    TProber prober(&pool);
    EXPECT_TRUE(prober.Probe(Target(server.Port()), 2s).FSuccess);
    EXPECT_TRUE(prober.Probe(Target(server.Port()), 2s).FSuccess);
    EXPECT_EQ(pool.Idle(), 0u);
    server.Join();
}

// Two probes of one gateway at once: the second waits for the first one's connection
// instead of opening another, which a gateway that serves one client would leave waiting.
TEST_F(ConnectionPoolTest, ProbesOfOneGatewayTakeTurnsOnItsConnection) {
    // Slow enough for the other probe to come while one is answered.
    TScriptedServer server(Answers(2, 100ms));
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    TProbeReport reports[2];
    std::thread other([&] { reports[1] = prober.Probe(Target(server.Port()), 3s); });
    reports[0] = prober.Probe(Target(server.Port()), 3s);
    other.join();
    EXPECT_TRUE(reports[0].FSuccess) << reports[0].FError;
    EXPECT_TRUE(reports[1].FSuccess) << reports[1].FError;
    EXPECT_EQ(pool.Reused(), 1u);
}

// The server's loop takes a gateway's turn without waiting (refused while another probe has
// it) and runs the probe with its own wait function: every wait of the probe goes through
// it, and none of a later probe on the kept connection does. A wait the loop cancels ends
// the probe with a reason and the connection is not kept.
TEST_F(ConnectionPoolTest, ATurnTakenWithoutWaitingAndWaitsThroughTheLoop) {
    TScriptedServer server(Answers(2));
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    const TProbeTarget target = Target(server.Port());
    std::unique_ptr<TGatewayTurn> turn;
    ASSERT_TRUE(prober.TryTakeTurn(target, turn));
    std::unique_ptr<TGatewayTurn> other;
    EXPECT_FALSE(prober.TryTakeTurn(target, other));
    EXPECT_EQ(other, nullptr);

    std::vector<short> waitedFor;
    const TProbeReport first = prober.Probe(target, 3s, std::move(turn), NotingWait(waitedFor));
    EXPECT_TRUE(first.FSuccess) << first.FError;
    EXPECT_FALSE(waitedFor.empty());

    const size_t waitsBefore = waitedFor.size();
    ASSERT_TRUE(prober.TryTakeTurn(target, turn));
    ASSERT_NE(turn->FTransport, nullptr); // the kept connection comes with the turn
    const TProbeReport second = prober.Probe(target, 3s, std::move(turn));
    EXPECT_TRUE(second.FSuccess) << second.FError;
    EXPECT_EQ(waitedFor.size(), waitsBefore);
    EXPECT_EQ(pool.Reused(), 1u);
}

TEST_F(ConnectionPoolTest, AWaitTheLoopCancelsEndsTheProbe) {
    TScriptedServer server(Answers(0));
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    const TProbeTarget target = Target(server.Port());
    std::unique_ptr<TGatewayTurn> turn;
    ASSERT_TRUE(prober.TryTakeTurn(target, turn));
    auto cancelled = [](int, short, int, short&) {
        errno = ECANCELED;
        return -1;
    };
    const TProbeReport report = prober.Probe(target, 3s, std::move(turn), cancelled);
    EXPECT_FALSE(report.FSuccess);
    EXPECT_FALSE(report.FError.empty());
    EXPECT_EQ(pool.Idle(), 0u);
}

// A stop ends the probes under way at once, not at the end of their time: the one waiting
// for its reply, the one waiting for the gateway's turn; nothing is kept, and a probe that
// starts after it polls nothing.
TEST_F(ConnectionPoolTest, AStopEndsTheProbesUnderWayAtOnce) {
    // The gateway reads the request and never answers.
    std::atomic<bool> requested{false};
    TScriptedServer server([&requested](TScriptedPeer& pPeer) {
        requested = !pPeer.ReadRequest().empty();
        pPeer.WaitForClientClose();
    });
    // Each reply awaited for 20 s, not the fixture's 700 ms.
    FConfig.FModules.at("bench").FTimeoutMs = 20000;
    TTcpConnectionPool pool(8, 30s);
    TProber prober(&pool);
    const TProbeTarget target = Target(server.Port());
    const TStoppedProbes stopped =
        StopTwoProbes(prober, target, 20s, [&requested] { return requested.load(); });
    EXPECT_LT(stopped.FEndedAfter, 5s);
    EXPECT_FALSE(stopped.FPolling.FSuccess);
    EXPECT_FALSE(stopped.FPolling.FError.empty());
    // The first was cut short in its wait for the reply, the second in its wait for a turn.
    EXPECT_NE(stopped.FPolling.FError, StoppingReason);
    EXPECT_EQ(stopped.FWaiting.FError, StoppingReason);
    EXPECT_EQ(pool.Idle(), 0u);
    const TProbeReport later = prober.Probe(target, 20s);
    EXPECT_EQ(later.FError, StoppingReason);
    EXPECT_FALSE(later.FMeters.at(0).FRead);
    server.Join();
}

// Each gateway's turn brings its own kept connection, never another's: the key is the
// address and the port together.
TEST(ConnectionPool, ATurnBringsThatGatewaysConnectionOnly) {
    auto waitForClose = [](TScriptedPeer& pPeer) { pPeer.WaitForClientClose(); };
    TScriptedServer first(waitForClose), second(waitForClose);
    TTcpConnectionPool pool(8, 30s);
    auto connected = [](uint16_t pPort) {
        auto transport = std::make_unique<TTcpPollTransport>("127.0.0.1", pPort, true, 1000);
        transport->Client().Connect();
        return transport;
    };
    std::unique_ptr<TTcpPollTransport> transport;
    for (const uint16_t port : {first.Port(), second.Port()}) {
        ASSERT_TRUE(pool.Take("127.0.0.1", port, std::chrono::steady_clock::now(), transport));
        EXPECT_EQ(transport, nullptr);
        pool.Give("127.0.0.1", port, connected(port));
    }
    ASSERT_EQ(pool.Idle(), 2u);
    // Another address at the same port, another port at the same address: nothing kept.
    ASSERT_TRUE(pool.Take("127.0.0.2", first.Port(), std::chrono::steady_clock::now(), transport));
    EXPECT_EQ(transport, nullptr);
    pool.Give("127.0.0.2", first.Port(), nullptr);
    const uint16_t unused = static_cast<uint16_t>(std::max(first.Port(), second.Port()) + 1);
    ASSERT_TRUE(pool.Take("127.0.0.1", unused, std::chrono::steady_clock::now(), transport));
    EXPECT_EQ(transport, nullptr);
    pool.Give("127.0.0.1", unused, nullptr);
    // Taken in the other order than given: each its own.
    for (const uint16_t port : {second.Port(), first.Port()}) {
        ASSERT_TRUE(pool.Take("127.0.0.1", port, std::chrono::steady_clock::now(), transport));
        ASSERT_NE(transport, nullptr) << port;
        EXPECT_EQ(transport->Client().Port(), port);
        EXPECT_EQ(transport->Client().Host(), "127.0.0.1");
        transport->Client().Disconnect();
        pool.Give("127.0.0.1", port, nullptr);
    }
    EXPECT_EQ(pool.Idle(), 0u);
    EXPECT_EQ(pool.Reused(), 2u);
    first.Join();
    second.Join();
}

// A turn not given back in time: the probe ends with its reason at its deadline.
TEST(ConnectionPool, ATurnStillTakenAtTheDeadlineIsRefused) {
    TTcpConnectionPool pool(8, 30s);
    std::unique_ptr<TTcpPollTransport> transport;
    ASSERT_TRUE(pool.Take("127.0.0.1", 502, std::chrono::steady_clock::now(), transport));
    EXPECT_EQ(transport, nullptr); // nothing kept yet: the caller connects
    EXPECT_FALSE(pool.Take("127.0.0.1", 502, std::chrono::steady_clock::now() + 50ms, transport));
    // Another gateway's turn is free.
    EXPECT_TRUE(pool.Take("127.0.0.1", 503, std::chrono::steady_clock::now(), transport));
    pool.Give("127.0.0.1", 502, nullptr);
    EXPECT_TRUE(pool.Take("127.0.0.1", 502, std::chrono::steady_clock::now(), transport));
}
