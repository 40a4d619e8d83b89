// TModbusConnection: settings, timing, open and close, registration, line control.
#include "tests/serial_link/SerialLineTestUtils.h"

#include <fcntl.h>

namespace {

// Text expected when a setting is changed on an open connection. Its counterpart below is expected
// when an action needs an open connection and finds a closed one.
const std::string MustNotBeActive =
    "Connection must NOT be active for the requested action to be performed";
const std::string MustBeActive =
    "Connection MUST be active for the requested action to be performed";

TEST(ModbusConnection, StartsWithItsDefaults) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    EXPECT_FALSE(connection.Active());
    EXPECT_EQ(connection.BaudRate(), br19200);
    // The custom rate holds a figure even while the named rate br19200 is selected. The next test
    // depends on this figure being 19200.
    EXPECT_EQ(connection.CustomBaudRate(), 19200u);
    EXPECT_EQ(connection.DataBits(), db8);
    EXPECT_EQ(connection.Parity(), psEven);
    EXPECT_EQ(connection.StopBits(), sb1);
    EXPECT_EQ(connection.Port(), "/dev/ttyS0");
    EXPECT_EQ(connection.SilentInterval(), 4u);
    EXPECT_EQ(connection.ReceiveTimeout(), 1000u);
    EXPECT_EQ(connection.SendTimeout(), 1000u);
    EXPECT_EQ(connection.TurnaroundDelay(), 100u);
    EXPECT_EQ(connection.RefetchDelay(), 0u);
    EXPECT_EQ(connection.RTSHoldDelay(), 0u);
    EXPECT_EQ(connection.MaxRetries(), 1u);
    // Stays 0 until the first Open, because the silence in force is worked out while opening.
    // SilentInterval above is only the setting it is worked out from.
    EXPECT_EQ(connection.RealSilentInterval(), 0u);
    EXPECT_EQ(connection.ConnectionMode(), cmClient);
    EXPECT_EQ(connection.TransmissionMode(), tmRTU);
    EXPECT_EQ(connection.FlowControl(), fcNone);
    EXPECT_TRUE(connection.DTREnabled());
    EXPECT_TRUE(connection.RTSEnabled());
    EXPECT_FALSE(connection.HookExistingPort());
    EXPECT_EQ(connection.InputBufferSize(), 1024);
    EXPECT_EQ(connection.OutputBufferSize(), 1024);
    EXPECT_FALSE(connection.EchoQueryBeforeReply());
    EXPECT_EQ(connection.ThreadPriority(), tpNormal);
    // Reading the ID also advances the counter, so two calls in a row must give 0 and then 1.
    EXPECT_EQ(connection.GetNextUniqueID(), 0u);
    EXPECT_EQ(connection.GetNextUniqueID(), 1u);
}

// Writing 19200 equals the stored custom rate, so the setter leaves BaudRate at br19200. Writing
// 250000 is a real change and moves BaudRate to brCustom as well. Zero is refused by an exception,
// and the earlier 250000 survives it.
TEST(ModbusConnection, CustomBaudRateSwitchesToCustomOnlyWhenItChanges) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    connection.SetCustomBaudRate(19200);
    EXPECT_EQ(connection.BaudRate(), br19200);
    connection.SetCustomBaudRate(250000);
    EXPECT_EQ(connection.BaudRate(), brCustom);
    EXPECT_EQ(connection.CustomBaudRate(), 250000u);
    ExpectLinkErrorText([&] { connection.SetCustomBaudRate(0); },
                        "Value must be between 1 and 4294967295");
    EXPECT_EQ(connection.CustomBaudRate(), 250000u);
}

// Zero lies below the accepted range of 1 to 4294967295. The refused write must leave the default
// of 1 in place.
TEST(ModbusConnection, RefusesZeroRetries) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    ExpectLinkErrorText([&] { connection.SetMaxRetries(0); },
                        "Value must be between 1 and 4294967295");
    EXPECT_EQ(connection.MaxRetries(), 1u);
}

