// The client against a scripted server that does what a well-behaved peer never does,
// and the exact bytes of its requests.
#include "modbus_tcp/ModbusTcpClient.h"
#include "tests/modbus_tcp/TestPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

// Exposes the protected parts for the tests.
class TTestClient : public TModbusTcpClient {
public:
    using TModbusTcpClient::GetNewTransactionID;
    using TModbusTcpClient::SendCommand;
};

// Base for tests in which each body writes its own server script. The server has to exist before
// Prepare is called, because Prepare takes its port and connects at once. The client belongs to
// the fixture and outlasts the server in the test body, so tests whose script waits for the client
// to close call Disconnect themselves.
class ScriptedPeer : public testing::Test {
protected:
    // pTimeOut bounds a whole request, while single waits last 20 ms, so a longer request passes
    // through several of them. Auto-connect is off, which keeps one connection across the requests
    // of a test and numbers them 1, 2, 3. The base register stays at its default of 1, so tests
    // that compare addresses set it to 0.
    void Prepare(TScriptedServer& pServer, uint32_t pTimeOut = 1000) {
        FClient.SetHost("127.0.0.1");
        FClient.SetPort(pServer.Port());
        FClient.SetAutoConnect(false);
        FClient.SetTimeOut(pTimeOut);
        FClient.SetReadTimeout(20);
        FClient.OnResponseError = [this](TModbusTcpClient*, uint8_t pFunction, uint8_t pError,
                                         const TModBusResponseBuffer&) {
            FErrors.push_back({pFunction, pError});
        };
        FClient.OnResponseMismatch = [this](TModbusTcpClient*, uint8_t pRequest, uint8_t pResponse,
                                            const TModBusResponseBuffer&) {
            FMismatches.push_back({pRequest, pResponse});
        };
        FClient.Connect();
    }

    TTestClient FClient;
    // Pairs of what the handlers received: function asked for and exception code here, function
    // asked for and function answered in FMismatches. Tests of replies that are dropped or
    // malformed check that both stay empty.
    std::vector<std::pair<uint8_t, uint8_t>> FErrors;
    std::vector<std::pair<uint8_t, uint8_t>> FMismatches;
};

// Registers 0x1111, 0x2222 as a reply to a read of two.
TBytes TwoRegisters(uint16_t pTransactionID, uint8_t pUnit = 255) {
    // The data opens with its byte count, 4, followed by each register high byte first. Unit 255
    // is the client's default, so replies pass the unit check unless a test changes one side.
    return Frame(pTransactionID, 3, {4, 0x11, 0x11, 0x22, 0x22}, pUnit);
}

TEST_F(ScriptedPeer, FirstRequestAfterConnectHasTheDocumentedBytes) {
    std::vector<TBytes> requests;
    TScriptedServer server([&](TScriptedPeer& pPeer) {
        for (int i = 0; i < 3; ++i) {
            TBytes request = pPeer.ReadRequest();
            if (request.empty())
                return;
            requests.push_back(request);
            pPeer.Send(TwoRegisters(TransactionOf(request)));
        }
    });
    Prepare(server);
    FClient.SetBaseRegister(1);
    std::array<uint16_t, 2> values{};
    ASSERT_TRUE(FClient.ReadHoldingRegisters(10, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
    // Register 0 less base register 1 wraps to 0xFFFF.
    ASSERT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    // The reply still carries unit 255. It is taken because a request to unit 0 accepts a reply
    // from any unit.
    FClient.SetUnitID(0);
    FClient.SetBaseRegister(0);
    ASSERT_TRUE(FClient.ReadHoldingRegisters(1000, 2, values));
    FClient.Disconnect();
    // The script fills requests while the test runs, so it has to have ended before the vector is
    // read here.
    server.Join();
    ASSERT_EQ(requests.size(), 3u);
    // In order: transaction 1, protocol 0, length 6, unit 0xFF, function 3, address 9 (register 10
    // less base 1), quantity 2. The length counts the six bytes behind it, unit id included.
    EXPECT_EQ(requests[0],
              (TBytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x09, 0x00, 0x02}));
    EXPECT_EQ(requests[1],
              (TBytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0xFF, 0xFF, 0x00, 0x02}));
    // With base 0 the register number goes out unchanged: 1000 is 0x03E8.
    EXPECT_EQ(requests[2],
              (TBytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x00, 0x03, 0x03, 0xE8, 0x00, 0x02}));
}

struct TRequestCase {
    const char* FName;
    uint8_t FFunction;
    // The quantity the caller passes, which may be over the limit; FExpected then holds the
    // reduced one.
    uint16_t FBlocks;
    std::vector<uint16_t> FData;
    TBytes FExpected; // from the function code on
    TBytes FReply;    // data of the reply, after the function code
};

class RequestBytes : public ScriptedPeer, public testing::WithParamInterface<TRequestCase> {};

