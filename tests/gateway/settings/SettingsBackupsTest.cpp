/*
 * Checks where copies of a gateway's settings are kept, how they are named and which of them
 * belong to a gateway. The name tests work on texts alone: address, port and identity become a
 * folder name, and paths are turned back into a gateway or a time. The fixture tests write real
 * copies under a temporary folder, then list them and inspect their contents, number and
 * permissions. Keep has to come first there, because it creates the folders, skips repeated bytes
 * and removes the oldest copies beyond the limit.
 */
#include "gateway/settings/SettingsBackups.h"

#include "common/TextCodec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A folder of its own for each test, removed afterwards.
class SettingsBackupsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string constant. If it
        // fails, the assertion keeps the test body from running with an empty FBase.
        char name[] = "/tmp/rovan-backups-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        FBase = name;
    }
    void TearDown() override { std::filesystem::remove_all(FBase); }

    // Uses lstat so that a link is examined itself and not its target. The mask removes the file
    // type and leaves the permission bits. A path that cannot be examined gives 0, which matches
    // none of the modes expected below.
    static mode_t Mode(const std::string& pPath) {
        struct stat info {};
        return ::lstat(pPath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    std::string FBase;
};

// Letters become lower case and characters that could form a path become "_". A name starting with
// a dot gets "_" in front, so ".." can no longer mean the parent folder: "../../etc" turns into
// "_.._.._etc". An empty host still gives a usable name.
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
    // Long hosts are cut to 200 characters, which leaves room for the port and the identity in a
    // file name.
    EXPECT_EQ(TSettingsBackups::HostFolderName(std::string(300, 'a')).size(), 200u);
}

// The folder name is the address, "+" and the port, then "@" and the identity if there is one.
// Since both separators are replaced inside the address, the first of each can be relied on to
// split the name again.
TEST(SettingsBackupsNames, AGatewayIsItsAddressItsPortAndItsIdentity) {
    struct {
        const char* FHost;
        unsigned FPort;
        const char* FIdentity;
        const char* FFolder;
    } cases[] = {
        {"192.168.1.50", 21, "", "192.168.1.50+21"},
        {"192.168.1.50", 21, "00:1a:2b:3c:4d:5e", "192.168.1.50+21@00-1a-2b-3c-4d-5e"},
        {"127.0.0.1", 26101, "", "127.0.0.1+26101"},
        {"192.168.1.50", 21, "../x", "192.168.1.50+21@_.._x"},
        // The address never brings an "@" or a "+" of its own.
        {"a@b", 21, "c", "a_b+21@c"},
        {"a+b", 2121, "", "a_b+2121"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSettingsBackups::GatewayFolderName(c.FHost, c.FPort, c.FIdentity), c.FFolder)
            << c.FHost << " " << c.FIdentity;
    // And back, for the user; copies kept before ports were told apart say so.
    struct {
        const char* FPath;
        const char* FGateway;
    } back[] = {
        {"/r/192.168.1.50+21@00-1a-2b-3c-4d-5e/settings_1-x.cfg",
         "192.168.1.50:21, MAC 00-1a-2b-3c-4d-5e"},
        {"/r/127.0.0.1+26101/settings_1-x.cfg", "127.0.0.1:26101"},
        {"/r/192.168.1.50/settings_1-x.cfg", "192.168.1.50 (porta non nota)"},
        {"/r/192.168.1.50@00-1a-2b-3c-4d-5e/settings_1-x.cfg",
         "192.168.1.50, MAC 00-1a-2b-3c-4d-5e"},
    };
    // Only the folder's name counts here, not the file's. The conversion is not exact: the colons
    // of a hardware address were stored as "-" and stay that way.
    for (const auto& c : back)
        EXPECT_EQ(TSettingsBackups::GatewayOfCopy(c.FPath), c.FGateway) << c.FPath;
    // Address and port must match, while any identity is accepted. A folder without a port belongs
    // to no particular port, so it does not match.
    EXPECT_TRUE(TSettingsBackups::IsCopyOf("/r/127.0.0.1+26101/x.cfg", "127.0.0.1", 26101));
    EXPECT_TRUE(TSettingsBackups::IsCopyOf("/r/127.0.0.1+26101@aa/x.cfg", "127.0.0.1", 26101));
    EXPECT_FALSE(TSettingsBackups::IsCopyOf("/r/127.0.0.1+26102/x.cfg", "127.0.0.1", 26101));
    EXPECT_FALSE(TSettingsBackups::IsCopyOf("/r/127.0.0.1/x.cfg", "127.0.0.1", 26101));
}

// The time comes from the name alone, so these files need not exist. The fraction is dropped:
// 03:04:05 is 11045 seconds after midnight, and 1735776000 + 11045 = 1735787045. Prefix, digits,
// zone letter and extension must all fit.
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
        // When the name is refused, the test makes no demand on the time variable, so callers
        // should go by the result first.
        if (c.FValid) {
            EXPECT_EQ(utc, c.FUtc) << c.FPath;
        }
    }
}

