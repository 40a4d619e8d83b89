#include "serial_link/internal/SerialPort.h"

#include "serial_link/SerialLinkErrors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Unix98 pty masters use majors 128-135 and slaves 136-143; the legacy BSD ptys 2 and 3.
bool IsPseudoTerminalDevice(int AHandle) {
    struct stat info {};
    if (fstat(AHandle, &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const unsigned devMajor = major(info.st_rdev);
    return (devMajor >= 128 && devMajor <= 143) || devMajor == 2 || devMajor == 3;
}

speed_t StandardSpeed(uint32_t ARate) {
    switch (ARate) {
    case 110:
        return B110;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

// Milliseconds left until ADeadline, for poll(2); -1 waits without limit.
int PollTimeout(uint32_t ATimeout, TClock::time_point ADeadline) {
    if (ATimeout == INFINITE)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

TSerialPortDevice::TSerialPortDevice() {
    FBreakEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FBreakEvent < 0)
        RaiseLastOSError();
}

TSerialPortDevice::~TSerialPortDevice() {
    Close();
    ::close(FBreakEvent);
}

std::string TSerialPortDevice::DevicePath(const std::string& AName) {
    if (AName.find('/') != std::string::npos)
        return AName;
    return "/dev/" + AName;
}

bool TSerialPortDevice::Open(const std::string& AName) {
    Close();
    int handle;
    do
        handle = ::open(DevicePath(AName).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return false;
    // Nobody else may open the port while it is ours: TIOCEXCL stops further opens by
    // unprivileged processes, the lock stops those that honour locks (pyserial does).
    if (!isatty(handle) || ::ioctl(handle, TIOCEXCL) != 0 ||
        flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(handle);
        errno = error;
        return false;
    }
    Adopt(handle, true, DevicePath(AName));
    if (tcgetattr(handle, &FSavedSettings) == 0)
        FSettingsSaved = true;
    return true;
}

bool TSerialPortDevice::Attach(int AHandle) {
    Close();
    const int flags = ::fcntl(AHandle, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(AHandle, F_SETFL, flags | O_NONBLOCK) != 0))
        return false;
    std::string path(PATH_MAX, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(AHandle);
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    path.resize(length > 0 ? static_cast<size_t>(length) : 0);
    Adopt(AHandle, false, std::move(path));
    FAttachedFlags = flags;
    return true;
}

void TSerialPortDevice::Adopt(int AHandle, bool AOwned, std::string APath) {
    FHandle = AHandle;
    FPath = std::move(APath);
    FOwned = AOwned;
    FPseudoTerminal = IsPseudoTerminalDevice(AHandle);
    FModemLines = 0;
    FInterrupted = false;
    // A break signalled for an earlier session must not end the first wait of this one.
    uint64_t count;
    while (::read(FBreakEvent, &count, sizeof count) > 0) {
    }
}

void TSerialPortDevice::Close() {
    if (FHandle < 0)
        return;
    if (FOwned) {
        if (FSettingsSaved)
            tcsetattr(FHandle, TCSANOW, &FSavedSettings);
        ::ioctl(FHandle, TIOCNXCL);
        ::close(FHandle);
    } else if (FAttachedFlags >= 0) {
        ::fcntl(FHandle, F_SETFL, FAttachedFlags);
    }
    FAttachedFlags = -1;
    FHandle = -1;
    FPath.clear();
    FOwned = false;
    FSettingsSaved = false;
    FPseudoTerminal = false;
}

void TSerialPortDevice::Configure(const TSerialLineSettings& ASettings) {
    if (ASettings.FlowControl == fcDtrDsr)
        SerialLinkError(ekFlowControlInvalid);
    termios settings{};
    if (tcgetattr(FHandle, &settings) != 0)
        RaiseLastOSError();
    cfmakeraw(&settings);
    // CLOCAL: a Modbus line has no carrier to wait for.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    const bool eightBitsNoParity = FPseudoTerminal;
    settings.c_cflag |= (ASettings.DataBits == db7 && !eightBitsNoParity) ? CS7 : CS8;
    if (!eightBitsNoParity && ASettings.Parity != psNone) {
        settings.c_cflag |= PARENB;
        if (ASettings.Parity == psOdd)
            settings.c_cflag |= PARODD;
    }
    // Characters with a parity or framing error arrive as 0x00, never as data that looks
    // right. A pty keeps the input flags: whatever plays the UART behind it (a paced test
    // line) reads them there.
    if (ASettings.Parity != psNone)
        settings.c_iflag |= INPCK;
    if (ASettings.StopBits == sb2)
        settings.c_cflag |= CSTOPB;
    if (ASettings.FlowControl == fcRtsCts)
        settings.c_cflag |= CRTSCTS;
    // Reads never block in the kernel: VMIN 0 and VTIME 0 return at once with what is
    // queued, and the wait for data is poll(2), which another thread can end.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = StandardSpeed(ASettings.BaudRate);
    // A rate without a B constant is set after the rest; B38400 holds its place.
    const speed_t placeholder = speed != B0 ? speed : B38400;
    cfsetispeed(&settings, placeholder);
    cfsetospeed(&settings, placeholder);
    int result;
    do
        result = tcsetattr(FHandle, TCSANOW, &settings);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        RaiseLastOSError();
    if (speed == B0 && !SetArbitraryBaudRate(FHandle, ASettings.BaudRate))
        RaiseLastOSError();
    // A line without modem-control pins (USB adapters, ptys) is no reason to refuse the
    // port: the levels asked for are recorded and otherwise ignored here.
    SetDTR(ASettings.DTREnabled);
    switch (ASettings.FlowControl) {
    case fcNone:
    case fcDtrDsr:
        SetRTS(ASettings.RTSEnabled);
        break;
    case fcRtsToggle:
        // Dropped between frames; SendFrame raises it around each write.
        SetRTS(false);
        break;
    case fcRtsCts:
        // The driver owns RTS.
        break;
    }
}

bool TSerialPortDevice::SetDTR(bool AValue) {
    if (AValue)
        FModemLines |= mlDTR;
    else
        FModemLines &= ~mlDTR;
    if (FPseudoTerminal)
        return true;
    int bits = TIOCM_DTR;
    return ::ioctl(FHandle, AValue ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool TSerialPortDevice::SetRTS(bool AValue) {
    if (AValue)
        FModemLines |= mlRTS;
    else
        FModemLines &= ~mlRTS;
    if (FPseudoTerminal)
        return true;
    int bits = TIOCM_RTS;
    return ::ioctl(FHandle, AValue ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

void TSerialPortDevice::Purge(bool ARX, bool ATX) {
    if (!ARX && !ATX)
        return;
    if (tcflush(FHandle, ARX && ATX ? TCIOFLUSH : (ARX ? TCIFLUSH : TCOFLUSH)) != 0)
        RaiseLastOSError();
}

bool TSerialPortDevice::Drain(uint32_t ATimeout) {
    // tcdrain cannot be interrupted and waits for ever on a line that flow control holds:
    // the driver's queue is watched first, in steps short against a character time, and
    // tcdrain only waits for what the transmitter itself still holds.
    const auto deadline =
        TClock::now() + std::chrono::milliseconds(ATimeout == INFINITE ? 0 : ATimeout);
    for (;;) {
        int queued = 0;
        if (::ioctl(FHandle, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (FInterrupted || (ATimeout != INFINITE && TClock::now() >= deadline))
            return false;
        // A millisecond at a time, so that an Interrupt ends it soon; a pending
        // SignalBreak is left alone for the next wait for data.
        ::poll(nullptr, 0, 1);
    }
    int result;
    do
        result = tcdrain(FHandle);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        RaiseLastOSError();
    return true;
}

size_t TSerialPortDevice::ReadQueued(uint8_t* ABuffer, size_t ACount) {
    if (ACount == 0)
        return 0;
    for (;;) {
        const ssize_t count = ::read(FHandle, ABuffer, ACount);
        if (count >= 0)
            return static_cast<size_t>(count);
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            RaiseLastOSError();
    }
}

size_t TSerialPortDevice::Write(const uint8_t* ABuffer, size_t ACount, uint32_t ATimeout) {
    size_t written = 0;
    // A closing connection starts no frame.
    while (written < ACount && !FInterrupted) {
        const ssize_t count = ::write(FHandle, ABuffer + written, ACount - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN)
            RaiseLastOSError();
        // The driver's queue is full (or flow control holds it): wait for room, but not
        // for ever, so that a stalled line cannot keep the connection from closing.
        if (FInterrupted)
            break;
        pollfd items[2] = {{FHandle, POLLOUT, 0}, {FBreakEvent, POLLIN, 0}};
        const int ready = ::poll(
            items, 2,
            ATimeout == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(ATimeout, 0x7FFFFFFF)));
        if (ready == 0 || FInterrupted)
            break;
        if (ready < 0 && errno != EINTR)
            RaiseLastOSError();
        if (ready > 0 && (items[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            RaiseOSError(EIO);
    }
    return written;
}

TWaitResult TSerialPortDevice::WaitForData(uint32_t ATimeout) {
    const auto deadline =
        TClock::now() + std::chrono::milliseconds(ATimeout == INFINITE ? 0 : ATimeout);
    for (;;) {
        if (FInterrupted)
            return wrBreak;
        pollfd items[2] = {{FHandle, POLLIN, 0}, {FBreakEvent, POLLIN, 0}};
        const int ready = ::poll(items, 2, PollTimeout(ATimeout, deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError();
        }
        if (items[1].revents & POLLIN) {
            uint64_t count;
            if (::read(FBreakEvent, &count, sizeof count) > 0 || FInterrupted)
                return wrBreak;
        }
        // A hung-up line reports POLLIN as well, and read() then returns 0 for ever: what
        // is still queued is handed out first, then the hang-up ends the wait.
        if (items[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            int queued = 0;
            if ((items[0].revents & POLLNVAL) || ::ioctl(FHandle, TIOCINQ, &queued) != 0 ||
                queued <= 0)
                return wrHangUp;
            return wrData;
        }
        if (items[0].revents & POLLIN)
            return wrData;
        if (ready == 0)
            return wrTimeout;
    }
}

bool TSerialPortDevice::Pause(uint32_t ATimeout) {
    const auto deadline =
        TClock::now() + std::chrono::milliseconds(ATimeout == INFINITE ? 0 : ATimeout);
    // Only Interrupt ends a pause: a SignalBreak met on the way is taken and given back
    // afterwards, for the next wait for data.
    bool signalled = false;
    bool completed = true;
    for (;;) {
        if (FInterrupted) {
            completed = false;
            break;
        }
        const int timeout = PollTimeout(ATimeout, deadline);
        if (timeout == 0)
            break;
        pollfd item{FBreakEvent, POLLIN, 0};
        if (::poll(&item, 1, timeout) > 0 && (item.revents & POLLIN)) {
            uint64_t count;
            if (::read(FBreakEvent, &count, sizeof count) > 0)
                signalled = true;
        }
    }
    if (signalled)
        SignalBreak();
    return completed;
}

bool TSerialPortDevice::PauseUntil(TClock::time_point ADeadline) {
    bool signalled = false;
    bool completed = true;
    for (;;) {
        if (FInterrupted) {
            completed = false;
            break;
        }
        const auto left = ADeadline - TClock::now();
        if (left <= TClock::duration::zero())
            break;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        pollfd item{FBreakEvent, POLLIN, 0};
        if (::ppoll(&item, 1, &timeout, nullptr) > 0 && (item.revents & POLLIN)) {
            uint64_t count;
            if (::read(FBreakEvent, &count, sizeof count) > 0)
                signalled = true;
        }
    }
    // As in Pause: a SignalBreak met on the way is kept for the next wait for data.
    if (signalled)
        SignalBreak();
    return completed;
}

void TSerialPortDevice::SignalBreak() {
    const uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write leaves it set already.
    [[maybe_unused]] const ssize_t result = ::write(FBreakEvent, &one, sizeof one);
}

void TSerialPortDevice::Interrupt() {
    FInterrupted = true;
    SignalBreak();
}
