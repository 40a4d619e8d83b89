#include "tools/exporter/HttpServer.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// AddressSanitizer follows the stacks of the loop's tasks only when each switch is announced.
// ThreadSanitizer is told nothing: the tasks run on the loop's one thread, which is what it
// sees (announcing them as fibers would have it count the frames a task leaves on ending
// against the loop's).
#if defined(__SANITIZE_ADDRESS__)
#define ROVAN_ANNOUNCE_SWITCHES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROVAN_ANNOUNCE_SWITCHES_ASAN 1
#endif
#endif
#ifdef ROVAN_ANNOUNCE_SWITCHES_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

using TClock = std::chrono::steady_clock;

namespace {

// Bytes read from a socket at once.
constexpr size_t ReadChunk = 4096;
// Connections accepted in one turn of the loop, so that a flood of connections does not
// keep the loop from the ones it has.
constexpr int AcceptsPerTurn = 64;
// How long a connection ended by the server is still read (and what comes dropped) after
// its last answer, so that the answer is not lost to a reset (see Drain).
constexpr std::chrono::milliseconds LingerTime{1000};

const char* StatusText(int pStatus) {
    switch (pStatus) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

std::string Lower(std::string pText) {
    for (char& c : pText)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return pText;
}

// A token character of a header name (RFC 9110).
bool IsTokenChar(char pChar) {
    const auto c = static_cast<unsigned char>(pChar);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string Trim(const std::string& pText) {
    size_t begin = 0, end = pText.size();
    while (begin < end && (pText[begin] == ' ' || pText[begin] == '\t'))
        ++begin;
    while (end > begin && (pText[end - 1] == ' ' || pText[end - 1] == '\t'))
        --end;
    return pText.substr(begin, end - begin);
}

int HexDigit(char pChar) {
    if (pChar >= '0' && pChar <= '9')
        return pChar - '0';
    if (pChar >= 'a' && pChar <= 'f')
        return pChar - 'a' + 10;
    if (pChar >= 'A' && pChar <= 'F')
        return pChar - 'A' + 10;
    return -1;
}

// Password checks waiting at once; more are answered 503 (a client guessing passwords
// gets no more of the password thread than this).
constexpr size_t MaxAuthWaiting = 16;
// Good credentials remembered; when full the memory starts again.
constexpr size_t MaxGoodCredentials = 256;
// Checked in place of an unknown user's hash, so that an unknown user costs as long as a
// wrong password (cost 10, of a password nobody is given).
const char* const UnknownUserHash = "$2b$10$RY/DCTXBW21eMCAPP69PTe08t454YIyjkKukKXgQ8z35d8I8kLIAG";

// Strict base64 (RFC 4648, padded); false for anything else.
bool DecodeBase64(const std::string& pText, std::string& pDecoded) {
    static const std::string Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (pText.size() % 4 != 0)
        return false;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (size_t i = 0; i < pText.size(); ++i) {
        const char c = pText[i];
        if (c == '=') {
            if (i + 2 < pText.size())
                return false;
            ++padding;
            continue;
        }
        const size_t value = Alphabet.find(c);
        if (value == std::string::npos || padding > 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>((bits >> 2) & 0xFF);
    } else if (count == 2) {
        out += static_cast<char>(bits >> 4);
    } else if (count != 0) {
        return false;
    }
    pDecoded = std::move(out);
    return true;
}

// The user and a digest of the password: what the memory of good credentials keeps.
std::string CredentialKey(const std::string& pUser, const std::string& pPassword) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(pPassword.data(), pPassword.size(), digest, &length, EVP_sha256(), nullptr);
    return pUser + '\0' + std::string(reinterpret_cast<char*>(digest), length);
}

} // namespace

bool DecodeUrlComponent(const std::string& pText, bool pPlusIsSpace, std::string& pDecoded) {
    std::string text;
    text.reserve(pText.size());
    for (size_t i = 0; i < pText.size(); ++i) {
        const char c = pText[i];
        if (c == '%') {
            if (i + 2 >= pText.size())
                return false;
            const int high = HexDigit(pText[i + 1]), low = HexDigit(pText[i + 2]);
            if (high < 0 || low < 0)
                return false;
            text += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && pPlusIsSpace) {
            text += ' ';
        } else {
            text += c;
        }
    }
    pDecoded = std::move(text);
    return true;
}

bool ParseQuery(const std::string& pQuery, std::multimap<std::string, std::string>& pParams) {
    std::multimap<std::string, std::string> params;
    size_t start = 0;
    while (start <= pQuery.size()) {
        size_t end = pQuery.find('&', start);
        if (end == std::string::npos)
            end = pQuery.size();
        const std::string item = pQuery.substr(start, end - start);
        if (!item.empty()) {
            const size_t equals = item.find('=');
            std::string key, value;
            if (!DecodeUrlComponent(item.substr(0, equals), true, key) ||
                (equals != std::string::npos &&
                 !DecodeUrlComponent(item.substr(equals + 1), true, value)))
                return false;
            params.emplace(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    pParams = std::move(params);
    return true;
}

std::string THttpRequest::Header(const std::string& pLowerName) const {
    const auto found = FHeaders.find(pLowerName);
    return found == FHeaders.end() ? std::string() : found->second;
}

// One client connection and where it stands.
struct THttpServer::TConnection {
    enum EState {
        // Waiting for a request, or for the rest of one.
        csReading,
        // A worker runs the request's work; nothing is read meanwhile.
        csWorking,
        // The answer is going out.
        csWriting,
        // Answered and shut for writing; what the client still sends is dropped.
        csDraining,
    };
    uint64_t FId = 0;
    int FFd = -1;
    EState FState = csReading;
    std::string FIn;
    std::string FOut;
    size_t FOutSent = 0;
    // A request has begun (a byte of it arrived, or this is the connection's first).
    bool FRequestBegun = true;
    // Body bytes of the last request still to be dropped.
    size_t FBodyLeft = 0;
    bool FCloseAfterAnswer = false;
    TClock::time_point FDeadline;
    TClock::time_point FAccepted;
    // TLS: the session, and what it waits for when a read needs a write or the other way.
    SSL* FSsl = nullptr;
    bool FSslWantsWrite = false;
    bool FSslWantsRead = false;
    // A request whose credentials the password thread checks.
    std::unique_ptr<THttpRequest> FAuthRequest;

    ~TConnection() {
        if (FSsl)
            SSL_free(FSsl);
        if (FFd >= 0)
            ::close(FFd);
    }
};

// Stacks for the loop's tasks, each with a guard page below it, kept for the next task
// when one ends: a probe then costs no mapping of memory.
struct THttpServer::TStackPool {
    // Room for a probe's decoding and its page (a few kilobytes deep) many times over;
    // only the pages a task touches are ever backed by memory.
    static constexpr size_t StackSize = 512 * 1024;
    // Stacks kept beyond the tasks that run: as many as probes usually run at once.
    static constexpr size_t MaxFree = 64;

    boost::context::protected_fixedsize_stack FAllocator{StackSize};
    std::vector<boost::context::stack_context> FFree;

    ~TStackPool() {
        for (auto& stack : FFree)
            FAllocator.deallocate(stack);
    }
    boost::context::stack_context Allocate() {
        if (FFree.empty())
            return FAllocator.allocate();
        const boost::context::stack_context stack = FFree.back();
        FFree.pop_back();
        return stack;
    }
    void Release(boost::context::stack_context& pStack) noexcept {
        if (FFree.size() < MaxFree) {
            try {
                FFree.push_back(pStack);
                return;
            } catch (...) {
                // No room to keep it: it is unmapped instead.
            }
        }
        FAllocator.deallocate(pStack);
    }

    // The stack allocator a fiber is given: this pool, under the names Boost calls. The
    // stack is noted in *FNote as well.
    struct TRef {
        TStackPool* FPool;
        boost::context::stack_context* FNote;
        // NOLINTNEXTLINE(readability-identifier-naming)
        boost::context::stack_context allocate() { return *FNote = FPool->Allocate(); }
        // NOLINTNEXTLINE(readability-identifier-naming)
        void deallocate(boost::context::stack_context& pStack) noexcept { FPool->Release(pStack); }
    };
};

struct THttpServer::TLoopTask {
    uint64_t FConnection = 0;
    TLoopDeferred FRun;
    TLoopWait FWait;
    THttpResponse FResponse;
    // The task's own side, and inside the task the loop's side, of the switch.
    boost::context::fiber FFiber;
    boost::context::fiber FLoop;
    bool FDone = false;
    // What the task waits for (FFd < 0: nothing, it is running or has ended).
    int FFd = -1;
    short FEvents = 0;
    bool FHasDeadline = false;
    TClock::time_point FDeadline;
    // Counts the task's waits, so that an event seen for one wait never resumes the next.
    uint64_t FWaitNumber = 0;
    // How the wait ended: poll(2)'s answer and events, or the server stopping.
    int FResult = 0;
    short FRevents = 0;
    bool FCancelled = false;

    // The task's stack and, for AddressSanitizer, what each side of a switch leaves behind.
    boost::context::stack_context FStack;
    void* FLoopFakeStack = nullptr;
    void* FTaskFakeStack = nullptr;
    const void* FLoopBottom = nullptr;
    size_t FLoopSize = 0;

    // On the loop, right before it switches to the task.
    void ToTask() {
#ifdef ROVAN_ANNOUNCE_SWITCHES_ASAN
        __sanitizer_start_switch_fiber(&FLoopFakeStack, static_cast<char*>(FStack.sp) - FStack.size,
                                       FStack.size);
#endif
    }
    // On the loop again, the task having stepped aside or ended.
    void BackOnLoop() {
#ifdef ROVAN_ANNOUNCE_SWITCHES_ASAN
        __sanitizer_finish_switch_fiber(FLoopFakeStack, nullptr, nullptr);
#endif
    }
    // In the task, on its first run and after each wait.
    void OnTask() {
#ifdef ROVAN_ANNOUNCE_SWITCHES_ASAN
        __sanitizer_finish_switch_fiber(FTaskFakeStack, &FLoopBottom, &FLoopSize);
#endif
    }
    // In the task, right before it steps aside (or, pEnding, ends) for the loop.
    void ToLoop([[maybe_unused]] bool pEnding) {
#ifdef ROVAN_ANNOUNCE_SWITCHES_ASAN
        __sanitizer_start_switch_fiber(pEnding ? nullptr : &FTaskFakeStack, FLoopBottom, FLoopSize);
#endif
    }
};

THttpServer::THttpServer(THttpLimits pLimits, size_t pWorkers, THandler pHandler)
    : FLimits(pLimits), FHandler(std::move(pHandler)), FStacks(std::make_unique<TStackPool>()) {
    FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (size_t i = 0; i < std::max<size_t>(pWorkers, 1); ++i)
        FWorkers.emplace_back([this] { WorkerLoop(); });
}

THttpServer::~THttpServer() {
    {
        std::lock_guard lock(FMutex);
        FWorkersStop = true;
    }
    FWorkReady.notify_all();
    FAuthReady.notify_all();
    for (auto& worker : FWorkers)
        worker.join();
    if (FAuthThread.joinable())
        FAuthThread.join();
    FConnections.clear();
    if (FTls)
        SSL_CTX_free(FTls);
    if (FListen >= 0)
        ::close(FListen);
    if (FWakeFd >= 0)
        ::close(FWakeFd);
}

bool THttpServer::Secure(const TWebConfig& pConfig, std::string& pError) {
    if (pConfig.Tls()) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        auto failure = [&](const std::string& pWhat) {
            char text[256] = {};
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            ERR_clear_error();
            pError = pWhat + ": " + text;
            SSL_CTX_free(context);
            return false;
        };
        if (!context)
            return failure("TLS");
        SSL_CTX_set_min_proto_version(context, pConfig.FMinTlsVersion);
        SSL_CTX_set_max_proto_version(context, pConfig.FMaxTlsVersion);
        // Answers go out in pieces as the socket takes them, from a buffer that may move.
        SSL_CTX_set_mode(context,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(context, pConfig.FCertFile.c_str()) != 1)
            return failure(pConfig.FCertFile);
        if (SSL_CTX_use_PrivateKey_file(context, pConfig.FKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return failure(pConfig.FKeyFile);
        if (SSL_CTX_check_private_key(context) != 1)
            return failure(pConfig.FKeyFile + " does not match " + pConfig.FCertFile);
        if (FTls)
            SSL_CTX_free(FTls);
        FTls = context;
    }
    FUsers = pConfig.FUsers;
    if (!FUsers.empty() && !FAuthThread.joinable())
        FAuthThread = std::thread([this] { AuthLoop(); });
    return true;
}

bool THttpServer::Listen(const std::string& pHost, uint16_t pPort, std::string& pError) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    if (pHost.empty() || pHost == "0.0.0.0")
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, pHost.c_str(), &address.sin_addr) != 1) {
        pError = "\"" + pHost + "\" is not an IPv4 address";
        return false;
    }
    if (FWakeFd < 0) {
        pError = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        pError = std::strerror(errno);
        ::close(fd);
        return false;
    }
    FListen = fd;
    FPort = ntohs(address.sin_port);
    return true;
}

void THttpServer::Stop() {
    FStopping = true;
    Wake();
}

void THttpServer::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FWakeFd, &one, sizeof one);
}

void THttpServer::Run(int pStopFd) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!FStopping) {
        fds.clear();
        ids.clear();
        fds.push_back({FWakeFd, POLLIN, 0});
        fds.push_back({pStopFd, POLLIN, 0});
        fds.push_back({FListen, POLLIN, 0});
        auto next = TClock::now() + std::chrono::seconds(1);
        std::vector<uint64_t> pending;
        for (const auto& [id, connection] : FConnections) {
            short events = 0;
            if (connection->FState == TConnection::csReading) {
                events = connection->FSslWantsWrite ? POLLOUT : POLLIN;
                // TLS may hold decrypted bytes the socket no longer signals.
                if (connection->FSsl && SSL_has_pending(connection->FSsl)) {
                    pending.push_back(id);
                    next = TClock::now();
                }
            } else if (connection->FState == TConnection::csDraining)
                events = POLLIN;
            else if (connection->FState == TConnection::csWriting)
                events = connection->FSslWantsRead ? POLLIN : POLLOUT;
            else
                continue;
            fds.push_back({connection->FFd, events, 0});
            ids.push_back(id);
            next = std::min(next, connection->FDeadline);
        }
        // What the loop's tasks wait for.
        const size_t firstTask = fds.size();
        std::vector<std::pair<TLoopTask*, uint64_t>> waiting;
        for (const auto& task : FLoopTasks) {
            if (task->FFd < 0)
                continue;
            fds.push_back({task->FFd, task->FEvents, 0});
            waiting.emplace_back(task.get(), task->FWaitNumber);
            if (task->FHasDeadline)
                next = std::min(next, task->FDeadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            next - TClock::now() + std::chrono::milliseconds(1));
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(FWakeFd, &count, sizeof count);
            TakeDoneWork();
        }
        for (uint64_t id : pending) {
            const auto found = FConnections.find(id);
            if (found != FConnections.end() && found->second->FState == TConnection::csReading)
                ReadFrom(*found->second);
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const pollfd& p = fds[i + 3];
            if (p.revents == 0)
                continue;
            const auto found = FConnections.find(ids[i]);
            if (found == FConnections.end())
                continue;
            TConnection& connection = *found->second;
            if (connection.FState == TConnection::csReading)
                ReadFrom(connection);
            else if (connection.FState == TConnection::csWriting)
                WriteTo(connection);
            else if (connection.FState == TConnection::csDraining)
                Drain(connection);
        }
        // Tasks whose socket is ready or whose time is up go on; each one only for the wait
        // it was in when the loop looked (a task that started or waits anew since then
        // has its turn in the next round).
        const auto resumedAt = TClock::now();
        for (size_t i = 0; i < waiting.size(); ++i) {
            TLoopTask& task = *waiting[i].first;
            if (task.FWaitNumber != waiting[i].second || task.FFd < 0)
                continue;
            const short revents = fds[firstTask + i].revents;
            if (revents != 0) {
                task.FResult = 1;
                task.FRevents = revents;
            } else if (task.FHasDeadline && task.FDeadline <= resumedAt) {
                task.FResult = 0;
                task.FRevents = 0;
            } else {
                continue;
            }
            ResumeLoopTask(task);
        }
        // An answer can let a kept-open connection's next request start a task that
        // ends at once: answered here too.
        while (FinishLoopTasks()) {
        }
        // Time-outs: a request, an idle wait or an answer that took too long.
        const auto now = TClock::now();
        std::vector<uint64_t> expired;
        for (const auto& [id, connection] : FConnections)
            if (connection->FState != TConnection::csWorking && connection->FDeadline <= now) {
                if (connection->FState != TConnection::csDraining)
                    ++FCounters.FTimedOut;
                expired.push_back(id);
            }
        for (uint64_t id : expired)
            Close(id);
        if (fds[2].revents & POLLIN)
            Accept();
    }
    // Work under way finishes, at once: the workers' by the hook, the loop's tasks with
    // their waits cancelled; its answers are dropped with the connections.
    if (FStoppingHook)
        FStoppingHook();
    StopLoopTasks();
    {
        std::lock_guard lock(FMutex);
        FWorkersStop = true;
        FWork.clear();
    }
    FWorkReady.notify_all();
    FAuthReady.notify_all();
    for (auto& worker : FWorkers)
        worker.join();
    FWorkers.clear();
    if (FAuthThread.joinable())
        FAuthThread.join();
    FConnections.clear();
    FCounters.FOpen = 0;
}

