// Monitor mode: scripted frames on a pty, and a tap of a live libmodbus exchange.
#include "tests/serial_link/SerialLineTestUtils.h"

#include <modbus/modbus.h>

namespace {

// The defaulted comparison works member by member and lets whole vectors of captures be compared
// in order.
struct TCaptured {
    uint8_t Address;
    uint8_t Code;
    TBytes Data;
    bool operator==(const TCaptured&) const = default;
};

// The int casts matter: a uint8_t would be streamed as a character.
void PrintTo(const TCaptured& AFrame, std::ostream* AOut) {
    *AOut << "{" << int(AFrame.Address) << ", " << int(AFrame.Code) << ", "
          << ::testing::PrintToString(AFrame.Data) << "}";
}

class MonitorFixture : public ::testing::Test {
protected:
    // Settings and events are all in place before the port opens. Waiting for the idle worker then
    // makes sure that it is listening before a test writes its first byte.
    void Open(TTransmissionMode AMode = tmRTU) {
        FConnection.SetConnectionMode(cmMonitor);
        FConnection.SetTransmissionMode(AMode);
        FConnection.SetBaudRate(br115200);
        FConnection.SetParity(psNone);
        FConnection.SetPort(FPty.SlaveName());
        // AData arrives without address, function code and error check, so a frame of only those
        // parts gives an empty block.
        FConnection.OnInspectCapturedFrame = [this](TModbusConnection*, uint8_t AAddress,
                                                    uint8_t ACode, const TFrameData& AData) {
            FCaptured.push_back({AAddress, ACode, AData});
        };
        FConnection.OnInvalidFrameDiscard = [this](TModbusConnection*) { ++FInvalid; };
        // Counts valid and invalid frames alike, which is why Send can wait on it for either kind.
        FConnection.OnFrameReceive = [this](TModbusConnection*, const TFrameData&) {
            ++FReceptions;
        };
        FConnection.Open();
        EXPECT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }
    // Writes one burst and waits for its report; frames are apart by more than the
    // silent interval.
    void Send(const TBytes& ABytes) {
        // Taken before the write so that the report of this very burst is what ends the wait. An
        // ASSERT failing in here leaves only Send, not the calling test.
        const int before = FReceptions;
        TScriptedPeer(FPty.Master()).Write(ABytes);
        ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FReceptions > before; }));
        ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }

    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TModbusConnection FConnection{FDispatcher};
    std::vector<TCaptured> FCaptured;
    int FInvalid = 0;
    int FReceptions = 0;
};

// Three frames are good: a plain query, an exception reply and one without data. The fourth is too
// short and the fifth has a damaged CRC, so five receptions split into three captures and two
// discards.
TEST_F(MonitorFixture, ReportsValidFramesAndDiscardsTheOthers) {
    Open();
    Send({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A});
    Send(WithCRC({0x01, 0x83, 0x02}));
    Send(WithCRC({0x07, 0x11}));
    Send({0x01, 0x03, 0x00});
    Send(Corrupted(WithCRC({0x01, 0x06, 0x00, 0x01, 0x00, 0x02})));
    EXPECT_EQ(FCaptured,
              (std::vector<TCaptured>{{1, 0x03, {0, 0, 0, 1}}, {1, 0x83, {0x02}}, {7, 0x11, {}}}));
    EXPECT_EQ(FInvalid, 2);
    EXPECT_EQ(FReceptions, 5);
    // The close breaks the worker's next wait for a frame; it is there already.
    ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    FConnection.Close();
    EXPECT_EQ(FInvalid, 3) << "the break at close ends an empty reception";
}

