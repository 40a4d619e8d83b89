#include "gateway/settings/FtpTransfer.h"

#include "common/HostNames.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct TSlistDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using TCurl = std::unique_ptr<CURL, TCurlDeleter>;
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;

struct TDownload {
    std::string* FBytes;
    bool FTooLarge = false;
};

size_t WriteChunk(char* pData, size_t pSize, size_t pCount, void* pUser) {
    auto* download = static_cast<TDownload*>(pUser);
    const size_t size = pSize * pCount;
    if (download->FBytes->size() + size > MaxSettingsDownload) {
        download->FTooLarge = true;
        return 0; // makes libcurl abort the transfer
    }
    download->FBytes->append(pData, size);
    return size;
}

struct TUpload {
    std::string_view FBytes;
    size_t FPos = 0;
};

size_t ReadChunk(char* pBuffer, size_t pSize, size_t pCount, void* pUser) {
    auto* upload = static_cast<TUpload*>(pUser);
    const size_t size = std::min(pSize * pCount, upload->FBytes.size() - upload->FPos);
    upload->FBytes.copy(pBuffer, size, upload->FPos);
    upload->FPos += size;
    return size;
}

std::string Url(const TFtpSessionSettings& pSession) {
    in6_addr v6;
    const bool ipv6 = inet_pton(AF_INET6, pSession.Host.c_str(), &v6) == 1;
    std::string host = ipv6 ? "[" + pSession.Host + "]" : pSession.Host;
    // A path without a leading "%2F" is relative to the directory of the login.
    return "ftp://" + host + ":" + std::to_string(pSession.Port) + "/" + pSession.RemoteFile;
}

// Settings shared by downloads and uploads. The data connection is active (the client
// listens). The transfer type is ASCII on the wire, but the bytes are handed over as
// they are: libcurl's own line-end conversion would turn the CR LF we write into
// CR CR LF and damage UTF-16 files, so "TYPE A" is sent just before the transfer
// command while libcurl itself leaves the data alone.
bool Prepare(CURL* pCurl, const TFtpSessionSettings& pSession, const std::string& pUrl,
             curl_slist* pPrequote, char* pErrorBuffer) {
    const long readTimeoutSeconds = std::max(1L, (pSession.ReadTimeoutMs + 999) / 1000);
    bool ok = curl_easy_setopt(pCurl, CURLOPT_URL, pUrl.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "ftp") == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_USERNAME, pSession.User.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_PASSWORD, pSession.Password.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_FTPPORT, "-") == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_PREQUOTE, pPrequote) == CURLE_OK;
    // The server refuses SIZE in ASCII type; the length is not needed.
    ok &= curl_easy_setopt(pCurl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, pErrorBuffer) == CURLE_OK;
    if (pSession.ConnectTimeoutMs > 0)
        ok &= curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, pSession.ConnectTimeoutMs) ==
              CURLE_OK;
    // The read time-out: for every answer of the server, for the server to connect the
    // data connection back, and for data that stops flowing.
    ok &= curl_easy_setopt(pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, readTimeoutSeconds) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_ACCEPTTIMEOUT_MS, pSession.ReadTimeoutMs) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, readTimeoutSeconds) == CURLE_OK;
    if (TFtpCancel* cancel = pSession.Cancel) {
        auto open = +[](void* pUser, curlsocktype, curl_sockaddr* pAddress) -> curl_socket_t {
            const int socket = static_cast<TFtpCancel*>(pUser)->OpenSocket(
                pAddress->family, pAddress->socktype, pAddress->protocol);
            return socket >= 0 ? socket : CURL_SOCKET_BAD;
        };
        auto close = +[](void* pUser, curl_socket_t pSocket) -> int {
            return static_cast<TFtpCancel*>(pUser)->CloseSocket(pSocket);
        };
        ok &= curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETFUNCTION, open) == CURLE_OK;
        ok &= curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETDATA, cancel) == CURLE_OK;
        ok &= curl_easy_setopt(pCurl, CURLOPT_CLOSESOCKETFUNCTION, close) == CURLE_OK;
        ok &= curl_easy_setopt(pCurl, CURLOPT_CLOSESOCKETDATA, cancel) == CURLE_OK;
    }
    return ok;
}

std::string ErrorText(CURLcode pCode, const char* pBuffer) {
    std::string text = curl_easy_strerror(pCode);
    if (pBuffer[0] != '\0')
        text += std::string(": ") + pBuffer;
    return text;
}

