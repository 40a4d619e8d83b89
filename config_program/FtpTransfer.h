// Moving the gateway's settings file by FTP (libcurl underneath): one blocking download
// or upload per call, for a background thread.
#pragma once

#include <string>
#include <string_view>

struct TFtpSessionSettings {
    std::string Host; // host name or IPv4/IPv6 literal
    unsigned Port = 21;
    std::string User;
    std::string Password;
    long ConnectTimeoutMs = 0; // 0: none of our own, the system's connect attempt decides
    long ReadTimeoutMs = 4000; // how long to wait for the gateway's answers and data
    std::string RemoteFile = "config/settings_1.cfg"; // relative to the login directory
};

// Files larger than this are refused: a settings file is a few kilobytes.
constexpr size_t MaxSettingsDownload = 1024 * 1024;

// True for a host name (letters, digits, hyphens and dots in labels of at most 63
// characters) or an IPv4/IPv6 literal; anything else could change the URL or path.
bool IsValidFtpHost(std::string_view pHost);

// Fetches the remote file in ASCII type over an active-mode data connection.
bool FtpGetFile(const TFtpSessionSettings& pSession, std::string& pBytes, std::string& pError);

// Stores the bytes as the remote file (replacing it) in ASCII type, active mode.
bool FtpPutFile(const TFtpSessionSettings& pSession, std::string_view pBytes, std::string& pError);
