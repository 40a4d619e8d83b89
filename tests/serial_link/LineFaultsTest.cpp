// Lines that misbehave in the field: a device that vanishes in the middle of a reply, a
// line that never goes quiet, a device that keeps answering for another address. Every
// one must end in a bounded time with an outcome, and a close must never wait on it.
#include "tests/serial_link/SerialLineTestUtils.h"

#include <cerrno>

namespace {

using TClock = std::chrono::steady_clock;

// Writes AChunk again and again until the peer is stopped, pausing AInterval between
// writes; a full pty buffer is waited out in short steps so that Stop always ends it.
void Stream(TScriptedPeer& APeer, int AHandle, const TBytes& AChunk,
            std::chrono::milliseconds AInterval) {
    while (!APeer.Stopped()) {
        pollfd item{AHandle, POLLOUT, 0};
        if (::poll(&item, 1, 10) == 1 && (item.revents & POLLOUT)) {
            if (::write(AHandle, AChunk.data(), AChunk.size()) < 0 && errno != EAGAIN)
                return;
        }
        APeer.Sleep(AInterval);
    }
}

class LineFaults : public ::testing::Test {
protected:
    void SetUp() override {
        FDispatcher.SetErrorHandler([this](TModbusConnection*, std::exception_ptr AError) {
            FErrors.push_back(ErrorMessage(AError));
        });
    }
    void Open(TTransmissionMode AMode, TConnectionMode ARole = cmClient) {
        FConnection.SetTransmissionMode(AMode);
        FConnection.SetConnectionMode(ARole);
        FConnection.SetBaudRate(br115200);
        FConnection.SetPort(FPty.SlaveName());
        FClient.Bind(FConnection);
        FConnection.Open();
    }
    void Enqueue() {
        FConnection.EnqueueTransaction(MakeReadHoldingRegisters(FConnection, &FClient, 0, 2),
                                       &FClient);
    }
    void TearDown() override { EXPECT_EQ(FPeer.Error(), ""); }

    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TRecordingClient FClient{1};
    TModbusConnection FConnection{FDispatcher};
    std::vector<std::string> FErrors;
};

class VanishingDevice : public LineFaults,
                        public ::testing::WithParamInterface<TTransmissionMode> {};

// A USB adapter pulled while the reply comes in: the hung-up line reads nothing for ever.
TEST_P(VanishingDevice, EndsTheTransactionWithAnErrorAndClosesTheConnection) {
    const TTransmissionMode mode = GetParam();
    const TBytes reply =
        mode == tmRTU ? WithCRC(RegistersReply(1, 2)) : AsciiFrame(RegistersReply(1, 2));
    FConnection.SetReceiveTimeout(3000);
    FPeer.Start([this, reply](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(TBytes(reply.begin(), reply.begin() + 4));
        p.Sleep(5ms);
        FPty.CloseMaster();
    });
    Open(mode);
    const auto start = TClock::now();
    Enqueue();
    ASSERT_TRUE(PumpUntil(
        FDispatcher, [&] { return !FConnection.Active(); }, 5000ms))
        << "the connection closes itself once the device has gone";
    // The hang-up is seen at once: the device's 5 ms, and a margin for a loaded machine
    // that is still six times shorter than the 3 s a wait for the reply would take.
    EXPECT_LT(TClock::now() - start, 5ms + 500ms) << "well before the 3 s receive time-out";
    EXPECT_EQ(FErrors,
              std::vector<std::string>{"Serial device " + FPty.SlaveName() + " disconnected"});
    EXPECT_TRUE(FClient.Results.empty());
    FPeer.Stop();
}

INSTANTIATE_TEST_SUITE_P(Framings, VanishingDevice, ::testing::Values(tmRTU, tmASCII),
                         [](const auto& AInfo) {
                             return std::string(AInfo.param == tmRTU ? "RTU" : "ASCII");
                         });

class VanishingDeviceInRole : public LineFaults,
                              public ::testing::WithParamInterface<TConnectionMode> {};

// A server or a monitor waits without limit: the hang-up must end that wait too, once.
TEST_P(VanishingDeviceInRole, ReportsOnceAndCloses) {
    Open(tmRTU, GetParam());
    FDispatcher.WaitAndProcess(50ms);
    FPty.CloseMaster();
    ASSERT_TRUE(PumpUntil(
        FDispatcher, [&] { return !FConnection.Active(); }, 3000ms));
    FDispatcher.WaitAndProcess(100ms);
    EXPECT_EQ(FErrors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roles, VanishingDeviceInRole, ::testing::Values(cmServer, cmMonitor),
                         [](const auto& AInfo) {
                             return std::string(AInfo.param == cmServer ? "Server" : "Monitor");
                         });

struct TEndlessLineCase {
    const char* Name;
    TTransmissionMode Mode;
    uint32_t ReceiveTimeout;
    // What the peer sends after it has read the query: the lead once, then the chunk
    // again and again until it is stopped.
    TBytes Lead;
    TBytes Chunk;
    std::chrono::milliseconds Interval;
    TServerReply Reply;
    bool EndReplyByLength = false;
    // Characters of silence that end a frame (0: the link's default, 16 ms at 115200 bit/s).
    uint32_t SilentInterval = 0;
};

void PrintTo(const TEndlessLineCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class EndlessLine : public LineFaults, public ::testing::WithParamInterface<TEndlessLineCase> {};

TEST_P(EndlessLine, EndsTheTransactionWithinOneReplyTime) {
    const TEndlessLineCase& c = GetParam();
    FConnection.SetReceiveTimeout(c.ReceiveTimeout);
    FConnection.SetEndReplyByLength(c.EndReplyByLength);
    if (c.SilentInterval != 0)
        FConnection.SetSilentInterval(c.SilentInterval);
    FPeer.Start([c, master = FPty.Master()](TScriptedPeer& p) {
        p.ReadFrame();
        p.Write(c.Lead);
        Stream(p, master, c.Chunk, c.Interval);
    });
    Open(c.Mode);
    const auto start = TClock::now();
    Enqueue();
    ASSERT_TRUE(PumpUntil(
        FDispatcher, [&] { return !FClient.Results.empty(); }, 8000ms))
        << "the transaction must end while the line keeps going";
    const auto elapsed = TClock::now() - start;
    // One attempt ends by its deadline: the time-out, the longest frame, the silence. The
    // margin covers a loaded machine and stays well below any doubled time-out.
    const auto deadline = std::chrono::milliseconds(c.ReceiveTimeout) +
                          std::chrono::milliseconds(FConnection.MaximumFrameTime()) +
                          std::chrono::milliseconds(FConnection.RealSilentInterval());
    EXPECT_LT(elapsed, deadline + 150ms);
    EXPECT_EQ(FClient.Results.front().Info.Reply, c.Reply);
    EXPECT_TRUE(FErrors.empty());
    const auto closing = TClock::now();
    FConnection.Close();
    EXPECT_LT(TClock::now() - closing, 1000ms);
    FPeer.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EndlessLine,
    ::testing::Values(
        // Bytes without a pause: the frame grows past the largest a frame can be.
        TEndlessLineCase{"RtuFlood", tmRTU, 300, {}, TBytes(64, 0x55), 1ms, srInvalidFrame},
        // A byte every 5 ms never leaves the silence that ends a frame: 500 characters,
        // 48 ms at 115200 bit/s, so that a writer stalled by a loaded machine still does
        // not leave one.
        TEndlessLineCase{"RtuDrip", tmRTU, 300, {}, TBytes{0x01}, 5ms, srNone, false, 500},
        // Ending a reply by its length changes none of it: a flood has no length, a CRC
        // that fails at the announced length or a byte count beyond the largest frame
        // leave the end to the silence, which never comes.
        TEndlessLineCase{
            "RtuFloodByLength", tmRTU, 300, {}, TBytes(64, 0x55), 1ms, srInvalidFrame, true},
        TEndlessLineCase{"RtuCRCFailsThenFloodByLength", tmRTU, 300,
                         Corrupted(WithCRC(RegistersReply(1, 2))), TBytes(64, 0x55), 1ms,
                         srInvalidFrame, true},
        TEndlessLineCase{"RtuTooLongAnnouncedByLength",
                         tmRTU,
                         300,
                         {0x01, 0x03, 0xFF},
                         TBytes(64, 0x00),
                         1ms,
                         srInvalidFrame,
                         true},
        TEndlessLineCase{"RtuDripByLength",
                         tmRTU,
                         300,
                         {0x01, 0x03, 0x04},
                         TBytes{0x01},
                         5ms,
                         srNone,
                         true,
                         500},
        // A device that keeps answering for address 2: each reply is skipped, but the
        // skipping ends with the time of one reply.
        TEndlessLineCase{
            "RtuOtherAddress", tmRTU, 1000, {}, WithCRC(RegistersReply(2, 2)), 300ms, srNone},
        TEndlessLineCase{"AsciiNoiseWithoutColon", tmASCII, 300, {}, TBytes(32, 'x'), 2ms, srNone},
        // A colon, then hexadecimal digits that never end in CR LF.
        TEndlessLineCase{
            "AsciiLineWithoutEnd", tmASCII, 300, {':'}, TBytes(64, '3'), 1ms, srInvalidFrame},
        TEndlessLineCase{"AsciiOtherAddress",
                         tmASCII,
                         1000,
                         {},
                         AsciiFrame(RegistersReply(2, 2)),
                         300ms,
                         srNone}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

} // namespace
