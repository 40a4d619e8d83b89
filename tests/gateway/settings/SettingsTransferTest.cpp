// Reading and saving the gateway's settings file against pyftpdlib, with the faults a
// gateway shows: refused logins and stores, stalls, truncated or changed files, refused
// renames and a server that dies half way through an upload.
#include "gateway/settings/SettingsTransfer.h"
#include "gateway/settings/GatewayLock.h"
#include "gateway/settings/SettingsBackups.h"
#include "tests/peers/FtpPeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

const std::string Sample = "# gateway settings\r\n"
                           "CONFIG_VERSION=1.7\r\n"
                           "FOO=bar\r\n"
                           "\r\n"
                           "HDLC_ADDR_1=17\r\n"
                           "MB_SLAVE_ID=007\r\n"
                           "text without equals\r\n"
                           "LAST_UNKNOWN=\xE8\r\n";

long long MsSince(TClock::time_point pStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - pStart).count();
}

mode_t Mode(const std::string& pPath) {
    struct stat info {};
    return ::stat(pPath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A loopback listener that takes connections into its backlog and never answers: the
// banner of an FTP server that hangs.
class TSilentListener {
public:
    TSilentListener() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(FSocket, 4) == 0 &&
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            FPort = ntohs(address.sin_port);
    }
    ~TSilentListener() {
        if (FSocket >= 0)
            ::close(FSocket);
    }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};

// A loopback listener that answers every connection with an HTTP error and closes it:
// another service found at the port the FTP session was given. Serves until destroyed,
// each wait bounded.
class TOtherServiceListener {
public:
    TOtherServiceListener() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(FSocket, 4) == 0 &&
            ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            FPort = ntohs(address.sin_port);
        FThread = std::thread([this] {
            while (!FStop) {
                pollfd fd{FSocket, POLLIN, 0};
                if (::poll(&fd, 1, 50) <= 0)
                    continue;
                const int client = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                [[maybe_unused]] const ssize_t sent = ::send(client, reply, sizeof reply - 1, 0);
                ::shutdown(client, SHUT_RDWR);
                ::close(client);
            }
        });
    }
    ~TOtherServiceListener() {
        FStop = true;
        FThread.join();
        if (FSocket >= 0)
            ::close(FSocket);
    }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A loopback port with nothing listening: bound for a moment, then closed.
int ClosedPort() {
    return TSilentListener().Port();
}

class SettingsTransferTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path() / "rovan-backups-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        FBackups = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FBackups); }

    TFtpSessionSettings Session(int pPort, const char* pPassword = TFtpPeer::Password) const {
        TFtpSessionSettings session;
        session.Host = "127.0.0.1";
        session.Port = static_cast<unsigned>(pPort);
        session.User = TFtpPeer::User;
        session.Password = pPassword;
        session.ConnectTimeoutMs = 5000;
        session.ReadTimeoutMs = 4000;
        return session;
    }

    // The sample as the gateway's file, read, and with MB_SLAVE_ID changed to 9.
    TSettingsFile EditedSample(TSettingsTransfer& pTransfer) const {
        TSettingsReadOutcome read = pTransfer.Read();
        EXPECT_EQ(read.Result, rsRead) << read.Detail;
        EXPECT_TRUE(read.File.Store("MB_SLAVE_ID", "9"));
        return read.File;
    }

    std::string FBackups;
};

// What pyftpdlib stores for the edited sample: CR LF from the wire becomes LF.
const std::string SavedSample = [] {
    std::string saved = Sample;
    saved.replace(saved.find("MB_SLAVE_ID=007"), 15, "MB_SLAVE_ID=9");
    for (size_t at = saved.find("\r\n"); at != std::string::npos; at = saved.find("\r\n", at))
        saved.erase(at, 1);
    return saved;
}();

