/*
 * Keeps copies of settings files as plain files, the folder naming the gateway and the file name
 * giving the UTC time, and finds them again from those names alone, with no index. Keep prepares
 * the folders, compares the bytes with the newest own copy, writes a partial file, links it to a
 * copy's name and then trims the folder. The listing methods gather names from one or more folders
 * and sort them as text, which is also time order. The last two functions supply the MAC address
 * used as a gateway's identity.
 */
#include "gateway/settings/SettingsBackups.h"

#include "common/TextCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

namespace {

// Keep builds names from these two and IsCopyName tests for them: copies named otherwise are
// neither listed nor trimmed.
constexpr std::string_view CopyPrefix = "settings_1-";
constexpr std::string_view CopySuffix = ".cfg";

// The size test comes first so that the subtraction below cannot wrap round; being strict, it also
// refuses "settings_1-.cfg", which holds no time.
bool IsCopyName(std::string_view pName) {
    return pName.size() > CopyPrefix.size() + CopySuffix.size() &&
           pName.substr(0, CopyPrefix.size()) == CopyPrefix &&
           pName.substr(pName.size() - CopySuffix.size()) == CopySuffix;
}

// "20250102T030405.123456Z": UTC, so that names sort in the order the copies were made.
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // Zero padding gives the fields a fixed width, on which sorting by name rests: 5 microseconds
    // become ".000005Z", not ".5Z".
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(micros % 1000000));
    return text;
}

// Reads errno as it stands, so it has to be called before a close or unlink that may change it.
std::string ErrnoText(const std::string& pWhat) {
    return pWhat + ": " + std::strerror(errno);
}

// Writes the whole of pBytes to a new file that only its owner can read.
bool WritePrivateFile(const std::string& pPath, std::string_view pBytes, std::string& pError) {
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so nothing is
    // overwritten.
    const int fd =
        ::open(pPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        pError = ErrnoText(pPath);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    // A write may take fewer bytes than asked: if 4096 of 5000 are taken, the next call starts at
    // 4096 with the 904 left.
    for (size_t done = 0; ok && done < pBytes.size();) {
        const ssize_t n = ::write(fd, pBytes.data() + done, pBytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // Flushed before Keep links the file to a copy's name, so that a copy is not named before its
    // bytes are stored.
    ok = ok && ::fsync(fd) == 0;
    if (!ok)
        pError = ErrnoText(pPath);
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(pPath.c_str());
    return ok;
}

} // namespace

// At least one copy is kept: with a limit of 0 the trimming in Keep would remove the very copy it
// has just reported.
TSettingsBackups::TSettingsBackups(std::string pRootFolder, size_t pKeepPerHost)
    : FRoot(std::move(pRootFolder)), FKeepPerHost(std::max<size_t>(1, pKeepPerHost)) {}

std::string TSettingsBackups::DefaultRootFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/state";
    }
    return base + "/ROVAN/backups";
}

// Works byte by byte: "FE80::1" becomes "fe80__1". The cut at 200 leaves room for the port and a
// MAC address within the usual 255 bytes of a file name.
std::string TSettingsBackups::HostFolderName(std::string_view pHost) {
    std::string name;
    for (char c : pHost.substr(0, 200)) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        name += keep ? c : '_';
    }
    // "..", which would lead out of the root folder, becomes "_..", and an empty host becomes "_"
    // instead of naming the root itself.
    if (name.empty() || name[0] == '.')
        name.insert(0, 1, '_');
    return name;
}

std::string TSettingsBackups::GatewayFolderName(std::string_view pHost, unsigned pPort,
                                                std::string_view pIdentity) {
    // The host's part never holds "+" or "@": the name reads back unambiguously.
    std::string name = HostFolderName(pHost) + "+" + std::to_string(pPort);
    if (!pIdentity.empty()) {
        // Colons turn into dashes before HostFolderName sees them, since it would make them "_";
        // List repeats this step and must stay in line with it.
        std::string identity(pIdentity);
        std::replace(identity.begin(), identity.end(), ':', '-');
        name += "@" + HostFolderName(identity);
    }
    return name;
}

std::string TSettingsBackups::GatewayOfCopy(std::string_view pPath) {
    const std::string folder = std::filesystem::path(pPath).parent_path().filename().string();
    const size_t at = folder.find('@');
    std::string gateway = folder.substr(0, at);
    const size_t plus = gateway.find('+');
    if (plus != std::string::npos)
        gateway[plus] = ':';
    else if (at == std::string::npos)
        gateway += " (porta non nota)";
    return at == std::string::npos ? gateway : gateway + ", MAC " + folder.substr(at + 1);
}

bool TSettingsBackups::IsCopyOf(std::string_view pPath, std::string_view pHost, unsigned pPort) {
    const std::string folder = std::filesystem::path(pPath).parent_path().filename().string();
    const std::string own = HostFolderName(pHost) + "+" + std::to_string(pPort);
    // The "@" in the prefix test ends the port, so that port 21 does not match the folder of port
    // 210.
    return folder == own || folder.rfind(own + "@", 0) == 0;
}

