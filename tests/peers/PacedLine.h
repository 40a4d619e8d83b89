// A serial bus with line time, for tests and benchmarks: two or more pseudo-terminals
// joined as one RS-485 line. Every character one device writes reaches every other device
// (the sender does not hear itself), each after its character time at the sender's rate.
//
// A pty keeps no line time and drops parity and data bits, so the line models the wire:
// every character becomes its bit pattern (start bit, data bits LSB first, parity, stop
// bits) at the sender's rate, and every receiver samples that waveform as a UART does, at
// its own rate and framing: wait for a falling edge, sample each bit in its middle, check
// parity and the first stop bit, and hand the character over once all of it has passed.
// A receiver whose rate or framing differs from the sender's therefore gets what a UART
// would get: wrong bytes, lost bytes, bytes flagged as errors. Flagged bytes are handed
// over as the Linux tty layer does, by the receiver's own input flags (read through the
// master): with INPCK a parity or framing error gives 0x00 (nothing with IGNPAR, FF 00 c
// with PARMRK); without INPCK the byte as sampled.
//
// Each device's rate is read from its pty's termios through the master, where Linux keeps
// the rate the program on the slave side set; data bits, parity and stop bits are given
// per device, since the pty does not keep them.
//
// Optional faults: a bit-error rate (each bit on the wire flips with that probability, for
// every receiver alike), a gap after every character of a device, a gap after one given
// character of every burst of a device, and the collision rule: a character that starts
// while another device's character is on the wire is lost and the one on the wire is
// garbled.
#pragma once

#include "tests/peers/PtyPair.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct TLineFraming {
    uint8_t DataBits = 8;
    // 'N', 'E' or 'O'.
    char Parity = 'E';
    uint8_t StopBits = 1;

    // Bits a character takes on the wire, start bit included.
    uint32_t CharacterBits() const { return 1u + DataBits + (Parity == 'N' ? 0u : 1u) + StopBits; }
    // "8E1" and the like; false when the text is not one.
    static bool Parse(const std::string& AText, TLineFraming& AFraming);
    std::string Text() const;
    bool operator==(const TLineFraming&) const = default;
};

struct TPacedDevice {
    TLineFraming Framing;
    // Idle line after every character this device sends, in microseconds.
    double GapMicroseconds = 0;
    // Idle line after character number GapAfterCharacter (1 = the first) of every burst
    // (characters sent back to back) of this device; 0: none.
    uint32_t GapAfterCharacter = 0;
    double GapAfterMicroseconds = 0;
};

struct TPacedLineOptions {
    // Probability that a bit on the wire is received inverted.
    double BitErrorRate = 0;
    uint64_t Seed = 1;
    bool Collisions = true;
    // Keep a record of every character put on the wire (WireLog).
    bool RecordWire = false;
};

// One character as its sender put it on the wire; times in microseconds since the line
// started.
struct TWireCharacter {
    size_t Sender = 0;
    uint8_t Byte = 0;
    double Start = 0;
    double End = 0;
    bool Lost = false; // a collision took it off the wire
};

// What the line saw, per device.
struct TPacedLineCounts {
    uint64_t Sent = 0;      // characters this device put on the wire
    uint64_t Delivered = 0; // bytes handed to this device
    uint64_t Flagged = 0;   // characters this device received with a parity or framing error
    uint64_t Collided = 0;  // characters of this device lost or garbled by a collision
    uint64_t Overrun = 0;   // bytes dropped because this device did not read
};

class TPacedLine {
public:
    explicit TPacedLine(std::vector<TPacedDevice> ADevices, TPacedLineOptions AOptions = {});
    // Stops the relay; the ptys close.
    ~TPacedLine();
    TPacedLine(const TPacedLine&) = delete;
    TPacedLine& operator=(const TPacedLine&) = delete;

    size_t DeviceCount() const { return FDevices.size(); }
    // The device a program opens by name.
    const std::string& Port(size_t AIndex) const { return FDevices[AIndex]->Pty.SlaveName(); }
    // The line's own handle on that device, for a test that plays the device itself
    // (set its rate with SetRate first).
    int Slave(size_t AIndex) const { return FDevices[AIndex]->Pty.Slave(); }
    // Sets the device's rate as a program on it would: raw mode, the rate through termios,
    // and parity checking (INPCK) when the device's framing has parity, as libmodbus and
    // the serial link do.
    void SetRate(size_t AIndex, uint32_t ARate);
    // The rate the line reads for the device now; 0 when it has none it knows.
    uint32_t Rate(size_t AIndex) const;
    TPacedLineCounts Counts(size_t AIndex) const;
    // Microseconds a character of the device takes at the given rate.
    double CharacterMicroseconds(size_t AIndex, uint32_t ARate) const {
        return FDevices[AIndex]->Config.Framing.CharacterBits() * 1e6 / ARate;
    }

    std::vector<TWireCharacter> WireLog() const;

    // termios speed constants and bit rates.
    static uint32_t RateFromSpeed(unsigned ASpeed);
    static unsigned SpeedFromRate(uint32_t ARate);

private:
    // One character on the wire: bit k of Bits is the level of its k-th bit.
    struct TCharacter {
        double Start = 0; // nanoseconds since the line started
        double BitTime = 0;
        uint32_t Bits = 0;
        uint8_t Count = 0;
        size_t Sender = 0;
        double End() const { return Start + Count * BitTime; }
        int Level(uint32_t AIndex) const { return (Bits >> AIndex) & 1u; }
    };
    // A receiver's UART.
    struct TReceiver {
        double SearchFrom = 0; // no falling edge before this time concerns it any more
    };
    struct TDevice {
        TPacedDevice Config;
        TPtyPair Pty;
        double TransmitterFree = 0; // the device's last character leaves the wire then
        uint32_t BurstPosition = 0;
        TReceiver Receiver;
        TPacedLineCounts Counts;
    };

    void Run();
    double Now() const;
    void Transmit(size_t ASender, const uint8_t* ABytes, size_t ACount, double ANow);
    // Samples what the device's UART has received up to ANow; returns when its next
    // character will be complete (infinity: nothing on the wire for it).
    double Receive(size_t AIndex, double ANow, std::vector<uint8_t>& AOut);
    // The first falling edge of the wire after AFrom; infinity when none is scheduled.
    // Both as device AListener hears the wire: its own characters are not on it (a
    // half-duplex transceiver does not listen while it drives the line).
    double NextFallingEdge(double AFrom, size_t AListener) const;
    int LevelAt(double ATime, size_t AListener) const;
    void Deliver(size_t AIndex, const std::vector<uint8_t>& ABytes);
    void Prune(double ANow);

    std::vector<std::unique_ptr<TDevice>> FDevices;
    TPacedLineOptions FOptions;
    std::mt19937_64 FRandom;
    std::deque<TCharacter> FWire;   // in order of start; never overlapping
    mutable std::mutex FCountsLock; // also guards FWireLog
    std::vector<TWireCharacter> FWireLog;
    int FStopEvent = -1;
    std::chrono::steady_clock::time_point FEpoch;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
