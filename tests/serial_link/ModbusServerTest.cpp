// TModbusServer on an open connection, queries handed straight to ProcessTransaction
// on the main thread as the server loop does.
#include "tests/serial_link/ServerTestUtils.h"

namespace {

// The frame without its error check, for either framing.
TBytes WithoutCheck(TTransmissionMode AMode, const TModbusBuffer& ABuffer) {
    // An empty buffer is a normal outcome, as for a broadcast that builds no reply. It must be
    // returned as empty before the subtraction below, which would otherwise form an iterator in
    // front of begin().
    auto bytes = ABuffer.Bytes();
    if (bytes.empty())
        return {};
    // The check is two bytes in RTU (CRC) and one in ASCII (LRC), so the mode has to be the one
    // the buffer was built with.
    return TBytes(bytes.begin(), bytes.end() - DetermineErrorCheckSize(AMode));
}

class ServerFixture : public ::testing::Test {
protected:
    // FMode is read here, once, to open the line. A derived fixture that wants another framing has
    // to set it before calling this method.
    void SetUp() override {
        OpenServerConnection(FConnection, FPty.SlaveName(), FMode);
        FServer.SetConnection(&FConnection);
    }

    // Query bytes without check (address first) -> reply bytes without check; empty
    // when nothing was built. The reply's own check is verified.
    TBytes Process(const TBytes& AQuery) {
        // The transaction is filled by hand because no frame passes through the receiving side:
        // the query block goes in first, then the check computed over it, then the address in
        // Info. AQuery.at(0) throws on an empty query, so at least the address byte is required.
        TModbusTransaction t(static_cast<uint32_t>(FConnection.DetermineMaximumFrameSize()));
        t.QueryBuffer().PutBlock(AQuery.data(), static_cast<int32_t>(AQuery.size()));
        FConnection.EmitErrorCheck(t.QueryBuffer());
        t.Info.Address = AQuery.at(0);
        FServer.ProcessTransaction(t);
        TModbusBuffer& reply = t.ReplyBuffer();
        if (reply.Size() > 0) {
            // EXPECT is used because an ASSERT macro returns void and cannot stand in a method
            // with a result.
            EXPECT_TRUE(ErrorChecksEqual(FMode, reply));
        }
        return WithoutCheck(FMode, reply);
    }

    TTransmissionMode FMode = tmRTU;
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    // Built from FDispatcher, so it has to be declared after it. Members are destroyed in reverse
    // order, which also lets FServer go while the connection still exists.
    TModbusConnection FConnection{FDispatcher};
    TModbusServer FServer;
    TRegisterImage FImage;
};

// An exception reply is the address, the function code with its top bit set and one exception
// code: 0x03 | 0x80 gives 0x83, and code 1 means illegal function. With no accept handler
// assigned, the default is refusal.
TEST_F(ServerFixture, WithoutHandlersRefusesTheCommand) {
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), (TBytes{0x01, 0x83, 0x01}));
}

// Acceptance moves the failure on by one stage: the command is now known, but no handler vouches
// for the register, so the exception code becomes 2 instead of 1.
TEST_F(ServerFixture, AnAcceptedCommandWithoutReadHandlersGivesIllegalDataAddress) {
    FServer.OnAcceptCommand = [](TModbusServer*, uint8_t, bool& AAccept) { AAccept = true; };
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), (TBytes{0x01, 0x83, 0x02}));
}

// The eight codes served are 0x01 to 0x06, 0x0F and 0x10. The handler here would accept anything,
// so the refusals can only come from a test made before it is called, and the zero count confirms
// that.
TEST_F(ServerFixture, CodesOutsideTheEightAreRefusedWithoutAskingTheHandler) {
    int asked = 0;
    FServer.OnAcceptCommand = [&](TModbusServer*, uint8_t, bool& AAccept) {
        ++asked;
        AAccept = true;
    };
    for (uint8_t code : {0x08, 0x11, 0x17, 0x14, 0x7F}) {
        // The cast is needed because code | 0x80 is an int, which braces would reject as
        // narrowing. For 0x7F the expected second byte is 0xFF.
        EXPECT_EQ(Process({0x01, code, 0x00, 0x00}),
                  (TBytes{0x01, static_cast<uint8_t>(code | 0x80), 0x01}))
            << int(code);
    }
    EXPECT_EQ(asked, 0);
}

