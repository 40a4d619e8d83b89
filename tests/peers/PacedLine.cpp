/*
 * Simulates a serial wire shared by several pty devices, bit by bit and in real time. One relay
 * thread reads what devices write, and Transmit lays it out as timed characters on FWire. Receive
 * then samples that wire for each device as a UART with its own rate and framing would, and
 * Deliver writes the decoded bytes to the device's pty. Times are nanoseconds since FEpoch, and
 * FWire stays sorted and free of overlaps, which the binary searches rely on. FCountsLock guards
 * the counters and the wire log.
 */
#include "tests/peers/PacedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Infinity loses every std::min against a real time, so a device with nothing pending does not
// affect the wake-up.
constexpr double Never = std::numeric_limits<double>::infinity();

struct TRateEntry {
    unsigned Speed;
    uint32_t Rate;
};
// The termios constants are codes, not rates, hence the table. A rate missing here reads back as 0
// and cannot be set.
constexpr TRateEntry CRates[] = {
    {B50, 50},         {B75, 75},         {B110, 110},        {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},        {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},      {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400},  {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};

} // namespace

// Accepts parity in either case, so "8e1" gives 8, 'E' and 1. AFraming is written only once the
// whole text has passed.
bool TLineFraming::Parse(const std::string& AText, TLineFraming& AFraming) {
    if (AText.size() != 3 || (AText[0] != '7' && AText[0] != '8') ||
        (AText[2] != '1' && AText[2] != '2'))
        return false;
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(AText[1])));
    if (parity != 'N' && parity != 'E' && parity != 'O')
        return false;
    AFraming.DataBits = static_cast<uint8_t>(AText[0] - '0');
    AFraming.Parity = parity;
    AFraming.StopBits = static_cast<uint8_t>(AText[2] - '0');
    return true;
}

std::string TLineFraming::Text() const {
    return std::string{static_cast<char>('0' + DataBits), Parity,
                       static_cast<char>('0' + StopBits)};
}

uint32_t TPacedLine::RateFromSpeed(unsigned ASpeed) {
    for (const TRateEntry& entry : CRates)
        if (entry.Speed == ASpeed)
            return entry.Rate;
    return 0;
}

unsigned TPacedLine::SpeedFromRate(uint32_t ARate) {
    for (const TRateEntry& entry : CRates)
        if (entry.Rate == ARate)
            return entry.Speed;
    throw std::invalid_argument("no termios speed for this rate");
}

TPacedLine::TPacedLine(std::vector<TPacedDevice> ADevices, TPacedLineOptions AOptions)
    : FOptions(AOptions), FRandom(AOptions.Seed), FEpoch(std::chrono::steady_clock::now()) {
    if (ADevices.size() < 2)
        throw std::invalid_argument("a line joins two devices or more");
    for (TPacedDevice& device : ADevices) {
        auto entry = std::make_unique<TDevice>();
        entry->Config = device;
        // The relay must never block on a device that does not read.
        const int flags = ::fcntl(entry->Pty.Master(), F_GETFL);
        ::fcntl(entry->Pty.Master(), F_SETFL, flags | O_NONBLOCK);
        FDevices.push_back(std::move(entry));
    }
    FStopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FStopEvent < 0)
        throw std::runtime_error("eventfd failed");
    // Started last, since Run uses FDevices and FStopEvent at once.
    FThread = std::thread([this] { Run(); });
}

TPacedLine::~TPacedLine() {
    FStop = true;
    const uint64_t one = 1;
    // Wakes the relay out of ppoll, so the join need not wait for its timeout. FStop is set first
    // so that the woken loop sees it.
    [[maybe_unused]] const ssize_t written = ::write(FStopEvent, &one, sizeof one);
    FThread.join();
    ::close(FStopEvent);
}

void TPacedLine::SetRate(size_t AIndex, uint32_t ARate) {
    termios settings{};
    const int handle = FDevices[AIndex]->Pty.Slave();
    if (tcgetattr(handle, &settings) != 0)
        throw std::runtime_error("tcgetattr failed");
    cfmakeraw(&settings);
    // INPCK decides what Receive does with a bad character. cfmakeraw has cleared PARMRK, so with
    // parity on and IGNPAR unset the device gets 0x00 in its place; without INPCK it gets the
    // damaged data.
    if (FDevices[AIndex]->Config.Framing.Parity != 'N')
        settings.c_iflag |= INPCK;
    else
        settings.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    cfsetispeed(&settings, SpeedFromRate(ARate));
    cfsetospeed(&settings, SpeedFromRate(ARate));
    if (tcsetattr(handle, TCSANOW, &settings) != 0)
        throw std::runtime_error("tcsetattr failed");
}

