/*
 * Starts a child program with pipes on its standard streams, exchanges text with it and ends it.
 * Start sets FPid and the parent's pipe ends; standard output then gathers in FBuffer, which Pump
 * fills and both ReadLine and ReadAll empty, so text left by one is found by the other. Time
 * limits become deadlines on the steady clock, and MsLeft gives what remains of them. Wait clears
 * FPid once the child is reaped, and Start refuses to run before that.
 */
#include "tools/gateway_sim/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using TSteady = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are cut
// off: 0.9 ms left counts as 0.
int MsLeft(TSteady::time_point pDeadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pDeadline - TSteady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Frees the actions on every way out of Start, its exceptions included.
struct TSpawnActions {
    posix_spawn_file_actions_t FActions;
    TSpawnActions() { posix_spawn_file_actions_init(&FActions); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
};

struct TSpawnAttributes {
    posix_spawnattr_t FAttributes;
    TSpawnAttributes() { posix_spawnattr_init(&FAttributes); }
    ~TSpawnAttributes() { posix_spawnattr_destroy(&FAttributes); }
};

// Appends what the descriptor holds now; false at its end.
bool ReadAvailable(int pFd, std::string& pBuffer) {
    // The loop ends only when read has nothing more to give, so the descriptor must be
    // non-blocking or this would hang on a quiet child.
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pFd, chunk, sizeof chunk);
        if (n > 0) {
            pBuffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        // An empty pipe is not the end, so it gives true; any other error is treated as the end.
        return errno == EAGAIN || errno == EWOULDBLOCK ? true : false;
    }
}

} // namespace

// Can take up to 2 seconds for SIGTERM and 5 more after SIGKILL.
TChildProcess::~TChildProcess() {
    if (FPid > 0)
        Terminate(2000);
    CloseFd(FStdin);
    CloseFd(FStdout);
    CloseFd(FStderr);
}

// Setting -1 makes a second call harmless; the old number may by then belong to another open file.
void TChildProcess::CloseFd(int& pFd) {
    if (pFd >= 0)
        ::close(pFd);
    pFd = -1;
}

void TChildProcess::Start(const std::vector<std::string>& pArgs, bool pCaptureStderr,
                          bool pOwnProcessGroup) {
    if (pArgs.empty() || FPid > 0)
        throw std::runtime_error("nothing to start");
    int in[2], out[2], err[2] = {-1, -1};
    // The child keeps only the dup2 copies made below, which lose the close-on-exec flag. If it
    // inherited in[1], it would hold its own input open and never see its end.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (pCaptureStderr && ::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    TSpawnActions actions;
    posix_spawn_file_actions_adddup2(&actions.FActions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions.FActions, out[1], 1);
    if (pCaptureStderr)
        posix_spawn_file_actions_adddup2(&actions.FActions, err[1], 2);
    // A parent that blocks or ignores signals for itself must not hand that on.
    TSpawnAttributes attributes;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes.FAttributes, &none);
    posix_spawnattr_setsigdefault(&attributes.FAttributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (pOwnProcessGroup) {
        // Group 0 means a new group whose id is the child's own pid, so a Ctrl-C at the terminal
        // for the parent's group does not reach it.
        posix_spawnattr_setpgroup(&attributes.FAttributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes.FAttributes, flags);
    std::vector<char*> argv;
    argv.reserve(pArgs.size() + 1);
    for (const auto& arg : pArgs)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path. It returns the error
    // number itself, hence strerror(rc) below.
    const int rc = posix_spawn(&pid, argv[0], &actions.FActions, &attributes.FAttributes,
                               argv.data(), environ);
    ::close(in[0]);
    ::close(out[1]);
    // The parent gives up the child's ends whether or not the start worked; with out[1] still open
    // here, FStdout would never report its end.
    if (err[1] >= 0)
        ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        if (err[0] >= 0)
            ::close(err[0]);
        throw std::runtime_error("cannot start " + pArgs[0] + ": " + std::strerror(rc));
    }
    FPid = pid;
    FStdin = in[1];
    FStdout = out[0];
    FStderr = err[0];
    FStdoutEnded = false;
    FBuffer.clear();
    ::fcntl(FStdout, F_SETFL, ::fcntl(FStdout, F_GETFL) | O_NONBLOCK);
    // ReadAvailable relies on both read ends being non-blocking. FStdin stays blocking, so
    // WriteStdin waits while the pipe is full.
    if (FStderr >= 0)
        ::fcntl(FStderr, F_SETFL, ::fcntl(FStderr, F_GETFL) | O_NONBLOCK);
}

