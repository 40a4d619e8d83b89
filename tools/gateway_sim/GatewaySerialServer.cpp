#include "tools/gateway_sim/GatewaySerialServer.h"

#include "serial_link/Checksums.h"
#include "serial_link/MainThreadDispatcher.h"
#include "serial_link/ModbusConnection.h"
#include "serial_link/ModbusServer.h"
#include "tools/gateway_sim/GatewayImage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::runtime_error SystemError(const std::string& pWhat) {
    return std::runtime_error(pWhat + ": " + std::strerror(errno));
}

// The gateway's answers from the register image. One image is taken per query, so a
// reply never mixes two moments; the injected faults come first.
class TGatewayModbusServer final : public TModbusServer {
public:
    TGatewayModbusServer(const TRegisterSource& pSource, const TFaultSettings& pFaults,
                         std::function<bool(int)> pPause)
        : FSource(pSource), FFaults(pFaults), FPause(std::move(pPause)) {}

    void ProcessTransaction(TModbusTransaction& Transaction) override {
        // Broadcasts are never answered, and the gateway takes no writes: nothing to do.
        // A silent gateway reads the query and sends nothing back.
        if (Transaction.Info.Address == 0 || FFaults.FSilent)
            return;
        if (FFaults.FReplyDelayMs > 0 && !FPause(FFaults.FReplyDelayMs))
            return;
        FImage.clear();
        FFaultSent = false;
        TModbusServer::ProcessTransaction(Transaction);
    }

protected:
    // The gateway publishes and takes no writes: every other command is illegal.
    bool DoAcceptCommand(uint8_t Command) override { return Command == 3; }

    bool DoCanReadHoldingRegister(uint16_t RegAddr) override {
        if (FFaultSent)
            return true;
        if (const uint8_t code = InjectedMeterException(FFaults, RegAddr, 1); code != 0) {
            // The gateway's own codes (10, 11) go out as they are: the reply carries the
            // byte value of the exception.
            EmitExceptionReply(static_cast<TServerException>(code));
            FFaultSent = true;
            return true;
        }
        return RegAddr < GatewayImageSize;
    }

    uint16_t DoGetHoldingRegisterValue(uint16_t RegAddr) override {
        if (FImage.empty() && !FSource(0, static_cast<uint16_t>(GatewayImageSize), FImage))
            throw std::runtime_error("the register image is not there");
        return FImage.at(RegAddr);
    }

private:
    const TRegisterSource& FSource;
    const TFaultSettings& FFaults;
    std::function<bool(int)> FPause;
    std::vector<uint16_t> FImage;
    bool FFaultSent = false;
};

} // namespace

TGatewaySerialServer::TGatewaySerialServer(TRegisterSource pSource, TFaultSettings pFaults)
    : FSource(std::move(pSource)), FFaults(std::move(pFaults)) {}

TGatewaySerialServer::~TGatewaySerialServer() {
    Stop();
}

std::string TGatewaySerialServer::DefaultLinkFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return runtime;
    std::string folder = "/tmp/rovan-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw SystemError("cannot create " + folder);
    // /tmp is shared: the folder must be a real one of ours that nobody else can write.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throw SystemError(folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0)
        throw std::runtime_error(folder + " is not a private folder of this user");
    return folder;
}

void TGatewaySerialServer::Start(const std::string& pLinkPath, uint8_t pSlaveAddress,
                                 const TSerialServerLine& pLine) {
    Stop();
    FSlaveAddress = pSlaveAddress;
    FLine = pLine;
    if (!FLine.FDevice.empty()) {
        // A device of someone else's making (a paced line's end): opened by the link as
        // a program opens an adapter.
        FDevicePath = FLine.FDevice;
    } else {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FMaster < 0)
            throw SystemError("cannot create a pseudo-terminal");
        char name[128] = {};
        if (::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0 ||
            ::ptsname_r(FMaster, name, sizeof name) != 0) {
            const auto error = SystemError("cannot prepare the pseudo-terminal");
            Stop();
            throw error;
        }
        FDevicePath = name;
        FSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FSlave < 0) {
            const auto error = SystemError("cannot open " + FDevicePath);
            Stop();
            throw error;
        }
        // Raw until a program sets its own line: a fresh pseudo-terminal echoes and
        // rewrites line ends. The serial link reads the master end without blocking.
        termios settings{};
        ::tcgetattr(FSlave, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(FSlave, TCSANOW, &settings);
        ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
    }

    if (!pLinkPath.empty()) {
        try {
            LockLink(pLinkPath);
        } catch (...) {
            Stop();
            throw;
        }
        std::error_code error;
        const fs::file_status status = fs::symlink_status(pLinkPath, error);
        if (fs::exists(status) && !fs::is_symlink(status)) {
            Stop();
            throw std::runtime_error(pLinkPath + " exists and is not a link: not replaced");
        }
        if (fs::is_symlink(status))
            fs::remove(pLinkPath, error);
        fs::create_symlink(FDevicePath, pLinkPath, error);
        if (error) {
            Stop();
            throw std::runtime_error("cannot link " + pLinkPath + " to " + FDevicePath + ": " +
                                     error.message());
        }
        FLinkPath = pLinkPath;
    }

    {
        std::lock_guard lock(FLock);
        FStopping = false;
        FOpened = false;
        FOpenError.clear();
    }
    FThread = std::thread([this] { Serve(); });
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FOpened; });
    if (!FOpenError.empty()) {
        const std::string message = FOpenError;
        lock.unlock();
        Stop();
        throw std::runtime_error("the serial server did not start: " + message);
    }
}

