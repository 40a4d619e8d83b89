/*
 * Fetches a gateway's settings file over FTP, and writes one back with a check that it arrived.
 * Save ends by calling Read, so its verdict rests on what the gateway returns after the upload,
 * and that re-read passes through the same backup step. Both share one session and its cancel,
 * which turns a failed transfer into a cancelled one.
 */
#include "SettingsTransfer.h"

#include "GatewaySettings.h"
#include "SettingsBackups.h"

#include <utility>

TSettingsTransfer::TSettingsTransfer(TFtpSessionSettings pSession, std::string pBackupRoot)
    : FSession(std::move(pSession)), FBackupRoot(std::move(pBackupRoot)) {
    // The session points into this object, so FCancel must stay at the same address while a
    // transfer runs.
    FSession.Cancel = &FCancel;
}

TSettingsReadOutcome TSettingsTransfer::Read() {
    TSettingsReadOutcome outcome;
    if (!IsValidFtpHost(FSession.Host)) {
        outcome.Result = rsInvalidHost;
        outcome.Detail = "invalid host";
        return outcome;
    }
    std::string bytes;
    if (!FtpGetFileAndTidy(FSession, bytes, outcome.RemovedLeftovers, outcome.Detail)) {
        outcome.Result = FCancel.Cancelled() ? rsCancelled : rsDownloadFailed;
        return outcome;
    }
    // Every file read is kept before anything can overwrite it on the gateway. An empty
    // file is nothing to restore.
    if (!bytes.empty())
        TSettingsBackups(FBackupRoot)
            .Keep(FSession.Host, bytes, outcome.BackupPath, outcome.BackupError);
    // Decoding follows the backup, so the bytes of an undecodable file are handed to Keep too.
    outcome.Result = outcome.File.LoadFromBytes(bytes, outcome.Detail) ? rsRead : rsUndecodable;
    return outcome;
}

TSettingsSaveOutcome TSettingsTransfer::Save(const TSettingsFile& pFile) {
    TSettingsSaveOutcome outcome;
    // Looked up before the upload, since the re-read below may keep a newer backup.
    outcome.BackupBefore = TSettingsBackups(FBackupRoot).Newest(FSession.Host);
    if (!IsValidFtpHost(FSession.Host)) {
        outcome.Result = ssInvalidHost;
        outcome.Detail = "invalid host";
        return outcome;
    }
    std::string bytes;
    // A file that cannot be encoded ends here, with the gateway's own file untouched.
    if (!pFile.SaveToBytes(bytes, outcome.Detail)) {
        outcome.Result = ssUnwritable;
        return outcome;
    }
    if (!FtpReplaceFile(FSession, bytes, outcome.Report, outcome.Detail)) {
        outcome.Result = FCancel.Cancelled() ? ssCancelled : ssUploadFailed;
        return outcome;
    }

    TSettingsReadOutcome reRead = Read();
    // Taken before the result is checked: a re-read that fails to decode can still have made a
    // backup.
    outcome.ReReadBackup = std::move(reRead.BackupPath);
    outcome.BackupError = std::move(reRead.BackupError);
    if (reRead.Result != rsRead) {
        outcome.Result = reRead.Result == rsCancelled ? ssCancelled : ssReReadFailed;
        outcome.Detail = std::move(reRead.Detail);
        return outcome;
    }
    if (reRead.File.Lines() != pFile.Lines()) {
        outcome.Result = ssReReadDiffers;
        outcome.Differing = DifferingKeys(pFile, reRead.File);
        return outcome;
    }
    outcome.Result = ssSaved;
    outcome.ReRead = std::move(reRead.File);
    return outcome;
}
