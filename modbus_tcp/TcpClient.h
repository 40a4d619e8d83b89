// A small blocking TCP client on POSIX sockets: connect to a host and port with a
// bounded wait, write a block, wait up to a time-out for data, keep what arrived in an
// input buffer, notice a close by the peer, disconnect. Failures of the system calls
// are raised as ESocketError. Another thread may cancel the waits (Cancel): a client
// used on a worker thread never holds up the one that wants it to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A failed socket operation; ErrorCode is the errno value of the failing call (or the
// code named by the raising operation).
class ESocketError : public std::runtime_error {
public:
    ESocketError(int AErrorCode, const std::string& AMessage);
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

// The peer closed the connection and nothing it sent is left unread.
class EConnClosedGracefully : public ESocketError {
public:
    EConnClosedGracefully();
};

// The host is neither an address literal nor a name the resolver knows.
class EHostNotFound : public ESocketError {
public:
    EHostNotFound(int AErrorCode, const std::string& AMessage)
        : ESocketError(AErrorCode, AMessage) {}
};

enum TIPVersion { ivIPv4, ivIPv6 };

class TTcpClient {
public:
    TTcpClient();
    virtual ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue);
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t AValue);
    // Milliseconds allowed for a connect; 0 leaves the limit to the system.
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue);
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion AValue);
    // Host must be an address literal, taken as it is and never looked up: a caller that
    // has read and checked an address connects to exactly that address.
    bool NumericHostOnly() const { return FNumericHostOnly; }
    void SetNumericHostOnly(bool AValue) { FNumericHostOnly = AValue; }

    // Resolves Host (a name or an address literal of the IPVersion family) and connects
    // to the first of its addresses that answers within ConnectTimeout.
    virtual void Connect();
    // Takes over a socket that is already connected (a socketpair end in tests);
    // it is closed by Disconnect.
    void Attach(int ASocket);
    // Open, and not closed by the peer with nothing left unread. Discovering the close
    // releases the socket.
    bool Connected();
    void Disconnect() noexcept;

    // Any thread: every wait of the client, the one running now and the later ones, ends
    // at once with ESocketError(ECANCELED) until ResumeAfterCancel. Name lookups are not
    // waits of the client: a host name the resolver is slow to answer still holds it.
    void Cancel() noexcept;
    // The waits work again; a cancel that came before this call is forgotten.
    void ResumeAfterCancel() noexcept;
    bool Cancelled() const noexcept;

    // Who waits for the socket: by default the calling thread, in poll(2). An event loop
    // that runs the client inside one of its own tasks gives a function that waits the
    // loop's way instead (the task steps aside and the loop goes on with its other work);
    // it answers as poll(2) on the one socket would, or -1 with errno ECANCELED, which the
    // client raises as a cancel. Waits that only look (a time-out of 0) never reach it.
    using TWaitFunction =
        std::function<int(int ASocket, short AEvents, int ATimeoutMs, short& ARevents)>;
    void SetWaitFunction(TWaitFunction AWait) { FWaitFunction = std::move(AWait); }
    // Raises EConnClosedGracefully when the peer has closed the connection and nothing
    // it sent is left unread, ESocketError when there is no connection.
    void CheckForDisconnect();

    // Sends the whole block; ATimeoutMs bounds each wait for room in the send buffer.
    void Write(std::span<const uint8_t> AData, int ATimeoutMs);
    // Waits up to ATimeoutMs (0: only looks) for bytes from the peer and appends them to
    // the input buffer; true when some arrived. A close by the peer raises
    // EConnClosedGracefully, other failures ESocketError.
    bool ReadFromSocket(int ATimeoutMs);
    // The bytes received and not yet taken.
    std::span<const uint8_t> InputBuffer() const;
    void Consume(size_t ACount);
    // Drops the input buffer and whatever the socket holds right now.
    void DiscardInput();

protected:
    // Connect with an explicit limit in milliseconds (0: the system's own).
    void ConnectWithin(int32_t ATimeoutMs);

private:
    // poll(2) on the socket and the cancel event, restarted after signals with the time
    // that is left (or the wait function's wait); raises ESocketError(ECANCELED) once
    // cancelled.
    int Wait(int ASocket, short AEvents, int ATimeoutMs, short& ARevents);
    void CloseSocket() noexcept;
    void RaiseNotConnected() const;

    std::string FHost;
    uint16_t FPort = 0;
    int32_t FConnectTimeout = 0;
    TIPVersion FIPVersion = ivIPv4;
    bool FNumericHostOnly = false;
    // Waits poll it along with the socket: readable while cancelled.
    int FCancelEvent = -1;
    TWaitFunction FWaitFunction;
    int FSocket = -1;
    bool FPeerClosed = false;
    // Connected() has just looked and found the connection open with nothing to read:
    // the CheckForDisconnect of the request that follows need not look again. Any other
    // use of the socket forgets it.
    bool FJustChecked = false;
    std::vector<uint8_t> FInput;
    size_t FInputStart = 0;
    size_t FInputEnd = 0;
};