// What a failed request means for the user. pStoring: the request stored a file, where a
// refused access (no write permission, no such folder) refuses the store; in a download
// the same answer means there is no file to fetch.
TFtpFailure Classify(CURLcode pCode, long pOsErrno, bool pStoring) {
    // Over the number: libcurl's list of codes is long and grows, and most of them mean
    // nothing more to the user than "a transfer error".
    switch (static_cast<int>(pCode)) {
    case CURLE_OK:
        return ffNone;
    case CURLE_URL_MALFORMAT:
        return ffInvalidHost;
    case CURLE_COULDNT_RESOLVE_HOST:
        return ffUnknownHost;
    case CURLE_COULDNT_CONNECT:
        // libcurl gives this one code to every failed connect; the system's reason tells
        // a closed port from a host that cannot be reached.
        if (pOsErrno == ETIMEDOUT)
            return ffConnectTimeout;
        if (pOsErrno == ECONNREFUSED || pOsErrno == 0)
            return ffRefused;
        return ffUnreachable;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
        return ffNotFtp;
    case CURLE_LOGIN_DENIED:
        return ffLoginRefused;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
        return ffFileMissing;
    case CURLE_REMOTE_ACCESS_DENIED:
        return pStoring ? ffStoreRefused : ffFileMissing;
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
    case CURLE_REMOTE_DISK_FULL:
        return ffStoreRefused;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return pStoring ? ffWriteTimeout : ffTimeout;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_PORT_FAILED:
        return ffConnectionLost;
    case CURLE_FILESIZE_EXCEEDED:
        return ffTooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
        return ffCancelled;
    default:
        return ffOther;
    }
}

} // namespace

void TFtpCancel::Cancel() {
    std::lock_guard lock(FLock);
    FCancelled = true;
    // Under the lock: no socket is closed, and its number reused, meanwhile.
    for (const int socket : FSockets)
        ::shutdown(socket, SHUT_RDWR);
    if (FMulti)
        curl_multi_wakeup(static_cast<CURLM*>(FMulti));
}

bool TFtpCancel::Cancelled() const {
    std::lock_guard lock(FLock);
    return FCancelled;
}

bool TFtpCancel::Attach(void* pMulti) {
    std::lock_guard lock(FLock);
    if (FCancelled)
        return false;
    FMulti = pMulti;
    return true;
}

void TFtpCancel::Detach() {
    std::lock_guard lock(FLock);
    FMulti = nullptr;
}

int TFtpCancel::OpenSocket(int pDomain, int pType, int pProtocol) {
    std::lock_guard lock(FLock);
    if (FCancelled)
        return -1;
    const int socket = ::socket(pDomain, pType | SOCK_CLOEXEC, pProtocol);
    if (socket >= 0)
        FSockets.insert(socket);
    return socket;
}

int TFtpCancel::CloseSocket(int pSocket) {
    std::lock_guard lock(FLock);
    FSockets.erase(pSocket);
    return ::close(pSocket);
}

bool IsValidFtpHost(std::string_view pHost) {
    return ClassifyHost(pHost, true) != hkInvalid;
}

bool StoredSizeMatches(std::string_view pBytes, long long pStoredSize) {
    size_t lineEnds = 0;
    for (size_t at = pBytes.find("\r\n"); at != std::string_view::npos;
         at = pBytes.find("\r\n", at + 2))
        ++lineEnds;
    const auto size = static_cast<long long>(pBytes.size());
    return pStoredSize == size || pStoredSize == size - static_cast<long long>(lineEnds);
}