// Sends one command through the protected SendCommand, past the typed methods, and compares what
// the server received. The reply has to be a valid answer to the reduced quantity, or SendCommand
// would return false.
TEST_P(RequestBytes, AreBuiltByFunctionAndClamped) {
    const TRequestCase& c = GetParam();
    TBytes request;
    TScriptedServer server([&](TScriptedPeer& pPeer) {
        request = pPeer.ReadRequest();
        // The transaction id is taken from the request, since a reply with any other id would be
        // dropped.
        pPeer.Send(Frame(TransactionOf(request), c.FFunction, c.FReply));
    });
    Prepare(server);
    FClient.SetBaseRegister(0);
    std::vector<uint16_t> data = c.FData;
    EXPECT_TRUE(FClient.SendCommand(c.FFunction, 0x0102, c.FBlocks, data));
    server.Join();
    ASSERT_GE(request.size(), 7u);
    // The length field is the big-endian pair at bytes 4 and 5 and counts what follows it, so the
    // whole request is 6 bytes longer. FExpected starts at the function code and leaves out the
    // unit id, hence the 1 added below. For ten coils: 8 expected bytes, length 9, 15 bytes in
    // all.
    const size_t recLength = static_cast<size_t>((request[4] << 8) | request[5]);
    EXPECT_EQ(recLength + 6, request.size());
    EXPECT_EQ(recLength, c.FExpected.size() + 1);
    EXPECT_EQ(TBytes(request.begin() + 7, request.end()), c.FExpected);
}

// The head is taken by value, so the tail is appended to a copy and the caller's bytes stay as
// they are.
TBytes Concat(TBytes pHead, const TBytes& pTail) {
    pHead.insert(pHead.end(), pTail.begin(), pTail.end());
    return pHead;
}

// Coils are packed lowest bit first: 1,0,1,1,0,0,0,1 sets bits 0, 2, 3 and 7, which is 0x8D, and
// the last two coils give 0x03. A single coil is on for any value but 0, so 7 goes out as 0xFF00.
// Quantities over the limit are cut to 250 bits, 125 registers read or 123 written, and the byte
// count follows the cut quantity: 123 registers make 246.
INSTANTIATE_TEST_SUITE_P(
    Functions, RequestBytes,
    // The replies carry every value asked for: 250 bits in 32 bytes, 125 registers.
    testing::Values(
        TRequestCase{
            "ReadCoilsClampedTo250", 1, 300, {}, {1, 1, 2, 0, 250}, Concat({32}, TBytes(32, 0))},
        TRequestCase{"ReadInputBits", 2, 9, {}, {2, 1, 2, 0, 9}, {2, 0, 0}},
        TRequestCase{"ReadHoldingClampedTo125",
                     3,
                     200,
                     {},
                     {3, 1, 2, 0, 125},
                     Concat({250}, TBytes(250, 0))},
        TRequestCase{"ReadInput", 4, 1, {}, {4, 1, 2, 0, 1}, {2, 0, 0}},
        TRequestCase{"WriteCoilOn", 5, 1, {7}, {5, 1, 2, 0xFF, 0x00}, {1, 2, 0xFF, 0}},
        TRequestCase{"WriteCoilOff", 5, 1, {0}, {5, 1, 2, 0x00, 0x00}, {1, 2, 0, 0}},
        TRequestCase{"WriteRegister", 6, 1, {0xABCD}, {6, 1, 2, 0xAB, 0xCD}, {1, 2, 0xAB, 0xCD}},
        // Ten coils: byte count 2, length field 9.
        TRequestCase{"WriteTenCoils",
                     15,
                     10,
                     {1, 0, 1, 1, 0, 0, 0, 1, 1, 1},
                     {15, 1, 2, 0, 10, 2, 0x8D, 0x03},
                     {1, 2, 0, 10}},
        TRequestCase{"WriteRegisters",
                     16,
                     2,
                     {0x1234, 0x5678},
                     {16, 1, 2, 0, 2, 4, 0x12, 0x34, 0x56, 0x78},
                     {1, 2, 0, 2}},
        TRequestCase{"WriteRegistersClampedTo123",
                     16,
                     130,
                     std::vector<uint16_t>(130, 0x0101),
                     Concat({16, 1, 2, 0, 123, 246}, TBytes(246, 0x01)),
                     {1, 2, 0, 123}}),
    [](const auto& pInfo) { return pInfo.param.FName; });

TEST(TransactionID, CountsFromOneAndWrapsToZero) {
    TTestClient client;
    EXPECT_EQ(client.LastTransactionID(), 0);
    EXPECT_EQ(client.GetNewTransactionID(), 1);
    // The first call gave 1, so counting from 2 to 0xFFFF makes 65534 more calls and leaves the
    // counter at its largest value. The next call wraps to 0, which is used as an id like any
    // other.
    for (int i = 2; i <= 0xFFFF; ++i)
        client.GetNewTransactionID();
    EXPECT_EQ(client.LastTransactionID(), 0xFFFF);
    EXPECT_EQ(client.GetNewTransactionID(), 0) << "the 65536th request carries 0";
    EXPECT_EQ(client.GetNewTransactionID(), 1);
}

// Other tests lean on these defaults: base register 1 moves register numbers down by one on the
// wire, and unit 255 is what the reply helpers put into their frames.
TEST(Settings, HaveTheirDefaultsAndVersionIsFixed) {
    TModbusTcpClient client;
    EXPECT_TRUE(client.AutoConnect());
    EXPECT_EQ(client.BaseRegister(), 1);
    EXPECT_EQ(client.ReadTimeout(), 0);
    EXPECT_EQ(client.Port(), 502);
    EXPECT_EQ(client.TimeOut(), 15000u);
    EXPECT_EQ(client.UnitID(), 255);
    // A connect time-out of 0 does not mean waiting forever; TimeOut bounds the attempt then.
    EXPECT_EQ(client.ConnectTimeout(), 0);
    EXPECT_EQ(client.IPVersion(), ivIPv4);
    EXPECT_EQ(client.LastTransactionID(), 0);
    client.SetVersion("9.9");
    EXPECT_EQ(client.Version(), "1.5.2");
}

