// The client's requests, reply decoding and events: against a scripted peer for exact
// bytes and malformed replies, and against a libmodbus RTU server as an independent peer.
#include "tests/peers/RtuPeer.h"
#include "tests/serial_link/SerialLineTestUtils.h"

#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// The queries a request puts on the line and the argument checks that refuse one.
class ClientRequests : public ::testing::Test {
protected:
    // Sets up the connection before the client is bound and the line opened. A limit of 1 means
    // one attempt per request, so an unanswered query fails after a single 100 ms wait and the
    // peer sees it just once.
    void SetUp() override {
        FConnection.SetBaudRate(br115200);
        FConnection.SetPort(FPty.SlaveName());
        FConnection.SetReceiveTimeout(100);
        FConnection.SetMaxRetries(1);
        FClient.SetConnection(&FConnection);
        FConnection.Open();
    }
    // Stop comes before the error is read, so the peer's script has ended by then. It also runs
    // for tests that never started the peer and for those that already stopped it themselves.
    void TearDown() override {
        FPeer.Stop();
        EXPECT_EQ(FPeer.Error(), "");
    }
    // The next query the peer sees.
    TBytes NextQuery() { return FPeer.ReadFrame(3000ms, 8ms); }

    // Declaration order matters from here on: the peer is built from the pty's master end and the
    // connection from the dispatcher. Destruction runs in reverse, so the client goes before its
    // connection, and the connection before the pty and the dispatcher.
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TScriptedPeer FPeer{FPty.Master()};
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
};

// Sends each request of the table to a peer that reads but stays silent, then compares the last
// frame received with the expected bytes plus CRC. The first byte is 1 throughout because the
// client's server address is left at its default.
TEST_F(ClientRequests, BuildsEveryQuery) {
    struct TCase {
        const char* Name;
        // Returns the request's ID, which the loop below checks against its own count. A
        // std::function lets the table mix plain lambdas with ones that capture the local arrays.
        std::function<uint32_t(TModbusClient&)> Request;
        TBytes Query; // without the CRC
    };
    // Ten coils pack into two bytes, the first coil in the lowest bit. Coils 0, 2, 3, 6 and 7 give
    // 1 + 4 + 8 + 64 + 128 = 0xCD, and the last two (true, false) give 0x01.
    const bool coils[] = {true, false, true, true, false, false, true, true, true, false};
    // Registers travel high byte first, so these two appear as 12 34 AB CD, after a byte count of
    // 4.
    const uint16_t regs[] = {0x1234, 0xABCD};
    TModbusFileRecordList readList;
    // File 4, record 1, two registers. On the line this is reference type 6 and three 16-bit
    // numbers, seven bytes in all, hence the byte count 7 in the expected query.
    readList.Add(4, 1, 2);
    TModbusFileRecordList writeList;
    const uint16_t recordValues[] = {0x0102, 0x0304};
    // The write variant carries the same seven-byte header followed by the register data: 7 + 2 *
    // 2 = 11 is the expected byte count. The register count 2 comes from the length of the span.
    writeList.Add(4, 7, std::span<const uint16_t>(recordValues));
    const uint8_t custom[] = {0xDE, 0xAD};
    const TCase cases[] = {
        {"read holding 125",
         [](TModbusClient& c) { return c.ReadHoldingRegisters(0, 125); },
         {1, 3, 0, 0, 0, 0x7D}},
        {"read input",
         [](TModbusClient& c) { return c.ReadInputRegisters(0x0102, 3); },
         {1, 4, 1, 2, 0, 3}},
        {"read coils 2008",
         [](TModbusClient& c) { return c.ReadCoils(5, 2008); },
         {1, 1, 0, 5, 0x07, 0xD8}},
        {"read discrete",
         [](TModbusClient& c) { return c.ReadDiscreteInputs(65535, 1); },
         {1, 2, 0xFF, 0xFF, 0, 1}},
        {"coil on",
         [](TModbusClient& c) { return c.WriteSingleCoil(9, true); },
         {1, 5, 0, 9, 0xFF, 0x00}},
        {"coil off",
         [](TModbusClient& c) { return c.WriteSingleCoil(9, false); },
         {1, 5, 0, 9, 0x00, 0x00}},
        {"single register",
         [](TModbusClient& c) { return c.WriteSingleRegister(2, 0xBEEF); },
         {1, 6, 0, 2, 0xBE, 0xEF}},
        {"exception status", [](TModbusClient& c) { return c.ReadExceptionStatus(); }, {1, 7}},
        {"diagnostics loopback",
         [](TModbusClient& c) { return c.Diagnostics(daReturnQueryData); },
         {1, 8, 0, 0, 0xA5, 0x37}},
        {"diagnostics clear log",
         [](TModbusClient& c) { return c.Diagnostics(daRestartCommsOptionAndClearEventLog); },
         {1, 8, 0, 1, 0xFF, 0x00}},
        {"diagnostics overrun",
         [](TModbusClient& c) { return c.Diagnostics(daClearOverrunCounterAndFlag); },
         {1, 8, 0, 0x14, 0, 0}},
        {"multiple coils",
         [&](TModbusClient& c) { return c.WriteMultipleCoils(19, std::span<const bool>(coils)); },
         {1, 15, 0, 0x13, 0, 0x0A, 2, 0xCD, 0x01}},
        {"multiple registers",
         [&](TModbusClient& c) {
             // Only the start and the values are passed. The register count (2) and the byte count
             // (4) in the query both have to be derived from the span.
             return c.WriteMultipleRegisters(1, std::span<const uint16_t>(regs));
         },
         {1, 16, 0, 1, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}},
        {"report server id", [](TModbusClient& c) { return c.ReportServerID(); }, {1, 17}},
        {"read file record",
         [&](TModbusClient& c) { return c.ReadFileRecord(readList); },
         {1, 20, 7, 6, 0, 4, 0, 1, 0, 2}},
        {"write file record",
         [&](TModbusClient& c) { return c.WriteFileRecord(writeList); },
         {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4}},
        {"mask write",
         [](TModbusClient& c) { return c.MaskWriteSingleRegister(4, 0xF2, 0x25); },
         {1, 22, 0, 4, 0, 0xF2, 0, 0x25}},
        {"read write",
         [&](TModbusClient& c) {
             // The arguments are read start 3, read count 6 and write start 14. The write count 2
             // and byte count 4 follow from the span, and the read pair precedes the write pair in
             // the query.
             return c.ReadWriteMultipleRegisters(3, 6, 14, std::span<const uint16_t>(regs));
         },
         {1, 23, 0, 3, 0, 6, 0, 14, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}},
        {"custom empty",
         [](TModbusClient& c) { return c.InitCustomTransaction(0x41, {}, false); },
         {1, 0x41}},
        {"custom data",
         [&](TModbusClient& c) {
             // Custom data goes out unchanged straight after the function code, with no count byte
             // in between.
             return c.InitCustomTransaction(0x42, std::span<const uint8_t>(custom), false);
         },
         {1, 0x42, 0xDE, 0xAD}},
    };
    // The peer takes exactly one frame per case. That suffices because a request is attempted
    // once, so no repeats get mixed into the received list.
    FPeer.Start([&](TScriptedPeer& peer) {
        for (size_t i = 0; i < std::size(cases); ++i)
            peer.ReadFrame(); // and never answer: every request times out
    });
    // Numbering starts at 0 and grows by one per accepted request, so after each call this also
    // equals the number of frames the peer should have seen.
    uint32_t expectedID = 0;
    for (const auto& c : cases) {
        // The post-increment compares with the old value and leaves the new one for the wait
        // below: the first request must return 0, and the wait then looks for one received frame.
        EXPECT_EQ(c.Request(FClient), expectedID++) << c.Name;
        // One request at a time: the next is queued once this one's query went out.
        ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FPeer.Received().size() == expectedID; }))
            << c.Name;
        // The wait ended with exactly this request's frame added, so the last entry belongs to the
        // current case.
        EXPECT_EQ(FPeer.Received().back(), WithCRC(c.Query)) << c.Name;
    }
}