// Opens connections on a fresh pty.
class ConnectionOnPty : public ::testing::Test {
protected:
    // Tests set their options before calling this, since many settings are refused once the
    // connection is open. It can be called again after Close, because the pty lives as long as the
    // fixture.
    void OpenOnPty() {
        FConnection.SetPort(FPty.SlaveName());
        FConnection.Open();
    }
    // The declaration order matters. FConnection is built from FDispatcher, so the dispatcher has
    // to exist first. Members are destroyed in reverse, so the connection goes away while its
    // dispatcher and its pty are still there.
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TModbusConnection FConnection{FDispatcher};
};

// One line setup and the silence it must lead to. SilentInterval is the setting: a number of
// characters in RTU mode, but milliseconds in ASCII mode. Expected is always in milliseconds.
struct TSilenceCase {
    const char* Name;
    TTransmissionMode Mode;
    TBaudRate Rate;
    TParityScheme Parity;
    uint32_t SilentInterval;
    uint32_t Expected;
};

class RealSilentInterval : public ConnectionOnPty,
                           public ::testing::WithParamInterface<TSilenceCase> {};

// The four settings go in before opening, because Open is what turns them into RealSilentInterval.
// Closing does not reset the result, so the last computed silence can still be read afterwards.
TEST_P(RealSilentInterval, IsComputedAtOpenWithItsFloor) {
    const TSilenceCase& c = GetParam();
    FConnection.SetTransmissionMode(c.Mode);
    FConnection.SetBaudRate(c.Rate);
    FConnection.SetParity(c.Parity);
    FConnection.SetSilentInterval(c.SilentInterval);
    OpenOnPty();
    EXPECT_EQ(FConnection.RealSilentInterval(), c.Expected);
    FConnection.Close();
    EXPECT_EQ(FConnection.RealSilentInterval(), c.Expected) << "kept after closing";
}