uint32_t TPacedLine::Rate(size_t AIndex) const {
    termios settings{};
    // Linux keeps the rate the slave side set; the master reads it back.
    if (tcgetattr(FDevices[AIndex]->Pty.Master(), &settings) != 0)
        return 0;
    return RateFromSpeed(cfgetospeed(&settings));
}

TPacedLineCounts TPacedLine::Counts(size_t AIndex) const {
    std::lock_guard guard(FCountsLock);
    return FDevices[AIndex]->Counts;
}

std::vector<TWireCharacter> TPacedLine::WireLog() const {
    std::lock_guard guard(FCountsLock);
    return FWireLog;
}

double TPacedLine::Now() const {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - FEpoch)
        .count();
}

// Bytes that arrive in one chunk are queued behind each other through TransmitterFree. At 9600
// baud with 8E1 a character has 11 bits and takes about 1146 us, so ten bytes read at once fill
// about 11.5 ms of wire.
void TPacedLine::Transmit(size_t ASender, const uint8_t* ABytes, size_t ACount, double ANow) {
    TDevice& sender = *FDevices[ASender];
    const uint32_t rate = Rate(ASender);
    if (rate == 0)
        return; // a device without a rate sends nothing a UART could receive
    const TLineFraming& framing = sender.Config.Framing;
    const double bitTime = 1e9 / rate;
    std::bernoulli_distribution flip(FOptions.BitErrorRate);
    // Starts at 1 so that the XOR in a collision always changes at least one data bit.
    std::uniform_int_distribution<uint32_t> garble(1, (1u << framing.DataBits) - 1);
    std::lock_guard guard(FCountsLock);
    for (size_t i = 0; i < ACount; ++i) {
        if (ANow > sender.TransmitterFree)
            sender.BurstPosition = 0; // the transmitter was idle: a new burst
        TCharacter character;
        character.Start = std::max(ANow, sender.TransmitterFree);
        character.BitTime = bitTime;
        character.Sender = ASender;
        // Start bit 0, data LSB first, parity, stop bits 1.
        const uint32_t data = ABytes[i] & ((1u << framing.DataBits) - 1);
        // Bit 0 is the start bit, so the data moves up by one. For 0x41 with 8E1 the data gives
        // 0x82, the parity bit is 0 because two ones are even, and the stop bit at position 10
        // makes 0x482. With 8O1 the parity bit adds 0x200, giving 0x682.
        uint32_t bits = data << 1;
        uint32_t count = 1 + framing.DataBits;
        if (framing.Parity != 'N') {
            const uint32_t odd = std::popcount(data) & 1u;
            bits |= (framing.Parity == 'E' ? odd : odd ^ 1u) << count;
            ++count;
        }
        for (uint32_t s = 0; s < framing.StopBits; ++s)
            bits |= 1u << count++;
        // Flips can hit the start, parity and stop bits as well as the data.
        if (FOptions.BitErrorRate > 0)
            for (uint32_t b = 0; b < count; ++b)
                if (flip(FRandom))
                    bits ^= 1u << b;
        character.Bits = bits;
        character.Count = static_cast<uint8_t>(count);
        ++sender.BurstPosition;
        // The extra pause follows one character of a burst: with GapAfterCharacter 3 and
        // GapAfterMicroseconds 2000, the third character is followed by 2 ms more. Positions count
        // from 1, so a setting of 0 matches none.
        sender.TransmitterFree = character.End() + sender.Config.GapMicroseconds * 1e3 +
                                 (sender.BurstPosition == sender.Config.GapAfterCharacter
                                      ? sender.Config.GapAfterMicroseconds * 1e3
                                      : 0);
        ++sender.Counts.Sent;
        // The log holds the byte as written, before bit errors, with times in microseconds.
        if (FOptions.RecordWire)
            FWireLog.push_back({ASender, ABytes[i], character.Start / 1e3, character.End() / 1e3});

        // Characters of other devices on the wire at the same time.
        auto overlapping = std::partition_point(
            FWire.begin(), FWire.end(), [&](const auto& c) { return c.End() <= character.Start; });
        // Both comparisons are strict about touching ends: a character that starts exactly when
        // another ends does not overlap it.
        if (overlapping != FWire.end() && overlapping->Start < character.End()) {
            if (FOptions.Collisions) {
                // Both garbled: the one on the wire turns into a wrong byte, this one is lost.
                for (auto it = overlapping; it != FWire.end() && it->Start < character.End();
                     ++it) {
                    // The shift by one spares the start bit, so listeners still see a character
                    // begin.
                    it->Bits ^= garble(FRandom) << 1;
                    ++FDevices[it->Sender]->Counts.Collided;
                }
                ++sender.Counts.Collided;
                if (FOptions.RecordWire)
                    FWireLog.back().Lost = true;
                // Leaving it out of FWire keeps the wire free of overlaps. TransmitterFree has
                // already moved on, so the sender still spends the time.
                continue;
            }
            // Without collisions the transmitter waits for the wire.
            while (overlapping != FWire.end() && overlapping->Start < character.End()) {
                // Moves behind one character after another until the gap is wide enough. A
                // character 1000 ns long due at 500, with the wire busy from 0 to 800 and 900 to
                // 1900, first moves to 800, still overlaps, and ends up at 1900.
                character.Start = overlapping->End();
                ++overlapping;
            }
            // Keeps the sender's next byte behind the character that was moved.
            sender.TransmitterFree = std::max(sender.TransmitterFree, character.End());
            if (FOptions.RecordWire) {
                FWireLog.back().Start = character.Start / 1e3;
                FWireLog.back().End = character.End() / 1e3;
            }
        }
        // The iterator now stands at the first character after this one, so the insertion keeps
        // FWire sorted.
        FWire.insert(overlapping, character);
    }
}