// Each refused call is checked by its error text, and afterwards the ID of the first accepted
// request shows that none of them consumed a number. The accepted requests at the end sit exactly
// on the limits. No peer is started, since an ID is returned as soon as a request is queued.
TEST_F(ClientRequests, RefusesBadArgumentsWithoutUsingAnID) {
    std::vector<bool> none;
    // 124 is one above the limit for a plain register write. 122 is one above the limit for the
    // write half of a combined read and write, whose longer header leaves room for 121.
    const std::vector<uint16_t> regs124(124), regs122(122), regs121(121);
    const std::vector<uint8_t> data253(253);
    // A plain bool array, because std::vector<bool> packs its bits and cannot provide the
    // contiguous bools a span needs. The trailing parentheses set all 1977 to false.
    std::unique_ptr<bool[]> bits1977(new bool[1977]());
    TModbusFileRecordList empty, tooMany, bigRead, bigWrite, fits;
    // Each read record takes 7 bytes in the query, so 36 of them need 252, while the 35 accepted
    // further down need 245.
    for (int i = 0; i < 36; ++i)
        tooMany.Add(1, 0, 1);
    // Here the reply is too long, not the query: function code, byte count, record length and
    // reference type take 4 bytes and 125 registers take 250, which makes 254 where a Modbus PDU
    // holds at most 253.
    bigRead.Add(1, 0, 125);
    // For a write the query itself is too long: function code, byte count, a 7-byte record header
    // and 246 data bytes make 255.
    bigWrite.Add(1, 0, 123);
    // Cases come in pairs around a limit or an address range. A range must end by 65535: two
    // registers from 65535 would reach 65536, and 1000 inputs from 65000 would reach 65999. The
    // "read count first" case has both counts wrong and expects the read limit in the text, which
    // fixes the order of the two checks.
    struct TCase {
        const char* Name;
        std::function<void()> Request;
        const char* Message;
    } cases[] = {
        {"126 registers", [&] { FClient.ReadHoldingRegisters(0, 126); },
         "Register count must be between 1 and 125"},
        {"0 registers", [&] { FClient.ReadHoldingRegisters(0, 0); },
         "Register count must be between 1 and 125"},
        {"past 65535", [&] { FClient.ReadInputRegisters(65535, 2); },
         "Starting register index is invalid (65535)"},
        {"2009 coils", [&] { FClient.ReadCoils(0, 2009); },
         "Discrete i/o count must be between 1 and 2008"},
        {"coils past 65535", [&] { FClient.ReadDiscreteInputs(65000, 1000); },
         "Starting discrete i/o index is invalid (65000)"},
        {"1977 coils to write",
         [&] { FClient.WriteMultipleCoils(0, std::span<const bool>(bits1977.get(), 1977)); },
         "Discrete i/o count must be between 1 and 1976"},
        {"no coils to write", [&] { FClient.WriteMultipleCoils(0, {}); },
         "Discrete i/o count must be between 1 and 1976"},
        {"124 registers to write", [&] { FClient.WriteMultipleRegisters(0, regs124); },
         "Register count must be between 1 and 123"},
        {"read count first", [&] { FClient.ReadWriteMultipleRegisters(0, 126, 0, regs122); },
         "Register count must be between 1 and 125"},
        {"122 to write", [&] { FClient.ReadWriteMultipleRegisters(0, 1, 0, regs122); },
         "Register count must be between 1 and 121"},
        {"empty file list", [&] { FClient.ReadFileRecord(empty); },
         "File record list is empty or invalid"},
        {"36 records", [&] { FClient.ReadFileRecord(tooMany); },
         "File record list is empty or invalid"},
        {"reply of 254", [&] { FClient.ReadFileRecord(bigRead); },
         "File record list is empty or invalid"},
        {"write of 123 registers", [&] { FClient.WriteFileRecord(bigWrite); },
         "File record list is empty or invalid"},
        {"253 custom bytes", [&] { FClient.InitCustomTransaction(0x41, data253, false); },
         "Invalid request data size (253)"},
    };
    // One client and one open connection serve all the cases, so a refused request that left
    // something behind would show in the IDs checked next.
    for (const auto& c : cases)
        ExpectLinkErrorText(c.Request, c.Message);
    // Nothing was queued: the next request gets the first ID.
    EXPECT_EQ(FClient.ReadHoldingRegisters(65535, 1), 0u);
    // The largest accepted requests. Each must get the next number, so a limit set one too low
    // fails here just as one set too high fails in the table above.
    TModbusFileRecordList limits;
    for (int i = 0; i < 35; ++i)
        limits.Add(1, 0, 1);
    EXPECT_EQ(FClient.ReadFileRecord(limits), 1u);
    // 124 registers give a reply of 4 + 248 = 252 bytes, which fits. One more register is the
    // refused case above.
    fits.Add(1, 0, 124);
    EXPECT_EQ(FClient.ReadFileRecord(fits), 2u);
    // Both halves at their maximum at once: 125 registers read and 121 written.
    EXPECT_EQ(FClient.ReadWriteMultipleRegisters(0, 125, 0, regs121), 3u);
}

