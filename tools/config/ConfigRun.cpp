/*
 * Turns the parsed options into one command call. RunConfig answers the key listing first, then
 * has MakeConfigRun build the run's settings, login included, and reads the gateways and changes
 * before it calls a command that talks to a gateway. The readers fill their argument and return
 * false with a reason, which ConfigUsageError prints and turns into the exit status. The status of
 * the command itself is returned unchanged.
 */
#include "tools/config/ConfigRun.h"

#include "Config_ROVAN/FtpLogin.h"
#include "desktop/ProgramSettings.h"
#include "gateway/settings/SettingsBackups.h"

#include <fstream>
#include <iostream>

namespace {

// The first line of pPath ("-": the standard input), without its line end.
bool ReadPassword(const std::string& pPath, std::string& pPassword, std::string& pError) {
    std::ifstream file;
    if (pPath != "-") {
        file.open(pPath);
        if (!file) {
            pError = "cannot read the password file " + pPath;
            return false;
        }
    }
    // Bound by reference, so neither stream is copied; for "-" the file stream stays unopened.
    std::istream& in = pPath == "-" ? std::cin : file;
    std::getline(in, pPassword);
    // getline takes off only the line feed: a file with CR LF line ends would leave a carriage
    // return in the password. An empty first line gives an empty password, not an error.
    if (!pPassword.empty() && pPassword.back() == '\r')
        pPassword.pop_back();
    return true;
}

// Appends in the order given and stops at the first text that does not parse. The gateways before
// it stay in pGateways, so the list is to be used only on true.
bool ParseGateways(const std::vector<std::string>& pTexts, std::vector<TGatewayAddress>& pGateways,
                   std::string& pError) {
    for (const auto& text : pTexts) {
        TGatewayAddress gateway;
        if (!ParseGatewayAddress(text, gateway, pError))
            return false;
        pGateways.push_back(std::move(gateway));
    }
    return true;
}

// Config_ROVAN's login with what the command line gives instead, and the command's
// choices; false with the reason when the password file cannot be read.
bool MakeConfigRun(const TConfigOptions& pOptions, TConfigRun& pRun, std::string& pError) {
    const TProgramSettings program = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    pRun.Session = FtpSessionSettings(program, {});
    if (!pOptions.FUser.empty())
        pRun.Session.User = pOptions.FUser;
    // With --ftp-port 2121 alone, the port becomes 2121 and both time-outs, still 0 in the
    // options, keep their stored values.
    if (pOptions.FFtpPort)
        pRun.Session.Port = static_cast<unsigned>(pOptions.FFtpPort);
    if (pOptions.FConnectTimeout)
        pRun.Session.ConnectTimeoutMs = pOptions.FConnectTimeout;
    if (pOptions.FReadTimeout)
        pRun.Session.ReadTimeoutMs = pOptions.FReadTimeout;
    pRun.BackupRoot = TSettingsBackups::DefaultRootFolder();
    pRun.Jobs = pOptions.FJobs;
    pRun.DryRun = pOptions.FDryRun;
    pRun.Force = pOptions.FForce;
    pRun.ShowPasswords = pOptions.FShowPasswords;
    // Without a password file the right side is not evaluated, and the stored password stays in
    // Session.
    return pOptions.FPasswordFile.empty() ||
           ReadPassword(pOptions.FPasswordFile, pRun.Session.Password, pError);
}

// "apply": the gateways named and those of --hosts, then the change file.
int RunApply(const TConfigOptions& pOptions, const TConfigRun& pRun) {
    std::vector<TGatewayAddress> gateways;
    std::string error;
    if (!ParseGateways(pOptions.FHosts, gateways, error) ||
        (!pOptions.FHostsFile.empty() && !ReadGatewayList(pOptions.FHostsFile, gateways, error)))
        return ConfigUsageError(error, pRun.Err);
    // The command line requires neither source, since either one is enough, so the case of none is
    // caught here.
    if (gateways.empty())
        return ConfigUsageError("apply: no gateway (HOST... or --hosts FILE)", pRun.Err);
    // Checked once both sources are in the list, so that a gateway named as an operand and listed
    // in the file meets the same check.
    if (!CheckDistinctGateways(gateways, error))
        return ConfigUsageError(error, pRun.Err);
    std::vector<TSettingChange> changes;
    if (!ReadChangeFile(pOptions.FChangeFile, changes, error))
        return ConfigUsageError(error, pRun.Err);
    return RunChange(pRun, gateways, changes, true);
}

// "set": the changes as the command line gives them.
int RunSet(const TConfigOptions& pOptions, const TConfigRun& pRun,
           const std::vector<TGatewayAddress>& pGateways) {
    std::vector<TSettingChange> changes;
    std::string error;
    // Every text is parsed before RunChange is called: a bad third setting ends the command before
    // the first two reach a gateway.
    for (const auto& text : pOptions.FSettings) {
        TSettingChange change;
        if (!ParseSettingChange(text, change, error))
            return ConfigUsageError(error, pRun.Err);
        changes.push_back(std::move(change));
    }
    return RunChange(pRun, pGateways, changes, false);
}

} // namespace

int ConfigUsageError(const std::string& pMessage, std::FILE* pErr) {
    std::fprintf(pErr,
                 "rovan-config: %s\nusage: rovan-config COMMAND ...  (rovan-config --help lists "
                 "them)\n",
                 pMessage.c_str());
    return ExitRefused;
}

int RunConfig(const TConfigOptions& pOptions, std::FILE* pOut, std::FILE* pErr) {
    // Comes before MakeConfigRun, so listing the keys needs neither the stored settings nor a
    // password file.
    if (pOptions.FCommand == ccKeys) {
        for (const auto& key : SettableKeys())
            std::fprintf(pOut, "%s\n", key.c_str());
        return ExitDone;
    }
    TConfigRun run;
    run.Out = pOut;
    run.Err = pErr;
    std::string error;
    if (!MakeConfigRun(pOptions, run, error))
        return ConfigUsageError(error, pErr);
    // "apply" fills FHosts and leaves FHost empty, so it has to branch off before the single host
    // is parsed.
    if (pOptions.FCommand == ccApply)
        return RunApply(pOptions, run);
    std::vector<TGatewayAddress> gateways;
    // One text goes in, so success leaves exactly one gateway and gateways[0] is valid in the
    // cases below.
    if (!ParseGateways({pOptions.FHost}, gateways, error))
        return ConfigUsageError(error, pErr);
    switch (pOptions.FCommand) {
    case ccGet:
        return RunGet(run, gateways[0], pOptions.FKeys, pOptions.FFormat == "json");
    case ccSet:
        return RunSet(pOptions, run, gateways);
    case ccDiff:
        return RunDiff(run, gateways[0], pOptions.FOther);
    case ccBackup:
        return RunBackup(run, gateways[0]);
    case ccRestore:
        return RunRestore(run, gateways[0], pOptions.FCopy, pOptions.FFrom);
    // With no default label, a compiler can warn when a new command has no case here.
    case ccKeys:
    case ccApply:
        break; // answered above
    }
    return ExitRefused;
}
