// The POSIX serial port layer on a pseudo-terminal.
#include "tests/serial_link/SerialLineTestUtils.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// A name without any slash gets "/dev/" put in front of it. One slash anywhere is enough to leave
// the name alone, so the relative "./ttyX" comes back unchanged.
TEST(SerialPortDevice, TakesNamesWithoutSlashUnderDev) {
    EXPECT_EQ(TSerialPortDevice::DevicePath("ttyS0"), "/dev/ttyS0");
    EXPECT_EQ(TSerialPortDevice::DevicePath("/dev/pts/3"), "/dev/pts/3");
    EXPECT_EQ(TSerialPortDevice::DevicePath("./ttyX"), "./ttyX");
}

TEST(SerialPortDevice, FailsToOpenAMissingPortWithItsErrno) {
    TSerialPortDevice port;
    EXPECT_FALSE(port.Open("/dev/rovan-no-such-port"));
    // Open reports failure through its result and errno, so errno is compared before any further
    // call on the port can overwrite it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(port.IsOpen());
}

// Both objects live in one process, so the claim on the port must hold between two descriptors and
// not just between two programs. Close has to give the claim up, or the last Open would fail as
// well.
TEST(SerialPortDevice, OpensAPortForItselfAlone) {
    TPtyPair pty;
    TSerialPortDevice first;
    TSerialPortDevice second;
    ASSERT_TRUE(first.Open(pty.SlaveName()));
    EXPECT_TRUE(first.IsPseudoTerminal());
    EXPECT_FALSE(second.Open(pty.SlaveName()));
    EXPECT_EQ(errno, EBUSY);
    first.Close();
    EXPECT_TRUE(second.Open(pty.SlaveName()));
}

struct TLineCase {
    const char* Name;
    TSerialLineSettings Settings;
};

class SerialPortLineSettings : public ::testing::TestWithParam<TLineCase> {};

// A pty keeps 8 data bits without parity; everything else must be as asked.
TEST_P(SerialPortLineSettings, AppliesWhatAPseudoTerminalCanHold) {
    const TSerialLineSettings& settings = GetParam().Settings;
    TPtyPair pty;
    TSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.SlaveName()));
    ASSERT_NO_THROW(port.Configure(settings));
    termios actual{};
    ASSERT_EQ(tcgetattr(port.Handle(), &actual), 0);
    // CSIZE is a mask over several bits, so the masked value is compared as a whole with CS8. This
    // holds even for the row that asks for 7 data bits.
    EXPECT_EQ(actual.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(actual.c_cflag & PARENB, 0u);
    EXPECT_EQ((actual.c_cflag & CSTOPB) != 0, settings.StopBits == sb2);
    // Only fcRtsCts may set CRTSCTS. The RtsToggle row must leave it clear, just like the rows
    // with fcNone.
    EXPECT_EQ((actual.c_cflag & CRTSCTS) != 0, settings.FlowControl == fcRtsCts);
    EXPECT_EQ(actual.c_lflag & (ICANON | ECHO), 0u);
    // With VMIN at 0 a read has no minimum number of bytes to wait for.
    EXPECT_EQ(actual.c_cc[VMIN], 0);
    // Changing only parity or data bits again must not trip the pty's EINVAL.
    TSerialLineSettings other = settings;
    // Both fields are sure to differ from the first call: Odd7Two becomes no parity with 8 bits,
    // None8One115200 becomes odd parity with 7. Speed, stop bits and flow control stay the same,
    // so the second Configure asks for nothing that a pty can change.
    other.Parity = settings.Parity == psNone ? psOdd : psNone;
    other.DataBits = settings.DataBits == db8 ? db7 : db8;
    EXPECT_NO_THROW(port.Configure(other));
}