// Covers a client without a connection, a client whose connection is closed, and the connection's
// own broadcast calls, which report a closed line with a different text.
TEST_F(ClientRequests, NeedsAnOpenConnection) {
    TModbusClient unbound;
    ExpectLinkErrorText([&] { unbound.ReadHoldingRegisters(0, 1); },
                        "There is no active connection");
    FConnection.Close();
    ExpectLinkErrorText([&] { FClient.ReadHoldingRegisters(0, 1); },
                        "There is no active connection");
    ExpectLinkErrorText([&] { FConnection.WriteSingleRegister(0, 1); },
                        "Connection MUST be active for the requested action to be performed");
    // The connection and the client's binding to it survive the close, so requests work again
    // without another SetConnection.
    FConnection.Open();
    EXPECT_EQ(FClient.ReadHoldingRegisters(0, 1), 0u); // the counter did not move
    // The opposite check: it raises an error precisely because the connection is open again.
    ExpectLinkErrorText([&] { FClient.CheckDisconnected(); }, "Client must be disconnected");
}

// Writes called on the connection itself go out as broadcasts, with 0 as the first byte. They draw
// their IDs from the same counter as the client's requests, which is why the client's read below
// gets 4.
TEST_F(ClientRequests, BroadcastWritesGoToAddressZeroWithoutEvents) {
    const bool bits[] = {true, false, true, true, false, false, true, true, true, false};
    const uint16_t regs[] = {7};
    FPeer.Start([](TScriptedPeer& peer) {
        for (int i = 0; i < 5; ++i)
            peer.ReadFrame(2000ms);
    });
    int events = 0;
    // Counts events of the one client there is. It has to stay at zero for the connection's four
    // broadcasts and for the client's own request to address 0.
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo&, uint8_t, bool) {
        ++events;
    };
    EXPECT_EQ(FConnection.WriteSingleCoil(3, true), 0u);
    EXPECT_EQ(FConnection.WriteSingleRegister(4, 0x0102), 1u);
    EXPECT_EQ(FConnection.WriteMultipleCoils(19, bits), 2u);
    EXPECT_EQ(FConnection.WriteMultipleRegisters(5, regs), 3u);
    // Changing the address drops what this client has queued, but the broadcasts before it belong
    // to the connection: all four still reach the peer.
    FClient.SetServerAddress(0);
    // Even a read is sent when the client's address is 0. It is treated as a broadcast too, so no
    // reply is reported and no event follows.
    EXPECT_EQ(FClient.ReadHoldingRegisters(0, 1), 4u);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FPeer.Received().size() == 5; }));
    // Taken once into a local, so the five comparisons below look at the same list.
    const auto received = FPeer.Received();
    EXPECT_EQ(received[0], WithCRC({0, 5, 0, 3, 0xFF, 0}));
    EXPECT_EQ(received[1], WithCRC({0, 6, 0, 4, 1, 2}));
    EXPECT_EQ(received[2], WithCRC({0, 15, 0, 0x13, 0, 0x0A, 2, 0xCD, 0x01}));
    EXPECT_EQ(received[3], WithCRC({0, 16, 0, 5, 0, 1, 2, 0, 7}));
    EXPECT_EQ(received[4], WithCRC({0, 3, 0, 0, 0, 1}));
    // Twice the receive timeout of 100 ms, so an event raised by a request wrongly waiting for an
    // answer would have arrived before the count is checked.
    FDispatcher.WaitAndProcess(200ms);
    EXPECT_EQ(events, 0);
    // Broadcast writes apply the same limits as the client's requests: 124 registers are one too
    // many, and two coils from 65535 run past the last address.
    ExpectLinkErrorText([&] { FConnection.WriteMultipleRegisters(0, std::vector<uint16_t>(124)); },
                        "Register count must be between 1 and 123");
    ExpectLinkErrorText(
        [&] { FConnection.WriteMultipleCoils(65535, std::span<const bool>(bits, 2)); },
        "Starting discrete i/o index is invalid (65535)");
}