TEST_F(ScriptedPeer, ReplySplitIntoSingleBytesIsDecoded) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const TBytes request = pPeer.ReadRequest();
        // The reply is 13 bytes long, so at 3 ms a byte it takes longer than one 20 ms wait. The
        // client has to keep the bytes it already has and go on waiting until the frame is
        // complete.
        pPeer.SendSlowly(TwoRegisters(TransactionOf(request)), 3ms);
    });
    Prepare(server);
    std::array<uint16_t, 2> values{};
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

TEST_F(ScriptedPeer, StaleReplyIsDroppedAndTheRightOneTaken) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const TBytes request = pPeer.ReadRequest();
        const uint16_t id = TransactionOf(request);
        // An old answer, with other values, then the answer to this request.
        pPeer.Send(Frame(static_cast<uint16_t>(id - 1), 3, {4, 0xAA, 0xAA, 0xBB, 0xBB}));
        // The pause lets the old answer arrive on its own. The client then has to drop it and wait
        // again, not just look for a second frame in the same bytes.
        std::this_thread::sleep_for(20ms);
        pPeer.Send(TwoRegisters(id));
    });
    Prepare(server);
    std::array<uint16_t, 2> values{};
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

// A request that timed out may still be answered later. The transaction id is what keeps that
// answer from being read as the result of the next request.
TEST_F(ScriptedPeer, LateReplyToATimedOutRequestIsNotTakenForTheNextOne) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const TBytes first = pPeer.ReadRequest();
        const TBytes second = pPeer.ReadRequest(); // sent once the first has timed out
        // Both replies go out in one piece, so the client has to cut the first at its own length,
        // drop it and still find the second behind it.
        pPeer.Send(Concat(Frame(TransactionOf(first), 3, {4, 0xAA, 0xAA, 0xBB, 0xBB}),
                          TwoRegisters(TransactionOf(second))));
    });
    Prepare(server, 150);
    std::array<uint16_t, 2> values{9, 9};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    // The nines are cleared on a time-out too, as on an exception reply.
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    EXPECT_TRUE(FClient.Connected()) << "a time-out leaves the connection open";
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

TEST_F(ScriptedPeer, OnlyStaleRepliesUntilTheDeadlineFail) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const uint16_t id = TransactionOf(pPeer.ReadRequest());
        for (int i = 1; i <= 5; ++i) {
            // The request has id 1, so these carry 2 to 6, ids the client has not used yet. An id
            // ahead of the current one is dropped just like an old one.
            pPeer.Send(Frame(static_cast<uint16_t>(id + i), 3, {4, 0xAA, 0xAA, 0xBB, 0xBB}));
            std::this_thread::sleep_for(10ms);
        }
        // Keeps the connection open after the last stale reply. If the script ended here, the read
        // would end by the peer closing and raise, not by its deadline.
        pPeer.WaitForClientClose();
    });
    Prepare(server, 200);
    std::array<uint16_t, 2> values{};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    FClient.Disconnect();
}

TEST_F(ScriptedPeer, ExceptionReplyRaisesOnResponseError) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        // An exception reply is the function code with the top bit set and one byte of code. The
        // handler gets the function without that bit, so 0x83 with 2 arrives as 3 and 2.
        pPeer.Send(Frame(TransactionOf(pPeer.ReadRequest()), 0x83, {0x02}));
    });
    Prepare(server);
    std::array<uint16_t, 2> values{};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_EQ(FErrors[0], std::make_pair(uint8_t{3}, uint8_t{2}));
    EXPECT_TRUE(FMismatches.empty());
}

TEST_F(ScriptedPeer, ReplyWithAnotherFunctionCodeRaisesOnResponseMismatch) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        // Transaction id, byte count and length are all right for two registers; only the function
        // code is wrong, so nothing else can be the cause of the failure.
        pPeer.Send(Frame(TransactionOf(pPeer.ReadRequest()), 4, {4, 1, 2, 3, 4}));
    });
    Prepare(server);
    std::array<uint16_t, 2> values{};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    ASSERT_EQ(FMismatches.size(), 1u);
    EXPECT_EQ(FMismatches[0], std::make_pair(uint8_t{3}, uint8_t{4}));
    EXPECT_TRUE(FErrors.empty());
}

// A reply with fewer values than asked for is no measurement: the request fails instead
// of showing zeros the gateway never sent.
TEST_F(ScriptedPeer, CoilReplyShortOfTheBitsAskedForFails) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        // Nine bits need two bytes and this reply brings one, which would cover bits 0 to 7 and
        // leave the ninth unknown.
        pPeer.Send(Frame(TransactionOf(pPeer.ReadRequest()), 1, {1, 0xFF}));
    });
    Prepare(server);
    std::array<bool, 9> bits{};
    EXPECT_FALSE(FClient.ReadCoils(0, 9, bits));
    EXPECT_TRUE(FMismatches.empty());
}

// Replies that break the framing: each fails the request without an event, and the
// connection is still usable for a well-formed exchange afterwards.
struct TBadReplyCase {
    const char* FName;
    // A function and not fixed bytes, because the transaction id is known only when the request
    // arrives. Being a plain function pointer, it takes only lambdas without captures.
    TBytes (*FReply)(uint16_t pTransactionID);
};

class MalformedReply : public ScriptedPeer, public testing::WithParamInterface<TBadReplyCase> {};

