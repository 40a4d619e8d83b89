// Delivery into a Qt event loop: results and synchronous calls run on the thread of the
// loop, in order.
#include "serial_link/qt/QtMainThreadDispatcher.h"
#include "tests/serial_link/SerialLineTestUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// Runs the Qt loop until APredicate holds or ATimeout has passed.
template <typename TPredicate> bool ProcessEventsUntil(TPredicate APredicate, int ATimeout = 5000) {
    // The predicate is tested before any event is processed, so a condition that already holds
    // returns at once. False means the timeout passed, and callers assert on it.
    QElapsedTimer timer;
    timer.start();
    while (!APredicate()) {
        if (timer.elapsed() > ATimeout)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns as soon as nothing is pending; the sleep keeps the wait from
        // spinning.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class QtDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps referring to argc and argv for its whole life, so they must
        // outlive this function.
        static int argc = 1;
        static char name[] = "test_serial_link_qt";
        static char* argv[] = {name, nullptr};
        // An application that already exists is used but not owned: FApplication stays null and
        // the teardown deletes nothing.
        if (!QCoreApplication::instance())
            FApplication = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete FApplication;
        FApplication = nullptr;
    }
    static inline QCoreApplication* FApplication = nullptr;
};

TEST_F(QtDelivery, DeliversResultsOnTheLoopThreadInOrder) {
    // Declared before the connection, so it is destroyed after it.
    TQtMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TScriptedPeer peer(pty.Master());
    const TBytes reply = WithCRC(RegistersReply(1, 2));
    peer.Start([reply](TScriptedPeer& p) {
        // ReadFrame comes back empty when no query arrives in time, which lets the loop notice a
        // stop.
        while (!p.Stopped())
            if (!p.ReadFrame(200ms, 2ms).empty())
                p.Write(reply);
    });
    TRecordingClient client(1);
    std::vector<std::thread::id> threads;
    client.OnDone = [&](TModbusTransaction&) { threads.push_back(std::this_thread::get_id()); };
    TModbusConnection connection(dispatcher);
    client.Bind(connection);
    connection.SetBaudRate(br115200);
    connection.SetPort(pty.SlaveName());
    connection.Open();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) {
        auto transaction = MakeReadHoldingRegisters(connection, &client, 0, 2);
        // The ID is read before the transaction is moved into the queue. The scripted replies are
        // all identical, so the IDs are what shows the order of delivery.
        ids.push_back(transaction->Info.ID);
        connection.EnqueueTransaction(std::move(transaction), &client);
    }
    // Results are delivered while this thread runs the loop. The assertion also guards the
    // indexing below, since a timeout would leave fewer results than IDs.
    ASSERT_TRUE(ProcessEventsUntil([&] { return client.Results.size() == ids.size(); }));
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(client.Results[i].Info.ID, ids[i]);
        EXPECT_EQ(client.Results[i].Info.Reply, srNormalReply);
        EXPECT_EQ(threads[i], std::this_thread::get_id());
    }
    connection.Close();
}

TEST_F(QtDelivery, ServesSynchronousCallsOnTheLoopThread) {
    TQtMainThreadDispatcher dispatcher;
    TPtyPair pty;
    TModbusConnection connection(dispatcher);
    connection.SetConnectionMode(cmServer);
    connection.SetPort(pty.SlaveName());
    std::vector<std::thread::id> threads;
    connection.OnInvalidFrameDiscard = [&](TModbusConnection*) {
        threads.push_back(std::this_thread::get_id());
    };
    connection.Open();
    TScriptedPeer peer(pty.Master());
    // The worker purges the line when it starts; speak only after that.
    ASSERT_TRUE(ProcessEventsUntil([&] { return connection.WorkerState() == wsIdle; }));
    // Two bytes are too short for an RTU frame, which needs at least an address, a function code
    // and a two-byte CRC, so the server discards them and calls the handler.
    peer.Write({0x01, 0x02});
    ASSERT_TRUE(ProcessEventsUntil([&] { return threads.size() == 1; }));
    // The close breaks the worker's next wait for a query; let it get there first.
    ASSERT_TRUE(ProcessEventsUntil([&] { return connection.WorkerState() == wsIdle; }));
    connection.Close();
    // The loop is not run explicitly between Close and this check, so the second discard must have
    // been served on this thread while Close was still running.
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], std::this_thread::get_id());
}

} // namespace
