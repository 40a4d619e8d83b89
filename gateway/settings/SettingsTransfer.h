// Reading and saving the gateway's settings file, each as one blocking call for a worker
// thread: the transfer, the local copies of what was read, and for a save the re-read
// that shows what the gateway really holds. The caller only renders the outcome.
#pragma once

#include "gateway/settings/FtpTransfer.h"
#include "gateway/settings/SettingsFile.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

enum TSettingsReadResult {
    rsRead,           // downloaded and decoded
    rsInvalidHost,    // the address could change the URL or path: nothing was sent
    rsDownloadFailed, // refused login, no connection, time-out, missing or too large a file
    rsUndecodable,    // downloaded, but no text a settings file can hold
    rsCancelled,
};

struct TSettingsReadOutcome {
    TSettingsReadResult Result = rsCancelled;
    std::string Detail;           // why it failed, for the log
    TFtpFailure Failure = ffNone; // why the download failed, for the user
    TSettingsFile File;
    // The local copy of the bytes read; empty when nothing was read or no copy could be
    // kept (BackupError says why).
    std::string BackupPath;
    std::string BackupError;
    // Temporary files of failed saves found beside the settings file and removed.
    std::vector<std::string> RemovedLeftovers;
    // The gateway's own identity for its copies (TSettingsBackups), empty when unknown.
    std::string Identity;
    // The file as it was read: what a save of a change made from it expects the gateway
    // still to hold.
    std::string Bytes;
};

enum TSettingsSaveResult {
    ssSaved,         // uploaded, re-read, and the re-read holds exactly the saved lines
    ssInvalidHost,   // nothing was sent
    ssUnwritable,    // the file cannot be written in its encoding: nothing was sent
    ssUploadFailed,  // the gateway's file is as it was (a refused rename among the causes)
    ssReReadFailed,  // uploaded, but reading it back failed
    ssReReadDiffers, // uploaded, but the gateway holds other lines than those saved
    ssCancelled,
};

struct TSettingsSaveOutcome {
    TSettingsSaveResult Result = ssCancelled;
    std::string Detail;           // why it failed, for the log
    TFtpFailure Failure = ffNone; // why the upload or the re-read failed, for the user
    TFtpReplaceReport Report;
    // ssReReadDiffers: the keys whose lines differ; empty when only lines without a key
    // (comments, blank lines, their order) differ.
    std::vector<std::string> Differing;
    // ssSaved: the file re-read from the gateway.
    TSettingsFile ReRead;
    // The newest local copy of the gateway's file when the save began: what to restore
    // when the save went wrong. Empty when there is none.
    std::string BackupBefore;
    // The local copy of the re-read, when there was one, and the file as re-read (what a
    // later save expects the gateway to hold).
    std::string ReReadBackup;
    std::string ReReadBytes;
    std::string BackupError;
};

// Why a read or a save failed, in the user's words (ConfigTexts): "connessione rifiutata
// (nessun server FTP in ascolto)". Empty for an outcome that did not fail; a save whose
// re-read differs is no transfer failure and has none either.
std::string ReadFailureReason(const TSettingsReadOutcome& pOutcome);
std::string SaveFailureReason(const TSettingsSaveOutcome& pOutcome);
// "<host>:<port>: <reason>", the line that follows a failure's first line.
std::string FailureLine(const TFtpSessionSettings& pSession, const std::string& pReason);

class TSettingsTransfer {
public:
    // pSession names the gateway, the login, the time-outs and the remote file;
    // pBackupRoot is the root folder of TSettingsBackups. The session's own cancel, if
    // any, is replaced by this object's.
    TSettingsTransfer(TFtpSessionSettings pSession, std::string pBackupRoot);
    TSettingsTransfer(const TSettingsTransfer&) = delete;
    TSettingsTransfer& operator=(const TSettingsTransfer&) = delete;

    // Downloads the settings file, keeps a local copy of it before anything could
    // overwrite it on the gateway, and decodes it. Temporary files that failed saves
    // left on the gateway are removed on the way.
    TSettingsReadOutcome Read();

    // Replaces the gateway's file by pFile (temporary name, size check, rename), reads
    // it back, keeps a copy of what came back and compares it line by line. One save at a
    // time per gateway on this machine (TGatewayLock, waited for within the session's
    // time-outs); and when the gateway's file is no longer what the last Read found,
    // another program changed it meanwhile: nothing is renamed (ffChangedMeanwhile).
    // pReadBefore: the file as read before the change (TSettingsReadOutcome::Bytes), when
    // it was read by another transfer; by default this transfer's last read.
    TSettingsSaveOutcome Save(const TSettingsFile& pFile, const std::string* pReadBefore = nullptr);

    // From any thread: the running call returns soon with rsCancelled or ssCancelled,
    // and so does every later call.
    void Cancel() { FCancel.Cancel(); }

    // Where the gateway's identity comes from (GatewayIdentity unless set): asked after
    // the gateway has answered, when the system knows its hardware address.
    using TIdentityLookup = std::function<std::string(const std::string& pHost)>;
    void SetIdentityLookup(TIdentityLookup pLookup) { FIdentity = std::move(pLookup); }

    const TFtpSessionSettings& Session() const { return FSession; }

private:
    TFtpCancel FCancel;
    TFtpSessionSettings FSession;
    // The gateway's file as the last read found it: a save renames over it only while the
    // gateway still holds it (nothing before a first read).
    std::optional<std::string> FReadBytes;
    std::string FBackupRoot;
    TIdentityLookup FIdentity;
};
