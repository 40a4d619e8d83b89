// rovan-config's run, apart from its command line: Config_ROVAN's FTP login under the
// command line's overrides, the operands read (gateways, changes, the password file) and
// the command on its gateways. The program's main only reads the command line; tests run
// a command in their own process, with files of theirs for its output.
#pragma once

#include "tools/config/ConfigCommands.h"

#include <cstdio>
#include <string>
#include <vector>

enum EConfigCommand { ccKeys, ccGet, ccSet, ccDiff, ccApply, ccBackup, ccRestore };

// What the command line gives, as CLI11 reads it.
struct TConfigOptions {
    EConfigCommand FCommand = ccKeys;
    // The FTP login instead of Config_ROVAN's (0 or empty: its own).
    int FFtpPort = 0;
    std::string FUser;
    std::string FPasswordFile;
    long FConnectTimeout = 0;
    long FReadTimeout = 0;
    bool FShowPasswords = false;
    // The command's operands and options.
    std::string FHost;
    std::string FFormat = "kv";
    std::string FOther;
    std::string FCopy;
    // restore: the gateway a copy of another gateway was read from (HOST:PORT).
    std::string FFrom;
    std::string FChangeFile;
    std::string FHostsFile;
    std::vector<std::string> FKeys;
    std::vector<std::string> FSettings;
    std::vector<std::string> FHosts;
    bool FDryRun = false;
    bool FForce = false;
    unsigned FJobs = 4;
};

// A wrong command line: the reason and the short usage on pErr; returns ExitRefused.
int ConfigUsageError(const std::string& pMessage, std::FILE* pErr = stderr);

// The command; returns the exit status. Every operand is read before any gateway is
// asked: a wrong one is a usage error on pErr. Config_ROVAN's settings are read (and
// made with the defaults when missing) for every command but "keys".
int RunConfig(const TConfigOptions& pOptions, std::FILE* pOut = stdout, std::FILE* pErr = stderr);