// Each case runs two exchanges on one connection: the malformed reply, which must fail quietly,
// then a good one. The second succeeds only if no byte of the first is left in front of it.
TEST_P(MalformedReply, FailsTheRequestWithoutOverReading) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        pPeer.Send(GetParam().FReply(TransactionOf(pPeer.ReadRequest())));
        const TBytes next = pPeer.ReadRequest();
        if (!next.empty())
            pPeer.Send(TwoRegisters(TransactionOf(next)));
    });
    // Kept short because a malformed reply may be noticed only when the time runs out; the good
    // exchange below gets a full second again.
    Prepare(server, 200);
    std::array<uint16_t, 2> values{9, 9};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    EXPECT_TRUE(FErrors.empty());
    EXPECT_TRUE(FMismatches.empty());
    FClient.SetTimeOut(1000);
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedReply,
    testing::Values(
        // Length field claims more than the largest frame holds.
        TBadReplyCase{"LengthFieldOverTheLimit",
                      [](uint16_t pId) {
                          TBytes r = TwoRegisters(pId);
                          // Makes the length 0x0108, which is 264. The longest reply a register
                          // read can get, 125 registers, needs 253: unit, function, byte count and
                          // 250 bytes of data.
                          r[4] = 0x01;
                          r[5] = 0x08; // 264
                          return r;
                      }},
        TBadReplyCase{"LengthFieldTooSmall",
                      [](uint16_t pId) {
                          TBytes r = TwoRegisters(pId);
                          // A length of 1 covers the unit id alone and leaves no room for a
                          // function code.
                          r[5] = 1;
                          return r;
                      }},
        // Seven bytes of data behind a length field that announces five.
        TBadReplyCase{"LongerThanItsLengthField",
                      [](uint16_t pId) {
                          return Concat(TwoRegisters(pId), {0x33, 0x33});
                      }},
        // The length field agrees with the bytes sent, the byte count does not.
        TBadReplyCase{"ByteCountBeyondTheFrame",
                      [](uint16_t pId) {
                          // The byte count claims 200 where four bytes follow. Trusting it would
                          // mean reading far past the end of the received frame.
                          return Frame(pId, 3, {200, 0x11, 0x11, 0x22, 0x22});
                      }},
        TBadReplyCase{"ByteCountShortOfTheFrame",
                      [](uint16_t pId) {
                          return Frame(pId, 3, {2, 0x11, 0x11, 0x22, 0x22});
                      }},
        // Fewer registers than the two asked for, or half a register.
        TBadReplyCase{"ByteCountZero", [](uint16_t pId) { return Frame(pId, 3, {0}); }},
        TBadReplyCase{"OneRegisterOfTwo",
                      [](uint16_t pId) {
                          // This frame is consistent in itself; it fails only because the request
                          // asked for two registers.
                          return Frame(pId, 3, {2, 0x11, 0x11});
                      }},
        TBadReplyCase{"OddByteCount",
                      [](uint16_t pId) {
                          return Frame(pId, 3, {3, 0x11, 0x11, 0x22});
                      }},
        TBadReplyCase{"ExceptionWithExtraBytes",
                      [](uint16_t pId) {
                          // The code would be a valid 2, but an exception reply has exactly one
                          // byte of data. It is refused as malformed, so OnResponseError is not
                          // raised for it.
                          return Frame(pId, 0x83, {2, 0, 0});
                      }},
        TBadReplyCase{"ProtocolNotModbus",
                      [](uint16_t pId) {
                          TBytes r = TwoRegisters(pId);
                          // Sets the low byte of the protocol id, which is 0 for Modbus.
                          r[3] = 1;
                          return r;
                      }},
        TBadReplyCase{"Garbage",
                      [](uint16_t) {
                          // Read as a header, the third and fourth bytes give protocol id 0x5420
                          // where 0 is required, and the next two a length of 12064.
                          return TBytes{0x47, 0x45, 0x54, 0x20, 0x2F, 0x20, 0x48, 0x54,
                                        0x54, 0x50, 0x2F, 0x31, 0x2E, 0x31, 0x0D, 0x0A};
                      }}),
    [](const auto& pInfo) { return pInfo.param.FName; });

TEST_F(ScriptedPeer, ReplyShorterThanItsLengthFieldTimesOut) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        TBytes r = TwoRegisters(TransactionOf(pPeer.ReadRequest()));
        // The length field still announces 7 bytes while only 6 follow, so the client goes on
        // waiting for the last one.
        r.pop_back();
        pPeer.Send(r);
        pPeer.WaitForClientClose();
    });
    Prepare(server, 150);
    std::array<uint16_t, 2> values{9, 9};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    // A reply that stays incomplete ends as a plain time-out: the request fails and the connection
    // is kept.
    EXPECT_TRUE(FClient.Connected());
    FClient.Disconnect();
}

// A reply that announces more bytes than come: once its request has timed out, what came
// of it is dropped, and the next request's reply is read whole, not as its missing part.
TEST_F(ScriptedPeer, WhatCameOfAReplyThatNeverCompletedIsDroppedAtTheTimeOut) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        TBytes first = TwoRegisters(TransactionOf(pPeer.ReadRequest()));
        // Raises the length from 7 to 11. If the 13 bytes received were kept, the first four bytes
        // of the next reply would complete this one and the rest would no longer start at a
        // header.
        first[5] = static_cast<uint8_t>(first[5] + 4); // four bytes more than it carries
        pPeer.Send(first);
        pPeer.Send(TwoRegisters(TransactionOf(pPeer.ReadRequest())));
        pPeer.WaitForClientClose();
    });
    Prepare(server, 150);
    std::array<uint16_t, 2> values{9, 9};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(FClient.LastReplyFault(), TModbusTcpClient::rfTimedOut);
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
    FClient.Disconnect();
}

