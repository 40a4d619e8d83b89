// Ending an RTU reply by its length (EndReplyByLength), against the silence that ends it
// otherwise: the same lines, one column per framing. A reply is cut at the announced
// length only when its CRC checks there; everything else is left to the silence, so a
// device that sends too much, too little or garbage gets a clear failure, never values,
// and the next exchange on the line works again.
#include "tests/serial_link/SerialLineTestUtils.h"

namespace {

// One write of the device: after ADelay, these bytes.
struct TBurst {
    std::chrono::milliseconds Delay;
    TBytes Bytes;
};

struct TLengthCase {
    const char* Name;
    std::vector<TBurst> Reply;
    TServerReply BySilence;
    TServerReply ByLength;
};

void PrintTo(const TLengthCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

const TBytes GoodReply = WithCRC(RegistersReply(1, 2));
const TBytes Junk = {0xAA, 0xBB, 0xCC};

TBytes Concat(TBytes AFirst, const TBytes& ASecond) {
    AFirst.insert(AFirst.end(), ASecond.begin(), ASecond.end());
    return AFirst;
}

// The query of every exchange here: two holding registers from 0.
TRegistersReply Decoded(const TRecordingClient::TResult& AResult) {
    const TBytes query = WithCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
    return DecodeReadRegistersReply(query, AResult.Reply, AResult.Info.Reply, 2);
}

class LengthFraming : public ::testing::TestWithParam<std::tuple<TLengthCase, bool>> {
protected:
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TRecordingClient FClient{1};
    TModbusConnection FConnection{FDispatcher};
};

TEST_P(LengthFraming, EndsTheReplyOnlyWhereItsLengthAndCRCAgree) {
    const TLengthCase& c = std::get<0>(GetParam());
    const bool byLength = std::get<1>(GetParam());
    std::atomic<bool> replied{false};
    FPeer.Start([&](TScriptedPeer& APeer) {
        if (APeer.ReadFrame().empty())
            return;
        for (const TBurst& burst : c.Reply) {
            APeer.Sleep(burst.Delay);
            APeer.Write(burst.Bytes);
        }
        replied = true;
        // The next exchange: a good reply, to show the line is in step again.
        if (!APeer.ReadFrame().empty())
            APeer.Write(GoodReply);
    });
    FConnection.SetPort(FPty.SlaveName());
    FConnection.SetBaudRate(br115200);
    FConnection.SetReceiveTimeout(500);
    // 500 characters of silence end a frame: 48 ms at 115200 bit/s. The gaps the cases
    // put inside the silence (8 and 10 ms) stay tens of milliseconds from its end, however
    // a loaded machine delays the peer's writes.
    FConnection.SetSilentInterval(500);
    FConnection.SetEndReplyByLength(byLength);
    FClient.Bind(FConnection);
    FConnection.Open();
    ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));

    FConnection.EnqueueTransaction(MakeReadHoldingRegisters(FConnection, &FClient, 0, 2), &FClient);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FClient.Results.size() == 1; }));
    // As the client decodes it: the worker's class, then the reply's own checks.
    const TRegistersReply decoded = Decoded(FClient.Results[0]);
    const TServerReply expected = byLength ? c.ByLength : c.BySilence;
    EXPECT_EQ(decoded.Reply, expected);
    EXPECT_EQ(decoded.Values, (expected == srNormalReply ? TRegValues{0, 1} : TRegValues{0, 0}));

    // Whatever the device still sent is on the line before the next query goes out.
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return replied.load(); }));
    FDispatcher.WaitAndProcess(5ms);
    FConnection.EnqueueTransaction(MakeReadHoldingRegisters(FConnection, &FClient, 0, 2), &FClient);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FClient.Results.size() == 2; }));
    EXPECT_EQ(FClient.Results[1].Info.Reply, srNormalReply);
    EXPECT_EQ(FClient.Results[1].Reply, GoodReply);
    EXPECT_EQ(Decoded(FClient.Results[1]).Values, (TRegValues{0, 1}));
    FConnection.Close();
    FPeer.Stop();
    EXPECT_EQ(FPeer.Error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LengthFraming,
    ::testing::Combine(
        ::testing::Values(
            TLengthCase{"WholeReply", {{0ms, GoodReply}}, srNormalReply, srNormalReply},
            // The rest comes 8 ms later, well within the silence: length framing waits for it.
            TLengthCase{"ReplyInTwoParts",
                        {{0ms, TBytes(GoodReply.begin(), GoodReply.begin() + 4)},
                         {8ms, TBytes(GoodReply.begin() + 4, GoodReply.end())}},
                        srNormalReply,
                        srNormalReply},
            // Bytes after the reply but within the silence: by silence they are part of
            // the frame, which then fails its CRC; by length the reply ended before them.
            TLengthCase{"TrailingBytesWithinTheSilence",
                        {{0ms, GoodReply}, {10ms, Junk}},
                        srInvalidFrame,
                        srNormalReply},
            // Bytes read together with the reply, as an adapter that hands them over in
            // batches gives them: by length the reply ends where its length says.
            TLengthCase{"TrailingBytesInTheSameBatch",
                        {{0ms, Concat(GoodReply, Junk)}},
                        srInvalidFrame,
                        srNormalReply},
            TLengthCase{"ExceptionReplyThenTrailingBytes",
                        {{0ms, WithCRC({0x01, 0x83, 0x02})}, {10ms, Junk}},
                        srInvalidFrame,
                        srExceptionReply},
            // The CRC fails where the byte count says the reply ends, and more follows:
            // the silence ends the frame, which fails as a whole.
            TLengthCase{"CRCFailsAtTheAnnouncedLengthThenMoreBytes",
                        {{0ms, Concat(Corrupted(GoodReply), Junk)}},
                        srInvalidFrame,
                        srInvalidFrame},
            TLengthCase{"CRCFailsAtTheAnnouncedLength",
                        {{0ms, Corrupted(GoodReply)}},
                        srInvalidFrame,
                        srInvalidFrame},
            // More bytes than announced, CRC right over all of them: not a frame whose end
            // the length can tell, so the silence ends it. Reply decoding reads what the
            // byte count announces and, as it always has, does not look past it.
            TLengthCase{"MoreBytesThanAnnouncedWithTheirCRC",
                        {{0ms, WithCRC(Concat(RegistersReply(1, 2), {0x00, 0x07}))}},
                        srNormalReply,
                        srNormalReply},
            TLengthCase{"ByteCountBeyondTheLargestFrame",
                        {{0ms, WithCRC(Concat({0x01, 0x03, 0xFF}, TBytes(40, 0x11)))}},
                        srUnmatchedReply,
                        srUnmatchedReply},
            // A code whose length the first bytes do not tell ends by the silence.
            TLengthCase{"UnknownCode",
                        {{0ms, WithCRC({0x01, 0x41, 0x00, 0x01})}},
                        srUnmatchedReply,
                        srUnmatchedReply},
            TLengthCase{"NoReply", {}, srNone, srNone}),
        ::testing::Bool()),
    [](const auto& AInfo) {
        return std::string(std::get<0>(AInfo.param).Name) +
               (std::get<1>(AInfo.param) ? "_ByLength" : "_BySilence");
    });

