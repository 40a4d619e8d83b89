// rovan-config: a gateway's settings from the command line, for one gateway or a whole
// site, on the configuration window's own library: its settings file, its checks in its
// order with its messages, its FTP transfer and its local copies of the files read.
#include "Config_ROVAN/FtpLogin.h"
#include "common/Commons.h"
#include "common/ToolCommandLine.h"
#include "desktop/ProgramSettings.h"
#include "gateway/settings/SettingsBackups.h"
#include "tools/config/ConfigCommands.h"

#include <CLI/CLI.hpp>

#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* FooterText =
    "Keys are those of the gateway's settings file (rovan-config keys lists them); values\n"
    "are checked by the configuration window's own checks, in its order, with its messages.\n"
    "The FTP user, password, port and time-outs are Config_ROVAN's (~/.config/ROVAN/\n"
    "Config_ROVAN.conf) unless an option overrides them; the password is never given on\n"
    "the command line. Every file read is kept in the window's folder of local copies.\n"
    "exit status: 0 when every gateway was changed and verified (or already so; diff: no\n"
    "difference), 1 when some failed or was left alone (diff: some difference), 2 for a\n"
    "wrong command line or a value the checks refuse (then no gateway is changed).\n";

int UsageError(const std::string& pMessage) {
    std::fprintf(stderr,
                 "rovan-config: %s\nusage: rovan-config COMMAND ...  (rovan-config --help lists "
                 "them)\n",
                 pMessage.c_str());
    return ExitRefused;
}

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
    std::istream& in = pPath == "-" ? std::cin : file;
    std::getline(in, pPassword);
    if (!pPassword.empty() && pPassword.back() == '\r')
        pPassword.pop_back();
    return true;
}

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

} // namespace