struct TServerCase {
    const char* Name;
    TBytes Query;
    TBytes Reply; // empty: nothing built
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of a dump of the object.
void PrintTo(const TServerCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class ServerQueries : public ServerFixture, public ::testing::WithParamInterface<TServerCase> {
protected:
    // Each table gets its own address-dependent pattern, so a reply from the wrong table or a
    // shifted address shows up in the data. Holding register 65535 holds 196605 cut to 16 bits,
    // 0xFFFD, and input register 5 holds 0x8005.
    void SetUp() override {
        ServerFixture::SetUp();
        FImage.Attach(FServer);
        // The counter is 32 bits wide because a uint16_t would wrap to 0 after 65535 and never end
        // the loop.
        for (uint32_t i = 0; i < 0x10000; ++i) {
            FImage.HoldingRegisters[i] = static_cast<uint16_t>(i * 3);
            FImage.InputRegisters[i] = static_cast<uint16_t>(0x8000 | i);
            FImage.Coils[i] = i % 2 == 0;
            FImage.DiscreteInputs[i] = i % 3 == 0;
        }
        FImage.Limit = 0x10000;
    }
};

TEST_P(ServerQueries, AnswersAsExpected) {
    EXPECT_EQ(Process(GetParam().Query), GetParam().Reply);
}

// Bits are packed lowest address first. Coils 0 to 9 alternate from on, so bits 0, 2, 4 and 6 give
// 0x55 and coil 8 gives 0x01; discrete inputs 0, 3 and 6 give 0x49, and input 8 is off. A range
// may end at 65535 but not pass it: two registers from 0xFFFF give code 2, while a bad quantity,
// bad value or short query gives code 3. The value 0xBAD0 is one the register image refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerQueries,
    ::testing::Values(
        TServerCase{"read two holding registers",
                    {0x01, 0x03, 0x00, 0x02, 0x00, 0x02},
                    {0x01, 0x03, 0x04, 0x00, 0x06, 0x00, 0x09}},
        TServerCase{"read input register",
                    {0x01, 0x04, 0x00, 0x05, 0x00, 0x01},
                    {0x01, 0x04, 0x02, 0x80, 0x05}},
        TServerCase{
            "126 registers is too many", {0x01, 0x03, 0x00, 0x00, 0x00, 0x7E}, {0x01, 0x83, 0x03}},
        TServerCase{"0 registers", {0x01, 0x04, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x84, 0x03}},
        TServerCase{
            "2 registers from 65535", {0x01, 0x03, 0xFF, 0xFF, 0x00, 0x02}, {0x01, 0x83, 0x02}},
        TServerCase{"1 register at 65535",
                    {0x01, 0x03, 0xFF, 0xFF, 0x00, 0x01},
                    {0x01, 0x03, 0x02, 0xFF, 0xFD}},
        TServerCase{"10 alternating coils",
                    {0x01, 0x01, 0x00, 0x00, 0x00, 0x0A},
                    {0x01, 0x01, 0x02, 0x55, 0x01}},
        TServerCase{"discrete inputs",
                    {0x01, 0x02, 0x00, 0x00, 0x00, 0x09},
                    {0x01, 0x02, 0x02, 0x49, 0x00}},
        TServerCase{
            "2009 coils is too many", {0x01, 0x01, 0x00, 0x00, 0x07, 0xD9}, {0x01, 0x81, 0x03}},
        TServerCase{"coil value 0x1234", {0x01, 0x05, 0x00, 0x07, 0x12, 0x34}, {0x01, 0x85, 0x03}},
        TServerCase{"coil on is echoed",
                    {0x01, 0x05, 0x00, 0x07, 0xFF, 0x00},
                    {0x01, 0x05, 0x00, 0x07, 0xFF, 0x00}},
        TServerCase{"register write is echoed",
                    {0x01, 0x06, 0x01, 0x00, 0x12, 0x34},
                    {0x01, 0x06, 0x01, 0x00, 0x12, 0x34}},
        TServerCase{
            "refused register value", {0x01, 0x06, 0x01, 0x00, 0xBA, 0xD0}, {0x01, 0x86, 0x03}},
        TServerCase{"write 3 registers",
                    {0x01, 0x10, 0x00, 0x10, 0x00, 0x03, 0x06, 0, 1, 0, 2, 0, 3},
                    {0x01, 0x10, 0x00, 0x10, 0x00, 0x03}},
        TServerCase{"124 registers is too many",
                    {0x01, 0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8},
                    {0x01, 0x90, 0x03}},
        TServerCase{"register values missing",
                    {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01},
                    {0x01, 0x90, 0x03}},
        TServerCase{"write 10 coils",
                    {0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x03},
                    {0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A}},
        TServerCase{"coil bytes missing",
                    {0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF},
                    {0x01, 0x8F, 0x03}},
        TServerCase{"coils past 65535",
                    {0x01, 0x0F, 0xFF, 0xFF, 0x00, 0x02, 0x01, 0x03},
                    {0x01, 0x8F, 0x02}},
        // The error check is not part of the fields: these queries stop early.
        TServerCase{"read without fields", {0x01, 0x03}, {0x01, 0x83, 0x03}},
        TServerCase{"read without quantity", {0x01, 0x03, 0x00, 0x00}, {0x01, 0x83, 0x03}},
        TServerCase{"coil write without value", {0x01, 0x05, 0x00, 0x00}, {0x01, 0x85, 0x03}},
        TServerCase{"broadcast of an unknown code", {0x00, 0x08, 0x00, 0x00}, {}},
        TServerCase{"broadcast register write", {0x00, 0x06, 0x00, 0x01, 0x00, 0x02}, {}},
        TServerCase{"broadcast refused write", {0x00, 0x06, 0x00, 0x01, 0xBA, 0xD0}, {}}),
    [](const auto& AInfo) {
        // GoogleTest allows only letters, digits and underscores here and needs unique names, so
        // two cases must differ in more than punctuation. "0 registers" becomes "0_registers".
        std::string name = AInfo.param.Name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// 2008 coils take 251 bytes; address, code, byte count and a two-byte CRC bring that to 256, the
// full RTU frame. The register limit of 125 (0x7D) gives 250 data bytes after the same three-byte
// header.
TEST_F(ServerQueries, LargestReadsFillOneFrame) {
    // Process would strip the check, and the size compared below includes it, so the transaction
    // is built here directly.
    TModbusTransaction t(static_cast<uint32_t>(FConnection.DetermineMaximumFrameSize()));
    const TBytes query = {0x01, 0x01, 0x00, 0x00, 0x07, 0xD8}; // 2008 coils
    t.QueryBuffer().PutBlock(query.data(), 6);
    FConnection.EmitErrorCheck(t.QueryBuffer());
    t.Info.Address = 1;
    FServer.ProcessTransaction(t);
    EXPECT_EQ(t.ReplyBuffer().Size(), MaxFrameADUSizeRTU);
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}).size(), 3u + 250u);
}

