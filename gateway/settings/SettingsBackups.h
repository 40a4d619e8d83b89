// Local copies of the settings files read from gateways, so that a file that a failed
// save damaged, or that a gateway lost, can be put back. One private folder per gateway
// (0700, files 0600: the files hold the meters' passwords), each copy named by the time
// it was read.
//
// A gateway is its address and FTP port plus, where it is known, its own identity: every
// gateway leaves the factory at the same address, and gateways behind one NAT address
// differ by their port only; without both they would share one folder and its slots. The
// settings file names no serial number, MAC address or name of the gateway, so the
// identity is the gateway's hardware (MAC) address from the system's neighbour table,
// known for a gateway on the local network once a transfer has talked to it.
//
// Copies kept before ports were told apart sit in folders named by the address alone (or
// the address and the identity): they stay readable and listed, are never trimmed, and
// count as a gateway's own only where that is certain (the same hardware address).
#pragma once

#include <cstddef>
#include <ctime>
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

    // The folder name of a gateway: HostFolderName(pHost), "+" and the port, then "@" and
    // the identity in the same alphabet when there is one, the colons of a hardware
    // address as dashes ("192.168.1.50+21@00-1a-2b-3c-4d-5e").
    static std::string GatewayFolderName(std::string_view pHost, unsigned pPort,
                                         std::string_view pIdentity);

    // The gateway a copy was kept for, from its folder's name, for the user:
    // "192.168.1.50:21", "192.168.1.50:21, MAC 00-1a-2b-3c-4d-5e"; a copy kept before
    // ports were told apart: "192.168.1.50 (porta non nota)".
    static std::string GatewayOfCopy(std::string_view pPath);
    // Whether the copy is certainly of the gateway at pHost:pPort (its folder names both).
    static bool IsCopyOf(std::string_view pPath, std::string_view pHost, unsigned pPort);

    std::string HostFolder(std::string_view pHost) const;
    std::string GatewayFolder(std::string_view pHost, unsigned pPort,
                              std::string_view pIdentity) const;

    // Keeps pBytes as the newest copy for the gateway, unless its newest copy already
    // holds exactly these bytes; pPath is the copy that holds them. Copies beyond the
    // limit are removed from the gateway's folder, oldest first: never from another's.
    bool Keep(std::string_view pHost, unsigned pPort, std::string_view pIdentity,
              std::string_view pBytes, std::string& pPath, std::string& pError) const;

    // The copies for the gateway, oldest first (full paths): its own (with and without an
    // identity), those kept before ports were told apart under its identity, and, with
    // pUnattributed, those kept by its address alone, which may be of any gateway there.
    std::vector<std::string> List(std::string_view pHost, unsigned pPort,
                                  std::string_view pIdentity = {}, bool pUnattributed = true) const;

    // Every copy kept for the address, of every gateway found there and by address
    // alone, oldest first.
    std::vector<std::string> ListAtAddress(std::string_view pHost) const;

    // The newest of the gateway's own copies (List without the unattributed), or empty.
    std::string Newest(std::string_view pHost, unsigned pPort,
                       std::string_view pIdentity = {}) const;

    // When a copy was read, from its name; false for a name Keep does not give.
    static bool CopyTime(std::string_view pPath, std::time_t& pUtc);

private:
    bool MakePrivateFolder(const std::string& pPath, std::string& pError) const;
    // The copies in one folder, by name, oldest first.
    static std::vector<std::string> CopyNames(const std::string& pFolder);

    std::string FRoot;
    size_t FKeepPerHost;
};

// The hardware (MAC) address the neighbour table pTable (the text of /proc/net/arp) holds
// for the IPv4 address pHost, in lower case ("00:1a:2b:3c:4d:5e"); empty when it holds
// none complete.
std::string NeighbourHardwareAddress(std::string_view pHost, std::string_view pTable);

// The identity of the gateway at pHost for its local copies: its hardware address from
// the system's neighbour table, or empty (see above).
std::string GatewayIdentity(std::string_view pHost);