namespace {

struct TMultiDeleter {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
using TMulti = std::unique_ptr<CURLM, TMultiDeleter>;

// One control connection used for several requests in a row: libcurl keeps it open
// between requests on the same handles as long as the server does, and logs in again
// when it does not. Each request waits in a multi handle rather than in
// curl_easy_perform, so that a TFtpCancel can wake it at once.
class TFtpConnection {
public:
    bool Open(const TFtpSessionSettings& pSession, std::string& pError) {
        if (!IsValidFtpHost(pSession.Host)) {
            pError = "invalid host";
            FFailure = ffInvalidHost;
            return false;
        }
        FCancel = pSession.Cancel;
        const size_t slash = pSession.RemoteFile.rfind('/');
        FFolder =
            slash == std::string::npos ? std::string() : pSession.RemoteFile.substr(0, slash + 1);
        TFtpSessionSettings folder = pSession;
        folder.RemoteFile = FFolder;
        FFolderUrl = Url(folder);
        GlobalInit();
        FCurl.reset(curl_easy_init());
        FMulti.reset(curl_multi_init());
        FTypeA.reset(curl_slist_append(nullptr, "TYPE A"));
        if (!FCurl || !FMulti || !FTypeA) {
            pError = "out of memory";
            FFailure = ffOther;
            return false;
        }
        // The server's replies reach the header function line by line.
        auto onReply = +[](char* pData, size_t pSize, size_t pCount, void* pUser) -> size_t {
            auto* replies = static_cast<std::vector<std::string>*>(pUser);
            std::string line(pData, pSize * pCount);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            replies->push_back(std::move(line));
            return pSize * pCount;
        };
        if (!Prepare(FCurl.get(), pSession, FFolderUrl, nullptr, FErrorBuffer) ||
            curl_easy_setopt(FCurl.get(), CURLOPT_HEADERFUNCTION, onReply) != CURLE_OK ||
            curl_easy_setopt(FCurl.get(), CURLOPT_HEADERDATA, &FReplies) != CURLE_OK ||
            curl_easy_setopt(FCurl.get(), CURLOPT_READFUNCTION, ReadChunk) != CURLE_OK ||
            curl_easy_setopt(FCurl.get(), CURLOPT_READDATA, &FUpload) != CURLE_OK ||
            curl_easy_setopt(FCurl.get(), CURLOPT_WRITEFUNCTION, WriteChunk) != CURLE_OK ||
            curl_easy_setopt(FCurl.get(), CURLOPT_WRITEDATA, &FDownload) != CURLE_OK) {
            pError = "cannot set up the FTP client";
            FFailure = ffOther;
            return false;
        }
        return true;
    }

    // Why the last request that failed did; ffNone while none has.
    TFtpFailure Failure() const { return FFailure; }

    // Fetches pName from the remote file's folder into pBytes, in ASCII type.
    CURLcode Download(const std::string& pName, std::string& pBytes, std::string& pError) {
        pBytes.clear();
        FDownload = TDownload{&pBytes};
        const std::string url = FFolderUrl + pName;
        CURL* curl = FCurl.get();
        if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_PREQUOTE, FTypeA.get()) != CURLE_OK)
            return SetupFailed(pError);
        CURLcode code = Perform({}, false, pError);
        if (FDownload.FTooLarge) {
            pError = "the file is larger than " + std::to_string(MaxSettingsDownload) + " bytes";
            code = CURLE_FILESIZE_EXCEEDED;
            FFailure = ffTooLarge;
        }
        if (code != CURLE_OK)
            pBytes.clear();
        FDownload = TDownload{&FDiscard};
        return code;
    }

    // The names in the remote file's folder (NLST), without any folder part.
    CURLcode List(std::vector<std::string>& pNames, std::string& pError) {
        pNames.clear();
        std::string listing;
        FDownload = TDownload{&listing};
        CURL* curl = FCurl.get();
        if (curl_easy_setopt(curl, CURLOPT_URL, FFolderUrl.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L) != CURLE_OK)
            return SetupFailed(pError);
        const CURLcode code = Perform({}, false, pError);
        curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
        FDownload = TDownload{&FDiscard};
        if (code != CURLE_OK)
            return code;
        size_t start = 0;
        while (start < listing.size()) {
            size_t end = listing.find('\n', start);
            if (end == std::string::npos)
                end = listing.size();
            std::string name = listing.substr(start, end - start);
            if (!name.empty() && name.back() == '\r')
                name.pop_back();
            if (const size_t slash = name.rfind('/'); slash != std::string::npos)
                name.erase(0, slash + 1);
            if (!name.empty())
                pNames.push_back(std::move(name));
            start = end + 1;
        }
        return CURLE_OK;
    }

    // Removes the temporary copies of pName that failed saves left in its folder, as far
    // as the server lets it; pRemoved names those it removed. A server that refuses the
    // listing or a removal is no failure; false when the gateway could not be reached
    // (no connection, refused login, time-out), with pError saying why.
    bool RemoveLeftovers(const std::string& pName, std::vector<std::string>& pRemoved,
                         std::string& pError) {
        std::vector<std::string> names;
        const CURLcode listed = List(names, pError);
        // The server answered, and refused: the gateway is there, the listing is not.
        if (listed == CURLE_REMOTE_FILE_NOT_FOUND || listed == CURLE_FTP_COULDNT_RETR_FILE ||
            listed == CURLE_REMOTE_ACCESS_DENIED || listed == CURLE_QUOTE_ERROR)
            return true;
        if (listed != CURLE_OK)
            return false;
        std::string ignored;
        for (const auto& name : names)
            if (IsTemporaryName(pName, name) && Commands({"DELE " + name}, ignored) == CURLE_OK)
                pRemoved.push_back(name);
        return true;
    }