// The captures have the same form as in RTU: the framing characters and the LRC are gone, and 0x11
// 0x07 without fields is still a valid frame.
TEST_F(MonitorFixture, ReportsASCIIFramesAndDiscardsOneWithoutFunctionCode) {
    Open(tmASCII);
    Send(AsciiFrame({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    Send(AsciiFrame({0x11, 0x07}));
    // Address and LRC only: nothing to report but an invalid frame.
    Send(AsciiFrame({0x11}));
    EXPECT_EQ(FCaptured,
              (std::vector<TCaptured>{{0x11, 0x03, {0x00, 0x6B, 0x00, 0x03}}, {0x11, 0x07, {}}}));
    EXPECT_EQ(FInvalid, 1);
}

// A frame that starts while the previous one is being reported is not purged away.
TEST_F(MonitorFixture, KeepsAFrameThatArrivesWhileThePreviousIsReported) {
    // Atomic because the handler runs on the worker thread. It limits the injection to the first
    // non-empty frame; otherwise each injected frame would trigger another. Empty calls do not use
    // up the count, because the size is tested first.
    std::atomic<int> calls{0};
    FConnection.OnPreprocessIncomingFrame = [&](TModbusConnection*, uint8_t*, uint32_t,
                                                uint32_t& ASize) {
        // Worker thread, right after the first frame's end: the next one arrives now.
        if (ASize > 0 && calls++ == 0) {
            TScriptedPeer(FPty.Master()).Write(WithCRC({0x02, 0x06, 0x00, 0x01, 0x00, 0x09}));
            // Gives the injected bytes time to reach the slave side before the worker goes on to
            // report the first frame, which is the overlap wanted here.
            std::this_thread::sleep_for(5ms);
        }
    };
    Open();
    TScriptedPeer(FPty.Master()).Write(WithCRC({0x02, 0x06, 0x00, 0x01, 0x00, 0x08}));
    // Send is not used because one write leads to two reports.
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FCaptured.size() == 2; }));
    EXPECT_EQ(FCaptured[1], (TCaptured{2, 0x06, {0x00, 0x01, 0x00, 0x09}}));
}

// ---- a tap on a live exchange ----

struct TModbusContextDeleter {
    // modbus_free releases the context without closing the handle set by modbus_set_socket, so the
    // pty stays with its TPtyPair.
    void operator()(modbus_t* AContext) const { modbus_free(AContext); }
};
using TModbusContext = std::unique_ptr<modbus_t, TModbusContextDeleter>;

// Copies both directions between the client's line and the server's line and mirrors
// every byte to the tap, until stopped.
class TRelay {
public:
    TRelay(int AClientSide, int AServerSide, int ATap)
        : FClientSide(AClientSide), FServerSide(AServerSide), FTap(ATap),
          FThread([this] { Run(); }) {}
    // The thread sees the flag after at most one 20 ms poll once it is idle. The join has to
    // finish before the handles are closed, so a relay is declared after the pty pairs it uses.
    ~TRelay() {
        FStopped = true;
        FThread.join();
    }

private:
    static void WriteAll(int AHandle, const uint8_t* AData, size_t ASize) {
        while (ASize > 0) {
            // A write may take only part of the data, hence the loop. On an error the rest is
            // dropped.
            const ssize_t count = ::write(AHandle, AData, ASize);
            if (count <= 0)
                return;
            AData += count;
            ASize -= static_cast<size_t>(count);
        }
    }
    void Run() {
        while (!FStopped) {
            pollfd items[2] = {{FClientSide, POLLIN, 0}, {FServerSide, POLLIN, 0}};
            // A timeout and an error both lead back to the check of FStopped.
            if (::poll(items, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(items[i].revents & POLLIN))
                    continue;
                uint8_t buffer[512];
                const ssize_t count = ::read(items[i].fd, buffer, sizeof buffer);
                if (count <= 0)
                    continue;
                // A single thread forwards and mirrors, so the tap gets the bytes in the order in
                // which they were read from the two lines.
                WriteAll(i == 0 ? FServerSide : FClientSide, buffer, static_cast<size_t>(count));
                WriteAll(FTap, buffer, static_cast<size_t>(count));
            }
        }
    }
    int FClientSide;
    int FServerSide;
    int FTap;
    std::atomic<bool> FStopped{false};
    // Declared last on purpose: the thread starts in the initialiser list and at once uses the
    // handles and FStopped, which must already be set.
    std::thread FThread;
};

// Longer than the monitor's silent interval (16 ms at least), so that query and reply
// are two bursts on the tap, as with a real device's turnaround.
constexpr auto Turnaround = 60ms;