std::string TSettingsBackups::HostFolder(std::string_view pHost) const {
    return FRoot + "/" + HostFolderName(pHost);
}

std::string TSettingsBackups::GatewayFolder(std::string_view pHost, unsigned pPort,
                                            std::string_view pIdentity) const {
    return FRoot + "/" + GatewayFolderName(pHost, pPort, pIdentity);
}

bool TSettingsBackups::MakePrivateFolder(const std::string& pPath, std::string& pError) const {
    if (::mkdir(pPath.c_str(), 0700) != 0 && errno != EEXIST) {
        pError = ErrnoText(pPath);
        return false;
    }
    // lstat looks at a link itself, where stat would follow it. chmod comes last, once the type
    // and owner are known to be right.
    struct stat info {};
    // A symbolic link in its place could send the copies anywhere.
    if (::lstat(pPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || ::chmod(pPath.c_str(), 0700) != 0) {
        pError = pPath + ": not a private folder of this user";
        return false;
    }
    return true;
}

bool TSettingsBackups::Keep(std::string_view pHost, unsigned pPort, std::string_view pIdentity,
                            std::string_view pBytes, std::string& pPath,
                            std::string& pError) const {
    // The folders above ROVAN are the user's own; ROVAN, backups and each gateway's
    // folder are private.
    const std::filesystem::path root(FRoot);
    std::error_code error;
    // For "/home/u/.local/state/ROVAN/backups" this makes "/home/u/.local/state". Success is read
    // from error, as the return value is false also when the folders exist.
    std::filesystem::create_directories(root.parent_path().parent_path(), error);
    if (error) {
        pError = root.parent_path().parent_path().string() + ": " + error.message();
        return false;
    }
    const std::string folder = GatewayFolder(pHost, pPort, pIdentity);
    if (!MakePrivateFolder(root.parent_path().string(), pError) ||
        !MakePrivateFolder(FRoot, pError) || !MakePrivateFolder(folder, pError))
        return false;

    // Any copy of this gateway's own with these bytes will do.
    const std::string newest = Newest(pHost, pPort, pIdentity);
    // Only the newest copy is compared, so contents A, B, A give three copies. It may lie in
    // another folder that List searches, and if it cannot be read a new copy is written.
    if (!newest.empty()) {
        std::string bytes, readError;
        if (ReadFileBytes(newest, bytes, readError) && bytes == pBytes) {
            pPath = newest;
            return true;
        }
    }
    // Written under a name of this run's own that the listing ignores, then linked to a
    // copy's name that no other run has taken: a copy is whole or absent, two runs at once
    // never share a name, and a copy is never replaced.
    std::random_device random;
    // In the same folder because a hard link cannot cross file systems; CopyNames passes over the
    // name, as it does not start with CopyPrefix.
    const std::string partial = folder + "/.partial-" + std::to_string(::getpid()) + "-" +
                                std::to_string(random()) + "-" + TimeStamp();
    if (!WritePrivateFile(partial, pBytes, pError))
        return false;
    std::string path;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
        const std::string candidate =
            folder + "/" + std::string(CopyPrefix) + TimeStamp() + std::string(CopySuffix);
        // link refuses an existing name where rename would replace it. The file then has two
        // names, and removing the partial one leaves the copy whole.
        if (::link(partial.c_str(), candidate.c_str()) == 0) {
            path = candidate;
        } else if (errno != EEXIST) {
            pError = ErrnoText(candidate);
            ::unlink(partial.c_str());
            return false;
        }
    }
    ::unlink(partial.c_str());
    if (path.empty()) {
        pError = folder + ": no free name for a copy";
        return false;
    }
    pPath = path;
    // Only the gateway's own folder is trimmed: copies kept by address alone, or of
    // another port, belong to another gateway or may.
    const auto copies = CopyNames(folder);
    // Written as a sum because copies.size() - FKeepPerHost would wrap round below the limit. With
    // 22 copies and a limit of 20, indexes 0 and 1, the oldest, are removed.
    for (size_t i = 0; i + FKeepPerHost < copies.size(); ++i)
        ::unlink((folder + "/" + copies[i]).c_str());
    return true;
}