TEST_F(SettingsTransferTest, ReadDecodesTheFileAndKeepsAPrivateCopyFirst) {
    TFtpPeer gateway;
    ASSERT_GT(gateway.Port(), 0);
    gateway.PutFile(Sample);
    TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
    const TSettingsReadOutcome outcome = transfer.Read();
    ASSERT_EQ(outcome.Result, rsRead) << outcome.Detail;
    EXPECT_EQ(outcome.File.Value("HDLC_ADDR_1"), "17");
    EXPECT_EQ(outcome.File.Value("LAST_UNKNOWN"), "\xC3\xA8");
    EXPECT_EQ(outcome.File.Lines().size(), 8u);
    // The copy holds the bytes as they came (the client turns no line ends), privately.
    ASSERT_FALSE(outcome.BackupPath.empty()) << outcome.BackupError;
    EXPECT_EQ(outcome.BackupPath, TSettingsBackups(FBackups).Newest(
                                      "127.0.0.1", static_cast<unsigned>(gateway.Port())));
    std::ifstream copy(outcome.BackupPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), Sample);
    EXPECT_EQ(Mode(outcome.BackupPath), mode_t{0600});
    EXPECT_EQ(Mode(std::filesystem::path(outcome.BackupPath).parent_path()), mode_t{0700});
}

TEST_F(SettingsTransferTest, ReadFailuresSayWhyAndKeepNoFile) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    TFtpPeer empty;
    TFtpPeer stalled({"--stall-retr"});
    stalled.PutFile(Sample);
    TFtpPeer huge;
    huge.PutFile(Sample + std::string(1024 * 1024, 'x'));
    TSilentListener silent;
    ASSERT_GT(silent.Port(), 0);
    TOtherServiceListener web;
    ASSERT_GT(web.Port(), 0);
    const struct {
        const char* FName;
        TFtpSessionSettings FSession;
        TSettingsReadResult FResult;
        TFtpFailure FFailure;
        long long FMinimumMs; // a stalled gateway is given the read time-out
    } cases[] = {
        {"wrong password", Session(gateway.Port(), "wrong"), rsDownloadFailed, ffLoginRefused, 0},
        {"missing file", Session(empty.Port()), rsDownloadFailed, ffFileMissing, 0},
        {"closed port", Session(ClosedPort()), rsDownloadFailed, ffRefused, 0},
        {"another service at the port", Session(web.Port()), rsDownloadFailed, ffNotFtp, 0},
        {"server never answers", Session(silent.Port()), rsDownloadFailed, ffTimeout, 3500},
        {"download never answered", Session(stalled.Port()), rsDownloadFailed, ffTimeout, 3500},
        {"file over 1 MiB", Session(huge.Port()), rsDownloadFailed, ffTooLarge, 0},
        {"address with a path",
         [&] {
             auto session = Session(gateway.Port());
             session.Host = "127.0.0.1/config";
             return session;
         }(),
         rsInvalidHost, ffInvalidHost, 0},
    };
    for (const auto& c : cases) {
        TSettingsTransfer transfer(c.FSession, FBackups);
        const auto start = TClock::now();
        const TSettingsReadOutcome outcome = transfer.Read();
        const long long elapsed = MsSince(start);
        EXPECT_EQ(outcome.Result, c.FResult) << c.FName << ": " << outcome.Detail;
        EXPECT_EQ(outcome.Failure, c.FFailure) << c.FName << ": " << outcome.Detail;
        EXPECT_FALSE(outcome.Detail.empty()) << c.FName;
        EXPECT_TRUE(outcome.File.Lines().empty()) << c.FName;
        EXPECT_TRUE(outcome.BackupPath.empty()) << c.FName;
        EXPECT_GE(elapsed, c.FMinimumMs) << c.FName;
        EXPECT_LT(elapsed, 15000) << c.FName;
    }
    // Nothing that failed left a local copy.
    EXPECT_TRUE(TSettingsBackups(FBackups)
                    .List("127.0.0.1", static_cast<unsigned>(gateway.Port()))
                    .empty());
}