void THttpServer::Accept() {
    for (int i = 0; i < AcceptsPerTurn; ++i) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ++FCounters.FAccepted;
        if (FConnections.size() >= FLimits.FMaxConnections) {
            // Room for the newcomer: the connection that has waited longest without a
            // request under way goes (an idle or slow client), never one being served.
            auto oldest = FConnections.end();
            for (auto it = FConnections.begin(); it != FConnections.end(); ++it)
                if ((it->second->FState == TConnection::csReading ||
                     it->second->FState == TConnection::csDraining) &&
                    (oldest == FConnections.end() ||
                     it->second->FAccepted < oldest->second->FAccepted))
                    oldest = it;
            if (oldest == FConnections.end()) {
                ++FCounters.FRefused;
                ::close(fd);
                continue;
            }
            ++FCounters.FEvicted;
            Close(oldest->first);
        }
        // Headers and body of an answer go out in one write, but a kept-open connection's
        // next answer should not wait for the client's delayed acknowledgement either.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<TConnection>();
        connection->FId = FNextId++;
        connection->FFd = fd;
        connection->FAccepted = TClock::now();
        connection->FDeadline = connection->FAccepted + FLimits.FRequestTimeout;
        if (FTls) {
            // The handshake is read like a request: within the request time.
            connection->FSsl = SSL_new(FTls);
            if (!connection->FSsl || SSL_set_fd(connection->FSsl, fd) != 1) {
                ERR_clear_error();
                ++FCounters.FTlsFailed;
                continue;
            }
            SSL_set_accept_state(connection->FSsl);
        }
        FConnections.emplace(connection->FId, std::move(connection));
        ++FCounters.FOpen;
    }
}

