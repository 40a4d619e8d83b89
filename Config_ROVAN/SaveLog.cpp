/*
 * Turns the outcome of a save into log lines, as information for what was done and as warnings for
 * what went wrong. Leftovers removed on the gateway come first, whatever the result; the result
 * then decides the rest.
 */
#include "Config_ROVAN/SaveLog.h"

#include <QtGlobal>

void LogSave(const std::string& pHost, const std::string& pFile,
             const TSettingsSaveOutcome& pOutcome) {
    const TFtpReplaceReport& report = pOutcome.Report;
    const char* host = pHost.c_str();
    const char* file = pFile.c_str();
    for (const auto& leftover : report.RemovedLeftovers)
        qInfo("Config_ROVAN: %s left on %s by an earlier save removed", leftover.c_str(), host);
    switch (pOutcome.Result) {
    // In all three cases the file was replaced, so that is logged first. A failed re-read
    // therefore gives two lines: the replacement, then the warning with its detail.
    case ssSaved:
    case ssReReadFailed:
    case ssReReadDiffers:
        qInfo("Config_ROVAN: %s on %s replaced by renaming %s over it%s", file, host,
              report.TemporaryName.c_str(), report.ReadBack ? " (checked by reading it back)" : "");
        if (pOutcome.Result == ssReReadFailed)
            qWarning("Config_ROVAN: %s on %s could not be read back: %s", file, host,
                     pOutcome.Detail.c_str());
        else if (pOutcome.Result == ssReReadDiffers)
            qWarning("Config_ROVAN: %s on %s differs from what was saved", file, host);
        if (!pOutcome.BackupError.empty())
            qWarning("Config_ROVAN: no local copy of the settings read from %s: %s", host,
                     pOutcome.BackupError.c_str());
        break;
    case ssUploadFailed:
        qWarning("Config_ROVAN: save of %s on %s failed, the file was not touched: %s", file, host,
                 pOutcome.Detail.c_str());
        break;
    case ssInvalidHost:
    case ssUnwritable:
        qWarning("Config_ROVAN: save of %s on %s not started: %s", file, host,
                 pOutcome.Detail.c_str());
        break;
    // A cancelled save is no failure to report: it adds nothing beyond the leftovers above.
    case ssCancelled:
        break;
    }
}