// The RTU figures follow from 10 bits a character with parity and 9 without, rounded up to whole
// milliseconds. At 1200 baud, 4 characters give 4 * 10 / 1200 s = 33.3 ms, so 34, and without
// parity 4 * 9 / 1200 s = 30 ms. At 9600 baud the same sum gives 4.2 ms, which the floor lifts to
// 16. Forty characters at 19200 give 20.8 ms, so 21. ASCII takes the setting as it is, with the
// same floor: 4 becomes 16 and 50 stays 50.
INSTANTIATE_TEST_SUITE_P(
    Timing, RealSilentInterval,
    ::testing::Values(TSilenceCase{"Rtu110", tmRTU, br110, psEven, 4, 364},
                      TSilenceCase{"Rtu300", tmRTU, br300, psEven, 4, 134},
                      TSilenceCase{"Rtu1200", tmRTU, br1200, psEven, 4, 34},
                      TSilenceCase{"Rtu1200NoParity", tmRTU, br1200, psNone, 4, 30},
                      TSilenceCase{"Rtu9600Floor", tmRTU, br9600, psEven, 4, 16},
                      TSilenceCase{"Rtu19200Forty", tmRTU, br19200, psEven, 40, 21},
                      TSilenceCase{"Ascii4", tmASCII, br19200, psEven, 4, 16},
                      TSilenceCase{"Ascii50", tmASCII, br19200, psEven, 50, 50}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Each setter used here recomputes the silence at once, without closing the connection. The steps
// build on each other: 4 * 10 / 1200 s gives 34 ms, dropping parity gives 4 * 9 / 1200 s = 30 ms,
// and doubling the characters to 8 gives 60 ms.
TEST_F(ConnectionOnPty, AppliesLineChangesWhileOpen) {
    FConnection.SetBaudRate(br1200);
    OpenOnPty();
    EXPECT_EQ(FConnection.RealSilentInterval(), 34u);
    FConnection.SetParity(psNone);
    EXPECT_EQ(FConnection.RealSilentInterval(), 30u);
    FConnection.SetSilentInterval(8);
    EXPECT_EQ(FConnection.RealSilentInterval(), 60u);
    // This also switches BaudRate from br1200 to brCustom. Twice the speed halves the silence: 8 *
    // 9 / 2400 s = 30 ms.
    FConnection.SetCustomBaudRate(2400);
    EXPECT_EQ(FConnection.RealSilentInterval(), 30u);
    EXPECT_TRUE(FConnection.Active());
}

// Describes one setting that is locked while the connection is open. Change writes a different
// value and must raise, Same writes the value already held and must not, and Unchanged tells
// whether the old value is still there after the refusal.
struct TRefusedCase {
    const char* Name;
    std::function<void(TModbusConnection&)> Change;
    std::function<void(TModbusConnection&)> Same;
    std::function<bool(const TModbusConnection&)> Unchanged;
};

class RefusedWhileOpen : public ConnectionOnPty,
                         public ::testing::WithParamInterface<TRefusedCase> {};

// The order matters: Unchanged is asked right after the refused change, before Same writes
// anything. Same passing without an exception shows that a setter compares the values before it
// looks at whether the connection is active.
TEST_P(RefusedWhileOpen, RaisesAndKeepsTheValue) {
    OpenOnPty();
    ExpectLinkErrorText([&] { GetParam().Change(FConnection); }, MustNotBeActive);
    EXPECT_TRUE(GetParam().Unchanged(FConnection));
    EXPECT_NO_THROW(GetParam().Same(FConnection)) << "the value it already has";
}

// Except for the port, Same and Unchanged use the defaults, as the fixture opens without touching
// those settings. The name of the pty is known only at run time, so the Port case writes back
// c.Port() and merely checks that the refused name was not stored.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedWhileOpen,
    ::testing::Values(TRefusedCase{"ConnectionMode", [](auto& c) { c.SetConnectionMode(cmServer); },
                                   [](auto& c) { c.SetConnectionMode(cmClient); },
                                   [](const auto& c) { return c.ConnectionMode() == cmClient; }},
                      TRefusedCase{"TransmissionMode",
                                   [](auto& c) { c.SetTransmissionMode(tmASCII); },
                                   [](auto& c) { c.SetTransmissionMode(tmRTU); },
                                   [](const auto& c) { return c.TransmissionMode() == tmRTU; }},
                      TRefusedCase{"FlowControl", [](auto& c) { c.SetFlowControl(fcRtsCts); },
                                   [](auto& c) { c.SetFlowControl(fcNone); },
                                   [](const auto& c) { return c.FlowControl() == fcNone; }},
                      TRefusedCase{"DTREnabled", [](auto& c) { c.SetDTREnabled(false); },
                                   [](auto& c) { c.SetDTREnabled(true); },
                                   [](const auto& c) { return c.DTREnabled(); }},
                      TRefusedCase{"RTSEnabled", [](auto& c) { c.SetRTSEnabled(false); },
                                   [](auto& c) { c.SetRTSEnabled(true); },
                                   [](const auto& c) { return c.RTSEnabled(); }},
                      TRefusedCase{"HookExistingPort", [](auto& c) { c.SetHookExistingPort(true); },
                                   [](auto& c) { c.SetHookExistingPort(false); },
                                   [](const auto& c) { return !c.HookExistingPort(); }},
                      TRefusedCase{"InputBufferSize", [](auto& c) { c.SetInputBufferSize(4096); },
                                   [](auto& c) { c.SetInputBufferSize(1024); },
                                   [](const auto& c) { return c.InputBufferSize() == 1024; }},
                      TRefusedCase{"OutputBufferSize", [](auto& c) { c.SetOutputBufferSize(4096); },
                                   [](auto& c) { c.SetOutputBufferSize(1024); },
                                   [](const auto& c) { return c.OutputBufferSize() == 1024; }},
                      TRefusedCase{"Port", [](auto& c) { c.SetPort("/dev/ttyS9"); },
                                   [](auto& c) { c.SetPort(c.Port()); },
                                   [](const auto& c) { return c.Port() != "/dev/ttyS9"; }}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Unlike the settings in the table above, these four can be changed on an open connection, and the
// new values read back at once.
TEST_F(ConnectionOnPty, TakesTimingValuesWhileOpen) {
    OpenOnPty();
    FConnection.SetMaxRetries(3);
    FConnection.SetReceiveTimeout(250);
    FConnection.SetRefetchDelay(5);
    FConnection.SetEchoQueryBeforeReply(true);
    EXPECT_EQ(FConnection.MaxRetries(), 3u);
    EXPECT_EQ(FConnection.ReceiveTimeout(), 250u);
    EXPECT_EQ(FConnection.RefetchDelay(), 5u);
    EXPECT_TRUE(FConnection.EchoQueryBeforeReply());
}

// Records the connection's open and close events in order.
struct TEventLog {
    // The handlers keep a pointer to this log, so it has to be alive whenever the connection can
    // still fire an event. Attaching replaces the four handlers the connection had before.
    void Attach(TModbusConnection& AConnection) {
        AConnection.OnBeforeOpen = [this](TModbusConnection*) { Events.push_back("BeforeOpen"); };
        AConnection.OnAfterOpen = [this](TModbusConnection*) { Events.push_back("AfterOpen"); };
        AConnection.OnBeforeClose = [this](TModbusConnection*) { Events.push_back("BeforeClose"); };
        AConnection.OnAfterClose = [this](TModbusConnection*) { Events.push_back("AfterClose"); };
    }
    std::vector<std::string> Events;
};

// The second Open and the second Close have nothing to do, so they must neither raise nor fire
// events. The log would show more than four entries if either repeated its work.
TEST_F(ConnectionOnPty, OpensAndClosesOnceWithTheirEvents) {
    TEventLog log;
    log.Attach(FConnection);
    OpenOnPty();
    FConnection.Open();
    EXPECT_TRUE(FConnection.Active());
    FConnection.Close();
    FConnection.Close();
    EXPECT_FALSE(FConnection.Active());
    EXPECT_EQ(log.Events,
              (std::vector<std::string>{"BeforeOpen", "AfterOpen", "BeforeClose", "AfterClose"}));
}

// BeforeOpen fires before the device is tried, so it is logged even though the attempt fails.
// AfterOpen and the two close events belong to a connection that was really opened and must stay
// out of the log.
TEST(ModbusConnection, FailsToOpenAMissingPort) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TEventLog log;
    log.Attach(connection);
    connection.SetPort("rovan-no-such-port");
    ExpectLinkErrorText([&] { connection.Open(); }, "Could not open serial port");
    EXPECT_FALSE(connection.Active());
    EXPECT_EQ(log.Events, std::vector<std::string>{"BeforeOpen"});
    // The system's reason travels nested inside.
    try {
        connection.Open();
    } catch (const ESerialLinkError& e) {
        try {
            // Throws the inner exception if there is one, which the handler below then examines.
            // If nothing is nested the call simply returns, and the next line reports the failure.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no nested system error";
        } catch (const std::system_error& nested) {
            EXPECT_EQ(nested.code().value(), ENOENT);
        }
    }
}

// With HookExistingPort set, the connection expects a descriptor from OnGetHookedPortHandle. No
// handler is assigned here, so there is nothing to use and Open fails with the ordinary message.
TEST(ModbusConnection, FailsToOpenAnUnhookedPort) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    connection.SetHookExistingPort(true);
    ExpectLinkErrorText([&] { connection.Open(); }, "Could not open serial port");
    EXPECT_FALSE(connection.Active());
}

// The handler lends the connection a descriptor that the pty pair owns. The device works on that
// very descriptor, not on a duplicate, and Close must let go of it without closing it.
TEST_F(ConnectionOnPty, LeavesAHookedPortOpen) {
    FConnection.SetHookExistingPort(true);
    FConnection.OnGetHookedPortHandle = [this](TModbusConnection*, int& AHandle) {
        AHandle = FPty.Slave();
    };
    FConnection.Open();
    EXPECT_TRUE(FConnection.Active());
    EXPECT_EQ(FConnection.Device().Handle(), FPty.Slave());
    FConnection.Close();
    // F_GETFD fails with -1 on a closed descriptor, so any other result proves that it is still
    // open.
    EXPECT_NE(fcntl(FPty.Slave(), F_GETFD), -1) << "the application's descriptor stays open";
}

// The setter accepts fcDtrDsr, which is why it stands outside the checked call. The refusal comes
// from Open.
TEST_F(ConnectionOnPty, RefusesDtrDsrFlowControlAtOpen) {
    FConnection.SetFlowControl(fcDtrDsr);
    ExpectLinkErrorText([&] { OpenOnPty(); },
                        "Flow control is not valid for the requested action to be performed");
    EXPECT_FALSE(FConnection.Active());
    // The port has been released: another open succeeds.
    TSerialPortDevice port;
    EXPECT_TRUE(port.Open(FPty.SlaveName()));
}

// The lines can be driven by hand only on an open connection, and only where flow control does not
// use the line itself.
TEST_F(ConnectionOnPty, DrivesModemLinesByHandWhereFlowControlAllows) {
    ExpectLinkErrorText([&] { FConnection.ChangeDTR(true); }, MustBeActive);
    FConnection.SetRTSEnabled(false);
    OpenOnPty();
    // DTREnabled is true by default and RTS was switched off before opening, so only DTR is
    // raised. The two calls below then swap the lines one at a time.
    EXPECT_EQ(FConnection.Device().ModemLines(), mlDTR);
    FConnection.ChangeRTS(true);
    FConnection.ChangeDTR(false);
    EXPECT_EQ(FConnection.Device().ModemLines(), mlRTS);
    // Flow control is locked while the connection is open, so it has to be closed before the
    // change to fcRtsCts.
    FConnection.Close();
    FConnection.SetFlowControl(fcRtsCts);
    OpenOnPty();
    // RTS now belongs to the RTS/CTS handshake and is refused, while DTR takes no part in it and
    // stays free.
    ExpectLinkErrorText([&] { FConnection.ChangeRTS(true); },
                        "Flow control is not valid for the requested action to be performed");
    EXPECT_NO_THROW(FConnection.ChangeDTR(true));
}

// Registering a client again, or registering null, changes nothing, so four calls leave two
// clients in the order of their first registration. Unregistering the first one moves the second
// down to index 0.
TEST(ModbusConnection, RegistersEachClientAndServerOnce) {
    TPlainMainThreadDispatcher dispatcher;
    TRecordingClient first;
    TRecordingClient second;
    {
        // The inner block destroys the connection while both clients still exist, so the flags can
        // be checked afterwards. Only second is still registered then, so first is not told.
        TModbusConnection connection(dispatcher);
        connection.RegisterClient(&first);
        connection.RegisterClient(&first);
        connection.RegisterClient(nullptr);
        connection.RegisterClient(&second);
        ASSERT_EQ(connection.ClientCount(), 2);
        EXPECT_EQ(connection.GetClient(0), &first);
        EXPECT_EQ(connection.GetClient(1), &second);
        EXPECT_THROW(connection.GetClient(2), std::out_of_range);
        connection.UnregisterClient(&first);
        connection.UnregisterClient(nullptr);
        ASSERT_EQ(connection.ClientCount(), 1);
        EXPECT_EQ(connection.GetClient(0), &second);
    }
    EXPECT_TRUE(second.ConnectionGone) << "told of the connection's destruction";
    EXPECT_FALSE(first.ConnectionGone);
}

// Queuing needs an open connection. The refused transaction must not be left behind in the queue.
TEST(ModbusConnection, RefusesToQueueWhileClosed) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TRecordingClient client;
    ExpectLinkErrorText(
        [&] {
            connection.EnqueueTransaction(MakeReadHoldingRegisters(connection, &client, 0, 1),
                                          &client);
        },
        MustBeActive);
    EXPECT_EQ(connection.CountPendingTransactions(nullptr), 0);
}

// Between BeginLoading and Loaded a request to become active is only remembered. This lets Active
// be given before Port: opening straight away would have tried the default port instead of the
// pty.
TEST(ModbusConnection, AppliesActiveGivenWhileLoadingWhenLoadingEnds) {
    TPlainMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TModbusConnection connection(dispatcher);
    connection.BeginLoading();
    connection.SetActive(true);
    connection.SetPort(pty.SlaveName());
    EXPECT_FALSE(connection.Active());
    connection.Loaded();
    EXPECT_TRUE(connection.Active());
}

} // namespace