void THttpServer::Close(uint64_t pId) {
    if (FConnections.erase(pId))
        --FCounters.FOpen;
}

ssize_t THttpServer::Receive(TConnection& pConnection, char* pBuffer, size_t pSize) {
    if (!pConnection.FSsl) {
        const ssize_t n = ::recv(pConnection.FFd, pBuffer, pSize, 0);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EINTR ? -1 : -2;
    }
    const int n = SSL_read(pConnection.FSsl, pBuffer, static_cast<int>(pSize));
    pConnection.FSslWantsWrite = false;
    if (n > 0)
        return n;
    switch (SSL_get_error(pConnection.FSsl, n)) {
    case SSL_ERROR_WANT_READ:
        return -1;
    case SSL_ERROR_WANT_WRITE:
        pConnection.FSslWantsWrite = true;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        // A client that speaks no TLS, or a version or cipher we refuse.
        if (!SSL_is_init_finished(pConnection.FSsl))
            ++FCounters.FTlsFailed;
        ERR_clear_error();
        return -2;
    }
}

ssize_t THttpServer::Transmit(TConnection& pConnection, const char* pData, size_t pSize) {
    if (!pConnection.FSsl) {
        const ssize_t n = ::send(pConnection.FFd, pData, pSize, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EINTR ? -1 : -2;
    }
    const int n = SSL_write(pConnection.FSsl, pData, static_cast<int>(pSize));
    pConnection.FSslWantsRead = false;
    if (n > 0)
        return n;
    switch (SSL_get_error(pConnection.FSsl, n)) {
    case SSL_ERROR_WANT_WRITE:
        return -1;
    case SSL_ERROR_WANT_READ:
        pConnection.FSslWantsRead = true;
        return -1;
    default:
        ERR_clear_error();
        return -2;
    }
}

void THttpServer::ReadFrom(TConnection& pConnection) {
    char buffer[ReadChunk];
    const ssize_t n = Receive(pConnection, buffer, sizeof buffer);
    if (n == 0 || n == -2) {
        Close(pConnection.FId);
        return;
    }
    if (n < 0)
        return;
    size_t taken = static_cast<size_t>(n);
    // What is left of a body already answered is dropped as it comes.
    const size_t dropped = std::min(pConnection.FBodyLeft, taken);
    pConnection.FBodyLeft -= dropped;
    pConnection.FIn.append(buffer + dropped, taken - dropped);
    if (!pConnection.FRequestBegun && !pConnection.FIn.empty()) {
        pConnection.FRequestBegun = true;
        pConnection.FDeadline = TClock::now() + FLimits.FRequestTimeout;
    }
    TakeRequests(pConnection);
}

void THttpServer::TakeRequests(TConnection& pConnection) {
    if (pConnection.FState != TConnection::csReading || pConnection.FBodyLeft > 0)
        return;
    const std::string& in = pConnection.FIn;
    const size_t lineEnd = in.find("\r\n");
    if ((lineEnd == std::string::npos ? in.size() : lineEnd) > FLimits.FMaxRequestLine) {
        Refuse(pConnection, 414,
               "the request line is longer than " + std::to_string(FLimits.FMaxRequestLine) +
                   " bytes");
        return;
    }
    const size_t headEnd = in.find("\r\n\r\n");
    if ((headEnd == std::string::npos ? in.size() : headEnd + 4) > FLimits.FMaxHeaderBytes) {
        Refuse(pConnection, 431,
               "the headers are longer than " + std::to_string(FLimits.FMaxHeaderBytes) + " bytes");
        return;
    }
    if (headEnd == std::string::npos) {
        // Too many lines is known before the header ends: no need to wait for the end (or
        // for the request time to run out) to refuse it.
        if (static_cast<size_t>(std::count(in.begin(), in.end(), '\n')) >
            FLimits.FMaxHeaderCount + 1)
            Refuse(pConnection, 431,
                   "more than " + std::to_string(FLimits.FMaxHeaderCount) + " header lines");
        return;
    }

    THttpRequest request;
    const std::string line = in.substr(0, lineEnd);
    const size_t space1 = line.find(' ');
    const size_t space2 = space1 == std::string::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string::npos || line.find(' ', space2 + 1) != std::string::npos) {
        Refuse(pConnection, 400, "the request line wants METHOD TARGET HTTP/1.1");
        return;
    }
    request.FMethod = line.substr(0, space1);
    request.FTarget = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = line.substr(space2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        Refuse(pConnection, version.starts_with("HTTP/") ? 505 : 400,
               "the request line wants METHOD TARGET HTTP/1.1");
        return;
    }
    size_t headerCount = 0;
    for (size_t start = lineEnd + 2; start < headEnd + 2;) {
        const size_t end = in.find("\r\n", start);
        const std::string header = in.substr(start, end - start);
        start = end + 2;
        if (++headerCount > FLimits.FMaxHeaderCount) {
            Refuse(pConnection, 431,
                   "more than " + std::to_string(FLimits.FMaxHeaderCount) + " header lines");
            return;
        }
        const size_t colon = header.find(':');
        // No name, a name with a space before the colon, or a folded line (RFC 9112
        // forbids both; a server that took them could read other headers than a proxy).
        if (colon == 0 || colon == std::string::npos ||
            !std::all_of(header.begin(), header.begin() + static_cast<ptrdiff_t>(colon),
                         IsTokenChar)) {
            Refuse(pConnection, 400, "a header line wants NAME: VALUE");
            return;
        }
        request.FHeaders.emplace(Lower(header.substr(0, colon)), Trim(header.substr(colon + 1)));
    }

    // A body: nothing here takes one, so it is dropped, whole, before the next request is
    // read; one that is larger than the limit or of unknown length ends the connection.
    size_t body = 0;
    if (request.FHeaders.count("transfer-encoding")) {
        Refuse(pConnection, 501, "a request body with a transfer coding is not taken");
        return;
    }
    const auto lengths = request.FHeaders.equal_range("content-length");
    for (auto it = lengths.first; it != lengths.second; ++it) {
        const std::string& text = it->second;
        if (text.empty() || text.size() > 12 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (it != lengths.first && text != lengths.first->second)) {
            Refuse(pConnection, 400, "Content-Length wants one number");
            return;
        }
        body = std::stoull(text);
    }
    if (body > FLimits.FMaxBody) {
        Refuse(pConnection, 413,
               "a request body is limited to " + std::to_string(FLimits.FMaxBody) + " bytes");
        return;
    }
    const size_t inBuffer = std::min(body, in.size() - (headEnd + 4));
    pConnection.FIn.erase(0, headEnd + 4 + inBuffer);
    pConnection.FBodyLeft = body - inBuffer;

    const std::string connectionHeader = Lower(request.Header("connection"));
    const bool close =
        version == "HTTP/1.0" ? connectionHeader != "keep-alive" : connectionHeader == "close";
    const size_t question = request.FTarget.find('?');
    if (!request.FTarget.starts_with("/") ||
        !DecodeUrlComponent(request.FTarget.substr(0, question), false, request.FPath) ||
        (question != std::string::npos &&
         !ParseQuery(request.FTarget.substr(question + 1), request.FParams))) {
        Refuse(pConnection, 400, "the request target wants /PATH?QUERY with valid % escapes");
        return;
    }
    pConnection.FCloseAfterAnswer = close;
    if (Authenticated(pConnection, request, close))
        Dispatch(pConnection, request, close);
}

