/*
 * Reads and saves the gateway's settings file over FTP and turns the outcomes into texts for the
 * user. A read downloads the bytes, remembers them in FReadBytes, puts a copy in the backup folder
 * and only then decodes them. A save encodes the new lines, makes sure of a copy of the content it
 * expects to replace, takes the gateway's lock, replaces the remote file and calls Read to compare
 * what came back. FReadBytes links the two: it is what a save expects to find on the gateway
 * unless its caller passes other bytes. Both report failure through the outcome's Result, Failure
 * and Detail.
 */
#include "gateway/settings/SettingsTransfer.h"

#include "gateway/settings/ConfigTexts.h"
#include "gateway/settings/GatewayLock.h"
#include "gateway/settings/GatewaySettings.h"
#include "gateway/settings/SettingsBackups.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// ffNone gives an empty text. ffOther, like a value without a case of its own, leaves the switch
// and gets the general reason.
std::string FtpFailureReason(TFtpFailure pFailure) {
    switch (pFailure) {
    case ffNone:
        return {};
    case ffInvalidHost:
        return ConfigTexts::ReasonInvalidHost;
    case ffUnknownHost:
        return ConfigTexts::ReasonUnknownHost;
    case ffRefused:
        return ConfigTexts::ReasonRefused;
    case ffUnreachable:
        return ConfigTexts::ReasonUnreachable;
    case ffNotFtp:
        return ConfigTexts::ReasonNotFtp;
    case ffLoginRefused:
        return ConfigTexts::ReasonLoginRefused;
    case ffFileMissing:
        return ConfigTexts::ReasonFileMissing;
    case ffConnectTimeout:
        return ConfigTexts::ReasonConnectTimeout;
    case ffTimeout:
        return ConfigTexts::ReasonTimeout;
    case ffWriteTimeout:
        return ConfigTexts::ReasonWriteTimeout;
    case ffConnectionLost:
        return ConfigTexts::ReasonConnectionLost;
    case ffStoreRefused:
        return ConfigTexts::ReasonStoreRefused;
    case ffSizeMismatch:
        return ConfigTexts::ReasonSizeMismatch;
    case ffTooLarge:
        return ConfigTexts::ReasonTooLarge;
    case ffChangedMeanwhile:
        return ConfigTexts::ReasonChangedMeanwhile;
    case ffLocked:
        return ConfigTexts::ReasonLocked;
    case ffNoLocalCopy:
        return ConfigTexts::ReasonNoLocalCopy;
    case ffCancelled:
        return ConfigTexts::ReasonCancelled;
    case ffOther:
        break;
    }
    return ConfigTexts::ReasonOther;
}

} // namespace

std::string ReadFailureReason(const TSettingsReadOutcome& pOutcome) {
    switch (pOutcome.Result) {
    case rsRead:
        return {};
    case rsUndecodable:
        return ConfigTexts::ReasonUndecodable;
    case rsInvalidHost:
        return FtpFailureReason(ffInvalidHost);
    case rsCancelled:
        return FtpFailureReason(ffCancelled);
    case rsDownloadFailed:
        break;
    }
    // A failed download that carries no specific cause is mapped to ffOther, because ffNone would
    // give an empty text, which callers take as no failure.
    return FtpFailureReason(pOutcome.Failure == ffNone ? ffOther : pOutcome.Failure);
}

std::string SaveFailureReason(const TSettingsSaveOutcome& pOutcome) {
    switch (pOutcome.Result) {
    case ssSaved:
    case ssReReadDiffers:
        return {};
    case ssUnwritable:
        return ConfigTexts::ReasonUnwritable;
    case ssInvalidHost:
        return FtpFailureReason(ffInvalidHost);
    case ssCancelled:
        return FtpFailureReason(ffCancelled);
    case ssUploadFailed:
    case ssReReadFailed:
        break;
    }
    // Same fallback as in ReadFailureReason: an upload or re-read that failed without a cause
    // still gets a text.
    return FtpFailureReason(pOutcome.Failure == ffNone ? ffOther : pOutcome.Failure);
}

std::string FailureLine(const TFtpSessionSettings& pSession, const std::string& pReason) {
    return FtpEndpoint(pSession) + ": " + pReason;
}

TSettingsTransfer::TSettingsTransfer(TFtpSessionSettings pSession, std::string pBackupRoot)
    : FSession(std::move(pSession)), FBackupRoot(std::move(pBackupRoot)),
      FIdentity([](const std::string& pHost) { return GatewayIdentity(pHost); }) {
    // The session points into this object, so the pointer holds only while the object stays where
    // it is; the deleted copy operations ensure that.
    FSession.Cancel = &FCancel;
}