void TGatewaySerialServer::Stop() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
    if (!FLinkPath.empty()) {
        // Only the link that still leads to this run's device.
        std::error_code error;
        if (fs::read_symlink(FLinkPath, error) == FDevicePath)
            fs::remove(FLinkPath, error);
        FLinkPath.clear();
    }
    if (FLinkLock >= 0) {
        // Removed while still held: whoever opens the name next makes a new lock file.
        ::unlink(FLinkLockPath.c_str());
        ::close(FLinkLock);
        FLinkLock = -1;
        FLinkLockPath.clear();
    }
    for (int* fd : {&FSlave, &FMaster})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void TGatewaySerialServer::LockLink(const std::string& pLinkPath) {
    const std::string lockPath = pLinkPath + ".lock";
    // A few rounds: the file may be removed by its last owner between the open and the
    // lock here, and a lock on a removed file guards nothing.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw SystemError("cannot create " + lockPath);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            char owner[32] = {};
            const ssize_t size = ::pread(fd, owner, sizeof owner - 1, 0);
            ::close(fd);
            if (error == EWOULDBLOCK) {
                std::string pid = size > 0 ? std::string(owner, static_cast<size_t>(size)) : "";
                while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
                    pid.pop_back();
                throw std::runtime_error(
                    pLinkPath + " belongs to another running rovan-gateway-sim" +
                    (pid.empty() ? std::string() : " (pid " + pid + ")") +
                    ": not replaced; stop that one or give another --serial-link");
            }
            errno = error;
            throw SystemError("cannot lock " + lockPath);
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::stat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
                // The pid is only for the message of a second server; the lock holds.
            }
            FLinkLock = fd;
            FLinkLockPath = lockPath;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("cannot lock " + lockPath + ": it keeps changing");
}

bool TGatewaySerialServer::SetSlaveAddress(uint8_t pAddress) {
    FSlaveAddress = pAddress;
    std::unique_lock lock(FLock);
    if (!FThread.joinable())
        return true;
    // The serving thread looks at the address between its waits of 100 ms; a refused
    // address is put back, which ends this wait too.
    FChanged.wait_for(lock, std::chrono::seconds(2), [&] {
        return FStopping || FServedAddress == pAddress || FSlaveAddress != pAddress;
    });
    return FServedAddress == pAddress;
}

bool TGatewaySerialServer::Pause(int pMs) {
    std::unique_lock lock(FLock);
    return !FChanged.wait_for(lock, std::chrono::milliseconds(pMs), [this] { return FStopping; });
}

void TGatewaySerialServer::Serve() {
    // Without an error handler, errors of the serial line go to the error output.
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TGatewayModbusServer server(FSource, FFaults, [this](int pMs) { return Pause(pMs); });
    uint8_t address = FSlaveAddress;
    std::string openError;
    // Frames the worker has taken in; it clears the line once when it starts, so the
    // server only counts as started once it has heard something after that.
    std::atomic<bool> heard{false};
    try {
        connection.OnFrameReceive = [&heard](TModbusConnection*, const TFrameData&) {
            heard = true;
        };
        connection.SetConnectionMode(cmServer);
        connection.SetBaudRate(FLine.FRate);
        connection.SetParity(FLine.FParity);
        connection.SetStopBits(sb1);
        if (FMaster >= 0) {
            connection.SetHookExistingPort(true);
            connection.OnGetHookedPortHandle = [this](TModbusConnection*, int& pHandle) {
                pHandle = FMaster;
            };
        } else {
            connection.SetPort(FDevicePath);
        }
        server.SetAddress(address);
        server.SetConnection(&connection);
        connection.Open();
        // A broadcast read: the server takes it in and leaves it unanswered, without the
        // line purge that follows a query for one address. One probe at a time, each given
        // a second, so that no second probe is still on the line when a program speaks; a
        // probe written before the worker's purge is lost and sent again (5 s at most).
        uint8_t probe[8] = {0, 3, 0, 0, 0, 1};
        const uint16_t crc = ComputeCRC16({probe, 6});
        probe[6] = static_cast<uint8_t>(crc & 0xFF);
        probe[7] = static_cast<uint8_t>(crc >> 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // On a device of its own the other end is not this server's to write to: the
        // worker's first purge is over after the 50 ms.
        if (FSlave < 0)
            heard = true;
        for (int attempt = 0; attempt < 5 && !heard; ++attempt) {
            if (::write(FSlave, probe, sizeof probe) != static_cast<ssize_t>(sizeof probe))
                throw SystemError("cannot write to " + FDevicePath);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!heard && std::chrono::steady_clock::now() < until)
                dispatcher.WaitAndProcess(std::chrono::milliseconds(50));
        }
        if (!heard)
            throw std::runtime_error("the serial server does not take in queries");
    } catch (const std::exception& e) {
        openError = e.what();
        connection.Close();
    }
    {
        std::lock_guard lock(FLock);
        FOpened = true;
        FOpenError = openError;
        FServedAddress = address;
    }
    FChanged.notify_all();
    if (!openError.empty())
        return;

    for (;;) {
        {
            std::lock_guard lock(FLock);
            if (FStopping)
                break;
        }
        if (const uint8_t wanted = FSlaveAddress; wanted != address) {
            try {
                server.SetAddress(wanted);
                address = wanted;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "rovan-gateway-sim: slave address %u: %s\n", wanted, e.what());
                FSlaveAddress = address;
            }
            {
                std::lock_guard lock(FLock);
                FServedAddress = address;
            }
            FChanged.notify_all();
        }
        try {
            dispatcher.WaitAndProcess(std::chrono::milliseconds(100));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rovan-gateway-sim: serial line: %s\n", e.what());
        }
    }
    // The close serves a query still being answered before the worker goes.
    connection.Close();
    try {
        dispatcher.ProcessMessages();
    } catch (...) {
        // Nobody is left to answer.
    }
}