bool THttpServer::Authenticated(TConnection& pConnection, THttpRequest& pRequest, bool pClose) {
    if (FUsers.empty())
        return true;
    const std::string header = pRequest.Header("authorization");
    std::string credentials;
    const size_t colon =
        header.starts_with("Basic ") && DecodeBase64(Trim(header.substr(6)), credentials)
            ? credentials.find(':')
            : std::string::npos;
    if (colon == std::string::npos) {
        Unauthorized(pConnection, pClose);
        return false;
    }
    const std::string user = credentials.substr(0, colon);
    const std::string password = credentials.substr(colon + 1);
    const std::string key = CredentialKey(user, password);
    const auto known = FUsers.find(user);
    if (known != FUsers.end() && FGoodCredentials.count(key + known->second))
        return true;
    {
        std::lock_guard lock(FMutex);
        if (FAuthWork.size() >= MaxAuthWaiting) {
            THttpResponse busy;
            busy.FStatus = 503;
            busy.FBody = "too many password checks at once\n";
            Answer(pConnection, busy, pClose);
            return false;
        }
        FAuthWork.push_back({pConnection.FId,
                             known == FUsers.end() ? std::string() : key + known->second, password,
                             known == FUsers.end() ? UnknownUserHash : known->second});
    }
    FAuthReady.notify_one();
    pConnection.FAuthRequest = std::make_unique<THttpRequest>(std::move(pRequest));
    pConnection.FState = TConnection::csWorking;
    return false;
}