// A reply is the asked device's: one with another unit id is passed over as a stale one
// is; unit id 0 (the gateway itself) takes any.
TEST_F(ScriptedPeer, AReplyOfAnotherUnitIsNotTaken) {
    // Each round has its own server while the client is shared, so the Disconnect at the end of a
    // round is needed before Prepare can connect again.
    for (const uint8_t unit : {uint8_t{255}, uint8_t{0}}) {
        TScriptedServer server([](TScriptedPeer& pPeer) {
            const TBytes request = pPeer.ReadRequest();
            // The transaction id is right and only the unit, 7, is not. The values differ from the
            // proper reply, so the result shows which of the two was taken.
            pPeer.Send(Frame(TransactionOf(request), 3, {4, 0xAA, 0xAA, 0xBB, 0xBB}, 7));
            // Byte 6 of the request is the unit id. For unit 0 the reply above is already the
            // accepted answer, so a second one is sent only to unit 255.
            if (request[6] != 0)
                pPeer.Send(TwoRegisters(TransactionOf(request), request[6]));
            pPeer.WaitForClientClose();
        });
        Prepare(server, 300);
        FClient.SetUnitID(unit);
        std::array<uint16_t, 2> values{};
        EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values)) << int(unit);
        EXPECT_EQ(values, unit == 0 ? (std::array<uint16_t, 2>{0xAAAA, 0xBBBB})
                                    : (std::array<uint16_t, 2>{0x1111, 0x2222}))
            << int(unit);
        FClient.Disconnect();
    }
}

TEST_F(ScriptedPeer, SilencePastTheTimeOutFailsWithoutEvent) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        pPeer.ReadRequest();
        pPeer.WaitForClientClose();
    });
    Prepare(server, 100);
    std::array<uint16_t, 2> values{9, 9};
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0, 0}));
    EXPECT_TRUE(FErrors.empty());
    EXPECT_TRUE(FMismatches.empty());
    EXPECT_TRUE(FClient.Connected());
    // A time-out of 0 does not wait at all.
    FClient.SetTimeOut(0);
    // The script reads a single request, so this one stays unanswered as well; with nothing to
    // wait for, the call fails straight away.
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    FClient.Disconnect();
}

TEST_F(ScriptedPeer, WithoutAWaitSliceTheWholeTimeOutIsOneWait) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const TBytes request = pPeer.ReadRequest();
        // A wait slice of 0 means no slicing. The reply comes only after 60 ms, so a client that
        // took 0 as not waiting would fail here.
        std::this_thread::sleep_for(60ms);
        pPeer.Send(TwoRegisters(TransactionOf(request)));
    });
    Prepare(server, 2000);
    FClient.SetReadTimeout(0);
    std::array<uint16_t, 2> values{};
    EXPECT_TRUE(FClient.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

TEST_F(ScriptedPeer, AWaitSliceLongerThanTheTimeOutDoesNotExtendIt) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        pPeer.ReadRequest();
        pPeer.WaitForClientClose();
    });
    Prepare(server, 100);
    // The slice is 200 times the time-out, so a wait that was not cut to the time left would last
    // 20 seconds. The 10 seconds checked below leave room for a slow machine and still tell the
    // two apart.
    FClient.SetReadTimeout(20000);
    std::array<uint16_t, 2> values{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FClient.ReadHoldingRegisters(0, 2, values));
    // Far below the slice: the deadline, not the slice, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    FClient.Disconnect();
}

TEST_F(ScriptedPeer, PeerClosingInTheMiddleOfAReplyRaises) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        TBytes r = TwoRegisters(TransactionOf(pPeer.ReadRequest()));
        // Leaves the header, the function code and the byte count but no register. The script then
        // ends and the connection closes, which raises, whereas a reply that merely stays
        // incomplete makes the request return false.
        r.resize(9);
        pPeer.Send(r);
    });
    Prepare(server);
    std::array<uint16_t, 2> values{};
    EXPECT_THROW(FClient.ReadHoldingRegisters(0, 2, values), EConnClosedGracefully);
    EXPECT_FALSE(FClient.Connected());
}

TEST_F(ScriptedPeer, WriteRepliesWithAWrongLengthFail) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        // The frame is well formed and its length field fits, but an echo of address and value
        // takes four bytes and this one has three.
        pPeer.Send(Frame(TransactionOf(pPeer.ReadRequest()), 6, {0, 1, 0xAB}));
        // The same write with a full echo succeeds on the same connection, so the short reply did
        // not disturb the framing.
        pPeer.Send(Frame(TransactionOf(pPeer.ReadRequest()), 6, {0, 1, 0xAB, 0xCD}));
    });
    Prepare(server);
    FClient.SetBaseRegister(0);
    EXPECT_FALSE(FClient.WriteRegister(1, 0xABCD));
    EXPECT_TRUE(FClient.WriteRegister(1, 0xABCD));
}