std::vector<std::string> TSettingsBackups::CopyNames(const std::string& pFolder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(pFolder, error)) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows links, so a symbolic link to a file needs the second test to be
        // left out.
        if (IsCopyName(name) && entry.is_regular_file(error) && !entry.is_symlink(error))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TSettingsBackups::List(std::string_view pHost, unsigned pPort,
                                                std::string_view pIdentity,
                                                bool pUnattributed) const {
    // (name, folder): names are times, so sorting by name sorts the folders together.
    std::vector<std::pair<std::string, std::string>> copies;
    // For port 21 and a MAC address the folders are "host+21@mac", "host+21" and "host@mac", then
    // "host" if pUnattributed. Without an identity, copies stored under one are not found.
    std::vector<std::string> folders{GatewayFolder(pHost, pPort, pIdentity)};
    if (!pIdentity.empty()) {
        folders.push_back(GatewayFolder(pHost, pPort, {}));
        // Kept before ports were told apart, under the same hardware address: this one.
        std::string identity(pIdentity);
        std::replace(identity.begin(), identity.end(), ':', '-');
        folders.push_back(HostFolder(pHost) + "@" + HostFolderName(identity));
    }
    if (pUnattributed)
        folders.push_back(HostFolder(pHost));
    for (const auto& folder : folders)
        for (auto& name : CopyNames(folder))
            copies.emplace_back(std::move(name), folder);
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> paths;
    paths.reserve(copies.size());
    for (const auto& [name, folder] : copies)
        paths.push_back(folder + "/" + name);
    return paths;
}

std::string TSettingsBackups::Newest(std::string_view pHost, unsigned pPort,
                                     std::string_view pIdentity) const {
    // Unattributed copies are left out: Keep would otherwise take another gateway's equal bytes
    // for a copy of this one's.
    auto copies = List(pHost, pPort, pIdentity, false);
    return copies.empty() ? std::string() : copies.back();
}

std::vector<std::string> TSettingsBackups::ListAtAddress(std::string_view pHost) const {
    const std::string own = HostFolderName(pHost);
    std::vector<std::pair<std::string, std::string>> copies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(FRoot, error)) {
        const std::string name = entry.path().filename().string();
        if ((name == own || name.rfind(own + "@", 0) == 0 || name.rfind(own + "+", 0) == 0) &&
            entry.is_directory(error) && !entry.is_symlink(error))
            for (auto& copy : CopyNames(entry.path().string()))
                copies.emplace_back(std::move(copy), entry.path().string());
    }
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> paths;
    paths.reserve(copies.size());
    for (const auto& [name, folder] : copies)
        paths.push_back(folder + "/" + name);
    return paths;
}

bool TSettingsBackups::CopyTime(std::string_view pPath, std::time_t& pUtc) {
    const size_t slash = pPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? pPath : pPath.substr(slash + 1);
    if (!IsCopyName(name))
        return false;
    // "20250102T030405.123456Z" exactly, as TimeStamp writes it.
    const std::string stamp(
        name.substr(CopyPrefix.size(), name.size() - CopyPrefix.size() - CopySuffix.size()));
    if (stamp.size() != 23 || stamp[8] != 'T' || stamp[15] != '.' || stamp[22] != 'Z')
        return false;
    // sscanf would accept blanks and signs in a number, so the digits are checked first.
    for (size_t i = 0; i < 22; ++i)
        if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(stamp[i])))
            return false;
    std::tm utc{};
    int micros = 0;
    char zone = 0;
    if (std::sscanf(stamp.c_str(), "%4d%2d%2dT%2d%2d%2d.%6d%c", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micros, &zone) != 8 ||
        zone != 'Z')
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm takes the fields as UTC, where mktime would take local time; the microseconds are
    // dropped.
    pUtc = timegm(&utc);
    return pUtc != static_cast<std::time_t>(-1);
}

std::string NeighbourHardwareAddress(std::string_view pHost, std::string_view pTable) {
    // "IP address  HW type  Flags  HW address  Mask  Device", a header line first.
    constexpr unsigned Complete = 0x2; // ATF_COM: the entry has been answered
    // start is the line break before the next line, so beginning at the first one skips the
    // header; a text without one gives an empty result.
    size_t start = pTable.find('\n');
    while (start != std::string_view::npos && start < pTable.size()) {
        const size_t end = pTable.find('\n', start + 1);
        const std::string line(
            pTable.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        start = end;
        char address[64] = {}, type[16] = {}, flags[16] = {}, hardware[64] = {};
        // The widths are one below the buffer sizes, leaving room for the closing NUL.
        if (std::sscanf(line.c_str(), "%63s %15s %15s %63s", address, type, flags, hardware) != 4 ||
            pHost != address)
            continue;
        const unsigned long value = std::strtoul(flags, nullptr, 16);
        std::string mac = hardware;
        std::transform(mac.begin(), mac.end(), mac.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Goes on instead of giving up, as another interface may hold a complete entry for the
        // same address.
        if ((value & Complete) == 0 || mac == "00:00:00:00:00:00")
            continue;
        return mac;
    }
    return {};
}

// An unreadable table counts as no identity, so the copies then go by address and port alone.
std::string GatewayIdentity(std::string_view pHost) {
    std::string table, error;
    if (!ReadFileBytes("/proc/net/arp", table, error))
        return {};
    return NeighbourHardwareAddress(pHost, table);
}