// Two gateways at one address, told apart by their identity: each read's copy goes to its
// own gateway's folder, and a save names the copy of its own gateway as the one before.
TEST_F(SettingsTransferTest, CopiesGoToTheGatewayTheFileCameFrom) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    std::string identity = "00:1a:2b:3c:4d:5e";
    auto transfer = [&] {
        auto made = std::make_unique<TSettingsTransfer>(Session(gateway.Port()), FBackups);
        made->SetIdentityLookup([&](const std::string& pHost) {
            EXPECT_EQ(pHost, "127.0.0.1");
            return identity;
        });
        return made;
    };
    const TSettingsReadOutcome first = transfer()->Read();
    ASSERT_EQ(first.Result, rsRead) << first.Detail;
    EXPECT_EQ(first.Identity, identity);
    const TSettingsBackups backups(FBackups);
    EXPECT_EQ(std::filesystem::path(first.BackupPath).parent_path(),
              backups.GatewayFolder("127.0.0.1", static_cast<unsigned>(gateway.Port()), identity));

    identity = "00:1a:2b:3c:4d:5f";
    const TSettingsFile edited = EditedSample(*transfer());
    const std::string second =
        backups.Newest("127.0.0.1", static_cast<unsigned>(gateway.Port()), identity);
    EXPECT_NE(second, first.BackupPath);
    EXPECT_EQ(std::filesystem::path(second).parent_path(),
              backups.GatewayFolder("127.0.0.1", static_cast<unsigned>(gateway.Port()), identity));
    const TSettingsSaveOutcome saved = transfer()->Save(edited);
    ASSERT_EQ(saved.Result, ssSaved) << saved.Detail;
    EXPECT_EQ(saved.BackupBefore, second);
    // The first gateway's copies are untouched by the second's read and save.
    EXPECT_EQ(backups.List("127.0.0.1", static_cast<unsigned>(gateway.Port()), "00:1a:2b:3c:4d:5e"),
              std::vector<std::string>{first.BackupPath});
    EXPECT_TRUE(backups.List("127.0.0.1", static_cast<unsigned>(gateway.Port())).empty());
}

// A gateway that takes the connection and never answers is given the read time-out
// once, not once for each step of the save.
TEST_F(SettingsTransferTest, ASaveWaitsOnASilentGatewayOnce) {
    TSilentListener silent;
    ASSERT_GT(silent.Port(), 0);
    TSettingsFile file;
    file.SetLines({"CONFIG_VERSION=1.7", "MB_SLAVE_ID=9"});
    const auto start = TClock::now();
    const TSettingsSaveOutcome outcome =
        TSettingsTransfer(Session(silent.Port()), FBackups).Save(file);
    const long long elapsed = MsSince(start);
    std::printf("a save to a silent gateway failed after %lld ms\n", elapsed);
    EXPECT_EQ(outcome.Result, ssUploadFailed) << outcome.Detail;
    EXPECT_EQ(outcome.Failure, ffTimeout) << outcome.Detail;
    EXPECT_GE(elapsed, 3500);
    EXPECT_LT(elapsed, 7500);
}

// Before anything reaches the gateway's folder: no server, another service, a login
// the gateway refuses. Each says so, and the gateway's file is as it was.
TEST_F(SettingsTransferTest, SaveFailuresBeforeTheUploadSayWhy) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    TOtherServiceListener web;
    ASSERT_GT(web.Port(), 0);
    TSettingsFile file;
    file.SetLines({"CONFIG_VERSION=1.7", "MB_SLAVE_ID=9"});
    const struct {
        const char* FName;
        TFtpSessionSettings FSession;
        TFtpFailure FFailure;
    } cases[] = {
        {"closed port", Session(ClosedPort()), ffRefused},
        {"another service at the port", Session(web.Port()), ffNotFtp},
        {"wrong password", Session(gateway.Port(), "wrong"), ffLoginRefused},
    };
    for (const auto& c : cases) {
        const TSettingsSaveOutcome outcome = TSettingsTransfer(c.FSession, FBackups).Save(file);
        EXPECT_EQ(outcome.Result, ssUploadFailed) << c.FName << ": " << outcome.Detail;
        EXPECT_EQ(outcome.Failure, c.FFailure) << c.FName << ": " << outcome.Detail;
    }
    EXPECT_EQ(gateway.StoredFile(), Sample);
    EXPECT_TRUE(gateway.OtherFiles().empty());
}

