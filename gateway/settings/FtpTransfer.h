// Moving the gateway's settings file by FTP (libcurl underneath): one blocking download
// or upload per call, for a background thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Ends a running transfer from another thread: the request waiting on the gateway returns
// at once with an error, and every later request of the session fails without being sent.
// libcurl waits for some answers inside its own calls (the one after an upload, say),
// where only a socket that stops working reaches it: a cancel shuts the session's
// sockets down as well as waking the wait between calls.
class TFtpCancel {
public:
    TFtpCancel() = default;
    TFtpCancel(const TFtpCancel&) = delete;
    TFtpCancel& operator=(const TFtpCancel&) = delete;

    // Thread-safe.
    void Cancel();
    bool Cancelled() const;

    // For the transfer: the libcurl multi handle a request waits in, so that Cancel() can
    // wake it; false when the session was already cancelled.
    bool Attach(void* pMulti);
    void Detach();
    // For the transfer: opens and closes the session's sockets, so that Cancel() can shut
    // them down; -1 once cancelled.
    int OpenSocket(int pDomain, int pType, int pProtocol);
    int CloseSocket(int pSocket);

private:
    mutable std::mutex FLock;
    bool FCancelled = false;
    void* FMulti = nullptr;
    std::set<int> FSockets;
};

struct TFtpSessionSettings {
    std::string Host; // host name or IPv4/IPv6 literal
    unsigned Port = 21;
    std::string User;
    std::string Password;
    long ConnectTimeoutMs = 0; // 0: none of our own, the system's connect attempt decides
    long ReadTimeoutMs = 4000; // how long to wait for the gateway's answers and data
    std::string RemoteFile = "config/settings_1.cfg"; // relative to the login directory
    TFtpCancel* Cancel = nullptr; // when set, ends the session's requests on demand
};

// Files larger than this are refused: a settings file is a few kilobytes.
constexpr size_t MaxSettingsDownload = 1024 * 1024;

// True for a host name or an IPv4/IPv6 literal as ClassifyHost reads them; anything
// else could change the URL or path.
bool IsValidFtpHost(std::string_view pHost);

// Why a transfer failed, in the terms a technician acts on: the error text beside it
// keeps libcurl's own words for the log.
enum TFtpFailure {
    ffNone,
    ffInvalidHost,      // the address could change the URL or path: nothing was sent
    ffUnknownHost,      // the name does not resolve
    ffRefused,          // nothing listens at the address and port
    ffUnreachable,      // no route to the address
    ffNotFtp,           // something answered, but not as an FTP server
    ffLoginRefused,     // wrong user name or password
    ffFileMissing,      // the server has no such file (or folder)
    ffConnectTimeout,   // the connection was not taken within the time-out
    ffTimeout,          // no answer, or data that stopped, within the time-out (reading)
    ffWriteTimeout,     // the server stopped taking the file within the time-out (storing)
    ffConnectionLost,   // the connection broke off during the exchange
    ffStoreRefused,     // the server refused to store or rename the file
    ffSizeMismatch,     // the server kept other bytes than were sent
    ffTooLarge,         // the file is over MaxSettingsDownload
    ffChangedMeanwhile, // another program changed the remote file since it was read
    ffLocked,           // another program on this machine is saving to the same gateway
    ffNoLocalCopy,      // no local copy of the file a save would replace could be kept
    ffCancelled,
    ffOther,
};

// The error text of a transfer ended by TFtpCancel.
inline constexpr const char* FtpCancelledText = "cancelled";

// Each transfer below returns false on failure with pError in libcurl's words (for the
// log) and, when pFailure is given, the reason for the user.

// Fetches the remote file in ASCII type over an active-mode data connection.
bool FtpGetFile(const TFtpSessionSettings& pSession, std::string& pBytes, std::string& pError,
                TFtpFailure* pFailure = nullptr);

// Stores the bytes as the remote file (replacing it) in ASCII type, active mode.
bool FtpPutFile(const TFtpSessionSettings& pSession, std::string_view pBytes, std::string& pError,
                TFtpFailure* pFailure = nullptr);

// What a replacing upload did on the server, for the log and for the user.
struct TFtpReplaceReport {
    // The name the bytes went to first, in the remote file's folder.
    std::string TemporaryName;
    // The server refused to rename the temporary file over the remote file: the remote
    // file was left as it was.
    bool RenameRefused = false;
    // The size the server reported for what it stored; -1 when it did not say.
    long long StoredSize = -1;
    // The server could not say, so the stored copy was read back and compared.
    bool ReadBack = false;
    // Temporary files that earlier saves left behind, removed before this one.
    std::vector<std::string> RemovedLeftovers;
};

// Replaces the remote file without ever leaving it half written: the bytes go to a
// temporary name in the same folder and are checked there (by the size the server
// reports, or else by reading them back), and only a copy found whole is renamed over
// the remote file (an atomic step on the server). When any step fails, the temporary
// file is removed as far as the server lets it and the remote file stays as it was;
// a server that refuses renames cannot be saved to. Temporary files that an earlier
// save left behind (a server that died in the upload) are removed first.
//
// With pExpected (the remote file as it was read before the change was made), the remote
// file is read again just before the rename: when it no longer holds those bytes, another
// writer has changed it meanwhile, nothing is renamed (ffChangedMeanwhile) and that
// writer's change stays.
bool FtpReplaceFile(const TFtpSessionSettings& pSession, std::string_view pBytes,
                    TFtpReplaceReport& pReport, std::string& pError,
                    TFtpFailure* pFailure = nullptr, const std::string* pExpected = nullptr);

// Fetches the remote file like FtpGetFile, then removes on the same connection the
// temporary files that failed saves left beside it (pRemoved names them). Their removal
// is no part of the read: it never fails it.
bool FtpGetFileAndTidy(const TFtpSessionSettings& pSession, std::string& pBytes,
                       std::vector<std::string>& pRemoved, std::string& pError,
                       TFtpFailure* pFailure = nullptr);

// "host:port" as a technician types it ("[::1]:21" for an IPv6 literal).
std::string FtpEndpoint(const TFtpSessionSettings& pSession);

// True when pCandidate is a temporary name FtpReplaceFile gives to copies of the remote
// file pRemoteName: "<name>.tmp-" and eight lower-case hexadecimal digits.
bool IsTemporaryName(std::string_view pRemoteName, std::string_view pCandidate);

// True when a server that stored pBytes in ASCII type may report pStoredSize: it keeps
// CR LF as it came, or turns each CR LF into its own single line end.
bool StoredSizeMatches(std::string_view pBytes, long long pStoredSize);

// The same rule for a stored copy read back in ASCII type: the bytes as they were sent,
// or with each CR LF as a single LF (a server that stores LF and sends it unchanged).
bool ReadBackMatches(std::string_view pBytes, std::string_view pReadBack);
