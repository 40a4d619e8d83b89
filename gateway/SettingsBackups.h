// Local copies of the settings files read from gateways, so that a file that a failed
// save damaged, or that a gateway lost, can be put back. One private folder per gateway
// (0700, files 0600: the files hold the meters' passwords), named by the address the
// file came from, each copy named by the time it was read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TSettingsBackups {
public:
    static constexpr size_t DefaultKeepPerHost = 20;

    // pRootFolder holds one folder per gateway; pKeepPerHost copies are kept per gateway,
    // the oldest going first.
    explicit TSettingsBackups(std::string pRootFolder, size_t pKeepPerHost = DefaultKeepPerHost);

    // "$XDG_STATE_HOME/ROVAN/backups", or "~/.local/state/ROVAN/backups" without it.
    static std::string DefaultRootFolder();

    // A folder name for a gateway address that cannot leave the root folder: lower case,
    // letters, digits, "-" and "." kept, anything else (":" of an IPv6 address, "/")
    // replaced by "_", and never starting with ".".
    static std::string HostFolderName(std::string_view pHost);

    std::string HostFolder(std::string_view pHost) const;

    // Keeps pBytes as the newest copy for pHost, unless the newest copy already holds
    // exactly these bytes; pPath is the copy that holds them. Copies beyond the limit are
    // removed, oldest first.
    bool Keep(std::string_view pHost, std::string_view pBytes, std::string& pPath,
              std::string& pError) const;

    // The copies for pHost, oldest first (full paths).
    std::vector<std::string> List(std::string_view pHost) const;

    // The newest copy for pHost, or empty.
    std::string Newest(std::string_view pHost) const;

private:
    bool MakePrivateFolder(const std::string& pPath, std::string& pError) const;

    std::string FRoot;
    size_t FKeepPerHost;
};
