// Settings of the programs themselves (not of the gateway), kept per user in
// "$XDG_CONFIG_HOME/ROVAN/<program>.conf", readable only by its owner because it
// holds the FTP password.
#pragma once

#include <QString>

struct TProgramSettings {
    // About box.
    QString Copyright = QStringLiteral("Copyright \u00A9 ROVAN gateway tools");
    QString SupportEmail = QStringLiteral("supporto@example.com");
    // The gateway's FTP login (configuration program).
    QString FtpUser = QStringLiteral("RovanCfg");
    QString FtpPassword = QStringLiteral("Wobra7k42");
    int FtpPort = 21;
    // How long a transfer waits for the gateway to take the connection, and then for
    // each of its answers and for data that stops flowing.
    int FtpConnectTimeoutMs = 5000;
    int FtpReadTimeoutMs = 4000;
};

// Path of the settings file of a program.
QString ProgramSettingsPath(const QString& pProgramName);

// Reads the settings; missing values keep their defaults. The file is created with the
// defaults when missing, so that a technician finds what can be set. The folder is
// made private (0700) and the file 0600 before anything is read or written.
// pFtp: the program has the FTP login settings (the configuration program).
TProgramSettings LoadProgramSettings(const QString& pProgramName, bool pFtp);

// Writes the settings (used by tests and by a technician's own tooling).
bool SaveProgramSettings(const QString& pProgramName, const TProgramSettings& pSettings, bool pFtp);