// A save while another program on this machine holds the gateway's lock waits for it
// within the session's time-outs, then gives up saying who holds it; the gateway's file is
// not touched. Another program's change since the read is never overwritten.
TEST_F(SettingsTransferTest, ASaveWaitsForTheGatewaysLockAndNeverOverwritesAnotherChange) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    TFtpSessionSettings session = Session(gateway.Port());
    session.ConnectTimeoutMs = 200;
    session.ReadTimeoutMs = 200;
    TSettingsTransfer transfer(session, FBackups);
    const TSettingsFile edited = EditedSample(transfer);
    {
        TGatewayLock held;
        std::string holder, error;
        ASSERT_TRUE(held.Acquire(FBackups, "127.0.0.1", static_cast<unsigned>(gateway.Port()),
                                 std::chrono::milliseconds(0), holder, error))
            << error;
        const auto start = std::chrono::steady_clock::now();
        const TSettingsSaveOutcome locked = transfer.Save(edited);
        EXPECT_EQ(locked.Result, ssUploadFailed);
        EXPECT_EQ(locked.Failure, ffLocked);
        EXPECT_NE(locked.Detail.find("pid " + std::to_string(::getpid())), std::string::npos)
            << locked.Detail;
        // It waited (twice the session's time-outs, at least a second each), not forever.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(gateway.StoredFile(), Sample);
    }
    // Another program changes the file after our read: our save leaves its change.
    const std::string theirs = Sample + "MB_MAP_TYPE=1\r\n";
    gateway.PutFile(theirs);
    const TSettingsSaveOutcome changed = transfer.Save(edited);
    EXPECT_EQ(changed.Result, ssUploadFailed);
    EXPECT_EQ(changed.Failure, ffChangedMeanwhile);
    EXPECT_EQ(SaveFailureReason(changed), "modificato da un altro programma nel frattempo");
    EXPECT_EQ(gateway.StoredFile(), theirs);
    EXPECT_TRUE(gateway.OtherFiles().empty());
    // Read again, the change goes through.
    const TSettingsFile again = EditedSample(transfer);
    EXPECT_EQ(transfer.Save(again).Result, ssSaved);
}

// The user's words for each outcome: one text per reason, none for a success, and the
// address and port in front.
TEST(SettingsFailureTexts, EachReasonHasItsOwnText) {
    std::set<std::string> texts;
    for (int failure = ffInvalidHost; failure <= ffOther; ++failure) {
        TSettingsReadOutcome read;
        read.Result = rsDownloadFailed;
        read.Failure = static_cast<TFtpFailure>(failure);
        const std::string text = ReadFailureReason(read);
        EXPECT_FALSE(text.empty()) << failure;
        EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
        TSettingsSaveOutcome save;
        save.Result = ssUploadFailed;
        save.Failure = read.Failure;
        EXPECT_EQ(SaveFailureReason(save), text);
    }
    TSettingsReadOutcome undecodable;
    undecodable.Result = rsUndecodable;
    EXPECT_TRUE(texts.insert(ReadFailureReason(undecodable)).second);
    TSettingsReadOutcome read;
    read.Result = rsRead;
    EXPECT_EQ(ReadFailureReason(read), "");
    TSettingsSaveOutcome differs;
    differs.Result = ssReReadDiffers;
    EXPECT_EQ(SaveFailureReason(differs), "");
    TFtpSessionSettings session;
    session.Host = "127.0.0.1";
    session.Port = 2121;
    EXPECT_EQ(FailureLine(session, "x"), "127.0.0.1:2121: x");
}

TEST_F(SettingsTransferTest, SaveRenamesIntoPlaceAndVerifiesTheReRead) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
    const TSettingsFile edited = EditedSample(transfer);
    const std::string before =
        TSettingsBackups(FBackups).Newest("127.0.0.1", static_cast<unsigned>(gateway.Port()));
    ASSERT_FALSE(before.empty());
    const TSettingsSaveOutcome outcome = transfer.Save(edited);
    ASSERT_EQ(outcome.Result, ssSaved) << outcome.Detail;
    EXPECT_EQ(gateway.StoredFile(), SavedSample);
    EXPECT_TRUE(gateway.OtherFiles().empty()); // renamed into place
    EXPECT_FALSE(outcome.Report.RenameRefused);
    EXPECT_EQ(outcome.Report.TemporaryName.rfind("settings_1.cfg.tmp-", 0), 0u);
    EXPECT_EQ(outcome.Report.StoredSize, static_cast<long long>(SavedSample.size()));
    EXPECT_EQ(outcome.ReRead.Lines(), edited.Lines());
    EXPECT_EQ(outcome.BackupBefore, before);
    // The re-read is kept as the newest copy.
    EXPECT_NE(outcome.ReReadBackup, before);
    EXPECT_EQ(outcome.ReReadBackup, TSettingsBackups(FBackups).Newest(
                                        "127.0.0.1", static_cast<unsigned>(gateway.Port())));
}

