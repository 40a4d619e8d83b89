/*
 * Builds the session for one transfer from the program's settings and a host; fields not set here,
 * such as RemoteFile, keep their defaults.
 */
#include "Config_ROVAN/FtpLogin.h"

TFtpSessionSettings FtpSessionSettings(const TProgramSettings& pProgram, std::string pHost) {
    TFtpSessionSettings session;
    session.Host = std::move(pHost);
    session.Port = static_cast<unsigned>(pProgram.FtpPort);
    session.User = pProgram.FtpUser.toStdString();
    session.Password = pProgram.FtpPassword.toStdString();
    session.ConnectTimeoutMs = pProgram.FtpConnectTimeoutMs;
    session.ReadTimeoutMs = pProgram.FtpReadTimeoutMs;
    return session;
}
