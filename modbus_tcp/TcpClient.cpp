#include "modbus_tcp/TcpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Room for many replies: a reply is at most 269 bytes, so a full buffer always holds a
// complete one for the reader to take.
constexpr size_t InputCapacity = 8192;

std::string ErrorText(int AError) {
    return std::strerror(AError);
}

[[noreturn]] void RaiseLastError() {
    // Saved first, because building the message may itself change errno.
    const int error = errno;
    throw ESocketError(error, ErrorText(error));
}

struct TAddrInfoDeleter {
    void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

} // namespace

ESocketError::ESocketError(int AErrorCode, const std::string& AMessage)
    : std::runtime_error(AMessage), FErrorCode(AErrorCode) {}

EConnClosedGracefully::EConnClosedGracefully() : ESocketError(0, "Connection Closed Gracefully.") {}

// The event is non-blocking, so neither Cancel nor ResumeAfterCancel can hang on it.
TTcpClient::TTcpClient()
    : FCancelEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), FInput(InputCapacity) {
    if (FCancelEvent < 0)
        RaiseLastError();
}

TTcpClient::~TTcpClient() {
    CloseSocket();
    ::close(FCancelEvent);
}

// Adds 1 to the event's counter, which keeps the event readable until ResumeAfterCancel reads it.
// Waits only poll it, so one cancel also ends later waits.
void TTcpClient::Cancel() noexcept {
    const uint64_t one = 1;
    // A full counter is still readable, which is all a wait looks at.
    [[maybe_unused]] const ssize_t n = ::write(FCancelEvent, &one, sizeof(one));
}

void TTcpClient::ResumeAfterCancel() noexcept {
    // A single read returns the whole counter and sets it to 0, so one call undoes several
    // cancels. With no cancel pending the read fails at once and changes nothing.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FCancelEvent, &count, sizeof(count));
}