// Replies chosen byte by byte, for what a well-behaved server never sends.
struct TReplyCase {
    const char* Name;
    // Starts the request whose reply is being tested and returns its ID, which the event must
    // carry again.
    std::function<uint32_t(TModbusClient&)> Request;
    TBytes Reply; // without the CRC; empty: no reply
    // The classification expected in the event. A reply that fails the checks is still reported,
    // with a kind other than srNormalReply.
    TServerReply Expected;
    std::string Values; // what the event reported, as text
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// its raw bytes.
void PrintTo(const TReplyCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

// Takes the pty, the peer and the open connection from the plain fixture and adds the parameter.
class ClientReplies : public ClientRequests, public ::testing::WithParamInterface<TReplyCase> {};

// Puts a comma between the values only, so an empty vector gives an empty string. Callers copy
// bits to int first, which makes them print as 1 and 0.
template <typename T> std::string Join(const std::vector<T>& AValues) {
    std::string text;
    for (const auto& v : AValues)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// Runs one request against one scripted answer. The event for that kind of request writes its
// arguments into a string, the general processed event ends the wait, and both are then compared
// with the case. One body thereby serves requests with quite different event signatures.
TEST_P(ClientReplies, DecodesAndClassifies) {
    const auto& c = GetParam();
    // An empty Reply means the peer reads the query and stays silent, which forces the timeout
    // path.
    FPeer.Start([&](TScriptedPeer& peer) {
        if (!peer.ReadFrame().empty() && !c.Reply.empty())
            peer.Write(WithCRC(c.Reply));
    });
    TTransactionInfo info;
    std::string values;
    int processed = 0;
    uint8_t command = 0;
    // The text is start, count and values, so "100:3:1,2,0" means three registers from 100, of
    // which the last was not filled by the reply.
    FClient.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t s,
                                         uint16_t n, const TRegValues& v) {
        info = i;
        values = std::to_string(s) + ":" + std::to_string(n) + ":" + Join(v);
    };
    FClient.OnCoilsRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t s, uint16_t n,
                              const TBitValues& v) {
        info = i;
        values = std::to_string(s) + ":" + std::to_string(n) + ":" +
                 Join(std::vector<int>(v.begin(), v.end()));
    };
    // The value reported is the requested one, not the echoed one: the case whose echo says off
    // still expects "9:1".
    FClient.OnSingleCoilWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t a, bool v) {
        info = i;
        values = std::to_string(a) + ":" + std::to_string(v);
    };
    // The action is printed as its enumerator's number, which is not the sub-function on the line:
    // the bus message count goes out as 0x0B and prints as 6. Its counter bytes 01 23 print as
    // 291.
    FClient.OnDiagnostics = [&](TModbusClient*, const TTransactionInfo& i, TDiagnosticAction a,
                                uint16_t r) {
        info = i;
        values = std::to_string(a) + ":" + std::to_string(r);
    };
    // Looks at the first record only, which is enough because both shared lists below hold a
    // single record.
    FClient.OnFileRecordWrite = [&](TModbusClient*, const TTransactionInfo& i,
                                    const TModbusFileRecordList& l) {
        info = i;
        values = std::to_string(l.Count()) + ":" +
                 Join(std::vector<uint16_t>(l.GetItem(0).RegValues().begin(),
                                            l.GetItem(0).RegValues().end()));
    };
    // Copies the handler just assigned, so this line has to follow it. Both copies write to the
    // same info and values.
    FClient.OnFileRecordRead = FClient.OnFileRecordWrite;
    // The count and the data come as separate arguments, so both are put into the text and a
    // mismatch between them would show.
    FClient.OnServerIdentificationReport = [&](TModbusClient*, const TTransactionInfo& i, int32_t n,
                                               const TServerIdentificationData& d) {
        info = i;
        values = std::to_string(n) + ":" + Join(d);
    };
    // Starts as true so that the false expected below can only have come from the event.
    bool custom = true;
    TTransactionInfo processedInfo;
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo& i, uint8_t cmd,
                                         bool isCustom) {
        ++processed;
        command = cmd;
        custom = isCustom;
        processedInfo = i;
    };
    const uint32_t id = c.Request(FClient);
    // The specific event must have been delivered by the time the processed event is counted: info
    // and values are read right after this wait.
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return processed == 1; }));
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(info.Reply, c.Expected);
    EXPECT_EQ(values, c.Values);
    // The processed event names the query's own function code, a standard request, and
    // the attempts it took.
    FPeer.Stop();
    const auto queries = FPeer.Received();
    // These two checks stop the test before the function code at index 1 is read from a missing or
    // cut-off query.
    ASSERT_FALSE(queries.empty());
    ASSERT_GE(queries[0].size(), 2u);
    EXPECT_EQ(command, queries[0][1]);
    EXPECT_FALSE(custom);
    EXPECT_EQ(processedInfo.ID, id);
    // A request without an answer uses up all its attempts, while an answer of any kind, even an
    // unmatched one, ends it at the first. With the fixture's limit of 1 both sides of the choice
    // are 1.
    EXPECT_EQ(processedInfo.Retries, c.Reply.empty() ? FConnection.MaxRetries() : 1u);
    // In an exception reply the code follows the address and the function code with its top bit
    // set: {1, 0x83, 2} is exception 2 to function 3.
    if (c.Expected == srExceptionReply) {
        EXPECT_EQ(info.ExceptionCode, c.Reply[2]);
        EXPECT_EQ(info.Exception, CodeToServerException(c.Reply[2]));
    }
}

// In decimal these are 258 and 772, the numbers found in the expected texts of the file write
// cases.
const uint16_t FileValues[] = {0x0102, 0x0304};
// Returns one list that lives until the program ends, so a queued request never outlasts it. The
// Count check keeps later calls from adding a second record.
TModbusFileRecordList& WriteList() {
    static TModbusFileRecordList list;
    if (list.Count() == 0)
        list.Add(4, 7, std::span<const uint16_t>(FileValues));
    return list;
}
// Built once like the list above, but it names only a place and a length: file 4, record 1, two
// registers. The values come from the reply.
TModbusFileRecordList& ReadList() {
    static TModbusFileRecordList list;
    if (list.Count() == 0)
        list.Add(4, 1, 2);
    return list;
}

// A byte count one too high passes, and the spare byte is ignored. One too low is unmatched and
// leaves the values at zero. If the count is right but data is missing, the registers that did
// arrive are kept. For ten coils two bytes are needed, so a count of 1 is refused. In the file
// read, 6 is the total length, 5 the record's length and the next 6 its reference type; a 7 in
// that last place makes the reply unmatched.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientReplies,
    ::testing::Values(TReplyCase{"three registers",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {1, 3, 6, 0, 1, 0, 2, 0, 3},
                                 srNormalReply,
                                 "100:3:1,2,3"},
                      TReplyCase{"byte count 7 passes",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {1, 3, 7, 0, 1, 0, 2, 0, 3, 0},
                                 srNormalReply,
                                 "100:3:1,2,3"},
                      TReplyCase{"byte count 4",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {1, 3, 4, 0, 1, 0, 2},
                                 srUnmatchedReply,
                                 "100:3:0,0,0"},
                      TReplyCase{"short reply keeps what was read",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {1, 3, 6, 0, 1, 0, 2},
                                 srUnmatchedReply,
                                 "100:3:1,2,0"},
                      TReplyCase{"no reply",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {},
                                 srNone,
                                 "100:3:0,0,0"},
                      TReplyCase{"exception",
                                 [](TModbusClient& c) { return c.ReadHoldingRegisters(100, 3); },
                                 {1, 0x83, 2},
                                 srExceptionReply,
                                 "100:3:0,0,0"},
                      TReplyCase{"coils",
                                 [](TModbusClient& c) { return c.ReadCoils(0, 10); },
                                 {1, 1, 2, 0xCD, 0x01},
                                 srNormalReply,
                                 "0:10:1,0,1,1,0,0,1,1,1,0"},
                      TReplyCase{"coils byte count 1",
                                 [](TModbusClient& c) { return c.ReadCoils(0, 10); },
                                 {1, 1, 1, 0xCD},
                                 srUnmatchedReply,
                                 "0:10:0,0,0,0,0,0,0,0,0,0"},
                      TReplyCase{"coil echo differs",
                                 [](TModbusClient& c) { return c.WriteSingleCoil(9, true); },
                                 {1, 5, 0, 9, 0, 0},
                                 srUnmatchedReply,
                                 "9:1"},
                      TReplyCase{
                          "bus message count",
                          [](TModbusClient& c) { return c.Diagnostics(daReturnBusMessageCount); },
                          {1, 8, 0, 0x0B, 0x01, 0x23},
                          srNormalReply,
                          "6:291"},
                      TReplyCase{"loopback echoed",
                                 [](TModbusClient& c) { return c.Diagnostics(daReturnQueryData); },
                                 {1, 8, 0, 0, 0xA5, 0x37},
                                 srNormalReply,
                                 "0:0"},
                      TReplyCase{"loopback altered",
                                 [](TModbusClient& c) { return c.Diagnostics(daReturnQueryData); },
                                 {1, 8, 0, 0, 0xA5, 0x38},
                                 srUnmatchedReply,
                                 "0:0"},
                      TReplyCase{"restart and clear log",
                                 [](TModbusClient& c) {
                                     // The data word 0xFF00 tells this action from a plain
                                     // restart, as both use sub-function 1. The expected text
                                     // begins with 2, the enumerator's number.
                                     return c.Diagnostics(daRestartCommsOptionAndClearEventLog);
                                 },
                                 {1, 8, 0, 1, 0xFF, 0},
                                 srNormalReply,
                                 "2:0"},
                      TReplyCase{"file write echoed",
                                 [](TModbusClient& c) { return c.WriteFileRecord(WriteList()); },
                                 {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
                                 srNormalReply,
                                 "1:258,772"},
                      TReplyCase{"file write altered",
                                 [](TModbusClient& c) { return c.WriteFileRecord(WriteList()); },
                                 {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 5},
                                 srUnmatchedReply,
                                 "1:258,772"},
                      TReplyCase{"file read",
                                 [](TModbusClient& c) { return c.ReadFileRecord(ReadList()); },
                                 {1, 20, 6, 5, 6, 0, 9, 0, 8},
                                 srNormalReply,
                                 "1:9,8"},
                      TReplyCase{"file read wrong reference",
                                 [](TModbusClient& c) { return c.ReadFileRecord(ReadList()); },
                                 {1, 20, 6, 5, 7, 0, 9, 0, 8},
                                 srUnmatchedReply,
                                 "1:0,0"},
                      TReplyCase{"server id",
                                 [](TModbusClient& c) { return c.ReportServerID(); },
                                 {1, 17, 3, 0x52, 0xFF, 0x01},
                                 srNormalReply,
                                 "3:82,255,1"}));

