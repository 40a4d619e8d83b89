#include "gateway/settings/SettingsBackups.h"

#include "common/TextCodec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A folder of its own for each test, removed afterwards.
class SettingsBackupsTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/rovan-backups-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        FBase = name;
    }
    void TearDown() override { std::filesystem::remove_all(FBase); }

    static mode_t Mode(const std::string& pPath) {
        struct stat info {};
        return ::lstat(pPath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    std::string FBase;
};

TEST(SettingsBackupsNames, HostFoldersStayInsideTheRoot) {
    struct {
        const char* FHost;
        const char* FFolder;
    } cases[] = {
        {"192.168.1.50", "192.168.1.50"},
        {"Gateway-1.Plant", "gateway-1.plant"},
        {"fe80::1", "fe80__1"},
        {"..", "_.."},
        {".", "_."},
        {"../../etc", "_.._.._etc"},
        {"/etc/passwd", "_etc_passwd"},
        {"", "_"},
        {"a b\nc", "a_b_c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSettingsBackups::HostFolderName(c.FHost), c.FFolder) << c.FHost;
    EXPECT_EQ(TSettingsBackups::HostFolderName(std::string(300, 'a')).size(), 200u);
}

TEST(SettingsBackupsNames, AGatewaysIdentityFollowsItsAddress) {
    struct {
        const char* FHost;
        const char* FIdentity;
        const char* FFolder;
    } cases[] = {
        {"192.168.1.50", "", "192.168.1.50"},
        {"192.168.1.50", "00:1a:2b:3c:4d:5e", "192.168.1.50@00-1a-2b-3c-4d-5e"},
        {"192.168.1.50", "../x", "192.168.1.50@_.._x"},
        {"a@b", "c", "a_b@c"}, // the address never brings an "@" of its own
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSettingsBackups::GatewayFolderName(c.FHost, c.FIdentity), c.FFolder)
            << c.FHost << " " << c.FIdentity;
    // And back, for the user.
    EXPECT_EQ(TSettingsBackups::GatewayOfCopy("/r/192.168.1.50@00-1a-2b-3c-4d-5e/settings_1-x.cfg"),
              "192.168.1.50, MAC 00-1a-2b-3c-4d-5e");
    EXPECT_EQ(TSettingsBackups::GatewayOfCopy("/r/192.168.1.50/settings_1-x.cfg"), "192.168.1.50");
}

TEST(SettingsBackupsNames, ACopysNameGivesTheTimeItWasRead) {
    struct {
        const char* FPath;
        bool FValid;
        std::time_t FUtc;
    } cases[] = {
        {"/x/settings_1-20250102T030405.123456Z.cfg", true, 1735787045},
        {"settings_1-19700101T000000.000000Z.cfg", true, 0},
        {"/x/settings_1-20250102T030405.123456.cfg", false, 0}, // no zone
        {"/x/settings_1-2025010T030405.123456Z.cfg", false, 0},
        {"/x/other-20250102T030405.123456Z.cfg", false, 0},
        {"/x/settings_1-20250102T030405.123456Z.txt", false, 0},
    };
    for (const auto& c : cases) {
        std::time_t utc = -1;
        EXPECT_EQ(TSettingsBackups::CopyTime(c.FPath, utc), c.FValid) << c.FPath;
        if (c.FValid) {
            EXPECT_EQ(utc, c.FUtc) << c.FPath;
        }
    }
}

TEST(NeighbourTable, GivesTheCompleteHardwareAddressOfTheHost) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.50     0x1         0x2         00:1A:2B:3C:4D:5E     *        eth0\n"
        "192.168.1.5      0x1         0x2         00:11:22:33:44:55     *        eth0\n"
        "192.168.1.60     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "192.168.1.70     0x1         0x0         00:aa:bb:cc:dd:ee     *        eth0\n"
        "192.168.1.80     0x1         0x6         00:aa:bb:cc:dd:ff     *        eth0";
    struct {
        const char* FHost;
        const char* FMac;
    } cases[] = {
        {"192.168.1.50", "00:1a:2b:3c:4d:5e"}, // lower case
        {"192.168.1.5", "00:11:22:33:44:55"},  // not a prefix of .50
        {"192.168.1.60", ""},                  // still asking
        {"192.168.1.70", ""},                  // not answered
        {"192.168.1.80", "00:aa:bb:cc:dd:ff"}, // last line, no line break
        {"127.0.0.1", ""},
        {"IP", ""}, // the header is no entry
    };
    for (const auto& c : cases)
        EXPECT_EQ(NeighbourHardwareAddress(c.FHost, table), c.FMac) << c.FHost;
    EXPECT_EQ(NeighbourHardwareAddress("192.168.1.50", ""), "");
}

// Gateways at the factory address each keep their own slots; the copies kept by the
// address alone, before identities were kept, stay listed for each of them.
TEST_F(SettingsBackupsTest, GatewaysSharingAnAddressKeepSlotsOfTheirOwn) {
    const std::string root = FBase + "/ROVAN/backups";
    TSettingsBackups backups(root, 3);
    const std::string host = "192.168.1.50";
    std::string path, error;
    ASSERT_TRUE(backups.Keep(host, "OLD=1\r\n", path, error)) << error;
    const std::string old = path;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(backups.Keep(host, "aa", "A=" + std::to_string(i) + "\r\n", path, error))
            << error;
        ASSERT_TRUE(backups.Keep(host, "bb", "B=" + std::to_string(i) + "\r\n", path, error))
            << error;
    }
    EXPECT_EQ(Mode(root + "/192.168.1.50@aa"), 0700u);
    auto contents = [](const std::vector<std::string>& pCopies) {
        std::vector<std::string> texts;
        for (const auto& copy : pCopies) {
            std::string bytes, readError;
            EXPECT_TRUE(ReadFileBytes(copy, bytes, readError)) << readError;
            texts.push_back(bytes);
        }
        return texts;
    };
    using TTexts = std::vector<std::string>;
    EXPECT_EQ(contents(backups.List(host, "aa")),
              (TTexts{"OLD=1\r\n", "A=3\r\n", "A=4\r\n", "A=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host, "bb")),
              (TTexts{"OLD=1\r\n", "B=3\r\n", "B=4\r\n", "B=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host)), (TTexts{"OLD=1\r\n"}));
    EXPECT_EQ(backups.Newest(host, "aa"), backups.List(host, "aa").back());
    EXPECT_EQ(backups.ListAtAddress(host).size(), 7u);
    EXPECT_EQ(backups.ListAtAddress(host).front(), old);
    EXPECT_TRUE(backups.ListAtAddress("192.168.1.5").empty()); // not a prefix match
    // A gateway whose newest copy (by address alone) holds the bytes makes no new one.
    ASSERT_TRUE(backups.Keep(host, "cc", "OLD=1\r\n", path, error));
    EXPECT_EQ(path, old);
}

TEST_F(SettingsBackupsTest, DefaultFolderFollowsXdgStateHome) {
    const char* old = std::getenv("XDG_STATE_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_STATE_HOME", FBase.c_str(), 1);
    EXPECT_EQ(TSettingsBackups::DefaultRootFolder(), FBase + "/ROVAN/backups");
    ::setenv("XDG_STATE_HOME", "relative/path", 1); // not absolute: ignored
    EXPECT_EQ(TSettingsBackups::DefaultRootFolder(),
              std::string(std::getenv("HOME")) + "/.local/state/ROVAN/backups");
    if (old)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

TEST_F(SettingsBackupsTest, KeepsPrivateCopiesNewestLastWithinTheLimit) {
    const std::string root = FBase + "/ROVAN/backups";
    TSettingsBackups backups(root, 3);
    std::string path, error;
    ASSERT_TRUE(backups.Keep("10.0.0.1", "CONFIG_VERSION=1.7\r\nA=1\r\n", path, error)) << error;
    EXPECT_EQ(Mode(FBase + "/ROVAN"), 0700u);
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/10.0.0.1"), 0700u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(backups.Newest("10.0.0.1"), path);

    // The same bytes again make no new copy.
    std::string again;
    ASSERT_TRUE(backups.Keep("10.0.0.1", "CONFIG_VERSION=1.7\r\nA=1\r\n", again, error));
    EXPECT_EQ(again, path);
    EXPECT_EQ(backups.List("10.0.0.1").size(), 1u);

    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(backups.Keep("10.0.0.1", "A=" + std::to_string(i) + "\r\n", path, error));
    const auto copies = backups.List("10.0.0.1");
    ASSERT_EQ(copies.size(), 3u); // the oldest went first
    const char* expected[] = {"A=3\r\n", "A=4\r\n", "A=5\r\n"};
    for (size_t i = 0; i < copies.size(); ++i) {
        std::string bytes;
        ASSERT_TRUE(ReadFileBytes(copies[i], bytes, error)) << error;
        EXPECT_EQ(bytes, expected[i]);
        EXPECT_EQ(Mode(copies[i]), 0600u);
    }
    // Another gateway has copies of its own.
    EXPECT_TRUE(backups.List("10.0.0.2").empty());
    EXPECT_EQ(backups.Newest("10.0.0.2"), "");
    // Nothing but whole copies is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(root + "/10.0.0.1"))
        ++files;
    EXPECT_EQ(files, 3u);
}

TEST_F(SettingsBackupsTest, LoosePermissionsAreTightenedAndLinksRefused) {
    const std::string root = FBase + "/ROVAN/backups";
    std::filesystem::create_directories(root + "/10.0.0.1");
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/10.0.0.1").c_str(), 0777);
    TSettingsBackups backups(root);
    std::string path, error;
    ASSERT_TRUE(backups.Keep("10.0.0.1", "A=1\r\n", path, error)) << error;
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/10.0.0.1"), 0700u);

    // A link in place of a gateway's folder would send the copies elsewhere.
    const std::string elsewhere = FBase + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, root + "/10.0.0.2");
    EXPECT_FALSE(backups.Keep("10.0.0.2", "A=1\r\n", path, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

} // namespace
