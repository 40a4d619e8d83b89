/*
 * Carries out the commands on gateways: showing settings, changing them, comparing, keeping a copy
 * and restoring one, each ending in an exit status. A change and a restore fill one TGatewayWork
 * per gateway with what was read and prepared, then hand them to SaveAll, which saves, prints and
 * sums up. SaveAll sends nothing while any prepared change is refused. RunBounded spreads the
 * reads and saves of a change over threads; each thread works on its own element, and result lines
 * go through a locked printer.
 */
#include "tools/config/ConfigCommands.h"

#include "common/TextCodec.h"
#include "gateway/settings/SettingsBackups.h"
#include "gateway/settings/SettingsTransfer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// Works on a copy, so the run's settings stay as they are while several threads call this. A port
// of 0 keeps the run's: with that at 2121, "gw1" goes to 2121 and "gw1:21" to 21.
TFtpSessionSettings SessionFor(const TConfigRun& pRun, const TGatewayAddress& pGateway) {
    TFtpSessionSettings session = pRun.Session;
    session.Host = pGateway.Host;
    if (pGateway.Port != 0)
        session.Port = pGateway.Port;
    session.Cancel = nullptr;
    return session;
}

std::string Joined(const std::vector<std::string>& pParts, const char* pSeparator) {
    std::string text;
    for (const auto& part : pParts)
        text += (text.empty() ? "" : pSeparator) + part;
    return text;
}

// Lines from several threads, each written whole.
class TLinePrinter {
public:
    explicit TLinePrinter(std::FILE* pFile) : FFile(pFile) {}
    void Print(const std::string& pLine) {
        std::lock_guard lock(FLock);
        std::fprintf(FFile, "%s\n", pLine.c_str());
        // Flushed line by line, so that a gateway's outcome shows as soon as it is known, while
        // others are still at work.
        std::fflush(FFile);
    }

private:
    std::mutex FLock;
    std::FILE* FFile;
};

// A transfer's reason as the window tells it, in Italian from one table of causes
// (ReadFailureReason, SaveFailureReason); libcurl's own words only with ROVAN_DEBUG set.
std::string WithDetail(std::string pReason, const std::string& pDetail) {
    if (std::getenv("ROVAN_DEBUG") && !pDetail.empty())
        pReason += " [" + pDetail + "]";
    return pReason;
}

std::string ReadFailureText(const TSettingsReadOutcome& pRead) {
    return WithDetail(ReadFailureReason(pRead), pRead.Detail);
}

// The outcome of a save; pBackup is the copy of the gateway's file from before the save.
std::string SaveOutcomeText(const TSettingsSaveOutcome& pSave, const std::string& pBackup) {
    const std::string copy = pBackup.empty() ? "no local copy of its file from before the save"
                                             : "its file before the save is in " + pBackup;
    switch (pSave.Result) {
    case ssSaved:
        return "changed and verified";
    case ssUploadFailed:
        return "failed: " + WithDetail(SaveFailureReason(pSave), pSave.Detail) +
               "; the gateway's file is as it was";
    case ssReReadFailed:
        return "failed: saved, but reading it back failed: " +
               WithDetail(SaveFailureReason(pSave), pSave.Detail) + "; " + copy;
    case ssReReadDiffers:
        return "failed: the file read back differs from the one saved" +
               (pSave.Differing.empty() ? std::string(" outside its settings")
                                        : " in " + Joined(pSave.Differing, ", ")) +
               "; " + copy;
    case ssInvalidHost:
    case ssUnwritable:
    case ssCancelled:
        break;
    }
    return "failed: " + WithDetail(SaveFailureReason(pSave), pSave.Detail) + "; nothing was sent";
}

std::string ChangesText(const TConfigRun& pRun, const TSettingsFile& pFrom,
                        const TPreparedChange& pPrepared) {
    // A prepared file can differ in its lines and yet in no key, as StoreFields looks at both;
    // without this the outcome would end in an empty list.
    if (pPrepared.Differing.empty())
        return "lines without a setting";
    return Joined(DescribeChanges(pFrom, pPrepared.File, pPrepared.Differing, pRun.ShowPasswords),
                  "; ");
}

// One gateway's way through a change.
struct TGatewayWork {
    TGatewayAddress Gateway;
    TSettingsReadOutcome Read;
    // Means something only while Failed is false. Left untouched it reads as refused, so a gateway
    // that could not be read would pass for a refusal and stop the whole run: test Failed first.
    TPreparedChange Prepared;
    bool Failed = false; // unreadable, or left alone
    std::string Line;    // its outcome, once it has one
};

