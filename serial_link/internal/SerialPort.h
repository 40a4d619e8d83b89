// The serial port as the link drives it, on POSIX: termios for the line settings, the
// modem-control ioctls for DTR and RTS, poll(2) for the wait for received characters,
// and an eventfd that another thread sets to end such a wait early.
//
// Pseudo-terminals. Tests and simulators use a pty in place of a UART. A pty keeps
// 8 data bits without parity whatever is asked, refuses a tcsetattr whose only change
// is the data bits or the parity (EINVAL), has no baud pacing and no modem lines
// (TIOCMBIS and friends fail with ENOTTY). The port therefore recognises a pty by its
// device major number and then asks for 8 bits without parity, which is what the pty
// keeps anyway, while every other setting is applied as on a UART; DTR and RTS changes
// on a pty only record the level asked for (ModemLines), so that RTS toggling can be
// followed. A real UART gets every setting, and every failure is reported.
#pragma once

#include "serial_link/SerialTypes.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

struct TSerialLineSettings {
    uint32_t BaudRate = 19200;
    TDataBits DataBits = db8;
    TParityScheme Parity = psEven;
    TStopBits StopBits = sb1;
    TFlowControl FlowControl = fcNone;
    bool DTREnabled = true;
    bool RTSEnabled = true;
};

// wrHangUp: the device is gone (a USB adapter pulled, the other side of a pty closed)
// and nothing it sent is left to read.
enum TWaitResult : uint8_t { wrData, wrBreak, wrTimeout, wrHangUp };

// Bits of ModemLines().
inline constexpr uint32_t mlDTR = 0x1;
inline constexpr uint32_t mlRTS = 0x2;

// Failing system calls raise std::system_error with errno and its text, except where
// a result says otherwise.
class TSerialPortDevice {
public:
    TSerialPortDevice();
    ~TSerialPortDevice();
    TSerialPortDevice(const TSerialPortDevice&) = delete;
    TSerialPortDevice& operator=(const TSerialPortDevice&) = delete;

    // "ttyUSB0" is taken as "/dev/ttyUSB0"; a name holding '/' is used as it is.
    static std::string DevicePath(const std::string& AName);

    // Opens the port for this process alone (TIOCEXCL and an exclusive flock), non-
    // blocking, without making it the controlling terminal. False, with errno set, when
    // the port cannot be opened or is in use.
    bool Open(const std::string& AName);
    // Uses a descriptor the application opened; Close leaves it open. Every wait of the
    // link is a poll with a bound, so the descriptor is made non-blocking for as long as
    // it is attached (openpty and a plain open give blocking ones) and given back as it
    // was. False, with errno set, when its flags cannot be read or set.
    bool Attach(int AHandle);
    // Restores the settings found at Open and closes what Open opened.
    void Close();
    bool IsOpen() const { return FHandle >= 0; }
    int Handle() const { return FHandle; }
    bool IsPseudoTerminal() const { return FPseudoTerminal; }
    // The device's path while open ("/dev/ttyUSB0"); for an attached descriptor the
    // device it refers to, when the system says.
    const std::string& Path() const { return FPath; }

    // Raw mode with every setting of ASettings; DTR and RTS are raised or dropped as the
    // settings and the flow control say. DTR/DSR flow control does not exist on Linux
    // ports and raises "Flow control is not valid for the requested action to be
    // performed" before anything is changed.
    void Configure(const TSerialLineSettings& ASettings);

    // False, with errno set, when the line cannot be driven.
    bool SetDTR(bool AValue);
    bool SetRTS(bool AValue);
    uint32_t ModemLines() const { return FModemLines.load(); }

    void Purge(bool ARX, bool ATX);
    // Waits until everything written has left the driver, at most ATimeout milliseconds
    // and no longer than Interrupt allows; false when it gave up before that.
    bool Drain(uint32_t ATimeout);
    // What is queued, at most ACount bytes; 0 when nothing is. A tty in raw mode with
    // VMIN and VTIME at 0 also reads 0 bytes once it has hung up: WaitForData tells.
    size_t ReadQueued(uint8_t* ABuffer, size_t ACount);
    // Writes every byte unless the port accepts nothing for ATimeout milliseconds or
    // Interrupt is called; returns the number written.
    size_t Write(const uint8_t* ABuffer, size_t ACount, uint32_t ATimeout);

    // Waits up to ATimeout milliseconds (INFINITE: no limit) for a received character.
    // wrBreak when SignalBreak was called, before or during the wait: the signal is
    // consumed, like an auto-reset event; also, at once, every time after Interrupt.
    // wrHangUp when the device has gone and nothing is left to read.
    TWaitResult WaitForData(uint32_t ATimeout);
    // Sleeps ATimeout milliseconds unless Interrupt ends it earlier; false then.
    bool Pause(uint32_t ATimeout);
    // The same to a point in time, to the microsecond (inter-frame gaps, waits for
    // characters known to be on their way).
    bool PauseUntil(std::chrono::steady_clock::time_point ADeadline);
    // Any thread.
    void SignalBreak();
    // Any thread: ends the current wait and every later one at once, until the port is
    // opened or attached again. A close uses it so that the worker never waits on a peer.
    void Interrupt();
    bool Interrupted() const { return FInterrupted.load(); }

private:
    void Adopt(int AHandle, bool AOwned, std::string APath);

    int FHandle = -1;
    int FBreakEvent = -1;
    std::string FPath;
    bool FOwned = false;
    bool FPseudoTerminal = false;
    bool FSettingsSaved = false;
    // An attached descriptor's own file status flags, set back at close (-1: none).
    int FAttachedFlags = -1;
    termios FSavedSettings{};
    std::atomic<uint32_t> FModemLines{0};
    std::atomic<bool> FInterrupted{false};
};

// Sets a rate that has no B constant through the kernel's arbitrary-rate interface
// (termios2 with BOTHER). Lives in its own file because <asm/termbits.h> cannot be
// combined with <termios.h>. False, with errno set, on failure.
bool SetArbitraryBaudRate(int AHandle, uint32_t ARate);
