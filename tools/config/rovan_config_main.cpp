// rovan-config: a gateway's settings from the command line, for one gateway or a whole
// site, on the configuration window's own library: its settings file, its checks in its
// order with its messages, its FTP transfer and its local copies of the files read.
// Here the command line is read; the commands run in tools/config/ConfigRun.
#include "common/Commons.h"
#include "common/ToolCommandLine.h"
#include "tools/config/ConfigRun.h"

#include <CLI/CLI.hpp>

#include <sys/prctl.h>

#include <string>
#include <utility>

namespace {

// The exit statuses told here are ExitDone, ExitFailed and ExitRefused from ConfigCommands.h; a
// change to those has to be made in this text too.
constexpr const char* FooterText =
    "Keys are those of the gateway's settings file (rovan-config keys lists them); values\n"
    "are checked by the configuration window's own checks, in its order, with its messages.\n"
    "The FTP user, password, port and time-outs are Config_ROVAN's (~/.config/ROVAN/\n"
    "Config_ROVAN.conf) unless an option overrides them; the password is never given on\n"
    "the command line. Every file read is kept in the window's folder of local copies.\n"
    "exit status: 0 when every gateway was changed and verified (or already so; diff: no\n"
    "difference), 1 when some failed or was left alone (diff: some difference), 2 for a\n"
    "wrong command line or a value the checks refuse (then no gateway is changed).\n";

// ConfigUsageError takes its stream as a default argument, which is lost when a function is passed
// as a callback. This one-argument form keeps it, so parse errors go to stderr and give
// ExitRefused.
int UsageError(const std::string& pMessage) {
    return ConfigUsageError(pMessage);
}

// The commands by their names on the command line.
const std::pair<const char*, EConfigCommand> Commands[] = {
    {"get", ccGet},       {"set", ccSet},         {"diff", ccDiff}, {"apply", ccApply},
    {"backup", ccBackup}, {"restore", ccRestore}, {"keys", ccKeys}};

// The global options, the commands with theirs, and their help texts, bound to pOptions.
void AddConfigOptions(CLI::App& pApp, TConfigOptions& pOptions) {
    // Commands copy the footer and the fallthrough setting from their parent at the moment they
    // are added, so both are set before the first add_subcommand. Set later, they would hold for
    // the program's own level only.
    pApp.footer(FooterText);
    pApp.set_version_flag("--version",
                          [] { return std::string("rovan-config ") + GetVersionStr(""); });
    pApp.get_formatter()->column_width(30);
    // Exactly one command: without this, a bare "rovan-config" would parse, keep the default
    // ccKeys and list the keys.
    pApp.require_subcommand(1);
    // Lets a global option follow the command: in "get HOST --user NAME" the get command does not
    // know --user and passes it up to the program's options.
    pApp.fallthrough();

    auto* login = "FTP login (default: Config_ROVAN's settings)";
    // Each option writes straight into the field of pOptions it is bound to. The range starts at 1
    // because MakeConfigRun reads a port of 0 as not given; the two time-outs below start at 1 for
    // the same reason.
    pApp.add_option("--ftp-port", pOptions.FFtpPort,
                    "the gateways' FTP port (HOST:PORT overrides it)")
        ->group(login)
        ->check(CLI::Range(1, 65535));
    // An empty name counts as not given, and the stored user is kept.
    pApp.add_option("--user", pOptions.FUser, "FTP user name")->group(login)->option_text("NAME");
    // Only a file name is taken, since other users of the machine can often read a process's
    // arguments. ReadPassword opens the file later, so a missing file is reported after parsing.
    pApp.add_option("--password-file", pOptions.FPasswordFile,
                    "FTP password: the first line of FILE (- for the standard input)")
        ->group(login)
        ->option_text("FILE");
    // The upper limit of 600000 ms is ten minutes.
    pApp.add_option("--connect-timeout", pOptions.FConnectTimeout,
                    "ms to wait for a gateway's connection")
        ->group(login)
        ->check(CLI::Range(1, 600000));
    pApp.add_option("--timeout", pOptions.FReadTimeout, "ms to wait for each answer and for data")
        ->group(login)
        ->check(CLI::Range(1, 600000));
    pApp.add_flag("--show-passwords", pOptions.FShowPasswords,
                  "show the meters' passwords (get lists them, diff and set show their values)");

    auto* get = pApp.add_subcommand("get", "print the settings as KEY=VALUE lines");
    // Names without dashes are positional and are filled in the order they are added: "get gw1 A
    // B" puts gw1 in FHost and A and B in FKeys.
    get->add_option("HOST", pOptions.FHost, "gateway: HOST, HOST:PORT or [IPV6]:PORT")->required();
    get->add_option("KEY", pOptions.FKeys, "only these settings");
    // With the check, RunConfig needs to compare with "json" only: any other value that gets there
    // is "kv".
    get->add_option("--format", pOptions.FFormat, "kv (KEY=VALUE lines) or json")
        ->check(CLI::IsMember({"kv", "json"}))
        ->capture_default_str();

    auto* set =
        pApp.add_subcommand("set", "read, keep a copy, change, check, save, read back and compare");
    // FHost, FDryRun and FForce are bound by several commands. They can share the fields because
    // one run has one command.
    set->add_option("HOST", pOptions.FHost, "gateway")->required();
    set->add_option("KEY=VALUE", pOptions.FSettings, "the settings to change")->required();
    set->add_flag("--dry-run", pOptions.FDryRun, "print what would change and write nothing");
    set->add_flag("--force", pOptions.FForce,
                  "change a gateway whose file fails the version check");

    auto* diff = pApp.add_subcommand(
        "diff", "what differs between the gateway and a file of KEY=VALUE lines or a copy");
    diff->add_option("HOST", pOptions.FHost, "gateway")->required();
    // Not required: left out, FOther stays empty, which RunDiff takes as the request for the
    // newest differing copy.
    diff->add_option("FILE|COPY", pOptions.FOther,
                     "a change file, or a local copy (path or name; default: the newest)");

    auto* apply = pApp.add_subcommand("apply", "the same change on many gateways");
    // Added before HOST, so the first operand is the change file: "apply site.txt gw1 gw2" reads
    // site.txt and changes gw1 and gw2.
    apply->add_option("FILE", pOptions.FChangeFile, "KEY=VALUE lines ('#' or ';' starts a comment)")
        ->required();
    // Optional, as is --hosts; RunApply refuses the command when the two together give no gateway.
    apply->add_option("HOST", pOptions.FHosts, "gateways");
    apply->add_option("--hosts", pOptions.FHostsFile,
                      "gateways, one a line ('#' starts a comment)");
    // capture_default_str shows the value FJobs holds at this call, 4 from TConfigOptions, so the
    // help follows a change of that default.
    apply->add_option("--jobs", pOptions.FJobs, "gateways changed at once")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    apply->add_flag("--dry-run", pOptions.FDryRun, "print what would change and write nothing");
    apply->add_flag("--force", pOptions.FForce,
                    "change gateways whose file fails the version check");

    auto* backup = pApp.add_subcommand("backup", "keep a local copy of the gateway's file");
    backup->add_option("HOST", pOptions.FHost, "gateway")->required();

    auto* restore = pApp.add_subcommand(
        "restore", "save a local copy to the gateway, through the checks and verified save");
    restore->add_option("HOST", pOptions.FHost, "gateway")->required();
    restore
        ->add_option("COPY", pOptions.FCopy,
                     "a local copy: its path, or its name in the gateway's folder")
        ->required();
    // There is no --force for this command, so FForce stays false in a restore.
    restore->add_option("--from", pOptions.FFrom,
                        "HOST:PORT of the gateway the copy was read from, to restore another "
                        "gateway's copy onto HOST");
    restore->add_flag("--dry-run", pOptions.FDryRun, "print what would change and write nothing");

    pApp.add_subcommand("keys", "list the keys the window sets");
}

} // namespace

namespace {

// Shuts out core dumps first, then parses and runs, so the protection is in place before RunConfig
// loads any password.
int ConfigMain(int argc, char** argv) {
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
                 "  rovan-config restore HOST COPY [--from HOST:PORT] [--dry-run]\n"
                 "  rovan-config keys\n\n"
                 "HOST is a name or address, HOST:PORT or [IPV6]:PORT. rovan-config COMMAND "
                 "--help tells more.",
                 "rovan-config"};
    // The options hold references to these fields, so the object has to live, unmoved, until
    // parsing is over.
    TConfigOptions options;
    AddConfigOptions(app, options);
    // Tests whether there is a status, not its value, so a status of 0 also ends the program here.
    if (auto status = ParseToolCommandLine(app, argc, argv, UsageError))
        return *status;
    // One command was parsed, so one entry matches. A command added to the parser but not to
    // Commands would leave ccKeys in place and list the keys.
    for (const auto& [name, command] : Commands)
        if (app.got_subcommand(name))
            options.FCommand = command;
    return RunConfig(options);
}

} // namespace

int main(int argc, char** argv) {
    // argc and argv are captured by reference, which holds because they live until main returns.
    return RunToolMain("rovan-config", [&] { return ConfigMain(argc, argv); });
}