// The fields run speed, data bits, parity, stop bits, flow control, then the wanted DTR and RTS
// levels. 14400 and 250000 have no B constant in termios, so these rows show that Configure also
// accepts speeds outside the standard list.
INSTANTIATE_TEST_SUITE_P(
    Lines, SerialPortLineSettings,
    ::testing::Values(TLineCase{"Even8N1Default", {19200, db8, psEven, sb1, fcNone, true, true}},
                      TLineCase{"Odd7Two", {9600, db7, psOdd, sb2, fcNone, true, true}},
                      TLineCase{"None8One115200", {115200, db8, psNone, sb1, fcNone, false, false}},
                      TLineCase{"Custom14400", {14400, db8, psEven, sb1, fcNone, true, true}},
                      TLineCase{"Custom250000", {250000, db8, psNone, sb2, fcNone, true, true}},
                      TLineCase{"RtsCts", {38400, db8, psEven, sb1, fcRtsCts, true, true}},
                      TLineCase{"RtsToggle", {57600, db8, psEven, sb1, fcRtsToggle, true, true}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(SerialPortDevice, RefusesDtrDsrFlowControl) {
    TPtyPair pty;
    TSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.SlaveName()));
    ExpectLinkErrorText(
        [&] {
            port.Configure({19200, db8, psEven, sb1, fcDtrDsr, true, true});
        },
        "Flow control is not valid for the requested action to be performed");
}

// A pty has no real modem lines, so ModemLines has to answer from what the port recorded. DTR on
// and RTS off gives mlDTR, and the two setters then swap that to mlRTS.
TEST(SerialPortDevice, RecordsModemLinesOnAPseudoTerminal) {
    TPtyPair pty;
    TSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.SlaveName()));
    port.Configure({19200, db8, psEven, sb1, fcNone, true, false});
    EXPECT_EQ(port.ModemLines(), mlDTR);
    EXPECT_TRUE(port.SetRTS(true));
    EXPECT_TRUE(port.SetDTR(false));
    EXPECT_EQ(port.ModemLines(), mlRTS);
    // RTS is asked for here, yet the recorded state must be 0: under fcRtsToggle the flow control
    // scheme decides the resting level, not the setting.
    port.Configure({19200, db8, psEven, sb1, fcRtsToggle, false, true});
    EXPECT_EQ(port.ModemLines(), 0u) << "RTS rests low under RTS toggling";
}

class SerialPortIO : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FPort.Open(FPty.SlaveName()));
        FPort.Configure({115200, db8, psNone, sb1, fcNone, true, true});
    }
    // The pty is declared before the port, so it is destroyed after it and the port closes while
    // its line still exists.
    TPtyPair FPty;
    TSerialPortDevice FPort;
};

TEST_F(SerialPortIO, ReadsWhatIsQueuedAndNoMore) {
    uint8_t buffer[16];
    EXPECT_EQ(FPort.ReadQueued(buffer, sizeof buffer), 0u);
    const TBytes sent{1, 2, 3};
    ASSERT_EQ(::write(FPty.Master(), sent.data(), sent.size()), 3);
    ASSERT_EQ(FPort.WaitForData(2000), wrData);
    // WaitForData returns as soon as something is queued. The short sleep lets all three bytes
    // arrive, since a single ReadQueued is expected to fetch them together.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(FPort.ReadQueued(buffer, sizeof buffer), 3u);
    EXPECT_EQ(TBytes(buffer, buffer + 3), sent);
    EXPECT_EQ(FPort.ReadQueued(buffer, sizeof buffer), 0u);
}

TEST_F(SerialPortIO, WritesEveryByte) {
    // 300 bytes run through the values 0 to 255 and then 0 to 43 again. Line feeds, XON, XOFF and
    // other control characters are among them, so a line that is not fully raw would change the
    // frame.
    TBytes frame(300);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(FPort.Write(frame.data(), frame.size(), 1000), frame.size());
    EXPECT_TRUE(FPort.Drain(1000));
    TScriptedPeer peer(FPty.Master());
    EXPECT_EQ(peer.ReadFrame(2000ms, 50ms), frame);
}