// The values are 7, the refused 0xBAD0 and 9 for registers 0x20 to 0x22. Register 0x20 keeps its
// seeded 0x20 * 3 = 0x60 although 7 is acceptable, which shows that all values are checked before
// the first one is stored.
TEST_F(ServerQueries, ARefusedRegisterStopsTheWholeWrite) {
    EXPECT_EQ(Process({0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x06, 0, 7, 0xBA, 0xD0, 0, 9}),
              (TBytes{0x01, 0x90, 0x03}));
    EXPECT_EQ(FImage.HoldingRegisters[0x20], 0x60);
    EXPECT_EQ(FImage.HoldingRegisters[0x22], 0x66);
    EXPECT_EQ(FImage.Exceptions, 1);
}

// Address 0 is the broadcast address. The coil write starts at 1 with the bits 01, turning coil 1
// on and coil 2 off; both are the opposite of their seeded state, so neither expectation holds by
// accident.
TEST_F(ServerQueries, ABroadcastWriteIsPerformedWithoutReplyOrEvent) {
    EXPECT_TRUE(
        Process({0x00, 0x10, 0x00, 0x30, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78}).empty());
    EXPECT_EQ(FImage.HoldingRegisters[0x30], 0x1234);
    EXPECT_EQ(FImage.HoldingRegisters[0x31], 0x5678);
    EXPECT_TRUE(Process({0x00, 0x0F, 0x00, 0x01, 0x00, 0x02, 0x01, 0x01}).empty());
    EXPECT_TRUE(FImage.Coils[1]);
    EXPECT_FALSE(FImage.Coils[2]);
    // The refused value also stays silent: neither an exception reply nor an exception event
    // results from a broadcast.
    EXPECT_TRUE(Process({0x00, 0x10, 0x00, 0x30, 0x00, 0x01, 0x02, 0xBA, 0xD0}).empty());
    EXPECT_EQ(FImage.Exceptions, 0);
}