// The limit is the number of timeouts tolerated, so with 3 the event comes at the fourth. The
// count then starts again from zero.
TEST_F(ClientRequests, ConsecutiveTimeoutWatch) {
    FPeer.Start([](TScriptedPeer& peer) {
        // Reads in short steps so that the script notices the stop in TearDown within about 200
        // ms.
        while (!peer.Stopped())
            peer.ReadFrame(200ms);
    });
    int exceeded = 0;
    FClient.OnConsecutiveTimeoutLimitExceed = [&](TModbusClient*) { ++exceeded; };
    int processed = 0;
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo&, uint8_t, bool) {
        ++processed;
    };
    FClient.SetMaxConsecutiveTimeouts(3);
    for (int i = 1; i <= 4; ++i) {
        FClient.ReadHoldingRegisters(0, 1);
        ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return processed == i; }));
        // Checked after each request, so an event that came too early or twice is pinned to the
        // request that caused it.
        EXPECT_EQ(exceeded, i == 4 ? 1 : 0) << i;
    }
    EXPECT_EQ(FClient.ConsecutiveTimeoutCount(), 0u);
    // Negative limits are all stored as -1, which turns the watch off: the timeout that follows is
    // not even counted.
    FClient.SetMaxConsecutiveTimeouts(-5);
    EXPECT_EQ(FClient.MaxConsecutiveTimeouts(), -1);
    FClient.ReadHoldingRegisters(0, 1);
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return processed == 5; }));
    EXPECT_EQ(FClient.ConsecutiveTimeoutCount(), 0u);
}

// One row of the timeout watch. The three vectors run in parallel, one entry per request, and must
// have equal length because the test indexes them all by the length of Answers.
struct TTimeoutWatchCase {
    const char* Name;
    // The event fires once the count is greater than this, so 0 fires at the first timeout.
    int32_t Limit;
    // Attempts per request, not additional ones: 2 means a silent server costs two timeouts for
    // each request.
    TMaxRetries Retries;
    std::vector<bool> Answers;    // whether the server answers each request in turn
    std::vector<int> Exceeded;    // limit events so far, after each request
    // Zero after a request can mean either that an answer arrived or that the limit event has just
    // fired; Exceeded tells the two apart.
    std::vector<uint32_t> Counts; // ConsecutiveTimeoutCount after each request
};

// Shows the case by name in failure messages, as for the reply cases.
void PrintTo(const TTimeoutWatchCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class TimeoutWatch : public ClientRequests,
                     public ::testing::WithParamInterface<TTimeoutWatchCase> {};

// Plays the row's requests one after another, answering or ignoring each as told, and checks both
// the events so far and the running count after each one.
TEST_P(TimeoutWatch, CountsEveryFailedAttemptUpToTheLimit) {
    const auto& c = GetParam();
    FConnection.SetMaxRetries(c.Retries);
    // Atomic because the test sets it while the peer's script, running alongside, reads it.
    std::atomic<bool> answer{false};
    FPeer.Start([&answer](TScriptedPeer& peer) {
        // The flag is tested only after a frame has arrived, so it decides about that frame and
        // not about the one before.
        while (!peer.Stopped())
            if (!peer.ReadFrame(200ms).empty() && answer)
                peer.Write(WithCRC(RegistersReply(1, 1)));
    });
    int exceeded = 0;
    FClient.OnConsecutiveTimeoutLimitExceed = [&](TModbusClient*) { ++exceeded; };
    int processed = 0;
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo&, uint8_t, bool) {
        ++processed;
    };
    FClient.SetMaxConsecutiveTimeouts(c.Limit);
    for (size_t i = 0; i < c.Answers.size(); ++i) {
        // Must be set before the request is made, or the peer could judge the new query by the
        // previous entry.
        answer = c.Answers[i];
        FClient.ReadHoldingRegisters(0, 1);
        // Waiting for each request to finish keeps the flag from changing while one of its
        // attempts is still under way.
        ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return processed == static_cast<int>(i) + 1; }));
        EXPECT_EQ(exceeded, c.Exceeded[i]) << "after request " << i + 1;
        EXPECT_EQ(FClient.ConsecutiveTimeoutCount(), c.Counts[i]) << "after request " << i + 1;
    }
    // The script holds a reference to the local flag above, so it has to end before this function
    // returns.
    FPeer.Stop();
}