// Saves each prepared file (at most Jobs at once), prints a line per gateway and the
// summary, and gives the exit status.
int SaveAll(const TConfigRun& pRun, std::vector<TGatewayWork>& pWork, bool pSummary) {
    TLinePrinter out(pRun.Out);
    bool anyRefused = false;
    // One refusal stops every save, also for gateways that accept the change, so it is settled
    // before the first upload. Gateways that could not be read do not stop the others.
    for (const auto& work : pWork)
        anyRefused |= !work.Failed && work.Prepared.Result == crRefused;
    if (anyRefused) {
        for (const auto& work : pWork)
            if (!work.Failed && work.Prepared.Result == crRefused)
                out.Print(work.Gateway.Text + ": refused: " + work.Prepared.Refusal);
        if (pSummary)
            out.Print(std::to_string(pWork.size()) +
                      " gateways: the change was refused, none was saved");
        return ExitRefused;
    }

    std::vector<size_t> toSave;
    for (size_t i = 0; i < pWork.size(); ++i) {
        auto& work = pWork[i];
        if (work.Failed)
            continue;
        if (work.Prepared.Result == crSame) {
            work.Line = "already so";
            out.Print(work.Gateway.Text + ": " + work.Line);
        } else if (pRun.DryRun) {
            work.Line = "would change: " + ChangesText(pRun, work.Read.File, work.Prepared);
            out.Print(work.Gateway.Text + ": " + work.Line);
        } else {
            toSave.push_back(i);
        }
    }
    // toSave is complete by now and each index leads to a different element of pWork, so the
    // threads need no lock on it. The call returns when every save is done, which the counting
    // below relies on. In a dry run toSave is empty.
    RunBounded(toSave.size(), pRun.Jobs, [&](size_t pIndex) {
        auto& work = pWork[toSave[pIndex]];
        // A restore can get here without a successful read; there are then no bytes to hold the
        // gateway's file against, and null is passed.
        TSettingsTransfer transfer(SessionFor(pRun, work.Gateway), pRun.BackupRoot);
        // Saved only while the gateway still holds the file the change was made from.
        const TSettingsSaveOutcome save = transfer.Save(
            work.Prepared.File, work.Read.Result == rsRead ? &work.Read.Bytes : nullptr);
        work.Failed = save.Result != ssSaved;
        work.Line = SaveOutcomeText(save, work.Read.BackupPath);
        if (!work.Failed)
            work.Line += ": " + ChangesText(pRun, work.Read.File, work.Prepared);
        out.Print(work.Gateway.Text + ": " + work.Line);
    });

    std::vector<std::string> failed;
    size_t changed = 0, same = 0;
    // With one gateway saved, one already so and gw3 unreadable the summary is "3 gateways: 1
    // changed and verified, 1 already so, 1 failed: gw3". In a dry run changed counts the files
    // that would have been saved.
    for (const auto& work : pWork) {
        if (work.Failed)
            failed.push_back(work.Gateway.Text);
        else if (work.Prepared.Result == crSame)
            ++same;
        else
            ++changed;
    }
    if (pSummary)
        out.Print(std::to_string(pWork.size()) + " gateways: " + std::to_string(changed) +
                  (pRun.DryRun ? " would change, " : " changed and verified, ") +
                  std::to_string(same) + " already so, " + std::to_string(failed.size()) +
                  " failed" + (failed.empty() ? "" : ": " + Joined(failed, ", ")));
    return failed.empty() ? ExitDone : ExitFailed;
}

// The copy pName names for the gateway: a name in its folder of copies, or a path.
// pIsCopy: whether it is one of the gateway's copies.
std::string ResolveCopy(const TConfigRun& pRun, const TGatewayAddress& pGateway,
                        const std::string& pName, bool& pIsCopy) {
    // The gateway's own copies (its address and port, any identity) and those kept before
    // ports were told apart; a copy of another gateway at the address is no copy of this
    // one.
    const unsigned port = SessionFor(pRun, pGateway).Port;
    std::vector<std::string> copies;
    for (auto& copy : TSettingsBackups(pRun.BackupRoot).ListAtAddress(pGateway.Host))
        if (TSettingsBackups::IsCopyOf(copy, pGateway.Host, port) ||
            TSettingsBackups::GatewayOfCopy(copy).find(':') == std::string::npos)
            copies.push_back(std::move(copy));
    std::string path = pName;
    // A bare name is looked up among the copies gathered above. Without a match it stays as given
    // and is taken as a path from the current directory; a name with a "/" is a path from the
    // outset.
    if (pName.find('/') == std::string::npos)
        for (const auto& copy : copies)
            if (std::filesystem::path(copy).filename() == pName)
                path = copy;
    std::error_code error;
    // Both sides are made canonical, so a path through ".." or a symbolic link still counts as the
    // copy it leads to. A path that cannot be resolved counts as no copy.
    const auto canonical = std::filesystem::weakly_canonical(path, error);
    pIsCopy = std::any_of(copies.begin(), copies.end(), [&](const std::string& pCopy) {
        std::error_code copyError;
        return !error && std::filesystem::weakly_canonical(pCopy, copyError) == canonical &&
               !copyError;
    });
    return path;
}