// The value handler answers and then calls EmitExceptionReply while the reply is under
// construction. Register data must not survive in front of or behind the exception, so the result
// is three bytes long although two registers were asked for.
TEST_F(ServerQueries, EmitExceptionReplyReplacesTheData) {
    FServer.OnGetHoldingRegisterValue = [](TModbusServer* ASender, uint16_t, uint16_t& AValue) {
        AValue = 1;
        ASender->EmitExceptionReply(seServerBusy);
    };
    TServerException seen = seUnknown;
    // The event gets the plain function code 0x03, not the 0x83 sent on the wire. Starting seen at
    // seUnknown makes the last expectation fail if the event never fires.
    FServer.OnCommandHandlerException = [&](TModbusServer*, uint8_t ACommand,
                                            TServerException AException, uint8_t ACode) {
        EXPECT_EQ(ACommand, 0x03);
        EXPECT_EQ(ACode, 6);
        seen = AException;
    };
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), (TBytes{0x01, 0x83, 0x06}));
    EXPECT_EQ(seen, seServerBusy);
}

// An exception thrown while a value is read or stored is turned into code 4. Unlike a refused
// value, it comes after the checks, so registers already stored stay changed: 0x40 is written,
// 0x41 throws and 0x42 is never reached.
TEST_F(ServerQueries, AValueEventThatRaisesGivesServerFailure) {
    FServer.OnGetInputRegisterValue = [](TModbusServer*, uint16_t, uint16_t&) {
        throw std::runtime_error("meter gone");
    };
    EXPECT_EQ(Process({0x01, 0x04, 0x00, 0x00, 0x00, 0x01}), (TBytes{0x01, 0x84, 0x04}));
    FServer.OnSetHoldingRegisterValue = [this](TModbusServer*, uint16_t AAddr, uint16_t AValue) {
        if (AAddr == 0x41)
            throw std::runtime_error("write failed");
        FImage.HoldingRegisters[AAddr] = AValue;
    };
    EXPECT_EQ(Process({0x01, 0x10, 0x00, 0x40, 0x00, 0x03, 0x06, 0, 1, 0, 2, 0, 3}),
              (TBytes{0x01, 0x90, 0x04}));
    EXPECT_EQ(FImage.HoldingRegisters[0x40], 1) << "written before the failure";
    EXPECT_EQ(FImage.HoldingRegisters[0x42], 0x42 * 3) << "not written after it";
    // A broadcast read that fails has nothing built.
    EXPECT_TRUE(Process({0x00, 0x04, 0x00, 0x00, 0x00, 0x01}).empty());
}