void THttpServer::Unauthorized(TConnection& pConnection, bool pClose) {
    ++FCounters.FUnauthorized;
    THttpResponse response;
    response.FStatus = 401;
    response.FBody = "Unauthorized\n";
    response.FHeaders.emplace_back("WWW-Authenticate", "Basic realm=\"rovan-exporter\"");
    Answer(pConnection, response, pClose);
}

void THttpServer::AuthLoop() {
    // crypt_r's state is large (tens of KiB): one, kept.
    auto data = std::make_unique<crypt_data>();
    for (;;) {
        TAuthWork work;
        {
            std::unique_lock lock(FMutex);
            FAuthReady.wait(lock, [this] { return FWorkersStop || !FAuthWork.empty(); });
            if (FWorkersStop)
                return;
            work = std::move(FAuthWork.front());
            FAuthWork.pop_front();
        }
        const char* hashed = ::crypt_r(work.FPassword.c_str(), work.FHash.c_str(), data.get());
        const bool good = !work.FKey.empty() && hashed &&
                          std::strlen(hashed) == work.FHash.size() &&
                          CRYPTO_memcmp(hashed, work.FHash.data(), work.FHash.size()) == 0;
        TDone done{work.FConnection, {}, true, good, work.FKey};
        {
            std::lock_guard lock(FMutex);
            FDone.push_back(std::move(done));
        }
        Wake();
    }
}