    // Stores pBytes as pName in the remote file's folder, then sends pAfter.
    CURLcode Upload(const std::string& pName, std::string_view pBytes,
                    const std::vector<std::string>& pAfter, std::string& pError) {
        FUpload = TUpload{pBytes};
        const std::string url = FFolderUrl + pName;
        CURL* curl = FCurl.get();
        if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(pBytes.size())) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_PREQUOTE, FTypeA.get()) != CURLE_OK)
            return SetupFailed(pError);
        const CURLcode code = Perform(pAfter, true, pError);
        if (code == CURLE_OK && FUpload.FPos != pBytes.size()) {
            pError = "the upload ended after " + std::to_string(FUpload.FPos) + " of " +
                     std::to_string(pBytes.size()) + " bytes";
            FFailure = ffConnectionLost;
            return CURLE_SEND_ERROR;
        }
        return code;
    }

    // Sends pCommands in the remote file's folder, with no transfer.
    CURLcode Commands(const std::vector<std::string>& pCommands, std::string& pError) {
        CURL* curl = FCurl.get();
        if (curl_easy_setopt(curl, CURLOPT_URL, FFolderUrl.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr) != CURLE_OK)
            return SetupFailed(pError);
        return Perform(pCommands, true, pError);
    }

    // The size a "213" reply of the last request gave, or -1.
    long long ReportedSize() const {
        long long size = -1;
        for (const auto& reply : FReplies) {
            long long value = 0;
            char rest = 0;
            if (reply.rfind("213 ", 0) == 0 &&
                std::sscanf(reply.c_str() + 4, "%lld%c", &value, &rest) == 1 && value >= 0)
                size = value;
        }
        return size;
    }

private:
    CURLcode SetupFailed(std::string& pError) {
        pError = "cannot set up the FTP client";
        FFailure = ffOther;
        return CURLE_FAILED_INIT;
    }

    // Runs one request; pAfter goes to the server once the transfer (if any) is done, in
    // the remote file's folder. A command starting with "*" may fail without failing
    // the request. pStoring: the request changes files on the server (for the failure's
    // reason).
    CURLcode Perform(const std::vector<std::string>& pAfter, bool pStoring, std::string& pError) {
        TSlist after;
        for (const auto& command : pAfter) {
            curl_slist* list = curl_slist_append(after.get(), command.c_str());
            if (!list) {
                pError = "out of memory";
                return CURLE_OUT_OF_MEMORY;
            }
            // The list grew in place: it owns what it held, so the old pointer is let go.
            [[maybe_unused]] curl_slist* const grown = after.release();
            after.reset(list);
        }
        FReplies.clear();
        FErrorBuffer[0] = '\0';
        curl_easy_setopt(FCurl.get(), CURLOPT_POSTQUOTE, after.get());
        const CURLcode code = Run();
        curl_easy_setopt(FCurl.get(), CURLOPT_POSTQUOTE, nullptr);
        if (code == CURLE_ABORTED_BY_CALLBACK)
            pError = FtpCancelledText;
        else if (code != CURLE_OK)
            pError = ErrorText(code, FErrorBuffer);
        // libcurl hands over every line it read, FTP or not.
        FServerReplied = FServerReplied ||
                         std::any_of(FReplies.begin(), FReplies.end(), [](const std::string& r) {
                             return r.size() >= 4 &&
                                    std::isdigit(static_cast<unsigned char>(r[0])) &&
                                    std::isdigit(static_cast<unsigned char>(r[1])) &&
                                    std::isdigit(static_cast<unsigned char>(r[2])) &&
                                    (r[3] == ' ' || r[3] == '-');
                         });
        if (code != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(FCurl.get(), CURLINFO_OS_ERRNO, &osErrno);
            FFailure = Classify(code, osErrno, pStoring);
            // Bytes came that held no FTP reply before the peer closed: another service
            // (a web server, say) sits at that port.
            if (FFailure == ffConnectionLost && !FServerReplied)
                FFailure = ffNotFtp;
        }
        return code;
    }

    // Drives the request to its end. The time-outs set in Prepare end every wait on the
    // gateway; a cancel ends it sooner. Leaving the request unfinished drops its
    // connection, which is what a cancelled session wants.
    CURLcode Run() {
        CURLM* multi = FMulti.get();
        if (curl_multi_add_handle(multi, FCurl.get()) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        if (!FCancel || FCancel->Attach(multi)) {
            for (;;) {
                int running = 0;
                if (curl_multi_perform(multi, &running) != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    break;
                }
                if (running == 0) {
                    result = CURLE_FAILED_INIT; // unless libcurl says how it ended
                    int left = 0;
                    while (CURLMsg* message = curl_multi_info_read(multi, &left))
                        if (message->msg == CURLMSG_DONE)
                            result = message->data.result;
                    break;
                }
                if (FCancel && FCancel->Cancelled())
                    break;
                // A second at most: libcurl's own timers (the time-outs) need their turn.
                if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    break;
                }
            }
            if (FCancel)
                FCancel->Detach();
        }
        curl_multi_remove_handle(multi, FCurl.get());
        return result;
    }

    TFtpCancel* FCancel = nullptr;
    TFtpFailure FFailure = ffNone;
    // The server has sent at least one FTP reply (its greeting counts).
    bool FServerReplied = false;
    TCurl FCurl;
    // After the easy handle: the connection cache lives here, and goes first.
    TMulti FMulti;
    TSlist FTypeA;
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
    std::string FFolder;
    std::string FFolderUrl;
    std::vector<std::string> FReplies;
    TUpload FUpload;
    std::string FDiscard;
    TDownload FDownload{&FDiscard};
};