// A reply is taken only when it answers exactly what was asked: a read's byte count is
// the one its quantity fills and the length field counts exactly those bytes; a write's
// reply echoes the address and the value or quantity written. Everything else fails the
// request, and a refused read leaves the caller's values as they were.
struct TReplyCheckCase {
    // A std::string because the names are put together at run time from the function code and the
    // case.
    std::string FName;
    uint8_t FFunction;
    uint16_t FQuantity;
    std::vector<uint16_t> FValues; // a read's values when taken; a write's values to send
    TBytes FReply;                 // data of the reply, after the function code
    // Lets the length field disagree with the bytes sent while the bytes themselves stay correct.
    int FLengthDelta;              // added to the reply's length field, the bytes unchanged
    bool FTaken;
};

class ReplyCheck : public ScriptedPeer, public testing::WithParamInterface<TReplyCheckCase> {};

TEST_P(ReplyCheck, TakesOnlyTheExactAnswer) {
    const TReplyCheckCase& c = GetParam();
    TScriptedServer server([&c](TScriptedPeer& pPeer) {
        TBytes reply = Frame(TransactionOf(pPeer.ReadRequest()), c.FFunction, c.FReply);
        // For three registers the field is 9: unit, function, byte count and six bytes of data. A
        // delta of 1 makes it 10 and the client waits for a byte that never comes; a delta of -1
        // makes it 8 and leaves one byte over.
        const int length = ((reply[4] << 8) | reply[5]) + c.FLengthDelta;
        reply[4] = static_cast<uint8_t>(length >> 8);
        reply[5] = static_cast<uint8_t>(length & 0xFF);
        pPeer.Send(reply);
        pPeer.WaitForClientClose();
    });
    // A length field past the bytes sent is waited for until the time-out.
    Prepare(server, 300);
    FClient.SetBaseRegister(0);
    // Functions 1 to 4 are the reads. Only for them does data hold a result; for a write it is the
    // input and is not compared.
    const bool read = c.FFunction <= 4;
    // Values no reply carries, so that anything taken from a refused reply shows.
    const std::vector<uint16_t> untouched(c.FQuantity, 0xEEEE);
    std::vector<uint16_t> data = read ? untouched : c.FValues;
    EXPECT_EQ(FClient.SendCommand(c.FFunction, 0x0102, c.FQuantity, data), c.FTaken);
    if (read) {
        // SendCommand leaves the data of a refused read alone. The clearing to 0 that the other
        // tests see happens in calls such as ReadHoldingRegisters, so the two expectations do not
        // contradict each other.
        EXPECT_EQ(data, c.FTaken ? c.FValues : untouched);
    }
    EXPECT_TRUE(FErrors.empty());
    EXPECT_TRUE(FMismatches.empty());
    FClient.Disconnect();
}

// Registers 1, 2, 3 ... as reply data: byte count, then the values.
TBytes RegisterReply(uint8_t pByteCount, size_t pRegisters) {
    // The byte count is passed apart from the number of registers so that the two can disagree:
    // (6, 3) is an exact reply, while (6, 2) announces six bytes and carries four.
    TBytes reply{pByteCount};
    for (size_t i = 1; i <= pRegisters; ++i)
        reply.insert(reply.end(), {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)});
    return reply;
}