void THttpServer::Dispatch(TConnection& pConnection, const THttpRequest& pRequest, bool pClose) {
    if (pRequest.FMethod != "GET") {
        THttpResponse response;
        response.FStatus = 405;
        response.FBody = "only GET is served\n";
        response.FHeaders.emplace_back("Allow", "GET");
        ++FCounters.FMalformed;
        Answer(pConnection, response, pClose);
        return;
    }

    THttpResponse response;
    TWork work;
    try {
        work = FHandler(pRequest, response);
    } catch (const std::exception& e) {
        work = TWork{};
        response = THttpResponse{};
        response.FStatus = 500;
        response.FBody = std::string(e.what()) + "\n";
    }
    pConnection.FCloseAfterAnswer = pClose;
    if (work.FOnLoop) {
        try {
            StartLoopTask(pConnection.FId, std::move(work.FOnLoop));
            pConnection.FState = TConnection::csWorking;
            return;
        } catch (const std::exception& e) {
            // No stack for the task (the system refused the memory): this request fails,
            // the server goes on.
            response = THttpResponse{};
            response.FStatus = 500;
            response.FBody = std::string(e.what()) + "\n";
            Answer(pConnection, response, pClose);
            return;
        }
    }
    if (!work.FRun) {
        Answer(pConnection, response, pClose);
        return;
    }
    pConnection.FState = TConnection::csWorking;
    {
        std::lock_guard lock(FMutex);
        FWork.emplace_back(pConnection.FId, std::move(work.FRun));
    }
    FWorkReady.notify_one();
}

