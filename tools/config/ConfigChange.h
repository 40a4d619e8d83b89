// rovan-config's pure side: the gateways and settings named on its command line, a change
// applied to a gateway's file the way the configuration window applies it, and the
// differences between two files as the tool prints them.
#pragma once

#include "gateway/settings/GatewaySettings.h"
#include "gateway/settings/SettingsFile.h"

#include <string>
#include <string_view>
#include <vector>

// A gateway as the command line names it: "HOST", "HOST:PORT" or "[IPV6]:PORT" (an IPv6
// address without a port may go without brackets).
struct TGatewayAddress {
    std::string Host;
    unsigned Port = 0; // 0: the FTP port of the program's settings or of --ftp-port
    std::string Text;  // as given, for the output
};
bool ParseGatewayAddress(std::string_view pText, TGatewayAddress& pAddress, std::string& pError);

// The gateways of a --hosts file: one per line; blank lines and lines starting with "#"
// are skipped.
bool ReadGatewayList(const std::string& pPath, std::vector<TGatewayAddress>& pAddresses,
                     std::string& pError);

// False, naming it, when a gateway is named twice: two sessions on one gateway's file at
// once would undo each other's work.
bool CheckDistinctGateways(const std::vector<TGatewayAddress>& pAddresses, std::string& pError);

// One KEY=VALUE of a change; the key upper case, as the settings file names it.
struct TSettingChange {
    std::string Key;
    std::string Value;
};
bool ParseSettingChange(std::string_view pText, TSettingChange& pChange, std::string& pError);

// A file of KEY=VALUE lines: blank lines and lines starting with "#" or ";" are skipped;
// any other line without "=" is refused with its number.
bool ReadChangeFile(const std::string& pPath, std::vector<TSettingChange>& pChanges,
                    std::string& pError);

// Checks a change before any gateway is asked: every key is one the window sets and
// named once, every value one its control could hold and one its checks accept. A value
// that only some gateways refuse (an address left blank for a meter that a gateway has
// enabled) passes here and is refused by PrepareChange.
bool CheckChange(const std::vector<TSettingChange>& pChanges, std::string& pError);

enum TChangeResult {
    crChanged, // File differs from the gateway's in the keys of Differing
    crSame,    // the gateway's file already holds what the change would write
    crRefused, // Refusal says which key and why; nothing is to be saved
};

struct TPreparedChange {
    TChangeResult Result = crRefused;
    TSettingsFile File;
    std::vector<std::string> Differing;
    std::string Refusal;
};

// The window's save of pChanges onto pCurrent: the fields read from the file, the
// changed values put into them, then checked in the window's order and stored back.
// Whatever else the window's save writes (a value in its written form, a default it
// fills in) is part of the result, as it would be from the window.
TPreparedChange PrepareChange(const TSettingsFile& pCurrent,
                              const std::vector<TSettingChange>& pChanges);

// The window's save of a local copy it restored: the copy's fields, checked and stored
// back into the copy.
TPreparedChange PrepareRestore(const TSettingsFile& pCurrent, const TSettingsFile& pCopy);

// Keys whose values are the meters' passwords: the window hides them, and so does the
// tool unless asked.
bool IsPasswordKey(std::string_view pKey);

// "KEY: "old" -> "new"" for every key of pKeys; "(none)" for a key without a line,
// "(hidden)" for a password unless pShowPasswords.
std::vector<std::string> DescribeChanges(const TSettingsFile& pFrom, const TSettingsFile& pTo,
                                         const std::vector<std::string>& pKeys,
                                         bool pShowPasswords);

// The settings of a file as KEY and VALUE, each name once (its first line: the one the
// gateway and the window read), in the file's order and spelling.
std::vector<TSettingChange> FileSettings(const TSettingsFile& pFile);