// Builds the table in code because the same set of cases is repeated for each pair of read
// functions. Refused reads leave FValues empty, as the test compares them with the untouched
// filling.
std::vector<TReplyCheckCase> ReplyCheckCases() {
    std::vector<TReplyCheckCase> cases;
    // Three registers asked for.
    const std::vector<uint16_t> registers{1, 2, 3};
    for (const uint8_t function : {uint8_t{3}, uint8_t{4}}) {
        // The prefix keeps the names apart, since GoogleTest requires each name within a suite to
        // be unique.
        const std::string fc = "Fc" + std::to_string(function);
        cases.push_back({fc + "Exact", function, 3, registers, RegisterReply(6, 3), 0, true});
        cases.push_back({fc + "OneRegisterMore", function, 3, {}, RegisterReply(8, 4), 0, false});
        cases.push_back({fc + "OneRegisterLess", function, 3, {}, RegisterReply(4, 2), 0, false});
        // Seven bytes: the three registers asked for and one byte more. The surplus is refused
        // even though all the wanted values are there.
        cases.push_back({fc + "HalfARegisterMore",
                         function,
                         3,
                         {},
                         Concat(RegisterReply(7, 3), {9}),
                         0,
                         false});
        // The length field agrees with the bytes sent, not with the byte count.
        cases.push_back({fc + "BytesPastTheByteCount",
                         function,
                         3,
                         {},
                         Concat(RegisterReply(6, 3), {0xEE, 0xEE}),
                         0,
                         false});
        // Announces six bytes and carries four, with a length field that matches the four.
        cases.push_back(
            {fc + "ByteCountPastTheBytes", function, 3, {}, RegisterReply(6, 2), 0, false});
        // The bytes agree with the byte count, not with the length field.
        cases.push_back(
            {fc + "LengthFieldShortOfTheBytes", function, 3, {}, RegisterReply(6, 3), -1, false});
        cases.push_back(
            {fc + "LengthFieldPastTheBytes", function, 3, {}, RegisterReply(6, 3), 1, false});
    }
    // 75 registers answered with all 125 a reply can hold: the case seen in the field.
    cases.push_back({"Fc3WholeReplyForAShorterRead", 3, 75, {}, RegisterReply(250, 125), 0, false});

    // Ten bits asked for: two bytes, bits 0, 2 and 9 on.
    const std::vector<uint16_t> bits{1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    for (const uint8_t function : {uint8_t{1}, uint8_t{2}}) {
        const std::string fc = "Fc" + std::to_string(function);
        // Ten bits round up to two bytes. Lowest bit first, 0x05 sets bits 0 and 2, and 0x02 in
        // the second byte sets bit 8 + 1 = 9.
        cases.push_back({fc + "Exact", function, 10, bits, {2, 0x05, 0x02}, 0, true});
        // The third byte is 0 and would change no value, yet the reply is refused: a different
        // byte count means it answers a different question.
        cases.push_back({fc + "OneByteMore", function, 10, {}, {3, 0x05, 0x02, 0x00}, 0, false});
        cases.push_back({fc + "OneByteLess", function, 10, {}, {1, 0x05}, 0, false});
        cases.push_back(
            {fc + "BytesPastTheByteCount", function, 10, {}, {2, 0x05, 0x02, 0xEE}, 0, false});
        cases.push_back(
            {fc + "ByteCountPastTheBytes", function, 10, {}, {3, 0x05, 0x02}, 0, false});
        cases.push_back(
            {fc + "LengthFieldShortOfTheBytes", function, 10, {}, {2, 0x05, 0x02}, -1, false});
        cases.push_back(
            {fc + "LengthFieldPastTheBytes", function, 10, {}, {2, 0x05, 0x02}, 1, false});
    }
    // Eight bits fill one byte exactly; a ninth byte is one too many.
    cases.push_back({"Fc1EightBitsExact", 1, 8, {0, 0, 0, 0, 0, 0, 0, 1}, {1, 0x80}, 0, true});
    // The counterpart to the exact case above: rounding up must not add a byte when the quantity
    // is already a multiple of eight.
    cases.push_back({"Fc1EightBitsInTwoBytes", 1, 8, {}, {2, 0x80, 0x00}, 0, false});

    // Writes at address 0x0102: the echo of address and value or quantity.
    cases.push_back({"Fc5Echo", 5, 1, {1}, {1, 2, 0xFF, 0x00}, 0, true});
    // The echo names address 0x0103 where 0x0102 was written.
    cases.push_back({"Fc5OtherAddress", 5, 1, {1}, {1, 3, 0xFF, 0x00}, 0, false});
    cases.push_back({"Fc5OtherValue", 5, 1, {1}, {1, 2, 0x00, 0x00}, 0, false});
    cases.push_back({"Fc5OffEcho", 5, 1, {0}, {1, 2, 0x00, 0x00}, 0, true});
    // A coil switched off but confirmed as on counts as a failed write, so the caller does not
    // take the wrong state as set.
    cases.push_back({"Fc5OffAnsweredOn", 5, 1, {0}, {1, 2, 0xFF, 0x00}, 0, false});
    cases.push_back({"Fc6Echo", 6, 1, {0xABCD}, {1, 2, 0xAB, 0xCD}, 0, true});
    // Address 0x0002 differs from 0x0102 in the high byte only, so both bytes have to be compared.
    cases.push_back({"Fc6OtherAddress", 6, 1, {0xABCD}, {0, 2, 0xAB, 0xCD}, 0, false});
    cases.push_back({"Fc6OtherValue", 6, 1, {0xABCD}, {1, 2, 0xAB, 0xCE}, 0, false});
    const std::vector<uint16_t> tenCoils{1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
    cases.push_back({"Fc15Echo", 15, 10, tenCoils, {1, 2, 0, 10}, 0, true});
    // Has the two address bytes swapped, 0x0201 for 0x0102, which a comparison that ignores their
    // order would accept.
    cases.push_back({"Fc15OtherAddress", 15, 10, tenCoils, {2, 1, 0, 10}, 0, false});
    // Nine coils confirmed out of ten: a write that was carried out only in part is a failure.
    cases.push_back({"Fc15OtherQuantity", 15, 10, tenCoils, {1, 2, 0, 9}, 0, false});
    cases.push_back({"Fc16Echo", 16, 2, {0x1234, 0x5678}, {1, 2, 0, 2}, 0, true});
    cases.push_back({"Fc16OtherAddress", 16, 2, {0x1234, 0x5678}, {1, 0, 0, 2}, 0, false});
    // The quantity reads 0x0102, which is 258. Its low byte is the right 2, so this one too fails
    // only if the whole number is compared.
    cases.push_back({"Fc16OtherQuantity", 16, 2, {0x1234, 0x5678}, {1, 2, 1, 2}, 0, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyCheck, testing::ValuesIn(ReplyCheckCases()),
                         [](const auto& pInfo) { return pInfo.param.FName; });

TEST(TcpClient, IPv6LiteralAndHostNamesConnect) {
    std::unique_ptr<TScriptedServer> server;
    try {
        server = std::make_unique<TScriptedServer>(
            std::vector<TScriptedServer::TScript>{[](TScriptedPeer& pPeer) {
                pPeer.Send(TwoRegisters(TransactionOf(pPeer.ReadRequest())));
            }},
            true);
    } catch (const std::exception&) {
        // Creating the server throws on a machine without an IPv6 loopback. That says nothing
        // about the client, so the test is skipped there and not failed.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    TModbusTcpClient client;
    client.SetHost("::1");
    client.SetPort(server->Port());
    // Needed because the client defaults to IPv4, for which ::1 is not an address.
    client.SetIPVersion(ivIPv6);
    std::array<uint16_t, 2> values{};
    EXPECT_TRUE(client.ReadHoldingRegisters(1, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
}

TEST(TcpClient, HostNameIsResolved) {
    TScriptedServer server(
        [](TScriptedPeer& pPeer) { pPeer.Send(TwoRegisters(TransactionOf(pPeer.ReadRequest()))); });
    TModbusTcpClient client;
    client.SetHost("localhost");
    client.SetPort(server.Port());
    std::array<uint16_t, 2> values{};
    // No Connect is called: auto-connect is on by default, so this read resolves the name,
    // connects, asks and closes again.
    EXPECT_TRUE(client.ReadHoldingRegisters(1, 2, values));
}

TEST(TcpClient, ConnectionFailuresRaiseWithTheirErrorCode) {
    TModbusTcpClient client;
    try {
        // No host has been set, so the attempt has no destination and ends with EDESTADDRREQ.
        client.Connect();
        FAIL() << "connected without a host";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), EDESTADDRREQ);
    }
    // A port that was just free: nobody listens on it.
    uint16_t port = 0;
    {
        // A server without scripts serves only to obtain a port number; it is gone at the end of
        // the block and the port is free again.
        TScriptedServer server(std::vector<TScriptedServer::TScript>{});
        port = server.Port();
    }
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    try {
        client.Connect();
        FAIL() << "connected to a closed port";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
        EXPECT_NE(std::string(e.what()), "");
    }
    EXPECT_FALSE(client.Connected());

    TScriptedServer server([](TScriptedPeer& pPeer) { pPeer.WaitForClientClose(); });
    client.SetPort(server.Port());
    client.Connect();
    try {
        client.Connect();
        FAIL() << "connected twice";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), EISCONN);
    }
    // The refused second Connect must leave the first connection as it was.
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
}

// A listener whose accept queue is full drops new connection attempts, which then hang
// like those to an unreachable address.
TEST(TcpClient, ConnectWithoutItsOwnTimeOutIsBoundedByTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one; getsockname below reads
    // back which.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Even with a backlog of 0, Linux lets a connection into the queue, so it has to be filled
    // before further attempts hang.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

    // Fill the queue; the filler connections are never accepted.
    std::vector<std::unique_ptr<TModbusTcpClient>> fillers;
    // How many connections fit depends on the system. The loop stops at the first that fails,
    // which shows that the queue is full; its 100 ms limit keeps this quick.
    for (int i = 0; i < 3; ++i) {
        auto filler = std::make_unique<TModbusTcpClient>();
        filler->SetHost("127.0.0.1");
        filler->SetPort(ntohs(address.sin_port));
        filler->SetTimeOut(100);
        try {
            filler->Connect();
            // Connected fillers are kept so that their connections stay open until the measurement
            // is over.
            fillers.push_back(std::move(filler));
        } catch (const ESocketError&) {
            break;
        }
    }
    TModbusTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(ntohs(address.sin_port));
    client.SetConnectTimeout(0);
    // With no connect time-out of its own, the attempt falls back on these 200 ms and ends with
    // ETIMEDOUT.
    client.SetTimeOut(200);
    try {
        client.Connect();
        ADD_FAILURE() << "the queue was not full";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
    }
    // The system's own limit is about two minutes of retries; the margin is wide.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    fillers.clear();
    ::close(listener);
}

} // namespace

// Another thread cancels a read that waits for a silent gateway: it ends with ECANCELED
// long before its time-out, every later wait too, until the client resumes.
TEST_F(ScriptedPeer, CancelEndsTheWaitFromAnotherThreadUntilResumed) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        pPeer.ReadRequest();
        pPeer.WaitForClientClose();
    });
    Prepare(server, 20000);
    std::array<uint16_t, 2> values{};
    // The delay gives the read time to be waiting already when the cancel comes. The time-out of
    // 20 seconds is far off, so an end within 10 can only come from the cancel.
    std::thread canceller([this] {
        std::this_thread::sleep_for(100ms);
        FClient.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        FClient.ReadHoldingRegisters(0, 2, values);
        // Records the failure without leaving the test, unlike FAIL, so the join below is always
        // reached; destroying a thread that was not joined would end the whole program.
        ADD_FAILURE() << "the read was not cancelled";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.ErrorCode(), ECANCELED);
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(FClient.Cancelled());
    // Still cancelled: a new connection attempt ends at once as well.
    FClient.Disconnect();
    // The cancelled state belongs to the client and not to the connection, so disconnecting does
    // not clear it; only ResumeAfterCancel does.
    EXPECT_THROW(FClient.Connect(), ESocketError);
    FClient.ResumeAfterCancel();
    EXPECT_FALSE(FClient.Cancelled());
}

TEST(TcpClientCancel, ResumedClientConnectsAndReadsAgain) {
    TScriptedServer server([](TScriptedPeer& pPeer) {
        const TBytes request = pPeer.ReadRequest();
        // The client is set to unit 0 below, and the reply carries the same unit.
        pPeer.Send(TwoRegisters(TransactionOf(request), 0));
        pPeer.WaitForClientClose();
    });
    TModbusTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetAutoConnect(false);
    client.SetUnitID(0);
    client.SetTimeOut(2000);
    client.Cancel();
    client.Cancel(); // twice is once
    // Cancels are not counted: one resume undoes both calls above, and no trace of them may end
    // the connect or the read that follow.
    client.ResumeAfterCancel();
    client.Connect();
    std::array<uint16_t, 2> values{};
    EXPECT_TRUE(client.ReadHoldingRegisters(0, 2, values));
    EXPECT_EQ(values, (std::array<uint16_t, 2>{0x1111, 0x2222}));
    client.Disconnect();
}