// In the row with retries the count goes 1, 2 after the first request, then 3, 4 during the
// second, where the event fires and clears it. In the last row the answer takes the count from 1
// back to 0, so two further timeouts are needed to pass the limit of 1. The names serve as test
// names through the lambda at the end, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Limits, TimeoutWatch,
    ::testing::Values(
        TTimeoutWatchCase{
            "LimitZeroFiresOnEveryTimeout", 0, 1, {false, false, false}, {1, 2, 3}, {0, 0, 0}},
        // Two attempts per request: the second request without an answer makes 4 > 3.
        TTimeoutWatchCase{"RetriesCountTowardsTheLimit", 3, 2, {false, false}, {0, 1}, {2, 0}},
        TTimeoutWatchCase{"AnAnswerResetsTheCount",
                          1,
                          1,
                          {false, true, false, false},
                          {0, 0, 0, 1},
                          {1, 0, 1, 0}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Queries still queued for the old address are dropped unsent, and none of them, nor the
// one already on the line, is reported to the client under its new address.
TEST_F(ClientRequests, ChangingTheServerAddressDropsQueuedRequestsSilently) {
    // Longer than the fixture's 100 ms, so that the first query is still waiting for its answer
    // while the queue is looked at and the address changed.
    FConnection.SetReceiveTimeout(500);
    FPeer.Start([](TScriptedPeer& peer) {
        while (!peer.Stopped())
            peer.ReadFrame(200ms);
    });
    int processed = 0;
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo&, uint8_t, bool) {
        ++processed;
    };
    // The first of the three goes out and blocks the line; the other two stay in the queue behind
    // it.
    for (int i = 0; i < 3; ++i)
        FClient.ReadHoldingRegisters(0, 1);
    // Sleeps and polls, up to about three seconds, without running the dispatcher, so no event can
    // be delivered before the address has changed.
    for (int i = 0; i < 300 && FPeer.Received().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(FPeer.Received().size(), 1u);
    // Three requests less the one already sent. The query on the line does not count as pending.
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 2);
    FClient.SetServerAddress(2);
    EXPECT_EQ(FConnection.CountPendingTransactions(nullptr), 0);
    // The query on the line still has to run into its timeout. Only when the worker has finished
    // with it can a wrongly reported result exist at all.
    ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    // Gives an event that was posted late a chance to run, so that the zero below means something.
    FDispatcher.WaitAndProcess(50ms);
    EXPECT_EQ(processed, 0);
    FPeer.Stop();
    EXPECT_EQ(FPeer.Received().size(), 1u) << "the queued queries never went out";
}

// Request numbers go on across a close and an open of the connection.
TEST_F(ClientRequests, NumbersRequestsOnAcrossAReopen) {
    // No peer is needed here: the ID is known when the request is queued, whatever becomes of the
    // request when the line closes.
    const uint32_t first = FClient.ReadHoldingRegisters(0, 1);
    FConnection.Close();
    FConnection.Open();
    const uint32_t second = FClient.ReadHoldingRegisters(0, 1);
    EXPECT_EQ(second, first + 1);
}

// Codes without a text of their own, such as 0 and 11, get a common fallback, and a handler can
// replace the text for chosen codes.
TEST_F(ClientRequests, ExceptionTextsCanBeReplaced) {
    EXPECT_EQ(FClient.ExceptionCodeToStr(2), "Illegal data address");
    EXPECT_EQ(FClient.ExceptionCodeToStr(0), "Unknown exception code");
    EXPECT_EQ(FClient.ExceptionCodeToStr(11), "Unknown exception code");
    // The text argument is changed in place. A handler that leaves it alone keeps the built-in
    // wording, as code 6 shows below.
    FClient.OnTranslateExceptionCode = [](TModbusClient*, uint8_t code, std::string& text) {
        if (code == 11)
            text = "Nessuna risposta dal gateway";
    };
    EXPECT_EQ(FClient.ExceptionCodeToStr(11), "Nessuna risposta dal gateway");
    EXPECT_EQ(FClient.ExceptionCodeToStr(6), "Server is busy");
}

// A libmodbus RTU server on the master end of the pty, as an independent peer: holding
// registers 1000 + address, input registers 2000 + address, a pattern of bits, and an
// illegal-address exception for reads from address 150.
class LibmodbusServer : public TRtuPeer {
public:
    // The sizes given to the base class, 100 of each kind of bit and 200 of each kind of register,
    // must cover the loops below, which index the mapping directly.
    LibmodbusServer(int AHandle, uint8_t AAddress)
        : TRtuPeer(AHandle, AAddress, 100, 100, 200, 200) {
        // The image is filled before Start, so the first query already finds these values.
        ChangeImage([](modbus_mapping_t* AImage) {
            for (int i = 0; i < 200; ++i) {
                AImage->tab_registers[i] = static_cast<uint16_t>(1000 + i);
                AImage->tab_input_registers[i] = static_cast<uint16_t>(2000 + i);
            }
            for (int i = 0; i < 100; ++i) {
                // Coils are on at multiples of three, so the first seven read 1,0,0,1,0,0,1.
                // Discrete inputs are on at even addresses, so four from address 1 read 0,1,0,1.
                AImage->tab_bits[i] = (i % 3) == 0;
                AImage->tab_input_bits[i] = (i % 2) == 0;
            }
        });
        Start([](modbus_t* AContext, const uint8_t* AQuery, int ALength, modbus_mapping_t* AImage) {
            // In an RTU query the first two bytes are the server address and the function code,
            // and the start address follows, high byte first.
            const uint16_t address = static_cast<uint16_t>(AQuery[2] << 8 | AQuery[3]);
            // Compares just the start address, whatever the function, so a longer read that begins
            // below 150 and runs over it is answered normally.
            if (address == 150)
                modbus_reply_exception(AContext, AQuery, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            else
                modbus_reply(AContext, AQuery, ALength, AImage);
        });
    }
};

// Queues fourteen requests in one go and lets each event add a line to a log. Comparing the log in
// order checks the decoded values and also that the requests are carried out in the order they
// were made.
TEST_F(ClientRequests, WorksAgainstLibmodbus) {
    // Uses the master end in place of the scripted peer, which is not started here: two readers
    // would take bytes from each other.
    LibmodbusServer server(FPty.Master(), 1);
    std::vector<std::string> log;
    // The second field is the reply kind as a number: 5 for a normal reply and 4 for an exception.
    // Taking front and back relies on the vector having the requested size even when the read
    // fails, as the last entry "0..0 x1" shows.
    FClient.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t s,
                                         uint16_t, const TRegValues& v) {
        log.push_back("hr " + std::to_string(i.Reply) + " " + std::to_string(s) + " " +
                      std::to_string(v.front()) + ".." + std::to_string(v.back()) + " x" +
                      std::to_string(v.size()));
    };
    FClient.OnInputRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                       uint16_t, const TRegValues& v) {
        log.push_back("ir " + std::to_string(i.Reply) + " " + std::to_string(v.front()));
    };
    FClient.OnCoilsRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t, uint16_t,
                              const TBitValues& v) {
        log.push_back("co " + std::to_string(i.Reply) + " " +
                      Join(std::vector<int>(v.begin(), v.end())));
    };
    FClient.OnDiscreteInputsRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                       uint16_t, const TBitValues& v) {
        log.push_back("di " + std::to_string(i.Reply) + " " +
                      Join(std::vector<int>(v.begin(), v.end())));
    };
    FClient.OnSingleCoilWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t a, bool v) {
        log.push_back("wc " + std::to_string(i.Reply) + " " + std::to_string(a) + " " +
                      std::to_string(v));
    };
    FClient.OnSingleRegisterWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t a,
                                        uint16_t v) {
        log.push_back("wr " + std::to_string(i.Reply) + " " + std::to_string(a) + " " +
                      std::to_string(v));
    };
    FClient.OnMultipleRegistersWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t s,
                                           uint16_t n, const TRegValues&) {
        log.push_back("wm " + std::to_string(i.Reply) + " " + std::to_string(s) + " " +
                      std::to_string(n));
    };
    FClient.OnMultipleCoilsWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t s,
                                       uint16_t n, const TBitValues&) {
        log.push_back("mc " + std::to_string(i.Reply) + " " + std::to_string(s) + " " +
                      std::to_string(n));
    };
    FClient.OnSingleRegisterMaskWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t a,
                                            uint16_t, uint16_t) {
        log.push_back("mw " + std::to_string(i.Reply) + " " + std::to_string(a));
    };
    FClient.OnMultipleRegistersReadWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                               uint16_t, const TRegValues& r, uint16_t, uint16_t,
                                               const TRegValues&) {
        log.push_back("rw " + std::to_string(i.Reply) + " " + Join(r));
    };
    // Logs only whether any identification data came, since its length and content are up to the
    // server.
    FClient.OnServerIdentificationReport = [&](TModbusClient*, const TTransactionInfo& i, int32_t n,
                                               const TServerIdentificationData&) {
        log.push_back("id " + std::to_string(i.Reply) + " " + std::to_string(n > 0));
    };
    FClient.OnExceptionStatusRead = [&](TModbusClient*, const TTransactionInfo& i,
                                        const TExceptionStatusValues&) {
        log.push_back("es " + std::to_string(i.Reply) + " " + std::to_string(i.ExceptionCode));
    };
    int processed = 0;
    FClient.OnTransactionProcessed = [&](TModbusClient*, const TTransactionInfo&, uint8_t, bool) {
        ++processed;
    };
    const bool coils[] = {true, true, false};
    const uint16_t regs[] = {11, 12};
    // The order of the requests is part of the test, because the later reads look at what the
    // earlier writes left in the server. The coil written at 1 turns the initial 1,0,0 into 1,1,0,
    // and the registers written at 10 are what the combined read and write returns.
    FClient.ReadHoldingRegisters(0, 125);
    FClient.ReadInputRegisters(5, 2);
    FClient.ReadCoils(0, 7);
    FClient.ReadDiscreteInputs(1, 4);
    FClient.WriteSingleCoil(1, true);
    FClient.WriteSingleRegister(3, 777);
    FClient.WriteMultipleRegisters(10, regs);
    FClient.WriteMultipleCoils(20, coils);
    // The first mask keeps the low byte of the 777 written above, and the second adds one bit on
    // top of it.
    FClient.MaskWriteSingleRegister(3, 0x00FF, 0x0100);
    FClient.ReadWriteMultipleRegisters(10, 2, 12, regs);
    FClient.ReadHoldingRegisters(0, 4);
    FClient.ReadCoils(0, 3);
    FClient.ReportServerID();
    // Hits the address the server refuses. The event still arrives, with an exception and a single
    // zero value.
    FClient.ReadHoldingRegisters(150, 1);
    ASSERT_TRUE(PumpUntil(
        FDispatcher, [&] { return processed == 14; }, 15000ms));
    // One entry per request, in request order.
    const std::vector<std::string> expected{
        "hr 5 0 1000..1124 x125", "ir 5 2005", "co 5 1,0,0,1,0,0,1", "di 5 0,1,0,1", "wc 5 1 1",
        "wr 5 3 777", "wm 5 10 2", "mc 5 20 3", "mw 5 3",
        // Register 3 after the mask write: (777 & 0x00FF) | 0x0100 = 265.
        "rw 5 11,12", "hr 5 0 1000..265 x4", "co 5 1,1,0", "id 5 1", "hr 4 150 0..0 x1"};
    // Stops here if the sizes differ, since the loop below indexes both lists.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log[i], expected[i]) << i;
}