// The first query after opening. The line is purged either way; with length framing the
// client then waits only for a quiet gap between frames instead of the silence, so a line
// that is not quiet yet must hold the query back until it is: what a device still sends
// must never end up in front of the first reply.
struct TStartCase {
    const char* Name;
    bool ByLength;
    // Written before the connection opens.
    TBytes Stale;
    // Bytes the device sends, 10 ms apart, from the opening on.
    int Chatter;
};

void PrintTo(const TStartCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class FirstQuery : public ::testing::TestWithParam<TStartCase> {
protected:
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TRecordingClient FClient{1};
    TModbusConnection FConnection{FDispatcher};
};

TEST_P(FirstQuery, GetsItsReplyWhateverTheLineHeldBefore) {
    const TStartCase& c = GetParam();
    if (!c.Stale.empty()) {
        ASSERT_EQ(::write(FPty.Master(), c.Stale.data(), c.Stale.size()),
                  static_cast<ssize_t>(c.Stale.size()));
    }
    FConnection.SetPort(FPty.SlaveName());
    // At 300 bit/s the gap between frames is 117 ms: the 10 ms between the device's bytes
    // stay far inside it, and 20 of them (200 ms) outlast it, however loaded the machine.
    FConnection.SetBaudRate(br300);
    FConnection.SetReceiveTimeout(1000);
    // By length, 30 characters (1 s) bound the wait for a quiet line, well beyond the
    // chatter; by silence the usual 3.5 end the reply.
    if (c.ByLength)
        FConnection.SetSilentInterval(30);
    FConnection.SetEndReplyByLength(c.ByLength);
    FClient.Bind(FConnection);
    FConnection.Open();
    FPeer.Start([&](TScriptedPeer& APeer) {
        for (int i = 0; i < c.Chatter; ++i) {
            APeer.Write(Junk);
            APeer.Sleep(10ms);
        }
        if (!APeer.ReadFrame().empty())
            APeer.Write(GoodReply);
    });
    FConnection.EnqueueTransaction(MakeReadHoldingRegisters(FConnection, &FClient, 0, 2), &FClient);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FClient.Results.size() == 1; }));
    EXPECT_EQ(FClient.Results[0].Info.Reply, srNormalReply);
    EXPECT_EQ(Decoded(FClient.Results[0]).Values, (TRegValues{0, 1}));
    FConnection.Close();
    FPeer.Stop();
    EXPECT_EQ(FPeer.Error(), "");
    // The device saw the query alone, not cut into by its own bytes.
    const std::vector<TBytes> received = FPeer.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], WithCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(Lines, FirstQuery,
                         ::testing::Values(TStartCase{"QuietBySilence", false, {}, 0},
                                           TStartCase{"QuietByLength", true, {}, 0},
                                           TStartCase{"StaleBytesBySilence", false, Junk, 0},
                                           TStartCase{"StaleBytesByLength", true, Junk, 0},
                                           TStartCase{
                                               "DeviceChattersAfterOpeningByLength", true, {}, 20}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(LengthFramingSettings, OffByDefaultAndTheGapFollowsTheRate) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    EXPECT_FALSE(connection.EndReplyByLength());
    EXPECT_EQ(connection.InterFrameGap(), 0u) << "nothing computed before the first open";
    TPtyPair pty;
    connection.SetPort(pty.SlaveName());
    struct TGapCase {
        TBaudRate Rate;
        TParityScheme Parity;
        uint32_t Gap; // microseconds
    };
    // 3.5 characters of 11 bits (8E1) or 10 bits (8N1); 1750 us above 19200 bit/s.
    const TGapCase cases[] = {{br9600, psEven, 4010},
                              {br9600, psNone, 3645},
                              {br19200, psEven, 2005},
                              {br38400, psEven, 1750},
                              {br115200, psNone, 1750}};
    connection.Open();
    for (const TGapCase& c : cases) {
        connection.SetBaudRate(c.Rate);
        connection.SetParity(c.Parity);
        EXPECT_EQ(connection.InterFrameGap(), c.Gap) << int(c.Rate) << " " << int(c.Parity);
    }
    connection.Close();
}

} // namespace
