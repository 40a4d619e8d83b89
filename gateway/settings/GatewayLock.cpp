/*
 * Holds an exclusive flock on one lock file per gateway. Acquire makes the locks folder and the
 * file, then retries a non-blocking flock until it succeeds, pStop ends the wait or the deadline
 * passes. The winner writes a line about itself into the file, which a waiter reads back when its
 * time runs out. The descriptor in FFd stands for the lock: it is set only once the flock is
 * taken, and Release unlocks and closes it. The file stays on disk between holders, so its
 * presence alone doesn't mean that the gateway is locked.
 */
#include "gateway/settings/GatewayLock.h"

#include "gateway/settings/SettingsBackups.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

std::string ProgramName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? std::string("?") : name;
}

std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

} // namespace

std::string TGatewayLock::LockPath(const std::string& pRoot, const std::string& pHost,
                                   unsigned pPort) {
    return pRoot + "/locks/" + TSettingsBackups::HostFolderName(pHost) + "+" +
           std::to_string(pPort) + ".lock";
}

bool TGatewayLock::Acquire(const std::string& pRoot, const std::string& pHost, unsigned pPort,
                           std::chrono::milliseconds pWait, std::string& pHolder,
                           std::string& pError, const std::function<bool()>& pStop) {
    Release();
    const std::string path = LockPath(pRoot, pHost, pPort);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) {
        pError = std::filesystem::path(path).parent_path().string() + ": " + error.message();
        return false;
    }
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
    // The file is opened without O_TRUNC because it may hold the line of the present holder, which
    // a waiter still has to read. O_CLOEXEC keeps a program started meanwhile from inheriting the
    // descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        pError = path + ": " + std::strerror(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + pWait;
    for (;;) {
        // LOCK_NB makes this a poll, so that pStop and the deadline are looked at between
        // attempts; even with a pWait of zero one attempt is made.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            pError = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (pStop && pStop()) {
            ::close(fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            char text[256] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            // Empty when the holder has the lock but hasn't written its line yet.
            pHolder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
            while (!pHolder.empty() && (pHolder.back() == '\n' || pHolder.back() == '\r'))
                pHolder.pop_back();
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Who holds it, for a writer that waits in vain.
    const std::string holder =
        ProgramName() + " (pid " + std::to_string(::getpid()) + ") dal " + Now() + "\n";
    // Emptied first, or a shorter line would keep the tail of a longer one before it. A failed
    // write doesn't matter to the lock, only to what a waiter is told.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.data(), holder.size(), 0);
    }
    FFd = fd;
    return true;
}

void TGatewayLock::Release() {
    if (FFd < 0)
        return;
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
    FFd = -1;
}