// An idle wire reads 1, and so does the listener's own character: a device does not hear its own
// echo.
int TPacedLine::LevelAt(double ATime, size_t AListener) const {
    auto after = std::partition_point(FWire.begin(), FWire.end(),
                                      [&](const auto& c) { return c.Start <= ATime; });
    if (after == FWire.begin())
        return 1;
    const TCharacter& character = *std::prev(after);
    if (character.Sender == AListener || ATime >= character.End())
        return 1;
    const auto index = static_cast<uint32_t>((ATime - character.Start) / character.BitTime);
    // The limit catches a quotient that rounding pushes up to Count just before the end of the
    // character.
    return character.Level(std::min<uint32_t>(index, character.Count - 1u));
}

// Finds the first change from 1 to 0 strictly after AFrom, skipping the listener's own characters.
// Passing the time of an edge therefore yields the one after it.
double TPacedLine::NextFallingEdge(double AFrom, size_t AListener) const {
    auto it = std::partition_point(FWire.begin(), FWire.end(),
                                   [&](const auto& c) { return c.End() <= AFrom; });
    for (; it != FWire.end(); ++it) {
        if (it->Sender == AListener)
            continue;
        for (uint32_t k = 0; k < it->Count; ++k) {
            const double time = it->Start + k * it->BitTime;
            if (time <= AFrom)
                continue;
            int before = 1;
            if (k > 0) {
                before = it->Level(k - 1);
            } else if (it != FWire.begin()) {
                const TCharacter& previous = *std::prev(it);
                // Characters less than 0.5 ns apart count as adjacent, which absorbs rounding in
                // the times. If the earlier one ends in a stop bit flipped to 0, the next start
                // bit makes no edge.
                if (previous.Sender != AListener && previous.End() >= it->Start - 0.5)
                    before = previous.Level(previous.Count - 1u);
            }
            if (before == 1 && it->Level(k) == 0)
                return time;
        }
    }
    return Never;
}

// Appends every character complete by ANow to AOut and returns when the next one will be, or
// Never. An unfinished character leaves SearchFrom alone, so the next call finds the same edge and
// decodes it from the start.
double TPacedLine::Receive(size_t AIndex, double ANow, std::vector<uint8_t>& AOut) {
    TDevice& device = *FDevices[AIndex];
    TReceiver& receiver = device.Receiver;
    const uint32_t rate = Rate(AIndex);
    if (rate == 0) {
        // Skips what passes while no rate is set, so a rate set later does not decode old traffic.
        receiver.SearchFrom = ANow;
        return Never;
    }
    const TLineFraming& framing = device.Config.Framing;
    const double bitTime = 1e9 / rate;
    // Position of the first stop bit, 10 for 8E1 and 9 for 8N1. A second stop bit adds to the
    // length but is not checked.
    const uint32_t stopIndex = 1u + framing.DataBits + (framing.Parity == 'N' ? 0u : 1u);
    // The UART samples the stop bit in its middle, but the character is handed over once
    // the whole of it has passed: a device that answers at once must not start sending
    // while the last stop bit of what it answers is still on the wire.
    const double completeAfter = framing.CharacterBits() * bitTime;
    tcflag_t inputFlags = 0;
    bool inputFlagsRead = false;
    for (;;) {
        const double edge = NextFallingEdge(receiver.SearchFrom, AIndex);
        if (edge == Never)
            return Never;
        const double complete = edge + completeAfter;
        if (complete > ANow)
            return complete;
        // Samples mid-bit by the receiver's own clock: at 9600 baud, bit 0 is read about 52 us
        // after the edge. A sender at another rate is thus misread, as on a real line.
        auto sample = [&](uint32_t ABit) { return LevelAt(edge + (ABit + 0.5) * bitTime, AIndex); };
        if (sample(0) != 0) {
            // A glitch, not a start bit: the UART looks for the next edge.
            receiver.SearchFrom = edge + 0.5 * bitTime;
            continue;
        }
        uint32_t data = 0;
        for (uint32_t i = 0; i < framing.DataBits; ++i)
            data |= static_cast<uint32_t>(sample(1 + i)) << i;
        bool error = sample(stopIndex) == 0; // framing error
        if (framing.Parity != 'N') {
            const uint32_t odd = std::popcount(data) & 1u;
            const uint32_t expected = framing.Parity == 'E' ? odd : odd ^ 1u;
            error = error || static_cast<uint32_t>(sample(1 + framing.DataBits)) != expected;
        }
        // The next start bit may begin right after the stop bit's middle.
        receiver.SearchFrom = edge + (stopIndex + 0.5) * bitTime;
        if (!error) {
            AOut.push_back(static_cast<uint8_t>(data));
            continue;
        }
        {
            std::lock_guard guard(FCountsLock);
            ++device.Counts.Flagged;
        }
        // The flags are read at most once per call, and only when a bad character turns up.
        if (!inputFlagsRead) {
            termios settings{};
            if (tcgetattr(device.Pty.Master(), &settings) == 0)
                inputFlags = settings.c_iflag;
            inputFlagsRead = true;
        }
        // As the Linux tty layer hands over a character with a parity or framing error.
        if (!(inputFlags & INPCK)) {
            AOut.push_back(static_cast<uint8_t>(data));
        } else if (inputFlags & IGNPAR) {
            // dropped
        } else if (inputFlags & PARMRK) {
            AOut.insert(AOut.end(), {0xFF, 0x00, static_cast<uint8_t>(data)});
        } else {
            AOut.push_back(0x00);
        }
    }
}