bool ReadGateway(const TConfigRun& pRun, const TGatewayAddress& pGateway,
                 TSettingsReadOutcome& pRead) {
    TSettingsTransfer transfer(SessionFor(pRun, pGateway), pRun.BackupRoot);
    pRead = transfer.Read();
    if (pRead.Result == rsRead)
        return true;
    std::fprintf(pRun.Err, "rovan-config: %s: cannot read the settings: %s\n",
                 pGateway.Text.c_str(), ReadFailureText(pRead).c_str());
    return false;
}

// A missing copy is only a warning here and the command goes on. RunBackup, whose result is the
// copy, treats it as a failure instead.
void WarnAboutCopy(const TConfigRun& pRun, const TGatewayAddress& pGateway,
                   const TSettingsReadOutcome& pRead) {
    if (!pRead.BackupError.empty())
        std::fprintf(pRun.Err, "rovan-config: %s: no local copy of the file read: %s\n",
                     pGateway.Text.c_str(), pRead.BackupError.c_str());
}

} // namespace

// Threads draw the next index from one counter, so each index runs once and a slow gateway holds
// up only its own thread. With 5 items and 3 jobs, two threads start and the caller is the third.
// 0 jobs count as 1, and 0 items start no thread.
void RunBounded(size_t pCount, unsigned pJobs, const std::function<void(size_t)>& pWork) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < pCount; i = next++)
            pWork(i);
    };
    const size_t threads = std::min<size_t>(std::max(pJobs, 1u), pCount);
    // Declared after the counter and so destroyed before it. A jthread joins when destroyed, so no
    // thread outlives what it refers to, and the work is done when the function returns.
    std::vector<std::jthread> others;
    for (size_t i = 1; i < threads; ++i)
        others.emplace_back(worker);
    worker();
}

int RunGet(const TConfigRun& pRun, const TGatewayAddress& pGateway,
           const std::vector<std::string>& pKeys, bool pJson) {
    const auto settable = SettableKeys();
    std::vector<std::string> keys;
    for (const auto& key : pKeys) {
        TSettingChange named;
        std::string error;
        // The added "=" lets the parser of changes trim the name and make it upper case, so a key
        // may be spelled here as in a change. The keys are checked before the gateway is read.
        ParseSettingChange(key + "=", named, error);
        if (!IsShownOnlyKey(named.Key) &&
            std::find(settable.begin(), settable.end(), named.Key) == settable.end()) {
            std::fprintf(pRun.Err, "rovan-config: %s: no setting of the window\n", key.c_str());
            return ExitRefused;
        }
        keys.push_back(named.Key);
    }
    TSettingsReadOutcome read;
    if (!ReadGateway(pRun, pGateway, read))
        return ExitFailed;
    WarnAboutCopy(pRun, pGateway, read);

    std::vector<TSettingChange> settings;
    // The password filter applies to the whole list; a key asked for by name is given either way.
    if (keys.empty()) {
        for (auto& setting : FileSettings(read.File))
            if (pRun.ShowPasswords || !IsPasswordKey(setting.Key))
                settings.push_back(std::move(setting));
    } else {
        for (const auto& key : keys)
            settings.push_back({key, read.File.Value(key)});
    }
    if (pJson) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& setting : settings)
            object[setting.Key] = setting.Value;
        // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
        // character; by default dump would throw on them.
        std::fprintf(pRun.Out, "%s\n",
                     object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        for (const auto& setting : settings)
            std::fprintf(pRun.Out, "%s=%s\n", setting.Key.c_str(), setting.Value.c_str());
    }
    return std::ferror(pRun.Out) ? ExitFailed : ExitDone;
}

