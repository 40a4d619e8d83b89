// The paced line itself: characters arrive at the sender's character time, a receiver
// whose rate or framing differs gets what a UART would get, and the optional faults (bit
// errors, collisions, gaps) reach the receiver. Measured on the ptys the line joins, with
// the line's own handles playing the devices.
#include "tests/peers/PacedLine.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TArrival {
    uint8_t Byte;
    TClock::time_point Time;
};

// Everything that arrives on AHandle until it has been quiet for AQuiet (or ALimit has
// passed), each byte with the time it was read.
std::vector<TArrival> ReadTimed(int AHandle, std::chrono::milliseconds AQuiet,
                                std::chrono::milliseconds ALimit = 5000ms) {
    std::vector<TArrival> arrivals;
    const auto end = TClock::now() + ALimit;
    while (TClock::now() < end) {
        pollfd item{AHandle, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(AQuiet.count())) <= 0)
            break;
        uint8_t buffer[512];
        const ssize_t count = ::read(AHandle, buffer, sizeof buffer);
        if (count <= 0)
            break;
        const auto now = TClock::now();
        for (ssize_t i = 0; i < count; ++i)
            arrivals.push_back({buffer[i], now});
    }
    return arrivals;
}

std::vector<uint8_t> BytesOf(const std::vector<TArrival>& AArrivals) {
    std::vector<uint8_t> bytes;
    for (const TArrival& arrival : AArrivals)
        bytes.push_back(arrival.Byte);
    return bytes;
}

void WriteAll(int AHandle, const std::vector<uint8_t>& ABytes) {
    size_t done = 0;
    while (done < ABytes.size()) {
        const ssize_t count = ::write(AHandle, ABytes.data() + done, ABytes.size() - done);
        ASSERT_GT(count, 0);
        done += static_cast<size_t>(count);
    }
}

// Every byte value, in a scrambled order, repeated to ACount bytes.
std::vector<uint8_t> Pattern(size_t ACount) {
    std::vector<uint8_t> bytes(ACount);
    for (size_t i = 0; i < ACount; ++i)
        bytes[i] = static_cast<uint8_t>(i * 73 + 41);
    return bytes;
}

TLineFraming Framing(const char* AText) {
    TLineFraming framing;
    EXPECT_TRUE(TLineFraming::Parse(AText, framing)) << AText;
    return framing;
}

struct TPacingCase {
    uint32_t Rate;
    const char* Framing;
    size_t Count;
};

class PacedLinePacing : public ::testing::TestWithParam<TPacingCase> {};

TEST_P(PacedLinePacing, DeliversEachCharacterAfterItsCharacterTime) {
    const TPacingCase& c = GetParam();
    TPacedLine line({{Framing(c.Framing)}, {Framing(c.Framing)}});
    line.SetRate(0, c.Rate);
    line.SetRate(1, c.Rate);
    ASSERT_EQ(line.Rate(0), c.Rate) << "the rate set on the slave reads back through the master";
    const double characterUs = line.CharacterMicroseconds(0, c.Rate);
    const std::vector<uint8_t> sent = Pattern(c.Count);
    const auto written = TClock::now();
    WriteAll(line.Slave(0), sent);
    const std::vector<TArrival> arrivals = ReadTimed(line.Slave(1), 200ms);
    ASSERT_EQ(BytesOf(arrivals), sent);

    // Nothing arrives before its character has been on the wire.
    const double firstUs =
        std::chrono::duration<double, std::micro>(arrivals.front().Time - written).count();
    EXPECT_GE(firstUs, 0.8 * characterUs);
    // Over the whole burst, one character per character time. A byte is never handed over
    // before its time, but the reader may take it late (a stalled thread, several bytes in
    // one read): the pace is taken from the bytes that came least late in the first and
    // in the last quarter of the burst.
    const auto lateness = [&](size_t AIndex) {
        return std::chrono::duration<double, std::micro>(arrivals[AIndex].Time - written).count() -
               static_cast<double>(AIndex) * characterUs;
    };
    const auto leastLate = [&](size_t AFrom, size_t ATo) {
        size_t best = AFrom;
        for (size_t i = AFrom; i < ATo; ++i)
            if (lateness(i) < lateness(best))
                best = i;
        return best;
    };
    const size_t early = leastLate(0, c.Count / 4);
    const size_t late = leastLate(c.Count - c.Count / 4, c.Count);
    const double perCharacterUs =
        characterUs + (lateness(late) - lateness(early)) / static_cast<double>(late - early);
    EXPECT_NEAR(perCharacterUs, characterUs, 0.05 * characterUs)
        << c.Rate << " bit/s " << c.Framing;
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedLinePacing,
                         ::testing::Values(TPacingCase{9600, "8E1", 200},
                                           TPacingCase{19200, "8N2", 300},
                                           TPacingCase{115200, "8E1", 2000},
                                           TPacingCase{115200, "8N1", 2000}));

enum TExpected { exGarbled, exIntactButFlagged, exIntact };

struct TMismatchCase {
    const char* Name;
    uint32_t SenderRate;
    const char* SenderFraming;
    uint32_t ReceiverRate;
    const char* ReceiverFraming;
    TExpected Expected;
};

class PacedLineMismatch : public ::testing::TestWithParam<TMismatchCase> {};