TEST_F(SettingsTransferTest, SaveFailuresLeaveTheGatewaysFileWhole) {
    const struct {
        const char* FName;
        std::vector<std::string> FOptions;
        TSettingsSaveResult FResult;
        bool FUntouched;      // the gateway still holds its old file
        bool FCleanedUp;      // no temporary file stays on the gateway
        long long FMinimumMs; // a stalled gateway is given the read time-out
        TFtpFailure FFailure;
    } cases[] = {
        {"store refused", {"--read-only"}, ssUploadFailed, true, true, 0, ffStoreRefused},
        {"gateway changed the file",
         {"--mangle-stored"},
         ssUploadFailed,
         true,
         true,
         0,
         ffSizeMismatch},
        {"gateway loses the stored file",
         {"--drop-stored"},
         ssUploadFailed,
         true,
         true,
         0,
         ffSizeMismatch},
        {"re-read fails", {"--drop-renamed"}, ssReReadFailed, false, true, 0, ffFileMissing},
        {"gateway dies half way through the upload",
         {"--die-in-stor", "1"},
         ssUploadFailed,
         true,
         false,
         0,
         ffConnectionLost},
        {"upload stalls", {"--stall-stor"}, ssUploadFailed, true, false, 3500, ffWriteTimeout},
        {"gateway keeps half the file and answers 226",
         {"--truncate-stored"},
         ssUploadFailed,
         true,
         true,
         0,
         ffSizeMismatch},
        {"without SIZE, gateway keeps half the file and answers 226",
         {"--no-size", "--truncate-stored"},
         ssUploadFailed,
         true,
         true,
         0,
         ffSizeMismatch},
        {"without SIZE, gateway keeps half the file and refuses renames",
         {"--no-size", "--truncate-stored", "--refuse-rename"},
         ssUploadFailed,
         true,
         true,
         0,
         ffSizeMismatch},
        {"rename refused", {"--refuse-rename"}, ssUploadFailed, true, true, 0, ffStoreRefused},
        {"without SIZE, rename refused",
         {"--no-size", "--refuse-rename"},
         ssUploadFailed,
         true,
         true,
         0,
         ffStoreRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FName);
        TFtpPeer gateway(c.FOptions);
        gateway.PutFile(Sample);
        // A read first, with its copy.
        TSettingsTransfer reader(Session(gateway.Port()), FBackups);
        const TSettingsFile edited = EditedSample(reader);
        TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
        const auto start = TClock::now();
        const TSettingsSaveOutcome outcome = transfer.Save(edited);
        const long long elapsed = MsSince(start);
        std::printf("save failure \"%s\" reported after %lld ms: %s\n", c.FName, elapsed,
                    outcome.Detail.c_str());
        EXPECT_EQ(outcome.Result, c.FResult) << outcome.Detail;
        EXPECT_EQ(outcome.Failure, c.FFailure) << outcome.Detail;
        EXPECT_FALSE(outcome.Detail.empty());
        EXPECT_EQ(outcome.BackupBefore, TSettingsBackups(FBackups).Newest(
                                            "127.0.0.1", static_cast<unsigned>(gateway.Port())));
        EXPECT_FALSE(outcome.BackupBefore.empty());
        // However the save broke off, the gateway holds its old file or none broken.
        if (c.FUntouched) {
            EXPECT_EQ(gateway.StoredFile(), Sample);
        }
        if (c.FCleanedUp) {
            EXPECT_TRUE(gateway.OtherFiles().empty());
        }
        // Where a refused rename is the cause, the outcome says so.
        const bool refusesRenames = std::find(c.FOptions.begin(), c.FOptions.end(),
                                              "--refuse-rename") != c.FOptions.end() &&
                                    std::find(c.FOptions.begin(), c.FOptions.end(),
                                              "--truncate-stored") == c.FOptions.end();
        EXPECT_EQ(outcome.Report.RenameRefused, refusesRenames);
        EXPECT_GE(elapsed, c.FMinimumMs);
        EXPECT_LT(elapsed, 15000);
    }
}

