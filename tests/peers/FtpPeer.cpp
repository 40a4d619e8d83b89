/*
 * Runs a Python FTP server script as a child process and ties its life to one object. The
 * constructor prepares a root folder, spawns the script with two pipes as its standard streams and
 * blocks until the script reports its port. The input pipe then stays open until the destructor
 * closes it as the signal to finish. The file methods bypass FTP and work on the config folder
 * directly.
 */
#include "tests/peers/FtpPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

// A failed mkdtemp, pipe or spawn returns early and leaves FPort at 0.
TFtpPeer::TFtpPeer(const std::vector<std::string>& pOptions, std::string pRoot)
    : FRoot(std::move(pRoot)) {
    if (FRoot.empty()) {
        std::string pattern = std::filesystem::temp_directory_path() / "rovan-ftp-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        FRoot = pattern;
        FOwnRoot = true;
    }
    std::filesystem::create_directories(FRoot + "/config");
    std::vector<std::string> args{
        "/usr/bin/python3", FTP_SERVER_SCRIPT, "--root",        FRoot, "--user", User,
        "--password",       Password,          "--max-seconds", "60"};
    args.insert(args.end(), pOptions.begin(), pOptions.end());
    // These pointers refer into the strings of args, so args must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies survive.
    // A child holding in[1] would never see its own input end.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    FStdin = in[1];
    if (rc != 0) {
        FPid = -1;
        ::close(out[0]);
        return;
    }
    // The server prints "PORT <n>" once it listens.
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    // The 15 s limit applies to each byte, not to the line.
    while (::poll(&fd, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0)
        FPort = std::atoi(line.c_str() + 5);
}

TFtpPeer::~TFtpPeer() {
    if (FStdin >= 0)
        ::close(FStdin); // the server ends when its input closes
    if (FPid > 0 && !Ended()) {
        // Allows about 3 s (300 waits of 10 ms) before the kill.
        for (int i = 0; i < 300 && !Ended(); ++i)
            ::usleep(10000);
        if (!Ended()) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    if (FOwnRoot) {
        std::error_code ignored;
        std::filesystem::remove_all(FRoot, ignored);
    }
}

bool TFtpPeer::Ended() {
    if (FPid <= 0)
        return true;
    if (::waitpid(FPid, nullptr, WNOHANG) != FPid)
        return false;
    // A reaped pid may be reused by the system, so it is forgotten and can no longer be killed.
    FPid = -1;
    return true;
}

void TFtpPeer::PutFile(const std::string& pBytes) const {
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << pBytes;
}

std::string TFtpPeer::StoredFile() const {
    std::ifstream file(FilePath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> TFtpPeer::OtherFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(FRoot + "/config", error))
        if (entry.path().filename() != "settings_1.cfg")
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}