bool TTcpClient::Cancelled() const noexcept {
    pollfd fd{FCancelEvent, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// Returns what poll would: above 0 when the socket is ready, 0 on time-out, and -1 with errno set.
// A negative time-out waits without limit.
int TTcpClient::Wait(int ASocket, short AEvents, int ATimeoutMs, short& ARevents) {
    if (FWaitFunction && ATimeoutMs != 0) {
        const int rc = FWaitFunction(ASocket, AEvents, ATimeoutMs, ARevents);
        if (rc < 0 && errno == ECANCELED)
            throw ESocketError(ECANCELED, ErrorText(ECANCELED));
        return rc;
    }
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        pollfd fds[2] = {{ASocket, AEvents, 0}, {FCancelEvent, POLLIN, 0}};
        const int rc = ::poll(fds, 2, ATimeoutMs);
        if (rc >= 0) {
            // Looked at before the socket's own result, so a cancel wins even when data is ready
            // too.
            if (fds[1].revents != 0)
                throw ESocketError(ECANCELED, ErrorText(ECANCELED));
            ARevents = fds[0].revents;
            return rc;
        }
        if (errno != EINTR)
            return rc;
        // After a signal only the remaining time is waited: a 1000 ms wait interrupted after 400
        // ms goes on for about 600 ms. Time-outs of 0 and below are repeated unchanged.
        if (ATimeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            ATimeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

void TTcpClient::SetHost(const std::string& AValue) {
    if (FHost != AValue)
        FHost = AValue;
}

void TTcpClient::SetPort(uint16_t AValue) {
    if (FPort != AValue)
        FPort = AValue;
}

void TTcpClient::SetConnectTimeout(int32_t AValue) {
    if (FConnectTimeout != AValue)
        FConnectTimeout = AValue;
}

void TTcpClient::SetIPVersion(TIPVersion AValue) {
    if (FIPVersion != AValue)
        FIPVersion = AValue;
}

void TTcpClient::Connect() {
    ConnectWithin(FConnectTimeout);
}

// Tries the resolved addresses in order and keeps the first that connects. FSocket is set only on
// success, so after a failure the client is still unconnected and may try again.
void TTcpClient::ConnectWithin(int32_t ATimeoutMs) {
    if (FSocket >= 0)
        throw ESocketError(EISCONN, "Already connected.");
    if (FHost.empty())
        throw ESocketError(EDESTADDRREQ, "A host name is required.");

    addrinfo hints{};
    hints.ai_family = FIPVersion == ivIPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is passed as digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV | (FNumericHostOnly ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(FPort);
    const int rc = ::getaddrinfo(FHost.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // For EAI_SYSTEM the actual cause is in errno; the other resolver codes are not errno
        // values and are reported as EHOSTUNREACH.
        const int error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        throw EHostNotFound(error, "Host not found: " + FHost + " (" + ::gai_strerror(rc) + ")");
    }
    const std::unique_ptr<addrinfo, TAddrInfoDeleter> addresses(found);

    using TClock = std::chrono::steady_clock;
    // One deadline covers the whole list: with a limit of 3000 ms, an address that fails after
    // 1000 ms leaves about 2000 ms for the rest. The name lookup above is not counted.
    const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // Without a limit of its own the wait lasts until the system gives up on the attempt.
        int waitMs = -1;
        if (ATimeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (left.count() <= 0) {
                lastError = ETIMEDOUT;
                break;
            }
            waitMs = static_cast<int>(left.count());
        }
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // An interrupted connect carries on in the background just like one in progress, so
            // both are waited for instead of being called again.
            if (error == EINPROGRESS || error == EINTR) {
                short revents = 0;
                int ready = 0;
                // A cancel leaves Wait as an exception while the new socket is still held only by
                // the local variable, so it must be closed here.
                try {
                    ready = Wait(s, POLLOUT, waitMs, revents);
                } catch (...) {
                    ::close(s);
                    throw;
                }
                if (ready < 0)
                    error = errno;
                else if (ready == 0)
                    error = ETIMEDOUT;
                else {
                    // Writable only means that the attempt has ended. SO_ERROR tells how, and
                    // replaces EINPROGRESS in error with 0 on success.
                    socklen_t size = sizeof(error);
                    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                        error = errno;
                }
            }
        }
        if (error != 0) {
            lastError = error;
            ::close(s);
            continue;
        }
        // Requests are single small writes answered at once: do not hold them back.
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        FSocket = s;
        FPeerClosed = false;
        FInputStart = FInputEnd = 0;
        return;
    }
    throw ESocketError(lastError, ErrorText(lastError));
}

// Any earlier connection is closed first, and its unread input is dropped.
void TTcpClient::Attach(int ASocket) {
    CloseSocket();
    FSocket = ASocket;
    FPeerClosed = false;
    FInputStart = FInputEnd = 0;
}

bool TTcpClient::Connected() {
    if (FSocket < 0)
        return false;
    if (!FPeerClosed) {
        try {
            // ReadFromSocket clears the flag itself, so it is set only after that call returns,
            // and only when nothing arrived and nothing was waiting.
            FJustChecked = !ReadFromSocket(0) && InputBuffer().empty();
        } catch (const ESocketError&) {
            // A reset or a close: both leave nothing to talk to once the input is read.
            FPeerClosed = true;
        }
    }
    // While unread bytes remain the connection still counts as open, so a reply sent just before
    // the close can be taken.
    if (FPeerClosed && InputBuffer().empty()) {
        CloseSocket();
        return false;
    }
    return true;
}

void TTcpClient::Disconnect() noexcept {
    CloseSocket();
}

void TTcpClient::CheckForDisconnect() {
    if (FSocket < 0)
        RaiseNotConnected();
    // The earlier look is good for one call only; exchange uses it up.
    const bool justChecked = std::exchange(FJustChecked, false);
    if (!FPeerClosed && InputBuffer().empty() && !justChecked) {
        // Only a close the peer already sent counts; this never waits.
        short revents = 0;
        // A close also shows as readable; ReadFromSocket then meets the end of the stream and
        // raises from here.
        if (Wait(FSocket, POLLIN, 0, revents) > 0 && (revents & (POLLIN | POLLHUP | POLLERR)))
            ReadFromSocket(0);
    }
    if (FPeerClosed && InputBuffer().empty()) {
        CloseSocket();
        throw EConnClosedGracefully();
    }
}

// Repeats send until the block is out: if 100 of 269 bytes are accepted, the next call starts at
// offset 100 with 169 left. An exception can therefore leave part of the block already sent.
void TTcpClient::Write(std::span<const uint8_t> AData, int ATimeoutMs) {
    FJustChecked = false;
    if (FSocket < 0)
        RaiseNotConnected();
    size_t sent = 0;
    while (sent < AData.size()) {
        // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE signal.
        // MSG_DONTWAIT keeps an attached socket in blocking mode from stalling outside Wait.
        const ssize_t n =
            ::send(FSocket, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            RaiseLastError();
        short revents = 0;
        // The time-out starts anew for each wait, and 0 or less means no limit. The events are not
        // examined, since the next send reports a failed connection.
        const int ready = Wait(FSocket, POLLOUT, ATimeoutMs > 0 ? ATimeoutMs : -1, revents);
        if (ready < 0)
            RaiseLastError();
        if (ready == 0)
            throw ESocketError(ETIMEDOUT, ErrorText(ETIMEDOUT));
    }
}

bool TTcpClient::ReadFromSocket(int ATimeoutMs) {
    FJustChecked = false;
    if (FSocket < 0)
        RaiseNotConnected();
    if (FPeerClosed)
        throw EConnClosedGracefully();
    if (FInputStart > 0) {
        // Keep the unread bytes at the front so that the free room is one piece.
        std::memmove(FInput.data(), FInput.data() + FInputStart, FInputEnd - FInputStart);
        FInputEnd -= FInputStart;
        FInputStart = 0;
    }
    // With no free room nothing is read; true sends the caller to the bytes already held. A recv
    // of length 0 would look like a close.
    if (FInputEnd == FInput.size())
        return true;
    short revents = 0;
    const int ready = Wait(FSocket, POLLIN, ATimeoutMs < 0 ? 0 : ATimeoutMs, revents);
    if (ready < 0)
        RaiseLastError();
    if (ready == 0)
        return false;
    for (;;) {
        const ssize_t n =
            ::recv(FSocket, FInput.data() + FInputEnd, FInput.size() - FInputEnd, MSG_DONTWAIT);
        if (n > 0) {
            FInputEnd += static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            // Set before raising, so that later reads raise at once without touching the socket.
            FPeerClosed = true;
            throw EConnClosedGracefully();
        }
        if (errno == EINTR)
            continue;
        // Readiness can prove false, so this may return before the time-out has run out.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        // A reset or any other receive failure ends the stream for good.
        FPeerClosed = true;
        RaiseLastError();
    }
}

// A view into FInput, not a copy: the next ReadFromSocket may move or overwrite the bytes behind
// it.
std::span<const uint8_t> TTcpClient::InputBuffer() const {
    return {FInput.data() + FInputStart, FInputEnd - FInputStart};
}

// With 20 unread bytes, Consume(12) leaves 8; Consume(50) then takes just those 8. Resetting both
// positions when empty spares the next read its move.
void TTcpClient::Consume(size_t ACount) {
    FInputStart += std::min(ACount, FInputEnd - FInputStart);
    if (FInputStart == FInputEnd)
        FInputStart = FInputEnd = 0;
}

void TTcpClient::DiscardInput() {
    FInputStart = FInputEnd = 0;
    if (FSocket < 0 || FPeerClosed)
        return;
    // Bounded: a peer that keeps sending cannot hold the caller here.
    for (int i = 0; i < 64; ++i) {
        try {
            if (!ReadFromSocket(0))
                break;
        } catch (const ESocketError&) {
            FPeerClosed = true;
            break;
        }
        FInputStart = FInputEnd = 0;
    }
}

// Can be called repeatedly: with no socket it only resets the state. Unread input is lost with the
// connection.
void TTcpClient::CloseSocket() noexcept {
    if (FSocket >= 0)
        ::close(FSocket);
    FSocket = -1;
    FPeerClosed = false;
    FJustChecked = false;
    FInputStart = FInputEnd = 0;
}

void TTcpClient::RaiseNotConnected() const {
    throw ESocketError(ENOTCONN, "Not Connected");
}