// The client and the server each hold the master of their own pty, the relay joins the two slaves,
// and the monitor listens on a third pty that receives the copy. Neither libmodbus side has
// contact with the monitor.
TEST_F(MonitorFixture, CapturesALiveLibmodbusExchangeInOrder) {
    Open();
    TPtyPair clientLine;
    TPtyPair serverLine;
    TRelay relay(clientLine.Slave(), serverLine.Slave(), FPty.Master());

    // The map has 16 coils and 16 holding registers and no inputs, so 15 is the last valid address
    // in either table.
    std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)> mapping(
        modbus_mapping_new(16, 0, 16, 0), modbus_mapping_free);
    mapping->tab_registers[2] = 0x1234;
    mapping->tab_registers[3] = 0xABCD;
    std::atomic<bool> serverStop{false};
    std::thread server([&] {
        // The device name is only a placeholder: modbus_connect is never called, and the context
        // works on the handle set on the next line.
        TModbusContext ctx(modbus_new_rtu("/dev/null", 115200, 'N', 8, 1));
        modbus_set_socket(ctx.get(), serverLine.Master());
        modbus_set_slave(ctx.get(), 5);
        // A 50 ms limit on waiting for a query lets the loop look at serverStop regularly; without
        // it the join below could block.
        modbus_set_indication_timeout(ctx.get(), 0, 50000);
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!serverStop) {
            const int size = modbus_receive(ctx.get(), query);
            if (size <= 0)
                continue;
            std::this_thread::sleep_for(Turnaround);
            modbus_reply(ctx.get(), query, size, mapping.get());
        }
    });

    std::atomic<bool> clientDone{false};
    // Not guarded by a lock: the client thread alone fills it, and it is read only after the join.
    std::vector<int> results;
    std::thread client([&] {
        TModbusContext ctx(modbus_new_rtu("/dev/null", 115200, 'N', 8, 1));
        modbus_set_socket(ctx.get(), clientLine.Master());
        modbus_set_slave(ctx.get(), 5);
        modbus_set_response_timeout(ctx.get(), 2, 0);
        uint16_t registers[2];
        uint8_t bits[3];
        results.push_back(modbus_read_registers(ctx.get(), 2, 2, registers));
        // Keeps the reply just received and the next query apart on the tap, as the server's own
        // delay does for query and reply.
        std::this_thread::sleep_for(Turnaround);
        results.push_back(modbus_write_register(ctx.get(), 1, 0x0102));
        std::this_thread::sleep_for(Turnaround);
        results.push_back(modbus_write_bit(ctx.get(), 4, 1));
        std::this_thread::sleep_for(Turnaround);
        results.push_back(modbus_read_bits(ctx.get(), 3, 3, bits));
        std::this_thread::sleep_for(Turnaround);
        results.push_back(modbus_read_registers(ctx.get(), 15, 2, registers)); // past the map
        clientDone = true;
    });
    // The main thread has to keep pumping while the client runs, because the monitor's reports are
    // delivered through the dispatcher.
    const bool finished = PumpUntil(
        FDispatcher, [&] { return clientDone.load(); }, 15000ms);
    // Both threads are joined before the assertion, since leaving the test with a joinable
    // std::thread would terminate the program. The client goes first so that the server still
    // answers its remaining requests.
    client.join();
    serverStop = true;
    server.join();
    ASSERT_TRUE(finished);
    // The client can finish before the monitor has seen the silence that ends the last reply, so
    // the tenth capture may still be due.
    PumpUntil(
        FDispatcher, [&] { return FCaptured.size() >= 10; }, 2000ms);
    // libmodbus returns the number of items handled, or -1 for the exception reply to the read of
    // registers 15 and 16.
    EXPECT_EQ(results, (std::vector<int>{2, 1, 1, 3, -1}));

    // Five exchanges give ten frames, query before reply. The write replies repeat their queries.
    // The coil read covers 3 to 5 with only coil 4 on, so bit 1 is set and the data byte is 0x02.
    EXPECT_EQ(FCaptured, (std::vector<TCaptured>{
                             {5, 0x03, {0x00, 0x02, 0x00, 0x02}},
                             {5, 0x03, {0x04, 0x12, 0x34, 0xAB, 0xCD}},
                             {5, 0x06, {0x00, 0x01, 0x01, 0x02}},
                             {5, 0x06, {0x00, 0x01, 0x01, 0x02}},
                             {5, 0x05, {0x00, 0x04, 0xFF, 0x00}},
                             {5, 0x05, {0x00, 0x04, 0xFF, 0x00}},
                             {5, 0x01, {0x00, 0x03, 0x00, 0x03}},
                             {5, 0x01, {0x01, 0x02}},
                             {5, 0x03, {0x00, 0x0F, 0x00, 0x02}},
                             {5, 0x83, {0x02}},
                         }));
    EXPECT_EQ(FInvalid, 0);

    // A frame damaged on the line.
    Send(Corrupted(WithCRC({0x05, 0x03, 0x00, 0x00, 0x00, 0x01})));
    EXPECT_EQ(FInvalid, 1);
    EXPECT_EQ(FCaptured.size(), 10u);
}

} // namespace