// The remote file's name within its folder.
std::string RemoteName(const TFtpSessionSettings& pSession) {
    const size_t slash = pSession.RemoteFile.rfind('/');
    return slash == std::string::npos ? pSession.RemoteFile : pSession.RemoteFile.substr(slash + 1);
}

std::string TemporaryName(const std::string& pName) {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    return pName + ".tmp-" + suffix;
}

} // namespace

bool FtpGetFile(const TFtpSessionSettings& pSession, std::string& pBytes, std::string& pError,
                TFtpFailure* pFailure) {
    pBytes.clear();
    TFtpConnection connection;
    const bool ok = connection.Open(pSession, pError) &&
                    connection.Download(RemoteName(pSession), pBytes, pError) == CURLE_OK;
    if (pFailure)
        *pFailure = ok ? ffNone : connection.Failure();
    return ok;
}

bool FtpGetFileAndTidy(const TFtpSessionSettings& pSession, std::string& pBytes,
                       std::vector<std::string>& pRemoved, std::string& pError,
                       TFtpFailure* pFailure) {
    pBytes.clear();
    pRemoved.clear();
    TFtpConnection connection;
    const std::string name = RemoteName(pSession);
    if (!connection.Open(pSession, pError) ||
        connection.Download(name, pBytes, pError) != CURLE_OK) {
        if (pFailure)
            *pFailure = connection.Failure();
        return false;
    }
    if (pFailure)
        *pFailure = ffNone;
    std::string ignored;
    connection.RemoveLeftovers(name, pRemoved, ignored);
    return true;
}

bool FtpPutFile(const TFtpSessionSettings& pSession, std::string_view pBytes, std::string& pError,
                TFtpFailure* pFailure) {
    TFtpConnection connection;
    const bool ok = connection.Open(pSession, pError) &&
                    connection.Upload(RemoteName(pSession), pBytes, {}, pError) == CURLE_OK;
    if (pFailure)
        *pFailure = ok ? ffNone : connection.Failure();
    return ok;
}