// A gateway without SIZE: the copy is read back before the rename, and a whole one is
// renamed into place.
TEST_F(SettingsTransferTest, WithoutSizeTheCopyIsReadBackThenRenamed) {
    TFtpPeer gateway({"--no-size"});
    gateway.PutFile(Sample);
    TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
    const TSettingsSaveOutcome outcome = transfer.Save(EditedSample(transfer));
    ASSERT_EQ(outcome.Result, ssSaved) << outcome.Detail;
    EXPECT_EQ(outcome.Report.StoredSize, -1);
    EXPECT_TRUE(outcome.Report.ReadBack);
    EXPECT_EQ(gateway.StoredFile(), SavedSample);
    EXPECT_TRUE(gateway.OtherFiles().empty());
}

// A gateway that died in an upload leaves its temporary file: the next session removes
// it, whether it reads or saves, and never takes it for the settings file.
TEST_F(SettingsTransferTest, TheNextSessionRemovesACopyADeadUploadLeft) {
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "a save follows" : "a read follows");
        std::string leftover;
        TFtpPeer dying({"--die-in-stor", "1"});
        dying.PutFile(Sample);
        TSettingsTransfer first(Session(dying.Port()), FBackups);
        const TSettingsFile edited = EditedSample(first);
        const TSettingsSaveOutcome died = first.Save(edited);
        ASSERT_EQ(died.Result, ssUploadFailed) << died.Detail;
        ASSERT_EQ(dying.OtherFiles(), std::vector<std::string>{died.Report.TemporaryName});
        EXPECT_EQ(dying.StoredFile(), Sample);

        // The gateway back, with the same folder.
        TFtpPeer gateway({}, dying.Root());
        TSettingsTransfer next(Session(gateway.Port()), FBackups);
        if (save) {
            const TSettingsSaveOutcome outcome = next.Save(edited);
            ASSERT_EQ(outcome.Result, ssSaved) << outcome.Detail;
            EXPECT_EQ(outcome.Report.RemovedLeftovers,
                      std::vector<std::string>{died.Report.TemporaryName});
            EXPECT_EQ(gateway.StoredFile(), SavedSample);
        } else {
            const TSettingsReadOutcome outcome = next.Read();
            ASSERT_EQ(outcome.Result, rsRead) << outcome.Detail;
            EXPECT_EQ(outcome.RemovedLeftovers,
                      std::vector<std::string>{died.Report.TemporaryName});
            EXPECT_EQ(outcome.File.Value("MB_SLAVE_ID"), "007");
            EXPECT_EQ(gateway.StoredFile(), Sample);
        }
        EXPECT_TRUE(gateway.OtherFiles().empty());
    }
}

// No save without a local copy of the file it replaces: where none can be kept (a folder of
// copies that cannot be made), nothing is sent.
TEST_F(SettingsTransferTest, NothingIsSavedWithoutACopyOfWhatItReplaces) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    // A regular file where the gateway's folder of copies would go (the lock's folder can
    // be made).
    std::ofstream(
        FBackups + "/" +
        TSettingsBackups::GatewayFolderName("127.0.0.1", static_cast<unsigned>(gateway.Port()), {}))
        << "not a folder";
    TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
    transfer.SetIdentityLookup([](const std::string&) { return std::string(); });
    const TSettingsReadOutcome read = transfer.Read();
    ASSERT_EQ(read.Result, rsRead) << read.Detail;
    EXPECT_FALSE(read.BackupError.empty());
    TSettingsFile edited = read.File;
    ASSERT_TRUE(edited.Store("MB_SLAVE_ID", "9"));
    const TSettingsSaveOutcome save = transfer.Save(edited);
    EXPECT_EQ(save.Result, ssUploadFailed);
    EXPECT_EQ(save.Failure, ffNoLocalCopy) << save.Detail;
    EXPECT_EQ(gateway.StoredFile(), Sample);
    EXPECT_TRUE(gateway.OtherFiles().empty());
}

