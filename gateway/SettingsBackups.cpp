/*
 * Stores copies of settings files in one folder per gateway and finds them again by name. Keep
 * prepares the folders, compares the bytes with the newest copy, writes a partial file, renames it
 * into place and then prunes. There is no index: List reads the folder each time, and the time in
 * the file names alone gives the order that Newest and the pruning rely on.
 */
#include "SettingsBackups.h"

#include "TextCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr std::string_view CopyPrefix = "settings_1-";
constexpr std::string_view CopySuffix = ".cfg";

// The size test is strict, so a name with nothing between prefix and suffix is refused, and the
// two can't overlap.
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
    // For example 1735787045123456 microseconds split into second 1735787045, which is
    // 20250102T030405, and the rest 123456. The zero-padded fixed widths make text order equal
    // time order.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(micros % 1000000));
    return text;
}

// Call it straight after the failing call, before another one can change errno.
std::string ErrnoText(const std::string& pWhat) {
    return pWhat + ": " + std::strerror(errno);
}

// Writes the whole of pBytes to a new file that only its owner can read.
bool WritePrivateFile(const std::string& pPath, std::string_view pBytes, std::string& pError) {
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
    // overwritten.
    const int fd =
        ::open(pPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        pError = ErrnoText(pPath);
        return false;
    }
    // The mode given to open is reduced by the umask; this sets it exactly.
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < pBytes.size();) {
        const ssize_t n = ::write(fd, pBytes.data() + done, pBytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the caller renames the file, so the final name isn't
    // given to bytes still waiting to be written.
    ok = ok && ::fsync(fd) == 0;
    // The message is made before close, which could replace errno.
    if (!ok)
        pError = ErrnoText(pPath);
    // close stands first so that it runs even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(pPath.c_str());
    return ok;
}

} // namespace

// At least one copy is kept: with a limit of 0 the pruning in Keep would delete the copy just
// written as well.
TSettingsBackups::TSettingsBackups(std::string pRootFolder, size_t pKeepPerHost)
    : FRoot(std::move(pRootFolder)), FKeepPerHost(std::max<size_t>(1, pKeepPerHost)) {}

std::string TSettingsBackups::DefaultRootFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // Only an absolute path is accepted; an unset, empty or relative value falls through to HOME.
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/state";
    }
    return base + "/ROVAN/backups";
}

std::string TSettingsBackups::HostFolderName(std::string_view pHost) {
    std::string name;
    // Cutting at 200 bytes keeps the name within the usual 255-byte limit for file names.
    for (char c : pHost.substr(0, 200)) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        name += keep ? c : '_';
    }
    // "../x" has become ".._x" by now and ends as "_.._x"; an empty address gives "_".
    if (name.empty() || name[0] == '.')
        name.insert(0, 1, '_');
    return name;
}

std::string TSettingsBackups::HostFolder(std::string_view pHost) const {
    return FRoot + "/" + HostFolderName(pHost);
}

bool TSettingsBackups::MakePrivateFolder(const std::string& pPath, std::string& pError) const {
    // An existing folder is accepted here and has to pass the checks below, which also bring its
    // mode back to 0700.
    if (::mkdir(pPath.c_str(), 0700) != 0 && errno != EEXIST) {
        pError = ErrnoText(pPath);
        return false;
    }
    struct stat info {};
    // A symbolic link in its place could send the copies anywhere.
    if (::lstat(pPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || ::chmod(pPath.c_str(), 0700) != 0) {
        pError = pPath + ": not a private folder of this user";
        return false;
    }
    return true;
}

bool TSettingsBackups::Keep(std::string_view pHost, std::string_view pBytes, std::string& pPath,
                            std::string& pError) const {
    // The folders above ROVAN are the user's own; ROVAN, backups and each gateway's
    // folder are private.
    const std::filesystem::path root(FRoot);
    std::error_code error;
    std::filesystem::create_directories(root.parent_path().parent_path(), error);
    if (error) {
        pError = root.parent_path().parent_path().string() + ": " + error.message();
        return false;
    }
    const std::string folder = HostFolder(pHost);
    // Parents come first, since mkdir creates a single level.
    if (!MakePrivateFolder(root.parent_path().string(), pError) ||
        !MakePrivateFolder(FRoot, pError) || !MakePrivateFolder(folder, pError))
        return false;

    const std::string newest = Newest(pHost);
    if (!newest.empty()) {
        std::string bytes, readError;
        // If the newest copy can't be read, a new one is written instead of giving up.
        if (ReadFileBytes(newest, bytes, readError) && bytes == pBytes) {
            pPath = newest;
            return true;
        }
    }
    // Written under a name the listing ignores, then renamed: a copy is whole or absent.
    std::string path;
    // rename would silently replace an existing copy, so a taken name is tried again with a later
    // time stamp.
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
        const std::string candidate =
            folder + "/" + std::string(CopyPrefix) + TimeStamp() + std::string(CopySuffix);
        if (::access(candidate.c_str(), F_OK) != 0)
            path = candidate;
    }
    if (path.empty()) {
        pError = folder + ": no free name for a copy";
        return false;
    }
    // The partial file lies in the same folder, hence on the same file system, as rename needs.
    const std::string partial = folder + "/.partial-" + TimeStamp();
    if (!WritePrivateFile(partial, pBytes, pError))
        return false;
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        pError = ErrnoText(path);
        ::unlink(partial.c_str());
        return false;
    }
    pPath = path;
    auto copies = List(pHost);
    // With 23 copies and a limit of 20, indexes 0 to 2 go. Adding on the left avoids the unsigned
    // wrap that size minus limit would give with fewer copies. A failed removal doesn't fail Keep,
    // as the new copy is already in place.
    for (size_t i = 0; i + FKeepPerHost < copies.size(); ++i)
        ::unlink(copies[i].c_str());
    return true;
}

std::vector<std::string> TSettingsBackups::List(std::string_view pHost) const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error argument, a folder that doesn't exist yet gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(HostFolder(pHost), error)) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows links, so links need a test of their own.
        if (IsCopyName(name) && entry.is_regular_file(error) && !entry.is_symlink(error))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names)
        name = HostFolder(pHost) + "/" + name;
    return names;
}

std::string TSettingsBackups::Newest(std::string_view pHost) const {
    auto copies = List(pHost);
    // List sorts oldest first, so the last entry is the newest.
    return copies.empty() ? std::string() : copies.back();
}