TEST_P(PacedLineMismatch, ReceiverGetsWhatAUartWouldGet) {
    const TMismatchCase& c = GetParam();
    TPacedLine line({{Framing(c.SenderFraming)}, {Framing(c.ReceiverFraming)}});
    line.SetRate(0, c.SenderRate);
    line.SetRate(1, c.ReceiverRate);
    const std::vector<uint8_t> sent = Pattern(64);
    WriteAll(line.Slave(0), sent);
    const std::vector<uint8_t> received = BytesOf(ReadTimed(line.Slave(1), 150ms));
    const TPacedLineCounts counts = line.Counts(1);
    switch (c.Expected) {
    case exGarbled:
        EXPECT_NE(received, sent) << "a mismatch must never pass the data through intact";
        EXPECT_FALSE(received.empty()) << "the receiver still sees edges and samples them";
        break;
    case exIntactButFlagged:
        // A receiver without parity reads the data bits of a character with parity right;
        // its framing errors go unreported without INPCK, as on a real UART.
        EXPECT_EQ(received, sent);
        EXPECT_GT(counts.Flagged, 0u);
        break;
    case exIntact:
        EXPECT_EQ(received, sent);
        EXPECT_EQ(counts.Flagged, 0u);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, PacedLineMismatch,
    ::testing::Values(
        TMismatchCase{"SameSettings", 9600, "8E1", 9600, "8E1", exIntact},
        TMismatchCase{"ReceiverTwiceAsFast", 9600, "8E1", 19200, "8E1", exGarbled},
        TMismatchCase{"ReceiverHalfAsFast", 19200, "8E1", 9600, "8E1", exGarbled},
        TMismatchCase{"FastSenderSlowReceiver", 115200, "8N1", 9600, "8N1", exGarbled},
        TMismatchCase{"NoParitySentParityExpected", 9600, "8N1", 9600, "8E1", exGarbled},
        TMismatchCase{"EvenSentOddExpected", 9600, "8E1", 9600, "8O1", exGarbled},
        TMismatchCase{"SevenBitsSentEightExpected", 9600, "7E1", 9600, "8E1", exGarbled},
        TMismatchCase{"ParitySentNoneExpected", 9600, "8E1", 9600, "8N1", exIntactButFlagged},
        TMismatchCase{"TwoStopBitsSentOneExpected", 9600, "8N2", 9600, "8N1", exIntact}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(PacedLineFaults, BitErrorsReachTheReceiverAsWrongOrFlaggedBytes) {
    TPacedLineOptions options;
    options.BitErrorRate = 0.01;
    options.Seed = 7;
    TPacedLine line({{Framing("8E1")}, {Framing("8E1")}}, options);
    line.SetRate(0, 115200);
    line.SetRate(1, 115200);
    const std::vector<uint8_t> sent = Pattern(500);
    WriteAll(line.Slave(0), sent);
    const std::vector<uint8_t> received = BytesOf(ReadTimed(line.Slave(1), 100ms));
    EXPECT_NE(received, sent);
    EXPECT_GT(line.Counts(1).Flagged, 0u) << "a flipped bit shows as a parity error";
}

TEST(PacedLineFaults, TwoSendersAtOnceGarbleBoth) {
    TPacedLine line({{Framing("8E1")}, {Framing("8E1")}, {Framing("8E1")}});
    for (size_t i = 0; i < 3; ++i)
        line.SetRate(i, 9600);
    // 200 characters at 9600 bit/s are 229 ms on the wire: the second sender starts while
    // the first is still sending even when a loaded machine delays its write by a lot.
    const std::vector<uint8_t> first(200, 0x11);
    const std::vector<uint8_t> second(200, 0x22);
    WriteAll(line.Slave(0), first);
    WriteAll(line.Slave(1), second);
    const std::vector<uint8_t> heard = BytesOf(ReadTimed(line.Slave(2), 300ms));
    EXPECT_NE(heard, first);
    EXPECT_NE(heard, second);
    EXPECT_GT(line.Counts(0).Collided, 0u);
    EXPECT_GT(line.Counts(1).Collided, 0u);
}

TEST(PacedLineFaults, GapAfterACharacterOfEveryBurst) {
    TPacedDevice sender{Framing("8E1")};
    sender.GapAfterCharacter = 3;
    sender.GapAfterMicroseconds = 5000;
    TPacedLineOptions options;
    options.RecordWire = true;
    TPacedLine line({sender, {Framing("8E1")}}, options);
    line.SetRate(0, 19200);
    line.SetRate(1, 19200);
    const double characterUs = line.CharacterMicroseconds(0, 19200);
    const std::vector<uint8_t> sent = Pattern(8);
    for (int burst = 0; burst < 2; ++burst) {
        const auto written = TClock::now();
        WriteAll(line.Slave(0), sent);
        const std::vector<TArrival> arrivals = ReadTimed(line.Slave(1), 20ms);
        ASSERT_EQ(BytesOf(arrivals), sent);
        // The fourth character is not handed over before four characters and the gap.
        const double fourthUs =
            std::chrono::duration<double, std::micro>(arrivals[3].Time - written).count();
        EXPECT_GE(fourthUs, 4 * characterUs + 5000) << "burst " << burst;
    }
    // On the wire: the gap after the third character of each burst, and only there.
    const std::vector<TWireCharacter> wire = line.WireLog();
    ASSERT_EQ(wire.size(), 2 * sent.size());
    for (size_t i = 1; i < wire.size(); ++i) {
        if (i == sent.size())
            continue; // between the bursts
        const double gap = wire[i].Start - wire[i - 1].End;
        if (i % sent.size() == 3)
            EXPECT_NEAR(gap, 5000, 1) << "before character " << i;
        else
            EXPECT_NEAR(gap, 0, 1) << "before character " << i;
    }
}

} // namespace