int main(int argc, char** argv) {
    // The process holds the meters' and the gateway's passwords: no core dumps, no
    // tracing by other processes of the user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    CLI::App app{"rovan-config: a ROVAN gateway's settings from the command line, for one "
                 "gateway or many.\n\n"
                 "  rovan-config get HOST [KEY...] [--format kv|json]\n"
                 "  rovan-config set HOST KEY=VALUE... [--dry-run] [--force]\n"
                 "  rovan-config diff HOST [FILE|COPY]\n"
                 "  rovan-config apply FILE [HOST...] [--hosts FILE] [--jobs N] [--dry-run] "
                 "[--force]\n"
                 "  rovan-config backup HOST\n"
                 "  rovan-config restore HOST COPY [--dry-run]\n"
                 "  rovan-config keys\n\n"
                 "HOST is a name or address, HOST:PORT or [IPV6]:PORT. rovan-config COMMAND "
                 "--help tells more.",
                 "rovan-config"};
    app.footer(FooterText);
    app.set_version_flag("--version",
                         [] { return std::string("rovan-config ") + GetVersionStr(""); });
    app.get_formatter()->column_width(30);
    app.require_subcommand(1);
    app.fallthrough();

    int ftpPort = 0;
    std::string user, passwordFile;
    long connectTimeout = 0, readTimeout = 0;
    bool showPasswords = false;
    auto* login = "FTP login (default: Config_ROVAN's settings)";
    app.add_option("--ftp-port", ftpPort, "the gateways' FTP port (HOST:PORT overrides it)")
        ->group(login)
        ->check(CLI::Range(1, 65535));
    app.add_option("--user", user, "FTP user name")->group(login)->option_text("NAME");
    app.add_option("--password-file", passwordFile,
                   "FTP password: the first line of FILE (- for the standard input)")
        ->group(login)
        ->option_text("FILE");
    app.add_option("--connect-timeout", connectTimeout, "ms to wait for a gateway's connection")
        ->group(login)
        ->check(CLI::Range(1, 600000));
    app.add_option("--timeout", readTimeout, "ms to wait for each answer and for data")
        ->group(login)
        ->check(CLI::Range(1, 600000));
    app.add_flag("--show-passwords", showPasswords,
                 "show the meters' passwords (get lists them, diff and set show their values)");

    std::string host, format = "kv", other, copy, changeFile, hostsFile;
    std::vector<std::string> keys, settings, hosts;
    bool dryRun = false, force = false;
    unsigned jobs = 4;

    auto* get = app.add_subcommand("get", "print the settings as KEY=VALUE lines");
    get->add_option("HOST", host, "gateway: HOST, HOST:PORT or [IPV6]:PORT")->required();
    get->add_option("KEY", keys, "only these settings");
    get->add_option("--format", format, "kv (KEY=VALUE lines) or json")
        ->check(CLI::IsMember({"kv", "json"}))
        ->capture_default_str();

    auto* set =
        app.add_subcommand("set", "read, keep a copy, change, check, save, read back and compare");
    set->add_option("HOST", host, "gateway")->required();
    set->add_option("KEY=VALUE", settings, "the settings to change")->required();
    set->add_flag("--dry-run", dryRun, "print what would change and write nothing");
    set->add_flag("--force", force, "change a gateway whose file fails the version check");

    auto* diff = app.add_subcommand(
        "diff", "what differs between the gateway and a file of KEY=VALUE lines or a copy");
    diff->add_option("HOST", host, "gateway")->required();
    diff->add_option("FILE|COPY", other,
                     "a change file, or a local copy (path or name; default: the newest)");

    auto* apply = app.add_subcommand("apply", "the same change on many gateways");
    apply->add_option("FILE", changeFile, "KEY=VALUE lines ('#' or ';' starts a comment)")
        ->required();
    apply->add_option("HOST", hosts, "gateways");
    apply->add_option("--hosts", hostsFile, "gateways, one a line ('#' starts a comment)");
    apply->add_option("--jobs", jobs, "gateways changed at once")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    apply->add_flag("--dry-run", dryRun, "print what would change and write nothing");
    apply->add_flag("--force", force, "change gateways whose file fails the version check");

    auto* backup = app.add_subcommand("backup", "keep a local copy of the gateway's file");
    backup->add_option("HOST", host, "gateway")->required();

    auto* restore = app.add_subcommand(
        "restore", "save a local copy to the gateway, through the checks and verified save");
    restore->add_option("HOST", host, "gateway")->required();
    restore->add_option("COPY", copy, "a local copy: its path, or its name in the gateway's folder")
        ->required();
    restore->add_flag("--dry-run", dryRun, "print what would change and write nothing");

    auto* list = app.add_subcommand("keys", "list the keys the window sets");

    if (auto status = ParseToolCommandLine(app, argc, argv, UsageError))
        return *status;

    if (list->parsed()) {
        for (const auto& key : SettableKeys())
            std::printf("%s\n", key.c_str());
        return ExitDone;
    }

    const TProgramSettings program = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    TConfigRun run;
    // Config_ROVAN's login, what the command line gives instead.
    run.Session = FtpSessionSettings(program, {});
    if (!user.empty())
        run.Session.User = user;
    if (ftpPort)
        run.Session.Port = static_cast<unsigned>(ftpPort);
    if (connectTimeout)
        run.Session.ConnectTimeoutMs = connectTimeout;
    if (readTimeout)
        run.Session.ReadTimeoutMs = readTimeout;
    run.BackupRoot = TSettingsBackups::DefaultRootFolder();
    run.Jobs = jobs;
    run.DryRun = dryRun;
    run.Force = force;
    run.ShowPasswords = showPasswords;
    std::string error;
    if (!passwordFile.empty() && !ReadPassword(passwordFile, run.Session.Password, error))
        return UsageError(error);

    std::vector<TGatewayAddress> gateways;
    if (apply->parsed()) {
        if (!ParseGateways(hosts, gateways, error) ||
            (!hostsFile.empty() && !ReadGatewayList(hostsFile, gateways, error)))
            return UsageError(error);
        if (gateways.empty())
            return UsageError("apply: no gateway (HOST... or --hosts FILE)");
        if (!CheckDistinctGateways(gateways, error))
            return UsageError(error);
        std::vector<TSettingChange> changes;
        if (!ReadChangeFile(changeFile, changes, error))
            return UsageError(error);
        return RunChange(run, gateways, changes, true);
    }
    if (!ParseGateways({host}, gateways, error))
        return UsageError(error);
    if (get->parsed())
        return RunGet(run, gateways[0], keys, format == "json");
    if (set->parsed()) {
        std::vector<TSettingChange> changes;
        for (const auto& text : settings) {
            TSettingChange change;
            if (!ParseSettingChange(text, change, error))
                return UsageError(error);
            changes.push_back(std::move(change));
        }
        return RunChange(run, gateways, changes, false);
    }
    if (diff->parsed())
        return RunDiff(run, gateways[0], other);
    if (backup->parsed())
        return RunBackup(run, gateways[0]);
    return RunRestore(run, gateways[0], copy);
}