TEST(NeighbourTable, GivesTheCompleteHardwareAddressOfTheHost) {
    // Laid out like the ARP table of Linux. An entry with 0x0 in Flags gives nothing even if a
    // hardware address is shown. The entries with 0x2 and 0x6 count, and both have the bit of
    // value 2 set.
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

// Gateways at one address (the factory address, or behind one NAT address at other ports)
// each keep their own slots. Copies kept before ports were told apart stay listed, and are
// a gateway's own only under its hardware address; nothing trims them.
TEST_F(SettingsBackupsTest, GatewaysSharingAnAddressKeepSlotsOfTheirOwn) {
    const std::string root = FBase + "/ROVAN/backups";
    TSettingsBackups backups(root, 3);
    const std::string host = "192.168.1.50";
    // Writes the file directly, because Keep would always put a port into the folder's name. The
    // time in the file name is older than any that Keep gives now, so these copies sort first.
    auto oldCopy = [&](const std::string& pFolder, const std::string& pBytes) {
        std::filesystem::create_directories(root + "/" + pFolder);
        const std::string path = root + "/" + pFolder + "/settings_1-20240101T000000.000000Z.cfg";
        std::ofstream(path, std::ios::binary) << pBytes;
        return path;
    };
    const std::string byAddress = oldCopy(host, "OLD=1\r\n");
    const std::string byIdentity = oldCopy(host + "@aa", "OLDAA=1\r\n");
    std::string path, error;
    // Three gateways share the address and are saved in turn, five times each. With a limit of 3
    // each must end with its own last three, which a limit shared by the address would not give.
    // The texts differ because repeated bytes make no new copy.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(backups.Keep(host, 21, "aa", "A=" + std::to_string(i) + "\r\n", path, error))
            << error;
        ASSERT_TRUE(backups.Keep(host, 21, "bb", "B=" + std::to_string(i) + "\r\n", path, error))
            << error;
        ASSERT_TRUE(backups.Keep(host, 2121, "", "C=" + std::to_string(i) + "\r\n", path, error))
            << error;
    }
    EXPECT_EQ(Mode(root + "/192.168.1.50+21@aa"), 0700u);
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
    // By default the list also takes in the folder named by the address alone. Passing false
    // leaves that one out but keeps the one with this gateway's hardware address.
    EXPECT_EQ(contents(backups.List(host, 21, "aa")),
              (TTexts{"OLD=1\r\n", "OLDAA=1\r\n", "A=3\r\n", "A=4\r\n", "A=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host, 21, "aa", false)),
              (TTexts{"OLDAA=1\r\n", "A=3\r\n", "A=4\r\n", "A=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host, 21, "bb", false)),
              (TTexts{"B=3\r\n", "B=4\r\n", "B=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host, 2121, "", false)),
              (TTexts{"C=3\r\n", "C=4\r\n", "C=5\r\n"}));
    EXPECT_EQ(contents(backups.List(host, 2121)),
              (TTexts{"OLD=1\r\n", "C=3\r\n", "C=4\r\n", "C=5\r\n"}));
    EXPECT_EQ(backups.Newest(host, 2121), backups.List(host, 2121).back());
    EXPECT_EQ(backups.Newest(host, 80), ""); // the copy by address alone is nobody's for sure
    // Three copies for each of the three gateways and the two old ones: 3 * 3 + 2 = 11.
    EXPECT_EQ(backups.ListAtAddress(host).size(), 11u);
    EXPECT_TRUE(backups.ListAtAddress("192.168.1.5").empty()); // not a prefix match
    // The old copies were never trimmed.
    EXPECT_TRUE(std::filesystem::exists(byAddress));
    EXPECT_TRUE(std::filesystem::exists(byIdentity));
}

TEST_F(SettingsBackupsTest, DefaultFolderFollowsXdgStateHome) {
    const char* old = std::getenv("XDG_STATE_HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer is only tested for null, to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("XDG_STATE_HOME", FBase.c_str(), 1);
    EXPECT_EQ(TSettingsBackups::DefaultRootFolder(), FBase + "/ROVAN/backups");
    ::setenv("XDG_STATE_HOME", "relative/path", 1); // not absolute: ignored
    // Needs HOME to be set, as a string cannot be built from a null pointer.
    EXPECT_EQ(TSettingsBackups::DefaultRootFolder(),
              std::string(std::getenv("HOME")) + "/.local/state/ROVAN/backups");
    // The environment belongs to the whole process, so later tests would see the change. The
    // checks above do not end the test when they fail, so this point is still reached.
    if (old)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

TEST_F(SettingsBackupsTest, KeepsPrivateCopiesNewestLastWithinTheLimit) {
    const std::string root = FBase + "/ROVAN/backups";
    TSettingsBackups backups(root, 3);
    std::string path, error;
    ASSERT_TRUE(backups.Keep("10.0.0.1", 21, "", "CONFIG_VERSION=1.7\r\nA=1\r\n", path, error))
        << error;
    EXPECT_EQ(Mode(FBase + "/ROVAN"), 0700u);
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/10.0.0.1+21"), 0700u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(backups.Newest("10.0.0.1", 21), path);

    // The same bytes again make no new copy.
    std::string again;
    ASSERT_TRUE(backups.Keep("10.0.0.1", 21, "", "CONFIG_VERSION=1.7\r\nA=1\r\n", again, error));
    // Keep succeeds and gives the path of the copy that already exists, so a caller can name it as
    // usual.
    EXPECT_EQ(again, path);
    EXPECT_EQ(backups.List("10.0.0.1", 21).size(), 1u);

    // With the first copy this makes five different texts. Keeping three removes the first two,
    // which leaves A=3 to A=5.
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(
            backups.Keep("10.0.0.1", 21, "", "A=" + std::to_string(i) + "\r\n", path, error));
    const auto copies = backups.List("10.0.0.1", 21);
    // Has to end the test on failure, because the loop below uses the same index for the three
    // expected texts.
    ASSERT_EQ(copies.size(), 3u); // the oldest went first
    const char* expected[] = {"A=3\r\n", "A=4\r\n", "A=5\r\n"};
    for (size_t i = 0; i < copies.size(); ++i) {
        std::string bytes;
        ASSERT_TRUE(ReadFileBytes(copies[i], bytes, error)) << error;
        EXPECT_EQ(bytes, expected[i]);
        EXPECT_EQ(Mode(copies[i]), 0600u);
    }
    // Another gateway has copies of its own.
    EXPECT_TRUE(backups.List("10.0.0.2", 21).empty());
    EXPECT_EQ(backups.Newest("10.0.0.2", 21), "");
    // Nothing but whole copies is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(root + "/10.0.0.1+21"))
        ++files;
    // Counts everything in the folder, so a temporary file left behind by Keep would show up
    // although List might pass over it.
    EXPECT_EQ(files, 3u);
}

TEST_F(SettingsBackupsTest, LoosePermissionsAreTightenedAndLinksRefused) {
    const std::string root = FBase + "/ROVAN/backups";
    // The folders exist before Keep runs, with wider permissions than it would give them. It must
    // correct those as well as set the mode of folders it creates.
    std::filesystem::create_directories(root + "/10.0.0.1+21");
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/10.0.0.1+21").c_str(), 0777);
    TSettingsBackups backups(root);
    std::string path, error;
    ASSERT_TRUE(backups.Keep("10.0.0.1", 21, "", "A=1\r\n", path, error)) << error;
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/10.0.0.1+21"), 0700u);

    // A link in place of a gateway's folder would send the copies elsewhere.
    const std::string elsewhere = FBase + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    // The link has exactly the name Keep would use for this gateway and leads to a real folder, so
    // simply testing for a folder would accept it.
    std::filesystem::create_directory_symlink(elsewhere, root + "/10.0.0.2+21");
    EXPECT_FALSE(backups.Keep("10.0.0.2", 21, "", "A=1\r\n", path, error));
    EXPECT_FALSE(error.empty());
    // A refusal alone is not enough: nothing may have been written through the link before the
    // error was noticed.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

} // namespace
