/*
 * Runs the settings load and save functions against a real INI file on disk. The fixture redirects
 * the configuration folder before each test, so a test starts without a settings file. A test then
 * saves or loads under a program name and checks the returned structure, the bytes of the file or
 * its permission bits. The boolean given to load and save decides whether the FTP login is kept in
 * the file.
 */
#include "desktop/ProgramSettings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstdlib>

namespace {

// A failed stat gives 0, which equals neither 0600 nor 0700, so a missing path fails the
// comparison.
unsigned Mode(const QString& pPath) {
    struct stat info {};
    if (::stat(pPath.toLocal8Bit().constData(), &info) != 0)
        return 0;
    // The mask drops the file type but keeps the set-id and sticky bits: a regular file's 0100600
    // becomes 0600.
    return info.st_mode & 07777;
}

// Points the per-user configuration folder at a fresh temporary folder.
class ProgramSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
        // unusable folder.
        ASSERT_TRUE(FHome.isValid());
        // The variable belongs to the whole process and outlives the test; the next SetUp
        // overwrites it.
        setenv("XDG_CONFIG_HOME", FHome.path().toLocal8Bit().constData(), 1);
    }
    QTemporaryDir FHome;
};

TEST_F(ProgramSettingsTest, CreatesThePrivateFileWithTheDefaults) {
    const auto settings = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    EXPECT_EQ(settings.FtpUser, QStringLiteral("RovanCfg"));
    EXPECT_EQ(settings.FtpPassword, QStringLiteral("Wobra7k42"));
    EXPECT_EQ(settings.FtpPort, 21);
    EXPECT_EQ(settings.FtpConnectTimeoutMs, 5000);
    EXPECT_EQ(settings.FtpReadTimeoutMs, 4000);
    const QString path = ProgramSettingsPath(QStringLiteral("Config_ROVAN"));
    EXPECT_TRUE(path.startsWith(FHome.path()));
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(Mode(QFileInfo(path).path()), 0700);
}

TEST_F(ProgramSettingsTest, ReadsWhatWasSavedAndTightensLoosePermissions) {
    TProgramSettings settings;
    settings.FtpUser = QStringLiteral("tech");
    settings.FtpPassword = QStringLiteral("s3cret");
    settings.FtpPort = 2121;
    settings.FtpConnectTimeoutMs = 7000;
    settings.FtpReadTimeoutMs = 2500;
    settings.SupportEmail = QStringLiteral("help@example.com");
    ASSERT_TRUE(SaveProgramSettings(QStringLiteral("Config_ROVAN"), settings, true));
    const QString path = ProgramSettingsPath(QStringLiteral("Config_ROVAN"));
    // Turns 0600 into 0604, so the final check passes only if the load restores the mode.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther);
    const auto back = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    EXPECT_EQ(back.FtpUser, settings.FtpUser);
    EXPECT_EQ(back.FtpPassword, settings.FtpPassword);
    EXPECT_EQ(back.FtpPort, 2121);
    EXPECT_EQ(back.FtpConnectTimeoutMs, 7000);
    EXPECT_EQ(back.FtpReadTimeoutMs, 2500);
    EXPECT_EQ(back.SupportEmail, settings.SupportEmail);
    EXPECT_EQ(Mode(path), 0600);
}

TEST_F(ProgramSettingsTest, TheTestProgramKeepsNoLogin) {
    LoadProgramSettings(QStringLiteral("Test_ROVAN"), false);
    QFile file(ProgramSettingsPath(QStringLiteral("Test_ROVAN")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Finding this key first shows that the file was really written; an empty file would pass the
    // password check too.
    EXPECT_TRUE(text.contains("SupportEmail"));
    EXPECT_FALSE(text.contains("Password"));
}

TEST_F(ProgramSettingsTest, AnInvalidPortKeepsTheDefault) {
    TProgramSettings settings;
    // Above 65535, the highest TCP port. The save accepts it and the load falls back to 21.
    settings.FtpPort = 70000;
    ASSERT_TRUE(SaveProgramSettings(QStringLiteral("Config_ROVAN"), settings, true));
    EXPECT_EQ(LoadProgramSettings(QStringLiteral("Config_ROVAN"), true).FtpPort, 21);
}

TEST_F(ProgramSettingsTest, ATimeOutOutOfRangeKeepsTheDefault) {
    // Zero would let a transfer wait for ever; ten minutes is the most taken.
    const struct {
        const char* FText;
        int FConnectMs;
        int FReadMs;
    } cases[] = {{"0", 5000, 4000},    {"-1", 5000, 4000}, {"600001", 5000, 4000},
                 {"soon", 5000, 4000}, {"1", 1, 1},        {"600000", 600000, 600000}};
    for (const auto& c : cases) {
        // Rewriting the defaults in each round keeps one case's text from reaching the next.
        ASSERT_TRUE(SaveProgramSettings(QStringLiteral("Config_ROVAN"), TProgramSettings(), true));
        {
            // The inner scope matters: QSettings writes pending changes when destroyed, so the
            // file is complete before the load below.
            QSettings file(ProgramSettingsPath(QStringLiteral("Config_ROVAN")),
                           QSettings::IniFormat);
            file.setValue(QStringLiteral("Ftp/ConnectTimeoutMs"), QString::fromLatin1(c.FText));
            file.setValue(QStringLiteral("Ftp/ReadTimeoutMs"), QString::fromLatin1(c.FText));
        }
        const auto back = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
        EXPECT_EQ(back.FtpConnectTimeoutMs, c.FConnectMs) << c.FText;
        EXPECT_EQ(back.FtpReadTimeoutMs, c.FReadMs) << c.FText;
    }
}

} // namespace