int RunChange(const TConfigRun& pRun, const std::vector<TGatewayAddress>& pGateways,
              const std::vector<TSettingChange>& pChanges, bool pSummary) {
    std::string error;
    if (!CheckChange(pChanges, error)) {
        std::fprintf(pRun.Err, "rovan-config: refused: %s; no gateway was asked\n", error.c_str());
        return ExitRefused;
    }
    // Sized before the threads start: each fills its own element, and growing the vector later
    // would move elements under the others.
    std::vector<TGatewayWork> work(pGateways.size());
    TLinePrinter out(pRun.Out);
    RunBounded(work.size(), pRun.Jobs, [&](size_t pIndex) {
        auto& gateway = work[pIndex];
        gateway.Gateway = pGateways[pIndex];
        TSettingsTransfer transfer(SessionFor(pRun, gateway.Gateway), pRun.BackupRoot);
        gateway.Read = transfer.Read();
        WarnAboutCopy(pRun, gateway.Gateway, gateway.Read);
        std::string message;
        if (gateway.Read.Result != rsRead) {
            gateway.Failed = true;
            gateway.Line = "failed: cannot read the settings: " + ReadFailureText(gateway.Read);
        } else if (!pRun.Force && !CheckConfigVersion(gateway.Read.File, message)) {
            gateway.Failed = true;
            gateway.Line = "left alone: " + message + " (--force changes it all the same)";
        } else {
            gateway.Prepared = PrepareChange(gateway.Read.File, pChanges);
        }
        // SaveAll prints no line for a gateway that arrives as failed and only counts it in the
        // summary, so the line is printed here.
        if (gateway.Failed)
            out.Print(gateway.Gateway.Text + ": " + gateway.Line);
    });
    return SaveAll(pRun, work, pSummary);
}

// Compares the gateway's file with a copy, with another whole settings file or with what a list of
// changes would make of it; without pOther it looks for a copy itself. ExitDone means that no key
// differs, while ExitFailed stands for a difference as well as for a failed read.
int RunDiff(const TConfigRun& pRun, const TGatewayAddress& pGateway, const std::string& pOther) {
    bool isCopy = true;
    std::string path;
    std::vector<TSettingChange> changes;
    std::string error;
    if (!pOther.empty()) {
        path = ResolveCopy(pRun, pGateway, pOther, isCopy);
        // A whole settings file (every copy has its version line) is compared whole, from
        // wherever it comes; a change names only what it changes.
        TSettingsFile whole;
        std::string bytes;
        // From here on isCopy means a whole file to compare, wherever it lies, and not just one of
        // the gateway's copies. A file without the version line goes on to be read as changes, and
        // is checked before the gateway is asked.
        isCopy =
            isCopy || (ReadFileBytes(path, bytes, error) && whole.LoadFromBytes(bytes, error) &&
                       !whole.Value("CONFIG_VERSION").empty());
        if (!isCopy && (!ReadChangeFile(path, changes, error) || !CheckChange(changes, error))) {
            std::fprintf(pRun.Err, "rovan-config: refused: %s\n", error.c_str());
            return ExitRefused;
        }
    }
    TSettingsReadOutcome read;
    if (!ReadGateway(pRun, pGateway, read))
        return ExitFailed;
    WarnAboutCopy(pRun, pGateway, read);
    TSettingsFile copy;
    std::string bytes;
    if (pOther.empty()) {
        // The read has just kept (or found) a copy of what the gateway holds: the one to
        // compare with is the newest that differs, the state before the last change.
        // Only the gateway's own copies: another gateway's at the address is no state of
        // this one.
        const auto copies =
            TSettingsBackups(pRun.BackupRoot)
                .List(pGateway.Host, SessionFor(pRun, pGateway).Port, read.Identity, false);
        // Walks back from the newest. A copy that cannot be read or loaded is passed over, and the
        // loop ends at the first that differs, so copy still holds the file that path names.
        for (auto it = copies.rbegin(); it != copies.rend() && path.empty(); ++it)
            if (ReadFileBytes(*it, bytes, error) && copy.LoadFromBytes(bytes, error) &&
                copy.Lines() != read.File.Lines())
                path = *it;
        if (path.empty()) {
            std::fprintf(pRun.Err,
                         "rovan-config: %s: no local copy differs from the gateway's file\n",
                         pGateway.Text.c_str());
            return ExitDone;
        }
        std::fprintf(pRun.Err, "rovan-config: %s: compared with %s\n", pGateway.Text.c_str(),
                     path.c_str());
    } else if (isCopy &&
               (!ReadFileBytes(path, bytes, error) || !copy.LoadFromBytes(bytes, error))) {
        std::fprintf(pRun.Err, "rovan-config: %s: %s\n", path.c_str(), error.c_str());
        return ExitFailed;
    }

    TPreparedChange prepared;
    if (isCopy) {
        // Goes from the gateway's file to the copy, so the gateway's value is on the left of the
        // arrow. The keys are compared before copy is moved away.
        prepared.Differing = DifferingKeys(read.File, copy);
        prepared.File = std::move(copy);
    } else {
        // Prepared as for a save, so the output also shows what the save would rewrite or fill in
        // beyond the named keys, and a value that this gateway's file rules out is refused.
        prepared = PrepareChange(read.File, changes);
        if (prepared.Result == crRefused) {
            std::fprintf(pRun.Err, "rovan-config: %s: refused: %s\n", pGateway.Text.c_str(),
                         prepared.Refusal.c_str());
            return ExitRefused;
        }
    }
    for (const auto& line :
         DescribeChanges(read.File, prepared.File, prepared.Differing, pRun.ShowPasswords))
        std::fprintf(pRun.Out, "%s\n", line.c_str());
    return prepared.Differing.empty() ? ExitDone : ExitFailed;
}

