// The exporter's HTTP/1.1 server. One thread polls the listening socket and every client
// socket and reads requests itself, within a deadline and within size limits; only a
// complete request reaches a handler, and the work a handler hands back (a probe) runs
// either as a task of the same loop (it waits only for sockets, which the loop watches
// with its own) or on one of a fixed number of workers (work that may block otherwise).
// Clients that connect and send nothing, send a byte a second or never read their answer
// cost a descriptor each until their time runs out, never a worker: a thread per
// connection (as general-purpose servers hold one) lets a dozen slow clients stop every
// scrape.
#pragma once

#include "tools/exporter/WebConfig.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct THttpLimits {
    // The request line ("GET /probe?... HTTP/1.1"); longer: 414.
    size_t FMaxRequestLine = 8192;
    // The request line and every header line together, and the number of header lines;
    // more: 431.
    size_t FMaxHeaderBytes = 16384;
    size_t FMaxHeaderCount = 64;
    // A request body (nothing we serve takes one, so it is read and dropped); larger: 413.
    size_t FMaxBody = 4096;
    // A request must arrive whole within this time of its first byte (for the first request
    // of a connection, of the accept).
    std::chrono::milliseconds FRequestTimeout{5000};
    // A kept-open connection with no request begun is closed after this time.
    std::chrono::milliseconds FIdleTimeout{2000};
    // An answer must be taken by the client within this time.
    std::chrono::milliseconds FWriteTimeout{5000};
    // Open client connections. At the limit a new connection closes the oldest one that has
    // no request under way, or is itself closed at once when every connection has one.
    size_t FMaxConnections = 1024;
};

struct THttpRequest {
    std::string FMethod;
    // As sent: "/probe?target=...".
    std::string FTarget;
    // Decoded: "/probe" and the query's parameters.
    std::string FPath;
    std::multimap<std::string, std::string> FParams;
    // Names in lower case.
    std::multimap<std::string, std::string> FHeaders;

    // The first value of a header by its name in lower case; empty when it is absent.
    std::string Header(const std::string& pLowerName) const;
};

struct THttpResponse {
    int FStatus = 200;
    std::string FContentType = "text/plain; charset=utf-8";
    std::string FBody;
    std::vector<std::pair<std::string, std::string>> FHeaders;
};

// The server's own counts, for /metrics.
struct THttpCounters {
    std::atomic<uint64_t> FAccepted{0};
    // Closed to make room for another, or refused at once at the limit.
    std::atomic<uint64_t> FEvicted{0};
    std::atomic<uint64_t> FRefused{0};
    // Closed because a request, an idle wait or an answer ran out of time.
    std::atomic<uint64_t> FTimedOut{0};
    // Requests refused before any handler saw them (4xx from the server itself).
    std::atomic<uint64_t> FMalformed{0};
    std::atomic<int64_t> FOpen{0};
    // Requests refused for want of valid credentials; TLS handshakes that failed.
    std::atomic<uint64_t> FUnauthorized{0};
    std::atomic<uint64_t> FTlsFailed{0};
};

struct ssl_ctx_st;
struct ssl_st;

class THttpServer {
public:
    // Work a handler hands back: runs on a worker and fills the response there.
    using TDeferred = std::function<void(THttpResponse&)>;
    // How a task of the loop waits for a socket: as poll(2) on that one descriptor would
    // answer (1 with its events, 0 after pTimeoutMs; a negative time-out waits without
    // limit), or -1 with errno ECANCELED when the server stops.
    using TLoopWait = std::function<int(int pFd, short pEvents, int pTimeoutMs, short& pRevents)>;
    // Work that runs on the server's own thread, as a task of its loop with a stack of its
    // own: it waits only through the TLoopWait it is given (meanwhile the loop serves the
    // other connections and tasks) and must never block otherwise. What costs a worker two
    // thread hand-overs per request costs a task two switches of stack.
    using TLoopDeferred = std::function<void(THttpResponse&, const TLoopWait&)>;
    // What a handler hands back: nothing (it answered at once), work for a worker, or work
    // for a task of the loop.
    struct TWork {
        TWork() = default;
        TWork(std::nullptr_t) {}
        TWork(TDeferred pRun) : FRun(std::move(pRun)) {}
        TWork(TLoopDeferred pRun) : FOnLoop(std::move(pRun)) {}
        TDeferred FRun;
        TLoopDeferred FOnLoop;
    };
    // Runs on the server's thread and must not wait: it answers at once (returns no work)
    // or returns the work to run on a worker or on the loop. A handler returns work only
    // while it holds one of the pWorkers places it counts itself (the exporter's probe
    // places), so work never queues behind work.
    using THandler = std::function<TWork(const THttpRequest&, THttpResponse&)>;

    THttpServer(THttpLimits pLimits, size_t pWorkers, THandler pHandler);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // TLS with the certificate and key, and basic authentication of every request against
    // the users' bcrypt hashes, as the web configuration says; before Run. False with the
    // reason (a certificate or key that cannot be loaded).
    bool Secure(const TWebConfig& pConfig, std::string& pError);