// The master is non-blocking, so a full queue ends the loop instead of stalling the line for
// everyone. If 6 of 10 bytes fit, Delivered grows by 6 and Overrun by 4.
void TPacedLine::Deliver(size_t AIndex, const std::vector<uint8_t>& ABytes) {
    TDevice& device = *FDevices[AIndex];
    size_t done = 0;
    while (done < ABytes.size()) {
        const ssize_t count =
            ::write(device.Pty.Master(), ABytes.data() + done, ABytes.size() - done);
        if (count <= 0) {
            if (count < 0 && errno == EINTR)
                continue;
            break; // the device does not read: its receive queue overruns
        }
        done += static_cast<size_t>(count);
    }
    std::lock_guard guard(FCountsLock);
    device.Counts.Delivered += done;
    device.Counts.Overrun += ABytes.size() - done;
}

void TPacedLine::Prune(double ANow) {
    // The receiver that is furthest behind decides what may go.
    double keepFrom = ANow;
    for (const auto& device : FDevices)
        keepFrom = std::min(keepFrom, device->Receiver.SearchFrom);
    // One character more than needed: the level before the next one's start.
    while (FWire.size() > 1 && FWire[1].End() < keepFrom)
        FWire.pop_front();
}

void TPacedLine::Run() {
    // Wake-ups at the character's time, not up to 50 us later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const size_t count = FDevices.size();
    std::vector<pollfd> items(count + 1);
    for (size_t i = 0; i < count; ++i)
        items[i] = {FDevices[i]->Pty.Master(), POLLIN, 0};
    // The stop event is polled but not read: its only job is to end the wait, after which the loop
    // checks FStop.
    items[count] = {FStopEvent, POLLIN, 0};
    std::vector<uint8_t> received;
    uint8_t chunk[4096];
    while (!FStop) {
        double wake = Never;
        const double now = Now();
        for (size_t i = 0; i < count; ++i) {
            received.clear();
            // Keeps the earliest completion among all devices as the next wake-up.
            wake = std::min(wake, Receive(i, now, received));
            if (!received.empty())
                Deliver(i, received);
        }
        Prune(now);
        // Nothing on the wire: look at the stop flag now and then all the same.
        const double waitNs = std::clamp(wake - Now(), 0.0, 50e6);
        // ppoll takes nanoseconds, where poll would round to whole milliseconds, longer than a
        // character at high rates: at 115200 baud 8N1 takes about 87 us.
        timespec timeout{static_cast<time_t>(waitNs / 1e9),
                         static_cast<long>(std::fmod(waitNs, 1e9))};
        if (::ppoll(items.data(), items.size(), &timeout, nullptr) <= 0)
            continue;
        for (size_t i = 0; i < count; ++i) {
            if (!(items[i].revents & POLLIN))
                continue;
            const ssize_t read = ::read(items[i].fd, chunk, sizeof chunk);
            // Uses a fresh time, because ppoll may have slept since now was taken and the
            // characters would otherwise start in the past.
            if (read > 0)
                Transmit(i, chunk, static_cast<size_t>(read), Now());
        }
    }
}