int RunBackup(const TConfigRun& pRun, const TGatewayAddress& pGateway) {
    TSettingsReadOutcome read;
    if (!ReadGateway(pRun, pGateway, read))
        return ExitFailed;
    // The read has already kept the copy, so all that is left is to name it. No path and no error
    // together are taken as an empty file.
    if (read.BackupPath.empty()) {
        std::fprintf(pRun.Err, "rovan-config: %s: no local copy kept: %s\n", pGateway.Text.c_str(),
                     read.BackupError.empty() ? "the gateway's file is empty"
                                              : read.BackupError.c_str());
        return ExitFailed;
    }
    std::fprintf(pRun.Out, "%s\n", read.BackupPath.c_str());
    return ExitDone;
}

int RunRestore(const TConfigRun& pRun, const TGatewayAddress& pGateway, const std::string& pCopy,
               const std::string& pFrom) {
    bool isCopy = false;
    std::string path = ResolveCopy(pRun, pGateway, pCopy, isCopy);
    // A copy of another gateway goes onto this one only when asked for by that gateway's
    // address and port.
    const unsigned port = SessionFor(pRun, pGateway).Port;
    const std::string from = TSettingsBackups::GatewayOfCopy(path);
    // A known copy, a name that carries no port and a copy of this gateway kept elsewhere go
    // through. Any other needs pFrom to name the gateway it was made from; a pFrom without a port
    // takes the run's.
    if (!isCopy && from.find(':') != std::string::npos &&
        !TSettingsBackups::IsCopyOf(path, pGateway.Host, port)) {
        TGatewayAddress other;
        std::string error;
        const bool named =
            !pFrom.empty() && ParseGatewayAddress(pFrom, other, error) &&
            TSettingsBackups::IsCopyOf(path, other.Host, SessionFor(pRun, other).Port);
        if (!named) {
            std::fprintf(pRun.Err,
                         "rovan-config: %s: refused: a copy of %s, not of %s (--from %s restores "
                         "it onto %s all the same)\n",
                         path.c_str(), from.c_str(), pGateway.Text.c_str(),
                         from.substr(0, from.find(',')).c_str(), pGateway.Text.c_str());
            return ExitRefused;
        }
    }
    TSettingsFile copy;
    std::string message;
    // A copy that cannot be used ends the command before the gateway is contacted. Force is not
    // looked at here, so a wrong version is refused even with it.
    switch (LoadSettingsCopy(path, copy, message)) {
    case scLoaded:
        break;
    case scUnreadable:
        std::fprintf(pRun.Err, "rovan-config: %s: %s\n", path.c_str(), message.c_str());
        return ExitRefused;
    case scWrongVersion:
        std::fprintf(pRun.Err, "rovan-config: %s: refused: %s\n", path.c_str(), message.c_str());
        return ExitRefused;
    }
    // What the gateway holds now is kept first, so that the restore can be undone; a
    // gateway that lost its file is restored all the same.
    std::vector<TGatewayWork> work(1);
    work[0].Gateway = pGateway;
    TSettingsTransfer transfer(SessionFor(pRun, pGateway), pRun.BackupRoot);
    // Failed stays false whatever comes of this read; SaveAll would otherwise pass over the
    // gateway and never restore it.
    work[0].Read = transfer.Read();
    WarnAboutCopy(pRun, pGateway, work[0].Read);
    if (work[0].Read.Result != rsRead) {
        std::fprintf(pRun.Err,
                     "rovan-config: %s: cannot read the settings (%s): restoring all the same\n",
                     pGateway.Text.c_str(), ReadFailureText(work[0].Read).c_str());
        // With an empty file to compare with, the outcome shows "(none)" as the old value of each
        // key it lists.
        work[0].Read.File.Clear();
    }
    work[0].Prepared = PrepareRestore(work[0].Read.File, copy);
    return SaveAll(pRun, work, false);
}