void THttpServer::StartLoopTask(uint64_t pConnection, TLoopDeferred pRun) {
    auto owned = std::make_unique<TLoopTask>();
    TLoopTask* task = owned.get();
    task->FConnection = pConnection;
    task->FRun = std::move(pRun);
    task->FWait = [this, task](int pFd, short pEvents, int pTimeoutMs, short& pRevents) {
        if (FLoopStopping) {
            errno = ECANCELED;
            return -1;
        }
        task->FFd = pFd;
        task->FEvents = pEvents;
        task->FHasDeadline = pTimeoutMs >= 0;
        task->FDeadline = TClock::now() + std::chrono::milliseconds(std::max(pTimeoutMs, 0));
        ++task->FWaitNumber;
        task->ToLoop(false);
        task->FLoop = std::move(task->FLoop).resume();
        task->OnTask();
        task->FFd = -1;
        if (task->FCancelled) {
            errno = ECANCELED;
            return -1;
        }
        pRevents = task->FRevents;
        return task->FResult;
    };
    auto body = [task](boost::context::fiber&& pLoop) {
        task->OnTask();
        task->FLoop = std::move(pLoop);
        try {
            task->FRun(task->FResponse, task->FWait);
        } catch (const std::exception& e) {
            task->FResponse = THttpResponse{};
            task->FResponse.FStatus = 500;
            task->FResponse.FBody = std::string(e.what()) + "\n";
        }
        // The work (and what it holds, a probe place) is gone before the answer is.
        task->FRun = nullptr;
        task->FDone = true;
        task->ToLoop(true);
        return std::move(task->FLoop);
    };
    task->FFiber = boost::context::fiber(
        std::allocator_arg, TStackPool::TRef{FStacks.get(), &task->FStack}, std::move(body));
    FLoopTasks.push_back(std::move(owned));
    ResumeLoopTask(*task);
}

void THttpServer::ResumeLoopTask(TLoopTask& pTask) {
    pTask.ToTask();
    pTask.FFiber = std::move(pTask.FFiber).resume();
    pTask.BackOnLoop();
}

bool THttpServer::FinishLoopTasks() {
    bool any = false;
    for (auto it = FLoopTasks.begin(); it != FLoopTasks.end();) {
        if (!(*it)->FDone) {
            ++it;
            continue;
        }
        any = true;
        const std::unique_ptr<TLoopTask> task = std::move(*it);
        it = FLoopTasks.erase(it);
        const auto found = FConnections.find(task->FConnection);
        if (found != FConnections.end())
            Answer(*found->second, task->FResponse, found->second->FCloseAfterAnswer);
    }
    return any;
}

void THttpServer::StopLoopTasks() {
    // Every wait from now on ends at once as cancelled, so each task runs to its end.
    FLoopStopping = true;
    for (auto& task : FLoopTasks)
        while (!task->FDone && task->FFiber) {
            task->FCancelled = true;
            ResumeLoopTask(*task);
        }
    FLoopTasks.clear();
}