// First asks for address 1 while the server listens as 7, so all three attempts time out. Then the
// client is set to the server's address and must succeed at the first attempt.
TEST_F(ClientRequests, RetriesAgainstASilentOrOtherServer) {
    FConnection.Close();
    FConnection.SetMaxRetries(3);
    FConnection.Open();
    TTransactionInfo info;
    bool done = false;
    FClient.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                         uint16_t, const TRegValues&) {
        info = i;
        done = true;
    };
    {
        // Lives only in this block, so it has let go of the master end before the next server
        // takes it over.
        LibmodbusServer server(FPty.Master(), 7); // answers only address 7
        FClient.ReadHoldingRegisters(0, 1);
        ASSERT_TRUE(PumpUntil(
            FDispatcher, [&] { return done; }, 5000ms));
        EXPECT_EQ(info.Reply, srNone);
        EXPECT_EQ(info.Retries, 3u);
    }
    // libmodbus loses the frame boundaries after frames for other servers: a fresh one.
    tcflush(FPty.Master(), TCIOFLUSH);
    // Started after the flush, so nothing left from the three ignored queries can be taken for the
    // beginning of a new frame.
    LibmodbusServer server(FPty.Master(), 7);
    // Without this reset the second wait would end at once and the checks would see the result of
    // the first request.
    done = false;
    FClient.SetServerAddress(7);
    FClient.ReadHoldingRegisters(0, 1);
    ASSERT_TRUE(PumpUntil(
        FDispatcher, [&] { return done; }, 5000ms));
    EXPECT_EQ(info.Reply, srNormalReply);
    EXPECT_EQ(info.Retries, 1u);
    EXPECT_EQ(info.Address, 7);
}

