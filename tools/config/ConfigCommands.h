// rovan-config's commands, each against one gateway or many: read, change and save the
// gateway's settings file with the configuration window's transfer (upload to a temporary
// name, size check, rename, re-read and compare) and its local copies.
#pragma once

#include "gateway/settings/FtpTransfer.h"
#include "tools/config/ConfigChange.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Exit statuses.
inline constexpr int ExitDone = 0;    // every gateway changed and verified (or already so)
inline constexpr int ExitFailed = 1;  // some gateway failed, or was left alone
inline constexpr int ExitRefused = 2; // a wrong command line, or a value the checks refuse

struct TConfigRun {
    // The login, the default port and the time-outs; the host comes from each gateway.
    TFtpSessionSettings Session;
    // The root of the local copies (TSettingsBackups), shared with the window.
    std::string BackupRoot;
    unsigned Jobs = 4;
    bool DryRun = false;
    bool Force = false;
    bool ShowPasswords = false;
    std::FILE* Out = stdout;
    std::FILE* Err = stderr;
};

// "get": the settings as KEY=VALUE lines, or one JSON object; pKeys narrows them (a key
// the window does not know is refused before the gateway is asked). Passwords only when
// named or with ShowPasswords: a listing fed back to "apply" then leaves them alone.
int RunGet(const TConfigRun& pRun, const TGatewayAddress& pGateway,
           const std::vector<std::string>& pKeys, bool pJson);

// "set" and "apply": the change on every gateway, at most Jobs at once. Every gateway is
// read (and a copy kept) and the change checked against its file before any is saved:
// a value one gateway refuses changes none. A gateway whose file fails the version check
// is left alone unless Force. One line per gateway with its outcome; pSummary adds a
// last line with the counts and the gateways that failed.
int RunChange(const TConfigRun& pRun, const std::vector<TGatewayAddress>& pGateways,
              const std::vector<TSettingChange>& pChanges, bool pSummary);

// "diff": what differs between the gateway and pOther. A local copy of the gateway's file
// (a path in its folder of copies, or the name of one there; empty: the newest copy
// that differs from what the gateway holds, the state before its last change) or any
// other whole settings file (one with a CONFIG_VERSION line) is compared whole; any
// other file is a change, and the difference is what "apply" would change. Exit 0 when nothing
// differs, 1 when something does or the comparison failed, 2 for a change the checks refuse.
int RunDiff(const TConfigRun& pRun, const TGatewayAddress& pGateway, const std::string& pOther);

// "backup": reads the gateway's file and keeps a local copy; prints its path.
int RunBackup(const TConfigRun& pRun, const TGatewayAddress& pGateway);

// "restore": a local copy (path, or name in the gateway's folder of copies) through the
// window's version check, field checks and verified save.
int RunRestore(const TConfigRun& pRun, const TGatewayAddress& pGateway, const std::string& pCopy,
               const std::string& pFrom = {});

// Runs pWork(0) ... pWork(pCount - 1) on at most pJobs threads at once (this one among
// them), each index once; returns when all are done.
void RunBounded(size_t pCount, unsigned pJobs, const std::function<void(size_t)>& pWork);
