// The exporter's HTTP server against raw loopback sockets: clients that connect and send
// nothing or a byte at a time hold no worker and are closed when their time runs out; the
// connection limit makes room by closing the oldest waiting client; requests beyond the
// size limits are refused with their status; a body is dropped, never read as the next
// request; pipelined requests are answered in order. Work on the loop's tasks waits without
// holding the loop, each answer reaching its own connection, and ends at its time-out or
// when the server stops.
#include "tools/exporter/HttpServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// A client socket, closed with the object.
class TSocket {
public:
    explicit TSocket(uint16_t pPort) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(pPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FFd >= 0 &&
            ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TSocket() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    bool Ok() const { return FFd >= 0; }
    bool Send(const std::string& pText) {
        return ::send(FFd, pText.data(), pText.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(pText.size());
    }
    // Reads until the server closes or pWait passes; what arrived.
    std::string ReadUntilClosed(std::chrono::milliseconds pWait, bool* pClosed = nullptr) {
        std::string text;
        const auto deadline = TClock::now() + pWait;
        bool closed = false;
        while (!closed && TClock::now() < deadline) {
            pollfd p{FFd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed = true;
            else
                text.append(buffer, static_cast<size_t>(n));
        }
        if (pClosed)
            *pClosed = closed;
        return text;
    }
    // Reads one whole answer (headers and Content-Length bytes); empty on a close or
    // time-out before it was whole.
    std::string ReadAnswer(std::chrono::milliseconds pWait = 5000ms) {
        const auto deadline = TClock::now() + pWait;
        while (TClock::now() < deadline) {
            const size_t head = FPending.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t field = FPending.find("Content-Length: ");
                const size_t length = std::stoul(FPending.substr(field + 16));
                if (FPending.size() >= head + 4 + length) {
                    std::string answer = FPending.substr(0, head + 4 + length);
                    FPending.erase(0, head + 4 + length);
                    return answer;
                }
            }
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            FPending.append(buffer, static_cast<size_t>(n));
        }
        return {};
    }
    // The server has closed the connection (a read sees the end at once).
    bool ClosedByServer(std::chrono::milliseconds pWait) {
        bool closed = false;
        ReadUntilClosed(pWait, &closed);
        return closed;
    }

private:
    int FFd = -1;
    std::string FPending;
};

int StatusOf(const std::string& pAnswer) {
    return pAnswer.starts_with("HTTP/1.1 ") ? std::stoi(pAnswer.substr(9, 3)) : -1;
}

std::string BodyOf(const std::string& pAnswer) {
    const size_t head = pAnswer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : pAnswer.substr(head + 4);
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// A server on its own thread. "/work" is answered by a worker and waits until the test
// opens its gate (bounded); every other path is answered at once with the path and query.
class HttpServerTest : public ::testing::Test {
protected:
    void Start(THttpLimits pLimits, size_t pWorkers = 1) {
        FServer = std::make_unique<THttpServer>(
            pLimits, pWorkers,
            [this](const THttpRequest& pRequest, THttpResponse& pResponse) -> THttpServer::TWork {
                {
                    std::lock_guard lock(FMutex);
                    FSeenPaths.push_back(pRequest.FPath);
                }
                if (pRequest.FPath.starts_with("/loop"))
                    return LoopWork(pRequest);
                if (pRequest.FPath == "/work")
                    return THttpServer::TDeferred([this](THttpResponse& pWorkResponse) {
                        std::unique_lock lock(FMutex);
                        ++FWorking;
                        FGateChanged.notify_all();
                        FGateChanged.wait_for(lock, 10s, [this] { return FGateOpen; });
                        pWorkResponse.FBody = "worked\n";
                    });
                if (pRequest.FPath == "/big") {
                    pResponse.FBody.assign(1 << 20, 'x');
                    return {};
                }
                pResponse.FBody = pRequest.FPath;
                for (const auto& [key, value] : pRequest.FParams)
                    pResponse.FBody += " " + key + "=" + value;
                pResponse.FBody += " x-test=" + pRequest.Header("x-test") + "\n";
                return {};
            });
        std::string error;
        ASSERT_TRUE(FServer->Listen("127.0.0.1", 0, error)) << error;
        FThread = std::thread([this] { FServer->Run(); });
    }

    // "/loop?pair=N&timeout=MS": a task of the loop waits for a byte on the test's end N of
    // a socket pair (timeout -1: without limit) and answers "loop RC BYTE"; what each wait
    // returned is kept (RC, errno). "/loop-throw" fails; "/loop-now" ends without waiting.
    THttpServer::TWork LoopWork(const THttpRequest& pRequest) {
        if (pRequest.FPath == "/loop-throw")
            return THttpServer::TLoopDeferred(
                [](THttpResponse&, const THttpServer::TLoopWait&) -> void {
                    throw std::runtime_error("the task failed");
                });
        if (pRequest.FPath == "/loop-now")
            return THttpServer::TLoopDeferred(
                [](THttpResponse& pResponse, const THttpServer::TLoopWait&) {
                    pResponse.FBody = "now\n";
                });
        const auto param = [&](const char* pName) {
            const auto found = pRequest.FParams.find(pName);
            return found == pRequest.FParams.end() ? 0 : std::stoi(found->second);
        };
        const int fd = FPairs.at(static_cast<size_t>(param("pair")))[1];
        const int timeout = param("timeout");
        return THttpServer::TLoopDeferred(
            [this, fd, timeout](THttpResponse& pResponse, const THttpServer::TLoopWait& pWait) {
                short revents = 0;
                const int rc = pWait(fd, POLLIN, timeout, revents);
                const int error = rc < 0 ? errno : 0;
                char byte = '-';
                if (rc == 1 && (revents & POLLIN)) [[maybe_unused]]
                    const ssize_t n = ::read(fd, &byte, 1);
                {
                    std::lock_guard lock(FMutex);
                    FLoopResults.emplace_back(rc, error);
                }
                pResponse.FBody = "loop " + std::to_string(rc) + " " + byte + "\n";
            });
    }

    // Socket pairs for the loop's tasks to wait on: the test writes to [0].
    void MakePairs(size_t pCount) {
        for (size_t i = 0; i < pCount; ++i) {
            std::array<int, 2> pair{};
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
            FPairs.push_back(pair);
        }
    }

    void OpenGate() {
        std::lock_guard lock(FMutex);
        FGateOpen = true;
        FGateChanged.notify_all();
    }

    bool WaitWorking(int pCount) {
        std::unique_lock lock(FMutex);
        return FGateChanged.wait_for(lock, 5s, [&] { return FWorking >= pCount; });
    }

    // Waits (bounded) until the handler has seen pCount requests for pPath.
    bool WaitSeen(const std::string& pPath, size_t pCount) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(FMutex);
                if (static_cast<size_t>(std::count(FSeenPaths.begin(), FSeenPaths.end(), pPath)) >=
                    pCount)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void TearDown() override {
        OpenGate();
        if (FServer) {
            FServer->Stop();
            if (FThread.joinable())
                FThread.join();
        }
        for (const auto& pair : FPairs) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }

    uint16_t Port() const { return FServer->Port(); }

    std::mutex FMutex;
    std::condition_variable FGateChanged;
    bool FGateOpen = false;
    int FWorking = 0;
    std::vector<std::string> FSeenPaths;
    std::vector<std::array<int, 2>> FPairs;
    std::vector<std::pair<int, int>> FLoopResults;
    std::unique_ptr<THttpServer> FServer;
    std::thread FThread;
};

THttpLimits ShortLimits() {
    THttpLimits limits;
    limits.FRequestTimeout = 1500ms;
    limits.FIdleTimeout = 500ms;
    return limits;
}

TEST(HttpQuery, DecodesComponentsAndRefusesBrokenEscapes) {
    struct TCase {
        const char* FText;
        bool FPlus;
        bool FOk;
        std::string FDecoded;
    };
    const TCase cases[] = {
        {"127.0.0.1%3A502", true, true, "127.0.0.1:502"},
        {"a+b", true, true, "a b"},
        {"a+b", false, true, "a+b"},
        {"%2f%2F", true, true, "//"},
        {"%00", true, true, std::string("\0", 1)},
        {"%", true, false, ""},
        {"%4", true, false, ""},
        {"%4g", true, false, ""},
        {"ab%", true, false, ""},
    };
    for (const auto& c : cases) {
        std::string decoded = "unchanged";
        EXPECT_EQ(DecodeUrlComponent(c.FText, c.FPlus, decoded), c.FOk) << c.FText;
        if (c.FOk)
            EXPECT_EQ(decoded, c.FDecoded) << c.FText;
        else
            EXPECT_EQ(decoded, "unchanged") << c.FText;
    }
    std::multimap<std::string, std::string> params;
    ASSERT_TRUE(ParseQuery("target=a%3A1&&module=x&module=y&flag", params));
    const std::multimap<std::string, std::string> expected{
        {"target", "a:1"}, {"module", "x"}, {"module", "y"}, {"flag", ""}};
    EXPECT_EQ(params, expected);
    EXPECT_FALSE(ParseQuery("target=%zz", params));
}

// Clients that send nothing and clients that send a byte now and then hold no worker:
// while hundreds of each are connected, a request is answered and a worker's request too.
// Then their time runs out and the server closes every one of them.
TEST_F(HttpServerTest, IdleAndSlowClientsStarveNothingAndAreClosed) {
    RaiseDescriptorLimit();
    THttpLimits limits = ShortLimits();
    limits.FRequestTimeout = 3000ms;
    Start(limits);
    std::vector<std::unique_ptr<TSocket>> idle, slow;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<TSocket>(Port()));
        ASSERT_TRUE(idle.back()->Ok());
    }
    for (int i = 0; i < 50; ++i) {
        slow.push_back(std::make_unique<TSocket>(Port()));
        ASSERT_TRUE(slow.back()->Ok());
        ASSERT_TRUE(slow.back()->Send("G"));
    }
    // Each slow client sends a byte more; the server holds them all meanwhile.
    for (auto& s : slow)
        ASSERT_TRUE(s->Send("E"));

    TSocket client(Port());
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    // Answered while every idle and slow client was still held (none of them has timed
    // out: the server counts them open).
    EXPECT_EQ(FServer->Counters().FTimedOut.load(), 0u);
    EXPECT_GE(FServer->Counters().FOpen.load(), 551);
    OpenGate();
    ASSERT_TRUE(client.Send("GET /work HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "worked\n");

    // Their time runs out: each is closed by the server, without an answer; so is the
    // client that was answered once its idle time has passed.
    for (auto* group : {&idle, &slow})
        for (auto& s : *group)
            ASSERT_EQ(s->ReadUntilClosed(10s), "");
    EXPECT_TRUE(client.ClosedByServer(5s));
    EXPECT_EQ(FServer->Counters().FTimedOut.load(), 551u);
}

// A kept-alive connection is closed by its idle time after an answer, not by the far
// longer time a request may take to arrive, nor left open for ever.
TEST_F(HttpServerTest, AKeptConnectionClosesAfterItsIdleTime) {
    THttpLimits limits = ShortLimits();
    limits.FRequestTimeout = 20s;
    limits.FIdleTimeout = 300ms;
    Start(limits);
    TSocket client(Port());
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(StatusOf(client.ReadAnswer()), 200);
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedByServer(10s));
    const auto open = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(open, 250ms);
    // Far below the request time: a loaded machine still gets the close well before it.
    EXPECT_LT(open, 10s);
    EXPECT_EQ(FServer->Counters().FTimedOut.load(), 1u);
}

// At the limit a new client gets the place of the oldest one that waits without a request
// under way; when every connection has a request under way the newcomer is closed at once.
TEST_F(HttpServerTest, ConnectionLimitClosesTheOldestWaitingClient) {
    THttpLimits limits = ShortLimits();
    limits.FRequestTimeout = 10s;
    limits.FIdleTimeout = 10s;
    limits.FMaxConnections = 8;
    Start(limits, 4);
    std::vector<std::unique_ptr<TSocket>> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(std::make_unique<TSocket>(Port()));
    // Wait until the server has them all, in this order.
    for (int i = 0; i < 200 && FServer->Counters().FOpen.load() < 8; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(FServer->Counters().FOpen.load(), 8);

    TSocket late(Port());
    ASSERT_TRUE(late.Send("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(StatusOf(late.ReadAnswer()), 200);
    EXPECT_TRUE(idle[0]->ClosedByServer(5s));
    EXPECT_FALSE(idle[1]->ClosedByServer(200ms));

    // Every connection but one busy with work; that one leaves room for one more...
    std::vector<std::unique_ptr<TSocket>> busy;
    idle.clear();
    for (int i = 0; i < 7; ++i) {
        busy.push_back(std::make_unique<TSocket>(Port()));
        ASSERT_TRUE(busy.back()->Send("GET /work HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(WaitWorking(4));
    for (int i = 0; i < 200 && FServer->Counters().FOpen.load() != 8; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(FServer->Counters().FOpen.load(), 8); // "late" and the seven
    TSocket eighth(Port());
    ASSERT_TRUE(eighth.Send("GET /work HTTP/1.1\r\n\r\n"));
    // ... "late" goes (it waits for its next request), the eighth takes its place.
    EXPECT_TRUE(late.ClosedByServer(5s));
    // The eighth's request must have been read, or the server rightly takes it for a
    // client that waits without one.
    ASSERT_TRUE(WaitSeen("/work", 8));
    for (int i = 0; i < 200 && FServer->Counters().FEvicted.load() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    // Now all eight have work under way: a ninth is closed at once, unanswered.
    TSocket ninth(Port());
    EXPECT_TRUE(ninth.ClosedByServer(5s));
    EXPECT_EQ(FServer->Counters().FRefused.load(), 1u);
    OpenGate();
    for (auto& s : busy)
        EXPECT_EQ(BodyOf(s->ReadAnswer()), "worked\n");
    EXPECT_EQ(BodyOf(eighth.ReadAnswer()), "worked\n");
}

// Requests the server refuses by itself: no handler sees them, the answer names the
// status and the connection ends.
TEST_F(HttpServerTest, RefusesRequestsBeyondTheLimits) {
    Start(ShortLimits());
    std::string manyHeaders;
    for (int i = 0; i < 65; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    struct TCase {
        std::string FRequest;
        int FStatus;
    };
    const TCase cases[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        // Too long before the line even ends.
        {"GET /" + std::string(9000, 'a'), 414},
        {"GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        // Refused before the header ends, not when the request time runs out.
        {"GET / HTTP/1.1\r\n" + manyHeaders, 431},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'c'), 413},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Test: a\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX Test: a\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET /probe?target=%zz HTTP/1.1\r\n\r\n", 400},
        {"GET probe HTTP/1.1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FRequest.substr(0, 60));
        TSocket client(Port());
        ASSERT_TRUE(client.Send(c.FRequest));
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(5s, &closed);
        EXPECT_EQ(StatusOf(answer), c.FStatus) << answer.substr(0, 200);
        // POST is understood and refused; the connection could go on, but is not asked to.
        if (c.FStatus != 405) {
            EXPECT_TRUE(closed);
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        }
    }
    std::lock_guard lock(FMutex);
    EXPECT_TRUE(FSeenPaths.empty());
}

// Requests exactly at each limit are served: the limits refuse what is beyond them only.
TEST_F(HttpServerTest, ServesRequestsExactlyAtTheLimits) {
    Start(ShortLimits());
    const THttpLimits limits;
    std::string headers;
    for (size_t i = 0; i < limits.FMaxHeaderCount; ++i)
        headers += "X-" + std::to_string(i) + ": 1\r\n";
    const std::string line = "GET /count HTTP/1.1\r\n";
    // A request line of exactly the limit (without its line end).
    const std::string longPath = "/" + std::string(limits.FMaxRequestLine - 14, 'a');
    const std::string longLine = "GET " + longPath + " HTTP/1.1\r\n";
    ASSERT_EQ(longLine.size(), limits.FMaxRequestLine + 2);
    // Request line and headers of exactly the limit, the empty line that ends them included.
    const std::string start = "GET /bytes HTTP/1.1\r\nX-Big: ";
    const std::string bytes =
        start + std::string(limits.FMaxHeaderBytes - start.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(bytes.size(), limits.FMaxHeaderBytes);
    struct TCase {
        std::string FRequest;
        std::string FPath;
    };
    const TCase cases[] = {
        {line + headers + "\r\n", "/count"}, {longLine + "\r\n", longPath}, {bytes, "/bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FPath.substr(0, 40));
        TSocket client(Port());
        ASSERT_TRUE(client.Send(c.FRequest));
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(5s, &closed);
        EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
        EXPECT_NE(answer.find(c.FPath.substr(0, 40)), std::string::npos);
    }
}

// A body on a GET is dropped whole, even when it arrives later and looks like a request;
// pipelined requests are answered in order; HTTP/1.0 and "Connection: close" end the
// connection after the answer, HTTP/1.1 keeps it.
TEST_F(HttpServerTest, DropsBodiesAndAnswersPipelinedRequestsInOrder) {
    Start(ShortLimits());
    TSocket client(Port());
    const std::string hidden = "GET /hidden HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(client.Send("GET /a?x=1 HTTP/1.1\r\nX-Test: one\r\nContent-Length: " +
                            std::to_string(hidden.size() + 4) + "\r\n\r\n" + hidden.substr(0, 10)));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "/a x=1 x-test=one\n");
    // The rest of the body, and two requests right behind it.
    ASSERT_TRUE(client.Send(hidden.substr(10) + "abcd" + "GET /b HTTP/1.1\r\n\r\n" +
                            "GET /c?y=%41+B HTTP/1.1\r\nx-TEST:  two \r\n\r\n"));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "/b x-test=\n");
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "/c y=A B x-test=two\n");
    ASSERT_TRUE(client.Send("GET /d HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string last = client.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(BodyOf(last), "/d x-test=\n");
    EXPECT_TRUE(closed);

    TSocket old(Port());
    ASSERT_TRUE(old.Send("GET /e HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(BodyOf(old.ReadUntilClosed(5s, &closed)), "/e x-test=\n");
    EXPECT_TRUE(closed);
    std::lock_guard lock(FMutex);
    const std::vector<std::string> expected{"/a", "/b", "/c", "/d", "/e"};
    EXPECT_EQ(FSeenPaths, expected);
}

// A client that never reads its answer is closed once the write time runs out; the
// server meanwhile answers others.
TEST_F(HttpServerTest, ClientThatDoesNotReadIsClosed) {
    THttpLimits limits = ShortLimits();
    limits.FWriteTimeout = 1000ms;
    limits.FRequestTimeout = 10s;
    limits.FIdleTimeout = 10s;
    Start(limits);
    TSocket reader(Port());
    // Twenty answers of 1 MiB: more than the buffers of both ends hold.
    std::string requests;
    for (int i = 0; i < 20; ++i)
        requests += "GET /big HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(reader.Send(requests));
    TSocket other(Port());
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(other.ReadAnswer()), "/other x-test=\n");
    for (int i = 0; i < 500 && FServer->Counters().FTimedOut.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(FServer->Counters().FTimedOut.load(), 1u);
}

// Tasks of the loop wait for their sockets while the loop serves everything else: a plain
// request and a worker's request are answered while three tasks wait, and each task
// answers its own connection when its socket turns readable, in the order the bytes come.
TEST_F(HttpServerTest, LoopTasksWaitWithoutHoldingTheLoop) {
    MakePairs(3);
    Start(ShortLimits());
    std::vector<std::unique_ptr<TSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TSocket>(Port()));
        ASSERT_TRUE(clients.back()->Send("GET /loop?pair=" + std::to_string(i) +
                                         "&timeout=-1 HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(WaitSeen("/loop", 3));
    TSocket plain(Port());
    ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(plain.ReadAnswer()), "/plain x-test=\n");
    TSocket worker(Port());
    ASSERT_TRUE(worker.Send("GET /work HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitWorking(1));
    OpenGate();
    EXPECT_EQ(BodyOf(worker.ReadAnswer()), "worked\n");

    for (const auto& [pair, byte] : {std::pair{2, 'c'}, std::pair{0, 'a'}, std::pair{1, 'b'}}) {
        ASSERT_EQ(::write(FPairs[static_cast<size_t>(pair)][0], &byte, 1), 1);
        EXPECT_EQ(BodyOf(clients[static_cast<size_t>(pair)]->ReadAnswer()),
                  std::string("loop 1 ") + byte + "\n");
    }
    // Nothing more came to anyone: each task answered once, on its own connection.
    for (auto& client : clients)
        EXPECT_EQ(client->ReadAnswer(200ms), "");
}

TEST_F(HttpServerTest, LoopTaskWaitEndsAtItsTimeOut) {
    MakePairs(1);
    Start(ShortLimits());
    TSocket client(Port());
    const auto start = TClock::now();
    ASSERT_TRUE(client.Send("GET /loop?pair=0&timeout=300 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "loop 0 -\n");
    EXPECT_GE(TClock::now() - start, 300ms);
    // The connection goes on: the next task waits and gets its byte.
    ASSERT_EQ(::write(FPairs[0][0], "z", 1), 1);
    ASSERT_TRUE(client.Send("GET /loop?pair=0&timeout=5000 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "loop 1 z\n");
}

// A task that fails answers 500 with its reason; tasks that end without waiting, pipelined
// on a kept-open connection with a plain request, are answered in order.
TEST_F(HttpServerTest, LoopTasksThatFailOrEndAtOnce) {
    Start(ShortLimits());
    TSocket client(Port());
    ASSERT_TRUE(client.Send("GET /loop-throw HTTP/1.1\r\n\r\n"));
    const std::string failed = client.ReadAnswer();
    EXPECT_EQ(StatusOf(failed), 500);
    EXPECT_EQ(BodyOf(failed), "the task failed\n");
    ASSERT_TRUE(client.Send("GET /loop-now HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"
                            "GET /loop-now HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "now\n");
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "/a x-test=\n");
    EXPECT_EQ(BodyOf(client.ReadAnswer()), "now\n");
}

// Stopping the server ends a task's wait as cancelled (ECANCELED), however long the wait
// was to be, and Run returns.
TEST_F(HttpServerTest, StopCancelsTheWaitsOfLoopTasks) {
    MakePairs(2);
    Start(ShortLimits());
    TSocket first(Port());
    TSocket second(Port());
    ASSERT_TRUE(first.Send("GET /loop?pair=0&timeout=-1 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET /loop?pair=1&timeout=60000 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitSeen("/loop", 2));
    FServer->Stop();
    FThread.join();
    std::lock_guard lock(FMutex);
    const std::vector<std::pair<int, int>> cancelled{{-1, ECANCELED}, {-1, ECANCELED}};
    EXPECT_EQ(FLoopResults, cancelled);
}

} // namespace