// pymodbus as a second, independent peer: ASCII framing, which libmodbus lacks, over a
// socat pty pair (pymodbus opens its end by name).
class TSpawned {
public:
    // The arguments are taken by value because posix_spawn wants pointers to writable characters.
    // The array must end with a null pointer, and the program needs its full path, as posix_spawn
    // does not search PATH.
    explicit TSpawned(std::vector<std::string> AArgs) {
        std::vector<char*> argv;
        for (auto& a : AArgs)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failure the content of the process ID is unspecified, so it is put back to -1,
        // which the destructor and Started rely on.
        if (posix_spawn(&FPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            FPid = -1;
    }
    // Asks the child to end and then waits for it, so no zombie process is left behind. The wait
    // blocks until the child has really exited.
    ~TSpawned() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // Tells only that a process was created, not that the program is ready, so the test still
    // waits for the links and repeats its first read.
    bool Started() const { return FPid > 0; }

private:
    pid_t FPid = -1;
};

// Joins two ptys with socat, gives one end to a Python server and opens the other in ASCII mode.
// Register reads, a loopback, file records and an exception then pass over that line, one request
// at a time.
TEST(ClientAscii, ReadsRunsDiagnosticsAndWritesFileRecordsAgainstPymodbus) {
    // A writable array and not a string literal, because mkdtemp replaces the six X characters in
    // place. The two link names are therefore built after the call.
    char folder[] = "/tmp/rovan-ascii-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string ours = std::string(folder) + "/ours",
                      theirs = std::string(folder) + "/theirs";
    TSpawned line(
        {"/usr/bin/socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + theirs});
    ASSERT_TRUE(line.Started());
    // socat creates the links some time after it was started, so both are awaited for up to about
    // two seconds.
    for (int i = 0;
         i < 200 && (::access(ours.c_str(), F_OK) != 0 || ::access(theirs.c_str(), F_OK) != 0); ++i)
        std::this_thread::sleep_for(10ms);
    // Declared after the line, so it is destroyed first and the server ends before the ptys it
    // uses disappear.
    TSpawned server({"/usr/bin/python3", PYMODBUS_ASCII_SERVER, theirs});
    ASSERT_TRUE(server.Started());
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    connection.SetTransmissionMode(tmASCII);
    connection.SetParity(psNone);
    connection.SetBaudRate(br115200);
    connection.SetPort(ours);
    connection.SetReceiveTimeout(500);
    // Up to three attempts of 500 ms each stay well within the 5000 ms that each wait below
    // allows.
    connection.SetMaxRetries(3);
    TModbusClient client;
    client.SetConnection(&connection);
    connection.Open();
    TTransactionInfo info;
    TRegValues values;
    bool done = false;
    client.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                        uint16_t, const TRegValues& v) {
        info = i;
        values = v;
        done = true;
    };
    // pymodbus needs a moment to open its port: retry the first read.
    for (int attempt = 0; attempt < 10 && info.Reply != srNormalReply; ++attempt) {
        // Cleared before each request, since the event also sets it when the read times out. The
        // loop then looks at the reply kind to decide whether another try is needed.
        done = false;
        client.ReadHoldingRegisters(5, 3);
        ASSERT_TRUE(PumpUntil(
            dispatcher, [&] { return done; }, 5000ms));
    }
    ASSERT_EQ(info.Reply, srNormalReply);
    // The server's registers hold 1000 plus their address, so a read from 5 gives 1005 to 1007.
    EXPECT_EQ(values, (TRegValues{1005, 1006, 1007}));
    // Starts with an action other than the one requested, so the comparison below passes only if
    // the event delivered it.
    TDiagnosticAction action = daClearOverrunCounterAndFlag;
    done = false;
    client.OnDiagnostics = [&](TModbusClient*, const TTransactionInfo& i, TDiagnosticAction a,
                               uint16_t) {
        info = i;
        action = a;
        done = true;
    };
    client.Diagnostics(daReturnQueryData);
    ASSERT_TRUE(PumpUntil(
        dispatcher, [&] { return done; }, 5000ms));
    EXPECT_EQ(info.Reply, srNormalReply);
    EXPECT_EQ(action, daReturnQueryData);
    // File records: pymodbus decodes a write of two records and echoes what it understood,
    // which must be the very request. Its server keeps no files: a read is answered with
    // no records at all, which must not pass for the records asked for.
    TModbusFileRecordList records;
    // Two records for different files and of different lengths, so a mistake in finding where the
    // second one starts would change the values delivered.
    records.Add(4, 1, std::vector<uint16_t>{0x0102, 0x0304});
    records.Add(7, 20, std::vector<uint16_t>{0xA0B0});
    std::vector<std::vector<uint16_t>> delivered;
    // One handler for both events. It copies the registers into vectors of its own, so the checks
    // do not depend on the list passed to it after the event has returned.
    client.OnFileRecordWrite = client.OnFileRecordRead =
        [&](TModbusClient*, const TTransactionInfo& i, const TModbusFileRecordList& l) {
            info = i;
            // Drops the records of the previous event, since the same vector is used for the write
            // and for the read.
            delivered.clear();
            for (int32_t r = 0; r < l.Count(); ++r) {
                const auto v = l.GetItem(r).RegValues();
                delivered.emplace_back(v.begin(), v.end());
            }
            done = true;
        };
    done = false;
    client.WriteFileRecord(records);
    ASSERT_TRUE(PumpUntil(
        dispatcher, [&] { return done; }, 5000ms));
    EXPECT_EQ(info.Reply, srNormalReply);
    EXPECT_EQ(delivered, (std::vector<std::vector<uint16_t>>{{0x0102, 0x0304}, {0xA0B0}}));
    done = false;
    // The same list now serves as a read request, in which its files, records and lengths say what
    // to fetch.
    client.ReadFileRecord(records);
    ASSERT_TRUE(PumpUntil(
        dispatcher, [&] { return done; }, 5000ms));
    EXPECT_EQ(info.Reply, srUnmatchedReply);
    // An exception reply in ASCII framing: a register beyond the server's block.
    done = false;
    // Exception code 2 is an illegal data address.
    client.ReadHoldingRegisters(500, 1);
    ASSERT_TRUE(PumpUntil(
        dispatcher, [&] { return done; }, 5000ms));
    EXPECT_EQ(info.Reply, srExceptionReply);
    EXPECT_EQ(info.ExceptionCode, 2);
    // Closes our end before the links are removed. The folder has to be empty for rmdir, so both
    // links go first.
    connection.Close();
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());
    ::rmdir(folder);
}

} // namespace
