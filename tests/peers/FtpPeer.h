// pyftpdlib (tests/peers/ftp_server.py) standing in for the gateway's FTP server, for the
// life of one test. Started with posix_spawn, whose start ThreadSanitizer can follow; it
// ends when its input closes, and is killed by its pid if it does not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TFtpPeer {
public:
    // pOptions go to the script as they are (--truncate-stored, --refuse-rename, ...).
    // pRoot: the folder the login sees; empty for a fresh temporary folder of the peer's
    // own, removed with it. A server started again on the same root finds what the last
    // one left.
    explicit TFtpPeer(const std::vector<std::string>& pOptions = {}, std::string pRoot = {});
    ~TFtpPeer();
    TFtpPeer(const TFtpPeer&) = delete;
    TFtpPeer& operator=(const TFtpPeer&) = delete;

    // 0 when the server did not start.
    int Port() const { return FPort; }
    const std::string& Root() const { return FRoot; }
    // True once the server process has ended (it ends by itself on some faults).
    bool Ended();

    // The settings file on the server, and the other files of its folder.
    std::string FilePath() const { return FRoot + "/config/settings_1.cfg"; }
    void PutFile(const std::string& pBytes) const;
    std::string StoredFile() const;
    std::vector<std::string> OtherFiles() const;

    static constexpr const char* User = "RovanCfg";
    static constexpr const char* Password = "Wobra7k42";

private:
    std::string FRoot;
    bool FOwnRoot = false;
    pid_t FPid = -1;
    int FStdin = -1;
    int FPort = 0;
};