// An exception from a check event is not turned into a reply but leaves ProcessTransaction. The
// second expectation shows that the active transaction is cleared on that path too, so a later
// EmitExceptionReply does not act on a dead one.
TEST_F(ServerQueries, ACheckEventThatRaisesEscapesAndEndsProcessing) {
    FServer.OnCanReadHoldingRegister = [](TModbusServer*, uint16_t, bool&) {
        throw std::runtime_error("check failed");
    };
    ExpectLinkErrorText([&] { Process({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}); }, "check failed");
    ExpectLinkErrorText([&] { FServer.EmitExceptionReply(seServerBusy); },
                        "There is no active transaction");
}

TEST_F(ServerFixture, ReplyHeaderIsTheServersAddress) {
    FImage.Attach(FServer);
    FServer.SetAddress(17);
    EXPECT_EQ(Process({0x11, 0x06, 0x00, 0x01, 0x00, 0x05}),
              (TBytes{0x11, 0x06, 0x00, 0x01, 0x00, 0x05}));
}

class AsciiServer : public ServerFixture {
protected:
    void SetUp() override {
        // Has to precede the base SetUp, which opens the connection with this mode.
        FMode = tmASCII;
        ServerFixture::SetUp();
        FImage.Attach(FServer);
        FImage.HoldingRegisters[1] = 0xABCD;
    }
};

TEST_F(AsciiServer, BuildsRepliesWithAnLRC) {
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}),
              (TBytes{0x01, 0x03, 0x02, 0xAB, 0xCD}));
    // Only the LRC follows the data in ASCII: a query of address, code and one field byte
    // is short by one byte.
    EXPECT_EQ(Process({0x01, 0x03, 0x00, 0x01, 0x00}), (TBytes{0x01, 0x83, 0x03}));
}

// Address 0 is kept for broadcasts and the range ends at 247. A refused value leaves the previous
// address in force, and the upper bound itself is accepted.
TEST(ServerSettings, AddressOutsideOneTo247IsRefusedAndKept) {
    TModbusServer server;
    EXPECT_EQ(server.Address(), 1);
    for (uint8_t value : {0, 248, 255})
        ExpectLinkErrorText([&] { server.SetAddress(value); }, "Value must be between 1 and 247");
    EXPECT_EQ(server.Address(), 1);
    server.SetAddress(247);
    EXPECT_EQ(server.Address(), 247);
}

TEST(ServerSettings, NeedsAnOpenConnectionAndAnActiveTransaction) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TModbusServer server;
    TModbusTransaction t(256);
    const TBytes query = WithCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    t.QueryBuffer().PutBlock(query.data(), static_cast<int32_t>(query.size()));
    ExpectLinkErrorText([&] { server.ProcessTransaction(t); }, "There is no active connection");
    // Assigning a connection is not enough: this one was never opened, so the same error is raised
    // as with none at all, and no reply is built.
    server.SetConnection(&connection);
    ExpectLinkErrorText([&] { server.ProcessTransaction(t); }, "There is no active connection");
    EXPECT_EQ(t.ReplyBuffer().Size(), 0);
    ExpectLinkErrorText([&] { server.EmitExceptionReply(seServerBusy); },
                        "There is no active transaction");
}

// The link is held on both sides, so each way of breaking it has to update the other side: a new
// connection, the end of the server, or the end of the connection.
TEST(ServerSettings, RegistrationFollowsTheConnectionSetterAndEitherDestruction) {
    TPlainMainThreadDispatcher dispatcher;
    auto first = std::make_unique<TModbusConnection>(dispatcher);
    TModbusConnection second(dispatcher);
    auto server = std::make_unique<TModbusServer>();
    server->SetConnection(first.get());
    // Repeating the same connection must not register the server twice.
    server->SetConnection(first.get());
    EXPECT_EQ(first->ServerCount(), 1);
    server->SetConnection(&second);
    EXPECT_EQ(first->ServerCount(), 0);
    EXPECT_EQ(second.GetServer(0), server.get());
    server.reset();
    EXPECT_EQ(second.ServerCount(), 0);

    TModbusServer survivor;
    survivor.SetConnection(first.get());
    // Here the connection goes first, and survivor must drop its pointer rather than keep one to a
    // destroyed object.
    first.reset();
    EXPECT_EQ(survivor.Connection(), nullptr);
}

} // namespace