void THttpServer::Refuse(TConnection& pConnection, int pStatus, const std::string& pReason) {
    ++FCounters.FMalformed;
    THttpResponse response;
    response.FStatus = pStatus;
    response.FBody = pReason + "\n";
    // What follows a request that could not be read is no request: the connection ends.
    pConnection.FIn.clear();
    Answer(pConnection, response, true);
}

void THttpServer::Answer(TConnection& pConnection, const THttpResponse& pResponse, bool pClose) {
    std::string out = "HTTP/1.1 " + std::to_string(pResponse.FStatus) + " " +
                      StatusText(pResponse.FStatus) +
                      "\r\nContent-Type: " + pResponse.FContentType +
                      "\r\nContent-Length: " + std::to_string(pResponse.FBody.size()) + "\r\n";
    for (const auto& [name, value] : pResponse.FHeaders)
        out += name + ": " + value + "\r\n";
    if (pClose)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += pResponse.FBody;
    pConnection.FOut = std::move(out);
    pConnection.FOutSent = 0;
    pConnection.FCloseAfterAnswer = pClose;
    pConnection.FState = TConnection::csWriting;
    pConnection.FDeadline = TClock::now() + FLimits.FWriteTimeout;
    WriteTo(pConnection);
}

void THttpServer::WriteTo(TConnection& pConnection) {
    while (pConnection.FOutSent < pConnection.FOut.size()) {
        const ssize_t n = Transmit(pConnection, pConnection.FOut.data() + pConnection.FOutSent,
                                   pConnection.FOut.size() - pConnection.FOutSent);
        if (n == -1)
            return;
        if (n < 0) {
            Close(pConnection.FId);
            return;
        }
        pConnection.FOutSent += static_cast<size_t>(n);
    }
    if (pConnection.FCloseAfterAnswer) {
        // The answer ends with our FIN; the socket stays open a little while so that what
        // the client still sends (the rest of a refused request) is read: a close with
        // unread bytes would answer them with a reset, and a reset can destroy the answer
        // before the client has read it.
        if (pConnection.FSsl && SSL_is_init_finished(pConnection.FSsl))
            SSL_shutdown(pConnection.FSsl);
        ERR_clear_error();
        ::shutdown(pConnection.FFd, SHUT_WR);
        pConnection.FIn.clear();
        pConnection.FOut.clear();
        pConnection.FState = TConnection::csDraining;
        pConnection.FDeadline = TClock::now() + LingerTime;
        return;
    }
    pConnection.FOut.clear();
    pConnection.FState = TConnection::csReading;
    pConnection.FRequestBegun = !pConnection.FIn.empty() || pConnection.FBodyLeft > 0;
    pConnection.FDeadline = TClock::now() + (pConnection.FRequestBegun ? FLimits.FRequestTimeout
                                                                       : FLimits.FIdleTimeout);
    // A request that came right behind the last one (pipelined) is taken now.
    if (pConnection.FRequestBegun)
        TakeRequests(pConnection);
}

void THttpServer::Drain(TConnection& pConnection) {
    char buffer[ReadChunk];
    const ssize_t n = ::recv(pConnection.FFd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        Close(pConnection.FId);
}

void THttpServer::TakeDoneWork() {
    std::vector<TDone> done;
    {
        std::lock_guard lock(FMutex);
        done.swap(FDone);
    }
    for (auto& item : done) {
        const auto found = FConnections.find(item.FConnection);
        if (found == FConnections.end())
            continue;
        TConnection& connection = *found->second;
        if (!item.FAuthCheck) {
            Answer(connection, item.FResponse, connection.FCloseAfterAnswer);
            continue;
        }
        const auto request = std::move(connection.FAuthRequest);
        if (!request)
            continue;
        connection.FState = TConnection::csReading;
        if (!item.FAuthGood) {
            Unauthorized(connection, connection.FCloseAfterAnswer);
            continue;
        }
        if (FGoodCredentials.size() >= MaxGoodCredentials)
            FGoodCredentials.clear();
        FGoodCredentials.insert(item.FAuthKey);
        Dispatch(connection, *request, connection.FCloseAfterAnswer);
    }
}

void THttpServer::WorkerLoop() {
    for (;;) {
        std::pair<uint64_t, TDeferred> work;
        {
            std::unique_lock lock(FMutex);
            FWorkReady.wait(lock, [this] { return FWorkersStop || !FWork.empty(); });
            if (FWork.empty())
                return;
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        TDone done{work.first, {}, false, false, {}};
        try {
            work.second(done.FResponse);
        } catch (const std::exception& e) {
            done.FResponse = THttpResponse{};
            done.FResponse.FStatus = 500;
            done.FResponse.FBody = std::string(e.what()) + "\n";
        }
        // The work (and what it holds, a probe place) is gone before the answer is.
        work.second = nullptr;
        {
            std::lock_guard lock(FMutex);
            FDone.push_back(std::move(done));
        }
        Wake();
    }
}