// False means no more will come, but the last call may still have added text to FBuffer.
bool TChildProcess::Pump() {
    if (FStdout < 0 || FStdoutEnded)
        return false;
    if (!ReadAvailable(FStdout, FBuffer))
        FStdoutEnded = true;
    return !FStdoutEnded;
}

// With "ab\ncd" buffered, the first call gives "ab"; "cd" is given once the output has ended, and
// the next call returns false. After a time-out the unfinished line stays in FBuffer for a later
// call.
bool TChildProcess::ReadLine(std::string& pLine, int pTimeoutMs) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(pTimeoutMs);
    for (;;) {
        const size_t end = FBuffer.find('\n');
        if (end != std::string::npos) {
            pLine = FBuffer.substr(0, end);
            FBuffer.erase(0, end + 1);
            return true;
        }
        if (FStdout < 0 || FStdoutEnded) {
            if (FBuffer.empty())
                return false;
            pLine = std::move(FBuffer);
            FBuffer.clear();
            return true;
        }
        pollfd fd{FStdout, POLLIN, 0};
        const int ready = ::poll(&fd, 1, MsLeft(deadline));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0)
            Pump();
        else if (ready == 0 && MsLeft(deadline) == 0)
            return false;
    }
}

// Both pipes are watched together, since a child blocked on a full error pipe would never finish
// its output. On a time-out the output read so far stays in FBuffer, while error text is already
// in pStderr.
bool TChildProcess::ReadAll(std::string& pStdout, std::string& pStderr, int pTimeoutMs) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(pTimeoutMs);
    bool errEnded = FStderr < 0;
    while (!FStdoutEnded || !errEnded) {
        std::vector<pollfd> fds;
        if (!FStdoutEnded)
            fds.push_back({FStdout, POLLIN, 0});
        if (!errEnded)
            fds.push_back({FStderr, POLLIN, 0});
        const int left = MsLeft(deadline);
        if (left == 0)
            return false;
        if (::poll(fds.data(), fds.size(), left) < 0 && errno != EINTR)
            return false;
        for (const auto& fd : fds) {
            // A closed and drained pipe may report POLLHUP without POLLIN; it has to be read too,
            // or its end would go unnoticed. After an interrupted poll revents is still 0 and
            // nothing is read.
            if (!(fd.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (fd.fd == FStdout)
                Pump();
            else if (!ReadAvailable(FStderr, pStderr))
                errEnded = true;
        }
    }
    pStdout += FBuffer;
    FBuffer.clear();
    return true;
}

// A pipe may take only part of the text, so the rest is offered again from done. Once stdin is
// closed, only an empty text gives true.
bool TChildProcess::WriteStdin(const std::string& pText) {
    size_t done = 0;
    while (FStdin >= 0 && done < pText.size()) {
        const ssize_t n = ::write(FStdin, pText.data() + done, pText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return done == pText.size();
}

void TChildProcess::CloseStdin() {
    CloseFd(FStdin);
}

// waitpid has no time-out, so it is asked every 10 ms without blocking; a time-out of 0 still asks
// once. pStatus is the raw wait status, to be read with WIFEXITED and its kin.
bool TChildProcess::Wait(int pTimeoutMs, int& pStatus) {
    if (FPid <= 0)
        return false;
    const auto deadline = TSteady::now() + std::chrono::milliseconds(pTimeoutMs);
    for (;;) {
        const pid_t done = ::waitpid(FPid, &pStatus, WNOHANG);
        if (done == FPid || (done < 0 && errno != EINTR)) {
            // The system may reuse a reaped pid, so it is forgotten and later calls return at
            // once. This also covers a child that waitpid cannot find, with false as the result.
            FPid = -1;
            return done > 0;
        }
        if (MsLeft(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns the raw wait status; 0 also stands for no child to stop.
int TChildProcess::Terminate(int pGraceMs) {
    int status = 0;
    if (FPid <= 0)
        return status;
    ::kill(FPid, SIGTERM);
    if (Wait(pGraceMs, status))
        return status;
    ::kill(FPid, SIGKILL);
    Wait(5000, status);
    return status;
}