// A read leaves the temporary files alone while a save to the gateway runs on this machine
// (it holds the gateway's lock): one of them may be that save's own.
TEST_F(SettingsTransferTest, AReadLeavesTheTemporaryFilesWhileASaveRuns) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    const std::string temporary = "settings_1.cfg.tmp-0123abcd";
    std::ofstream(gateway.Root() + "/config/" + temporary, std::ios::binary) << Sample;
    {
        TGatewayLock saving;
        std::string holder, error;
        ASSERT_TRUE(saving.Acquire(FBackups, "127.0.0.1", static_cast<unsigned>(gateway.Port()),
                                   std::chrono::milliseconds(0), holder, error))
            << error;
        const TSettingsReadOutcome read =
            TSettingsTransfer(Session(gateway.Port()), FBackups).Read();
        ASSERT_EQ(read.Result, rsRead) << read.Detail;
        EXPECT_TRUE(read.RemovedLeftovers.empty());
        EXPECT_EQ(gateway.OtherFiles(), std::vector<std::string>{temporary});
    }
    const TSettingsReadOutcome read = TSettingsTransfer(Session(gateway.Port()), FBackups).Read();
    ASSERT_EQ(read.Result, rsRead) << read.Detail;
    EXPECT_EQ(read.RemovedLeftovers, std::vector<std::string>{temporary});
    EXPECT_TRUE(gateway.OtherFiles().empty());
}

TEST_F(SettingsTransferTest, AReReadThatDiffersNamesTheKeys) {
    TFtpPeer gateway({"--alter-renamed"});
    gateway.PutFile(Sample);
    TSettingsTransfer transfer(Session(gateway.Port()), FBackups);
    TSettingsFile edited = EditedSample(transfer);
    ASSERT_TRUE(edited.Store("HDLC_ADDR_1", "21"));
    const TSettingsSaveOutcome outcome = transfer.Save(edited);
    ASSERT_EQ(outcome.Result, ssReReadDiffers) << outcome.Detail;
    EXPECT_EQ(outcome.Differing, (std::vector<std::string>{"MB_SLAVE_ID", "MANGLED"}));
    EXPECT_TRUE(outcome.ReRead.Lines().empty());
    // What the gateway holds now is kept too, beside the copy from before the save.
    EXPECT_FALSE(outcome.ReReadBackup.empty());
    EXPECT_NE(outcome.ReReadBackup, outcome.BackupBefore);
    EXPECT_NE(gateway.StoredFile().find("MB_SLAVE_ID=1\n"), std::string::npos);
}

TEST_F(SettingsTransferTest, NothingIsSentForABadAddressOrAnUnwritableFile) {
    TFtpPeer gateway;
    gateway.PutFile(Sample);
    TSettingsFile file;
    file.SetLines({"CONFIG_VERSION=1.7", "MB_SLAVE_ID=9"});
    auto session = Session(gateway.Port());
    session.Host = "127.0.0.1/config";
    EXPECT_EQ(TSettingsTransfer(session, FBackups).Save(file).Result, ssInvalidHost);
    // A line holding a line break would become two settings on the gateway.
    file.SetLines({"CONFIG_VERSION=1.7", "MB_SLAVE_ID=9\r\nX=1"});
    const TSettingsSaveOutcome outcome =
        TSettingsTransfer(Session(gateway.Port()), FBackups).Save(file);
    EXPECT_EQ(outcome.Result, ssUnwritable);
    EXPECT_FALSE(outcome.Detail.empty());
    EXPECT_EQ(gateway.StoredFile(), Sample);
    EXPECT_TRUE(gateway.OtherFiles().empty());
}

// A cancel from another thread ends a wait on the gateway at once, long before the
// time-outs would; every later call is cancelled without being sent.
TEST_F(SettingsTransferTest, ACancelEndsTheWaitOnTheGateway) {
    TSilentListener silent;
    TFtpPeer stalled({"--stall-stor"});
    stalled.PutFile(Sample);
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save with a stalled upload" : "read from a silent server");
        TSettingsTransfer transfer(Session(save ? stalled.Port() : silent.Port()), FBackups);
        TSettingsFile edited;
        edited.SetLines({"CONFIG_VERSION=1.7", "MB_SLAVE_ID=9"});
        TClock::time_point cancelled;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancelled = TClock::now();
            transfer.Cancel();
        });
        const bool wasCancelled = save ? transfer.Save(edited).Result == ssCancelled
                                       : transfer.Read().Result == rsCancelled;
        const auto returned = TClock::now();
        canceller.join();
        const long long afterCancel =
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled).count();
        EXPECT_TRUE(wasCancelled);
        std::printf("returned %lld ms after the cancel\n", afterCancel);
        EXPECT_LT(afterCancel, 2000);
        const auto start = TClock::now();
        EXPECT_EQ(transfer.Read().Result, rsCancelled);
        EXPECT_LT(MsSince(start), 1000);
    }
    EXPECT_EQ(stalled.StoredFile(), Sample);
}

} // namespace
