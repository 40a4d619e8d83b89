/*
 * Checks how a program's settings travel to and from a per-user file, including the file's
 * permissions. Each test gets its own temporary configuration folder, so loading first meets no
 * file and has to create one with defaults. The other tests save or load, then look at the values
 * read back, at the raw text or at the mode bits on disk. The flag passed to both calls decides
 * whether login fields belong in the file.
 */
#include "ProgramSettings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstdlib>

namespace {

// Returns the permission bits without the file type, or 0 when stat fails, which matches none of
// the modes expected below.
unsigned Mode(const QString& pPath) {
    struct stat info {};
    if (::stat(pPath.toLocal8Bit().constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Points the per-user configuration folder at a fresh temporary folder.
class ProgramSettingsTest : public testing::Test {
protected:
    // Must run before any settings call, as the path is derived from this variable; the last
    // argument, 1, replaces a value already set.
    void SetUp() override {
        ASSERT_TRUE(FHome.isValid());
        setenv("XDG_CONFIG_HOME", FHome.path().toLocal8Bit().constData(), 1);
    }
    QTemporaryDir FHome;
};

TEST_F(ProgramSettingsTest, CreatesThePrivateFileWithTheDefaults) {
    const auto settings = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    EXPECT_EQ(settings.FtpUser, QStringLiteral("RovanCfg"));
    EXPECT_EQ(settings.FtpPassword, QStringLiteral("Wobra7k42"));
    EXPECT_EQ(settings.FtpPort, 21);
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
    settings.SupportEmail = QStringLiteral("help@example.com");
    ASSERT_TRUE(SaveProgramSettings(QStringLiteral("Config_ROVAN"), settings, true));
    const QString path = ProgramSettingsPath(QStringLiteral("Config_ROVAN"));
    // Adds read access for others, so the 0600 checked at the end can only come from the load that
    // follows.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther);
    const auto back = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    EXPECT_EQ(back.FtpUser, settings.FtpUser);
    EXPECT_EQ(back.FtpPassword, settings.FtpPassword);
    EXPECT_EQ(back.FtpPort, 2121);
    EXPECT_EQ(back.SupportEmail, settings.SupportEmail);
    EXPECT_EQ(Mode(path), 0600);
}

TEST_F(ProgramSettingsTest, TheTestProgramKeepsNoLogin) {
    LoadProgramSettings(QStringLiteral("Test_ROVAN"), false);
    QFile file(ProgramSettingsPath(QStringLiteral("Test_ROVAN")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("SupportEmail"));
    EXPECT_FALSE(text.contains("Password"));
}

TEST_F(ProgramSettingsTest, AnInvalidPortKeepsTheDefault) {
    TProgramSettings settings;
    // Above 65535, the highest TCP port. Saving still reports success, and loading then gives 21.
    settings.FtpPort = 70000;
    ASSERT_TRUE(SaveProgramSettings(QStringLiteral("Config_ROVAN"), settings, true));
    EXPECT_EQ(LoadProgramSettings(QStringLiteral("Config_ROVAN"), true).FtpPort, 21);
}

} // namespace