// A line that takes nothing (flow control held, nobody reading) must not hold the
// writer for ever.
TEST_F(SerialPortIO, GivesUpAWriteThatMakesNoProgress) {
    // One MiB is far more than a pty buffers while nobody reads the master end. The write must
    // therefore stop part way and return the count taken so far, which is above zero but below the
    // full size.
    const TBytes flood(1 << 20, 0x55);
    const auto start = std::chrono::steady_clock::now();
    const size_t written = FPort.Write(flood.data(), flood.size(), 100);
    EXPECT_LT(written, flood.size());
    EXPECT_GT(written, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST_F(SerialPortIO, WaitTimesOutWithoutData) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FPort.WaitForData(60), wrTimeout);
    // The bound sits 5 ms under the requested 60 ms to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
}

TEST_F(SerialPortIO, BreakEndsAPendingWaitFromAnotherThread) {
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = FPort.WaitForData(INFINITE); });
    // The sleep gives the waiter time to block first. If it is late, the test still ends, because
    // a break signalled early stays pending for the next wait.
    std::this_thread::sleep_for(50ms);
    FPort.SignalBreak();
    waiter.join();
    EXPECT_EQ(result.load(), wrBreak);
}

TEST_F(SerialPortIO, BreakIsConsumedOnceLikeAnAutoResetEvent) {
    FPort.SignalBreak();
    // The break was signalled before this wait began, so even an infinite wait returns at once. It
    // also uses the break up, which is why the next wait runs into its 30 ms timeout.
    EXPECT_EQ(FPort.WaitForData(INFINITE), wrBreak);
    EXPECT_EQ(FPort.WaitForData(30), wrTimeout);
}

TEST_F(SerialPortIO, PurgeDropsReceivedBytes) {
    const uint8_t noise[4] = {9, 9, 9, 9};
    ASSERT_EQ(::write(FPty.Master(), noise, sizeof noise), 4);
    // Waiting first makes sure the noise has reached the port's side. Otherwise Purge could run
    // too early and the bytes would turn up in the read after it.
    ASSERT_EQ(FPort.WaitForData(2000), wrData);
    FPort.Purge(true, true);
    uint8_t buffer[8];
    EXPECT_EQ(FPort.ReadQueued(buffer, sizeof buffer), 0u);
}

// The other end gone (a USB adapter pulled): a hung-up tty reports POLLIN and reads
// nothing for ever, which must not pass for data.
TEST_F(SerialPortIO, ReportsAHungUpLine) {
    FPty.CloseMaster();
    const auto start = std::chrono::steady_clock::now();
    // The timeout is infinite, so only noticing the hang-up can end this call.
    EXPECT_EQ(FPort.WaitForData(INFINITE), wrHangUp);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// A close interrupts whatever the worker waits for, and every later wait, until the
// port is opened again.
TEST_F(SerialPortIO, InterruptEndsEveryWaitUntilTheNextOpen) {
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = FPort.WaitForData(INFINITE); });
    std::this_thread::sleep_for(50ms);
    FPort.Interrupt();
    waiter.join();
    EXPECT_EQ(result.load(), wrBreak);
    // Unlike a break from SignalBreak, the interrupt is not used up by the first wait. The wait,
    // the 10 second pause and the endless write below must together finish within one second.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FPort.WaitForData(INFINITE), wrBreak);
    EXPECT_FALSE(FPort.Pause(10000));
    const TBytes flood(1 << 20, 0x55);
    EXPECT_LT(FPort.Write(flood.data(), flood.size(), INFINITE), flood.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // Opening again clears the interrupt: the wait times out normally and Pause returns true
    // because it ran its full length.
    FPort.Close();
    ASSERT_TRUE(FPort.Open(FPty.SlaveName()));
    EXPECT_EQ(FPort.WaitForData(30), wrTimeout);
    EXPECT_TRUE(FPort.Pause(5));
}

// Pause neither ends early on a pending break nor consumes it. It returns true, and the infinite
// wait afterwards still finds the break.
TEST_F(SerialPortIO, PauseLeavesABreakForTheNextWait) {
    FPort.SignalBreak();
    EXPECT_TRUE(FPort.Pause(20));
    EXPECT_EQ(FPort.WaitForData(INFINITE), wrBreak);
}

} // namespace