TSettingsReadOutcome TSettingsTransfer::Read() {
    TSettingsReadOutcome outcome;
    if (!IsValidFtpHost(FSession.Host)) {
        outcome.Result = rsInvalidHost;
        outcome.Detail = "invalid host";
        outcome.Failure = ffInvalidHost;
        return outcome;
    }
    std::string bytes;
    // The temporary files of failed saves are removed only while no save to the gateway
    // runs on this machine: one under way has a temporary file of its own there.
    TGatewayLock lock;
    std::string holder, lockError;
    // The wait is zero, so a read never queues behind a save. Without the lock it still downloads,
    // only without tidying, and lockError is not reported.
    const bool tidy = lock.Acquire(FBackupRoot, FSession.Host, FSession.Port,
                                   std::chrono::milliseconds(0), holder, lockError);
    const bool got = tidy ? FtpGetFileAndTidy(FSession, bytes, outcome.RemovedLeftovers,
                                              outcome.Detail, &outcome.Failure)
                          : FtpGetFile(FSession, bytes, outcome.Detail, &outcome.Failure);
    lock.Release();
    if (!got) {
        // Once Cancel was called, a failed download counts as cancelled whatever its own cause; a
        // download that succeeded is still processed to the end.
        outcome.Result = FCancel.Cancelled() ? rsCancelled : rsDownloadFailed;
        return outcome;
    }
    // Every file read is kept before anything can overwrite it on the gateway, in the
    // gateway's own folder. An empty file is nothing to restore.
    FReadBytes = bytes;
    outcome.Bytes = bytes;
    // Asked only after the download, when the gateway has answered. An empty lookup function gives
    // an empty identity instead of a call that throws.
    outcome.Identity = FIdentity ? FIdentity(FSession.Host) : std::string();
    if (!bytes.empty())
        TSettingsBackups(FBackupRoot)
            .Keep(FSession.Host, FSession.Port, outcome.Identity, bytes, outcome.BackupPath,
                  outcome.BackupError);
    // Decoding comes last, so an undecodable file already has its bytes in the outcome and its
    // copy attempted. A copy that failed shows only in BackupError and does not fail the read.
    outcome.Result = outcome.File.LoadFromBytes(bytes, outcome.Detail) ? rsRead : rsUndecodable;
    return outcome;
}

TSettingsSaveOutcome TSettingsTransfer::Save(const TSettingsFile& pFile,
                                             const std::string* pReadBefore) {
    TSettingsSaveOutcome outcome;
    // The gateway was read before it is saved to: the system knows its identity by now.
    outcome.BackupBefore = TSettingsBackups(FBackupRoot)
                               .Newest(FSession.Host, FSession.Port,
                                       FIdentity ? FIdentity(FSession.Host) : std::string());
    if (!IsValidFtpHost(FSession.Host)) {
        outcome.Result = ssInvalidHost;
        outcome.Detail = "invalid host";
        outcome.Failure = ffInvalidHost;
        return outcome;
    }
    std::string bytes;
    // Encoding comes before the lock and the transfer, so lines that cannot be written end the
    // save with nothing sent.
    if (!pFile.SaveToBytes(bytes, outcome.Detail)) {
        outcome.Result = ssUnwritable;
        return outcome;
    }
    // Without pReadBefore and without an earlier read this stays empty, and the replacement below
    // gets no content to compare with. An empty file that was read is still a value: it needs no
    // local copy but is passed on for the comparison.
    const std::optional<std::string> expected =
        pReadBefore ? std::optional<std::string>(*pReadBefore) : FReadBytes;
    // Never a save without a local copy of the file it replaces: the read kept one, unless
    // that failed; then it is kept now, and without it nothing is saved.
    if (expected && !expected->empty()) {
        std::string kept;
        if (!TSettingsBackups(FBackupRoot)
                 .Keep(FSession.Host, FSession.Port,
                       FIdentity ? FIdentity(FSession.Host) : std::string(), *expected, kept,
                       outcome.Detail)) {
            outcome.Result = ssUploadFailed;
            outcome.Failure = ffNoLocalCopy;
            return outcome;
        }
        // From here the copy to restore is the one of the expected content, not merely the newest
        // found at the start.
        outcome.BackupBefore = kept;
    }
    // Held to the end of the check of what was saved.
    TGatewayLock lock;
    std::string holder;
    // Twice the sum of both time-outs, with the sum raised to at least 1000 ms: 5000 and 10000
    // give 30000 ms, 0 and 0 give 2000 ms.
    const auto wait = std::chrono::milliseconds(
        2 * std::max<long>(FSession.ConnectTimeoutMs + FSession.ReadTimeoutMs, 1000));
    if (!lock.Acquire(FBackupRoot, FSession.Host, FSession.Port, wait, holder, outcome.Detail,
                      [this] { return FCancel.Cancelled(); })) {
        if (FCancel.Cancelled()) {
            outcome.Result = ssCancelled;
        } else {
            outcome.Result = ssUploadFailed;
            // Held by another, or no lock file could be made (Detail says why).
            outcome.Failure = outcome.Detail.empty() ? ffLocked : ffOther;
            if (outcome.Detail.empty())
                outcome.Detail = "another save to the gateway holds its lock: " + holder;
        }
        return outcome;
    }
    if (!FtpReplaceFile(FSession, bytes, outcome.Report, outcome.Detail, &outcome.Failure,
                        expected ? &*expected : nullptr)) {
        outcome.Result = FCancel.Cancelled() ? ssCancelled : ssUploadFailed;
        return outcome;
    }

    // Runs while this save still holds its lock. A successful download also renews FReadBytes, so
    // the next save through this object expects the content just re-read.
    TSettingsReadOutcome reRead = Read();
    outcome.ReReadBackup = std::move(reRead.BackupPath);
    outcome.ReReadBytes = reRead.Bytes;
    outcome.BackupError = std::move(reRead.BackupError);
    if (reRead.Result != rsRead) {
        // The upload is already complete here, so ssCancelled from this point means that the new
        // file was put in place but not checked.
        outcome.Result = reRead.Result == rsCancelled ? ssCancelled : ssReReadFailed;
        outcome.Detail = std::move(reRead.Detail);
        outcome.Failure = reRead.Failure;
        return outcome;
    }
    // Compares decoded lines, not bytes, so a difference in line breaks alone does not count,
    // while a changed order of lines does.
    if (reRead.File.Lines() != pFile.Lines()) {
        outcome.Result = ssReReadDiffers;
        outcome.Differing = DifferingKeys(pFile, reRead.File);
        return outcome;
    }
    outcome.Result = ssSaved;
    outcome.ReRead = std::move(reRead.File);
    return outcome;
}