bool FtpReplaceFile(const TFtpSessionSettings& pSession, std::string_view pBytes,
                    TFtpReplaceReport& pReport, std::string& pError, TFtpFailure* pFailure,
                    const std::string* pExpected) {
    pReport = TFtpReplaceReport{};
    // Every path below sets it; a caller without one gets a place to put it.
    TFtpFailure ignoredFailure = ffNone;
    TFtpFailure& failure = pFailure ? *pFailure : ignoredFailure;
    failure = ffNone;
    const std::string name = RemoteName(pSession);
    pReport.TemporaryName = TemporaryName(name);
    const std::string& temporary = pReport.TemporaryName;
    TFtpConnection connection;
    if (!connection.Open(pSession, pError) ||
        // A gateway that cannot be reached for the listing is not tried again for the
        // upload: that would double the wait on it.
        !connection.RemoveLeftovers(name, pReport.RemovedLeftovers, pError)) {
        failure = connection.Failure();
        return false;
    }
    // From here on a failure removes the temporary file, and leaves the remote file be.
    // The reason is the failure's own, not that of the clean-up after it.
    auto fail = [&](std::string pWhy, TFtpFailure pReason) {
        pError = std::move(pWhy);
        failure = pReason;
        std::string ignored;
        connection.Commands({"*DELE " + temporary}, ignored);
        return false;
    };

    // TYPE I again after the transfer: libcurl believes the session is binary, and SIZE
    // is refused in ASCII type.
    std::string error;
    if (connection.Upload(temporary, pBytes, {"*TYPE I", "*SIZE " + temporary}, error) != CURLE_OK)
        return fail(error, connection.Failure());
    pReport.StoredSize = connection.ReportedSize();
    if (pReport.StoredSize >= 0 && !StoredSizeMatches(pBytes, pReport.StoredSize))
        return fail("the server stored " + std::to_string(pReport.StoredSize) + " bytes of " +
                        std::to_string(pBytes.size()),
                    ffSizeMismatch);
    if (pReport.StoredSize < 0) {
        // The server answered the upload as complete but cannot say how much it kept: a
        // gateway that ran out of space or lost the data connection may have kept part.
        pReport.ReadBack = true;
        std::string stored;
        if (connection.Download(temporary, stored, error) != CURLE_OK)
            // A copy the server answered as stored and then cannot find was not kept.
            return fail("the stored copy could not be read back: " + error,
                        connection.Failure() == ffFileMissing ? ffSizeMismatch
                                                              : connection.Failure());
        if (!ReadBackMatches(pBytes, stored))
            return fail("the server holds " + std::to_string(stored.size()) +
                            " bytes that differ from the " + std::to_string(pBytes.size()) +
                            " sent",
                        ffSizeMismatch);
    }

    if (pExpected) {
        // The last look before the rename: another writer's save since our read would be
        // lost under ours.
        std::string current;
        if (connection.Download(name, current, error) != CURLE_OK)
            return fail("the file could not be read again before the rename: " + error,
                        connection.Failure());
        if (current != *pExpected)
            return fail(name + " was changed by another program since it was read",
                        ffChangedMeanwhile);
    }
    const CURLcode renamed = connection.Commands({"RNFR " + temporary, "RNTO " + name}, error);
    if (renamed == CURLE_OK)
        return true;
    if (renamed == CURLE_QUOTE_ERROR) {
        // Writing the remote file in place instead could leave it half written, which is
        // worse than a save that did not happen.
        pReport.RenameRefused = true;
        return fail("the server refused to rename " + temporary + " over " + name + ": " + error,
                    ffStoreRefused);
    }
    // The connection failed during the rename: the server either renamed the whole file
    // or did nothing, so the remote file is whole either way.
    pError = error;
    failure = connection.Failure();
    return false;
}

std::string FtpEndpoint(const TFtpSessionSettings& pSession) {
    in6_addr v6;
    const bool ipv6 = inet_pton(AF_INET6, pSession.Host.c_str(), &v6) == 1;
    return (ipv6 ? "[" + pSession.Host + "]" : pSession.Host) + ":" + std::to_string(pSession.Port);
}

bool IsTemporaryName(std::string_view pRemoteName, std::string_view pCandidate) {
    constexpr std::string_view Suffix = ".tmp-";
    constexpr size_t Digits = 8;
    if (pCandidate.size() != pRemoteName.size() + Suffix.size() + Digits ||
        pCandidate.substr(0, pRemoteName.size()) != pRemoteName ||
        pCandidate.substr(pRemoteName.size(), Suffix.size()) != Suffix)
        return false;
    const std::string_view digits = pCandidate.substr(pRemoteName.size() + Suffix.size());
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ReadBackMatches(std::string_view pBytes, std::string_view pReadBack) {
    if (pReadBack == pBytes)
        return true;
    std::string single;
    single.reserve(pBytes.size());
    for (size_t i = 0; i < pBytes.size(); ++i)
        if (!(pBytes[i] == '\r' && i + 1 < pBytes.size() && pBytes[i + 1] == '\n'))
            single += pBytes[i];
    return pReadBack == single;
}