    // Binds and listens on an IPv4 address (port 0: any free port); false with the reason.
    bool Listen(const std::string& pHost, uint16_t pPort, std::string& pError);
    uint16_t Port() const { return FPort; }

    // Serves until pStopFd (a signal descriptor, an eventfd) turns readable or Stop() is
    // called; then calls the stopping hook, closes every connection and waits for the work
    // under way.
    void Run(int pStopFd = -1);
    // Before Run: what makes the work under way end at once when the server stops (the
    // loop's tasks it stops itself; work on the workers is the handler's).
    void SetStoppingHook(std::function<void()> pHook) { FStoppingHook = std::move(pHook); }
    // Any thread.
    void Stop();

    const THttpCounters& Counters() const { return FCounters; }

private:
    struct TConnection;
    struct TDone {
        uint64_t FConnection;
        THttpResponse FResponse;
        // A password check, not a handler's work: whether the credentials were good.
        bool FAuthCheck = false;
        bool FAuthGood = false;
        std::string FAuthKey;
    };
    struct TAuthWork {
        uint64_t FConnection;
        std::string FKey; // what the cache keeps when the check succeeds
        std::string FPassword;
        std::string FHash;
    };

    void Accept();
    void ReadFrom(TConnection& pConnection);
    // Bytes read or written (> 0), 0 when the client closed, -1 when the socket would block
    // (the connection says what TLS waits for), -2 on a failure.
    ssize_t Receive(TConnection& pConnection, char* pBuffer, size_t pSize);
    ssize_t Transmit(TConnection& pConnection, const char* pData, size_t pSize);
    // Checks the credentials of a request; false when it was answered or handed to the
    // password thread.
    bool Authenticated(TConnection& pConnection, THttpRequest& pRequest, bool pClose);
    void Unauthorized(TConnection& pConnection, bool pClose);
    // The request, read whole (and authenticated), to its handler.
    void Dispatch(TConnection& pConnection, const THttpRequest& pRequest, bool pClose);
    void AuthLoop();
    // Parses what the connection's buffer holds: answers, dispatches or waits for more.
    void TakeRequests(TConnection& pConnection);
    void WriteTo(TConnection& pConnection);
    void Drain(TConnection& pConnection);
    void Answer(TConnection& pConnection, const THttpResponse& pResponse, bool pClose);
    void Refuse(TConnection& pConnection, int pStatus, const std::string& pReason);
    void Close(uint64_t pId);
    void TakeDoneWork();
    // The loop's tasks: started at once (they run until their first wait), resumed when
    // what they wait for comes or their time is up, answered when they end.
    struct TLoopTask;
    struct TStackPool;
    void StartLoopTask(uint64_t pConnection, TLoopDeferred pRun);
    void ResumeLoopTask(TLoopTask& pTask);
    // Answers the tasks that have ended; false when there were none.
    bool FinishLoopTasks();
    void StopLoopTasks();
    void WorkerLoop();
    void Wake();

    const THttpLimits FLimits;
    const THandler FHandler;
    std::function<void()> FStoppingHook;
    int FListen = -1;
    uint16_t FPort = 0;
    int FWakeFd = -1;
    std::atomic<bool> FStopping{false};
    THttpCounters FCounters;

    uint64_t FNextId = 1;
    std::map<uint64_t, std::unique_ptr<TConnection>> FConnections;

    // The workers, their queue and what they finished (to the server's thread).
    std::mutex FMutex;
    std::condition_variable FWorkReady;
    std::deque<std::pair<uint64_t, TDeferred>> FWork;
    std::vector<TDone> FDone;
    bool FWorkersStop = false;
    std::vector<std::thread> FWorkers;

    std::list<std::unique_ptr<TLoopTask>> FLoopTasks;
    std::unique_ptr<TStackPool> FStacks;
    bool FLoopStopping = false;

    ssl_ctx_st* FTls = nullptr;
    // Basic authentication: the users, the checks waiting for the password thread (bcrypt
    // takes tens of milliseconds on purpose: never on the server's thread), and the
    // credentials found good (by user and a digest of the password), so that a scraper
    // costs one check, not one per scrape.
    std::map<std::string, std::string> FUsers;
    std::condition_variable FAuthReady;
    std::deque<TAuthWork> FAuthWork;
    std::thread FAuthThread;
    std::set<std::string> FGoodCredentials;
};

// A URL component with %XX decoded and, with pPlusIsSpace, '+' read as a space; false for a
// broken % sequence.
bool DecodeUrlComponent(const std::string& pText, bool pPlusIsSpace, std::string& pDecoded);

// The query "a=1&b=x%20y" as parameters; false for a broken % sequence.
bool ParseQuery(const std::string& pQuery, std::multimap<std::string, std::string>& pParams);
