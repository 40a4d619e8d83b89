/*
 * Keeps each program's settings in an INI file of its own inside one folder per user. Loading
 * starts from the defaults of TProgramSettings, writes them out when no file exists yet, then
 * replaces them with what the file holds where that is usable. Loading and saving both go through
 * MakePrivate first, and the FTP entries are read and written just when pFtp is set.
 */
#include "desktop/ProgramSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

constexpr int MaxTimeoutMs = 10 * 60 * 1000;

constexpr QFileDevice::Permissions OwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions OwnerOnlyDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// GenericConfigLocation adds no application name, so the folder does not depend on what the
// program calls itself to Qt.
QString SettingsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ROVAN");
}

// False means the folder could not be made; a file that does not exist yet is no failure.
bool MakePrivate(const QString& pPath) {
    const QString folder = SettingsFolder();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, OwnerOnlyDir);
    if (QFileInfo::exists(pPath))
        QFile::setPermissions(pPath, OwnerOnlyFile);
    return true;
}

// A time-out in milliseconds, or pDefault when the file holds none or one out of range:
// zero would mean "wait for ever" to the transfer, and more than ten minutes is a typo.
int TimeoutMs(const QSettings& pFile, const QString& pKey, int pDefault) {
    bool ok = false;
    // Text that is no number clears ok. 600000 is still taken; 0, -1 and 600001 give pDefault.
    const int value = pFile.value(pKey, pDefault).toInt(&ok);
    return ok && value > 0 && value <= MaxTimeoutMs ? value : pDefault;
}

} // namespace

QString ProgramSettingsPath(const QString& pProgramName) {
    return SettingsFolder() + QLatin1Char('/') + pProgramName + QStringLiteral(".conf");
}

TProgramSettings LoadProgramSettings(const QString& pProgramName, bool pFtp) {
    const QString path = ProgramSettingsPath(pProgramName);
    TProgramSettings settings;
    if (!MakePrivate(path))
        return settings;
    // The result is not needed: without a file, each value() below returns its default.
    if (!QFileInfo::exists(path))
        SaveProgramSettings(pProgramName, settings, pFtp);
    QSettings file(path, QSettings::IniFormat);
    settings.Copyright =
        file.value(QStringLiteral("About/Copyright"), settings.Copyright).toString();
    settings.SupportEmail =
        file.value(QStringLiteral("About/SupportEmail"), settings.SupportEmail).toString();
    if (!pFtp)
        return settings;
    settings.FtpUser = file.value(QStringLiteral("Ftp/User"), settings.FtpUser).toString();
    settings.FtpPassword =
        file.value(QStringLiteral("Ftp/Password"), settings.FtpPassword).toString();
    bool ok = false;
    const int port = file.value(QStringLiteral("Ftp/Port"), settings.FtpPort).toInt(&ok);
    // 1 to 65535 pass; 0, 65536 or a text that is no number leave the default port.
    if (ok && port > 0 && port < 65536)
        settings.FtpPort = port;
    settings.FtpConnectTimeoutMs =
        TimeoutMs(file, QStringLiteral("Ftp/ConnectTimeoutMs"), settings.FtpConnectTimeoutMs);
    settings.FtpReadTimeoutMs =
        TimeoutMs(file, QStringLiteral("Ftp/ReadTimeoutMs"), settings.FtpReadTimeoutMs);
    return settings;
}

bool SaveProgramSettings(const QString& pProgramName, const TProgramSettings& pSettings,
                         bool pFtp) {
    const QString path = ProgramSettingsPath(pProgramName);
    if (!MakePrivate(path))
        return false;
    {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(QStringLiteral("About/Copyright"), pSettings.Copyright);
        file.setValue(QStringLiteral("About/SupportEmail"), pSettings.SupportEmail);
        if (pFtp) {
            file.setValue(QStringLiteral("Ftp/User"), pSettings.FtpUser);
            file.setValue(QStringLiteral("Ftp/Password"), pSettings.FtpPassword);
            file.setValue(QStringLiteral("Ftp/Port"), pSettings.FtpPort);
            file.setValue(QStringLiteral("Ftp/ConnectTimeoutMs"), pSettings.FtpConnectTimeoutMs);
            file.setValue(QStringLiteral("Ftp/ReadTimeoutMs"), pSettings.FtpReadTimeoutMs);
        }
        // Writes now, so that status() can report a failed write.
        file.sync();
        if (file.status() != QSettings::NoError)
            return false;
    }
    // MakePrivate passes over a file that does not exist yet, so one just created by sync() gets
    // its mode here.
    return QFile::setPermissions(path, OwnerOnlyFile);
}
