// The link at real line speeds: every device sits on a paced line (tests/peers/PacedLine.h)
// that gives each character its time on the wire at the sender's rate and garbles what a
// receiver at another rate or framing samples. Against the libmodbus RTU server and our
// own TModbusServer: reads and writes at 9600, 19200 and 115200 bit/s; rate and parity
// mismatches end as failures, never as values; retries ride out bit errors; a monitor on a
// bus of one master and three slaves; and the silence rules the link's framing relies on.
#include "tests/peers/LineRtuServer.h"
#include "tests/peers/PacedLine.h"
#include "tests/serial_link/ServerTestUtils.h"

#include <optional>

namespace {

TBaudRate BaudRateOf(uint32_t ARate) {
    switch (ARate) {
    case 9600:
        return br9600;
    case 19200:
        return br19200;
    case 115200:
        return br115200;
    default:
        throw std::invalid_argument("rate");
    }
}

TParityScheme ParityOf(char AParity) {
    return AParity == 'E' ? psEven : AParity == 'O' ? psOdd : psNone;
}

struct TDeviceSettings {
    uint32_t Rate;
    const char* Framing; // "8E1", "8N2", ...
    TLineFraming Line() const {
        TLineFraming framing;
        TLineFraming::Parse(Framing, framing);
        return framing;
    }
};

void Configure(TModbusConnection& AConnection, const std::string& APort,
               const TDeviceSettings& ASettings) {
    const TLineFraming framing = ASettings.Line();
    AConnection.SetPort(APort);
    AConnection.SetBaudRate(BaudRateOf(ASettings.Rate));
    AConnection.SetParity(ParityOf(framing.Parity));
    AConnection.SetStopBits(framing.StopBits == 2 ? sb2 : sb1);
}

enum TPeerKind { pkLibmodbus, pkOurServer };

// A slave on one device of the line: the libmodbus RTU server, or a connection in server
// mode with a TModbusServer over a register image, served by the test's main thread.
class TLineSlave {
public:
    TLineSlave(TPeerKind AKind, TPlainMainThreadDispatcher& ADispatcher, const std::string& APort,
               const TDeviceSettings& ASettings, uint8_t AAddress,
               std::chrono::microseconds AResponseDelay = {}, uint32_t ASilentInterval = 0) {
        const TLineFraming framing = ASettings.Line();
        if (AKind == pkLibmodbus) {
            FLibmodbus.emplace(APort, ASettings.Rate, framing.Parity, framing.StopBits, AAddress,
                               200, AResponseDelay);
            return;
        }
        for (uint32_t i = 0; i < 200; ++i)
            FImage.HoldingRegisters[i] = TLineRtuServer::RegisterValue(i);
        FImage.Limit = 200;
        FConnection.emplace(ADispatcher);
        FConnection->SetConnectionMode(cmServer);
        Configure(*FConnection, APort, ASettings);
        if (ASilentInterval != 0)
            FConnection->SetSilentInterval(ASilentInterval);
        FServer.SetAddress(AAddress);
        FImage.Attach(FServer);
        FServer.SetConnection(&*FConnection);
        FConnection->Open();
        EXPECT_TRUE(WaitForWorkerIdle(ADispatcher, *FConnection));
    }
    ~TLineSlave() {
        if (FConnection)
            FConnection->Close();
    }
    std::vector<uint16_t> HoldingRegisters(uint16_t AStart, uint16_t ACount) {
        if (FLibmodbus)
            return FLibmodbus->HoldingRegisters(AStart, ACount);
        return {FImage.HoldingRegisters.begin() + AStart,
                FImage.HoldingRegisters.begin() + AStart + ACount};
    }

private:
    std::optional<TLineRtuServer> FLibmodbus;
    TRegisterImage FImage;
    std::optional<TModbusConnection> FConnection;
    TModbusServer FServer;
};

struct TExchange {
    TServerReply Reply = srNone;
    uint32_t Retries = 0;
    std::vector<uint16_t> Values;
    bool Done = false;
};

// Our client on one device of the line; each request waits for its result.
class TLineMaster {
public:
    TLineMaster(TPlainMainThreadDispatcher& ADispatcher, const std::string& APort,
                const TDeviceSettings& ASettings, uint32_t AReceiveTimeout = 1000,
                TMaxRetries AMaxRetries = 1)
        : FDispatcher(ADispatcher) {
        Configure(FConnection, APort, ASettings);
        FConnection.SetReceiveTimeout(AReceiveTimeout);
        FConnection.SetMaxRetries(AMaxRetries);
        FClient.SetConnection(&FConnection);
        auto done = [this](TModbusClient*, const TTransactionInfo& AInfo, uint16_t, uint16_t,
                           const TRegValues& AValues) {
            FLast.Reply = AInfo.Reply;
            FLast.Retries = AInfo.Retries;
            FLast.Values.assign(AValues.begin(), AValues.end());
            FLast.Done = true;
        };
        FClient.OnHoldingRegistersRead = done;
        FClient.OnMultipleRegistersWrite = done;
        FConnection.Open();
        EXPECT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }
    ~TLineMaster() { FConnection.Close(); }

    TExchange Read(uint8_t AAddress, uint16_t AStart, uint16_t ACount) {
        FClient.SetServerAddress(AAddress);
        return Run([&] { FClient.ReadHoldingRegisters(AStart, ACount); });
    }
    TExchange Write(uint8_t AAddress, uint16_t AStart, const std::vector<uint16_t>& AValues) {
        FClient.SetServerAddress(AAddress);
        return Run([&] { FClient.WriteMultipleRegisters(AStart, AValues); });
    }
    TModbusConnection& Connection() { return FConnection; }

private:
    template <typename TRequest> TExchange Run(TRequest ARequest) {
        FLast = {};
        ARequest();
        EXPECT_TRUE(PumpUntil(
            FDispatcher, [&] { return FLast.Done; }, 20000ms));
        return FLast;
    }

    TPlainMainThreadDispatcher& FDispatcher;
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
    TExchange FLast;
};

std::vector<uint16_t> ExpectedRegisters(uint16_t AStart, uint16_t ACount) {
    std::vector<uint16_t> values;
    for (uint32_t i = AStart; i < uint32_t{AStart} + ACount; ++i)
        values.push_back(TLineRtuServer::RegisterValue(i));
    return values;
}

// ---- the client at line speed ----

struct TSpeedCase {
    uint32_t Rate;
    const char* Framing;
    TPeerKind Peer;
    // Replies end by their announced length (the link's opt-in) instead of the silence.
    bool EndReplyByLength;
};

void PrintTo(const TSpeedCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Rate << " " << ACase.Framing << (ACase.EndReplyByLength ? " by length" : "");
}

class RealSpeedClient : public ::testing::TestWithParam<TSpeedCase> {};

// Each rate runs once with each way of ending a reply, against both slaves between them.
TEST_P(RealSpeedClient, ReadsAndWritesWholeBlocks) {
    const TSpeedCase& c = GetParam();
    const TDeviceSettings settings{c.Rate, c.Framing};
    TPacedLine line({{settings.Line()}, {settings.Line()}});
    TPlainMainThreadDispatcher dispatcher;
    // Frames that end by the silence: about 60 ms of it on both ends, so that a relay
    // stalled by a loaded machine (tens of milliseconds) never splits a frame that takes
    // up to 290 ms on the wire at 9600 bit/s. The 16 ms floor is the silence tests' own.
    const uint32_t silence = c.Rate * 60 / 1000 / 11 + 1;
    TLineSlave slave(c.Peer, dispatcher, line.Port(1), settings, 1, {}, silence);
    TLineMaster master(dispatcher, line.Port(0), settings);
    master.Connection().SetEndReplyByLength(c.EndReplyByLength);
    master.Connection().SetSilentInterval(silence);

    for (uint16_t start : {0, 70}) {
        const TExchange read = master.Read(1, start, 125);
        EXPECT_EQ(read.Reply, srNormalReply) << start;
        EXPECT_EQ(read.Values, ExpectedRegisters(start, 125)) << start;
    }
    std::vector<uint16_t> written(123);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<uint16_t>(0x5A00 + i * 3);
    EXPECT_EQ(master.Write(1, 40, written).Reply, srNormalReply);
    EXPECT_EQ(slave.HoldingRegisters(40, 123), written);
    const TExchange readBack = master.Read(1, 40, 123);
    EXPECT_EQ(readBack.Reply, srNormalReply);
    EXPECT_EQ(readBack.Values, written);
    EXPECT_EQ(line.Counts(0).Flagged + line.Counts(1).Flagged, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, RealSpeedClient,
                         ::testing::Values(TSpeedCase{9600, "8E1", pkLibmodbus, false},
                                           TSpeedCase{9600, "8N2", pkOurServer, true},
                                           TSpeedCase{19200, "8E1", pkOurServer, false},
                                           TSpeedCase{19200, "8N2", pkLibmodbus, true},
                                           TSpeedCase{115200, "8E1", pkLibmodbus, false},
                                           TSpeedCase{115200, "8E1", pkOurServer, true},
                                           TSpeedCase{115200, "8N2", pkLibmodbus, true},
                                           TSpeedCase{115200, "8N2", pkOurServer, false}),
                         [](const auto& AInfo) {
                             return std::to_string(AInfo.param.Rate) + "_" + AInfo.param.Framing +
                                    (AInfo.param.Peer == pkLibmodbus ? "_libmodbus" : "_ours") +
                                    (AInfo.param.EndReplyByLength ? "_by_length" : "_by_silence");
                         });

// ---- mismatches end as failures ----

struct TMismatchCase {
    const char* Name;
    TDeviceSettings Master;
    TDeviceSettings Slave;
    TPeerKind Peer;
};

void PrintTo(const TMismatchCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class RealSpeedMismatch : public ::testing::TestWithParam<TMismatchCase> {};

TEST_P(RealSpeedMismatch, EndsAsNoReplyOrInvalidFrameNeverAsValues) {
    const TMismatchCase& c = GetParam();
    TPacedLine line({{c.Master.Line()}, {c.Slave.Line()}});
    TPlainMainThreadDispatcher dispatcher;
    TLineSlave slave(c.Peer, dispatcher, line.Port(1), c.Slave, 1);
    TLineMaster master(dispatcher, line.Port(0), c.Master, 300, 2);
    for (int i = 0; i < 2; ++i) {
        const TExchange read = master.Read(1, 0, 60);
        EXPECT_TRUE(read.Reply == srNone || read.Reply == srInvalidFrame)
            << ::testing::PrintToString(read.Reply);
        ::testing::Test::RecordProperty("reply" + std::to_string(i),
                                        ::testing::PrintToString(read.Reply));
        EXPECT_EQ(read.Values, std::vector<uint16_t>(60, 0)) << "a failure carries zeros";
        EXPECT_EQ(read.Retries, 2u) << "both attempts failed";
    }
    // The line garbled what crossed it: it is the mismatch that failed, not the line.
    EXPECT_GT(line.Counts(0).Delivered + line.Counts(1).Delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RealSpeedMismatch,
    ::testing::Values(
        TMismatchCase{"SlaveSlower", {19200, "8E1"}, {9600, "8E1"}, pkLibmodbus},
        TMismatchCase{"SlaveFaster", {9600, "8E1"}, {19200, "8E1"}, pkLibmodbus},
        TMismatchCase{"SlaveFasterOurs", {19200, "8E1"}, {115200, "8E1"}, pkOurServer},
        TMismatchCase{"SlaveWithoutParity", {19200, "8E1"}, {19200, "8N1"}, pkLibmodbus},
        TMismatchCase{"SlaveWithoutParityOurs", {19200, "8E1"}, {19200, "8N1"}, pkOurServer},
        TMismatchCase{"SlaveOddParity", {19200, "8E1"}, {19200, "8O1"}, pkLibmodbus},
        TMismatchCase{"SlaveOddParityOurs", {115200, "8E1"}, {115200, "8O1"}, pkOurServer}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// ---- bit errors ----

TEST(RealSpeedFaults, RetriesRecoverFromBitErrors) {
    // At 1e-4 about one read in four meets a flipped bit (2,900 bits a read): the CRC or
    // the parity check catches it and another attempt follows.
    const TDeviceSettings settings{115200, "8E1"};
    TPacedLineOptions options;
    options.BitErrorRate = 1e-4;
    options.Seed = 11;
    TPacedLine line({{settings.Line()}, {settings.Line()}}, options);
    TPlainMainThreadDispatcher dispatcher;
    TLineSlave slave(pkLibmodbus, dispatcher, line.Port(1), settings, 1);
    TLineMaster master(dispatcher, line.Port(0), settings, 100, 10);
    uint32_t repeated = 0;
    for (int i = 0; i < 30; ++i) {
        const TExchange read = master.Read(1, 0, 125);
        ASSERT_EQ(read.Reply, srNormalReply) << "read " << i;
        ASSERT_EQ(read.Values, ExpectedRegisters(0, 125)) << "read " << i;
        repeated += read.Retries - 1;
    }
    EXPECT_GT(repeated, 0u) << "the line flipped no bit that mattered: nothing was tested";
    EXPECT_GT(line.Counts(0).Flagged + line.Counts(1).Flagged, 0u);
}

// ---- monitor mode on a bus of one master and three slaves ----

struct TCapturedFrame {
    uint8_t Address;
    uint8_t Code;
    TBytes Data;
    bool operator==(const TCapturedFrame&) const = default;
};

void PrintTo(const TCapturedFrame& AFrame, std::ostream* AOut) {
    *AOut << "{" << int(AFrame.Address) << ", " << int(AFrame.Code) << ", "
          << ::testing::PrintToString(AFrame.Data) << "}";
}

TBytes Words(std::initializer_list<uint16_t> AWords) {
    TBytes bytes;
    for (uint16_t word : AWords) {
        bytes.push_back(static_cast<uint8_t>(word >> 8));
        bytes.push_back(static_cast<uint8_t>(word));
    }
    return bytes;
}

TBytes ReadReplyData(const std::vector<uint16_t>& AValues) {
    TBytes bytes{static_cast<uint8_t>(AValues.size() * 2)};
    for (uint16_t value : AValues) {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

class RealSpeedMonitor : public ::testing::Test {
protected:
    // Device 0 the master, 1 to 3 the slaves, 4 the monitor; all at 19200 8E1.
    static constexpr TDeviceSettings Settings{19200, "8E1"};

    // pSilentInterval: characters of silence that end a frame (0: the link's default, the
    // 16 ms floor at 19200 bit/s).
    void OpenMonitor(uint32_t pSilentInterval = 0) {
        FMonitor.SetConnectionMode(cmMonitor);
        Configure(FMonitor, FLine.Port(4), Settings);
        if (pSilentInterval != 0)
            FMonitor.SetSilentInterval(pSilentInterval);
        FMonitor.OnInspectCapturedFrame = [this](TModbusConnection*, uint8_t AAddress,
                                                 uint8_t ACode, const TFrameData& AData) {
            FCaptured.push_back({AAddress, ACode, TBytes(AData.begin(), AData.end())});
        };
        FMonitor.OnInvalidFrameDiscard = [this](TModbusConnection*) { ++FInvalid; };
        FMonitor.Open();
        ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FMonitor));
    }
    // The master's poll: a read from each slave and a write to the second, with a pause
    // between exchanges as a polling master leaves; returns the frames on the line.
    std::vector<TCapturedFrame> Poll(TLineMaster& AMaster) {
        std::vector<TCapturedFrame> expected;
        for (uint8_t address = 1; address <= 3; ++address) {
            const uint16_t start = static_cast<uint16_t>(address * 10);
            const uint16_t count = static_cast<uint16_t>(address * 4);
            const TExchange read = AMaster.Read(address, start, count);
            EXPECT_EQ(read.Reply, srNormalReply) << "slave " << int(address);
            expected.push_back({address, 0x03, Words({start, count})});
            expected.push_back({address, 0x03, ReadReplyData(ExpectedRegisters(start, count))});
            FDispatcher.WaitAndProcess(40ms);
        }
        const std::vector<uint16_t> values{0x1111, 0x2222, 0x3333};
        EXPECT_EQ(AMaster.Write(2, 5, values).Reply, srNormalReply);
        TBytes query = Words({5, 3});
        query.push_back(6);
        const TBytes data = Words({0x1111, 0x2222, 0x3333});
        query.insert(query.end(), data.begin(), data.end());
        expected.push_back({2, 0x10, query});
        expected.push_back({2, 0x10, Words({5, 3})});
        return expected;
    }

    TPacedLine FLine{std::vector<TPacedDevice>(5, TPacedDevice{Settings.Line()})};
    TPlainMainThreadDispatcher FDispatcher;
    TModbusConnection FMonitor{FDispatcher};
    std::vector<TCapturedFrame> FCaptured;
    int FInvalid = 0;
};

TEST_F(RealSpeedMonitor, CapturesEveryFrameInLineOrderWhenSlavesAnswerAfterTheSilence) {
    // The monitor ends a frame at its silent interval (16 ms at 19200 bit/s), so a slave
    // must leave more than that between query and reply for the two to be told apart:
    // 60 ms leave 44 ms for a loaded machine's stalls.
    const auto delay = 60ms;
    TLineSlave first(pkLibmodbus, FDispatcher, FLine.Port(1), Settings, 1, delay);
    TLineSlave second(pkLibmodbus, FDispatcher, FLine.Port(2), Settings, 2, delay);
    TLineSlave third(pkLibmodbus, FDispatcher, FLine.Port(3), Settings, 3, delay);
    OpenMonitor();
    TLineMaster master(FDispatcher, FLine.Port(0), Settings);
    const std::vector<TCapturedFrame> expected = Poll(master);
    // The monitor reports the last reply once its silence has passed.
    EXPECT_TRUE(PumpUntil(
        FDispatcher, [&] { return FCaptured.size() >= expected.size(); }, 2000ms));
    EXPECT_EQ(FCaptured, expected);
    EXPECT_EQ(FInvalid, 0);
}

TEST_F(RealSpeedMonitor, SlavesAnsweringWithinTheSilenceMergeIntoFramesThatAreDiscarded) {
    // A slave may answer 3.5 character times after the query (2 ms at 19200 bit/s); the
    // monitor's silence is 100 characters here (57 ms), so query and reply reach it as one
    // frame even when a loaded machine stalls the line's relay for tens of milliseconds.
    // It must discard that frame, never report a wrong one.
    TLineSlave first(pkLibmodbus, FDispatcher, FLine.Port(1), Settings, 1);
    TLineSlave second(pkLibmodbus, FDispatcher, FLine.Port(2), Settings, 2);
    TLineSlave third(pkLibmodbus, FDispatcher, FLine.Port(3), Settings, 3);
    OpenMonitor(100);
    TLineMaster master(FDispatcher, FLine.Port(0), Settings);
    Poll(master);
    EXPECT_TRUE(PumpUntil(
        FDispatcher, [&] { return FInvalid >= 4; }, 2000ms));
    EXPECT_EQ(FInvalid, 4) << "one merged frame per exchange";
    EXPECT_TRUE(FCaptured.empty()) << ::testing::PrintToString(FCaptured);
}

// ---- the silence that ends a frame ----

struct TGapCase {
    const char* Name;
    double GapMs; // between the third and fourth character of the reply
    TServerReply Expected;
};

void PrintTo(const TGapCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class RealSpeedSilence : public ::testing::TestWithParam<TGapCase> {};

TEST_P(RealSpeedSilence, AGapInsideAReplyEndsItOnlyWhenLongerThanTheSilentInterval) {
    // At 19200 bit/s 8E1 four character times are 2.3 ms: the floor of 16 ms decides.
    const TGapCase& c = GetParam();
    const TDeviceSettings settings{19200, "8E1"};
    TPacedDevice slaveDevice{settings.Line()};
    slaveDevice.GapAfterCharacter = 3;
    slaveDevice.GapAfterMicroseconds = c.GapMs * 1000;
    TPacedLine line({{settings.Line()}, slaveDevice});
    line.SetRate(1, settings.Rate);
    TScriptedPeer slave(line.Slave(1));
    slave.Start([](TScriptedPeer& APeer) {
        if (!APeer.ReadFrame(3000ms, 5ms).empty())
            APeer.Write(WithCRC(RegistersReply(1, 10)));
    });
    TPlainMainThreadDispatcher dispatcher;
    TLineMaster master(dispatcher, line.Port(0), settings, 500);
    EXPECT_EQ(master.Connection().RealSilentInterval(), 16u);
    const TExchange read = master.Read(1, 0, 10);
    EXPECT_EQ(read.Reply, c.Expected) << c.GapMs << " ms";
    if (c.Expected == srNormalReply) {
        std::vector<uint16_t> expected(10);
        for (uint16_t i = 0; i < 10; ++i)
            expected[i] = i;
        EXPECT_EQ(read.Values, expected);
    } else {
        EXPECT_EQ(read.Values, std::vector<uint16_t>(10, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, RealSpeedSilence,
                         // 12 ms from the 16 ms floor either way, three times the 4 ms a
                         // writer stalls on a saturated machine.
                         ::testing::Values(TGapCase{"WellInsideTheSilence", 4, srNormalReply},
                                           TGapCase{"LongerThanTheSilence", 28, srInvalidFrame}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// ---- the quiet line between frames ----

struct TQuietCase {
    uint32_t Rate;
    const char* Framing;
    bool EndReplyByLength;
};

void PrintTo(const TQuietCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Rate << " " << ACase.Framing << (ACase.EndReplyByLength ? " by length" : "");
}

class RealSpeedQuietLine : public ::testing::TestWithParam<TQuietCase> {};

TEST_P(RealSpeedQuietLine, TheNextQueryWaitsForTheGapAfterTheReply) {
    // Measured on the wire: from the last stop bit of a reply to the start bit of the next
    // query, asked for as soon as the reply was handed over. By the silence the worker
    // cannot send before RealSilentInterval has passed; by length it ends the reply at
    // once and keeps the inter-frame gap of 3.5 characters (1.75 ms above 19200 bit/s).
    const TQuietCase& c = GetParam();
    const TDeviceSettings settings{c.Rate, c.Framing};
    TPacedLineOptions options;
    options.RecordWire = true;
    TPacedLine line({{settings.Line()}, {settings.Line()}}, options);
    TPlainMainThreadDispatcher dispatcher;
    TLineSlave slave(pkLibmodbus, dispatcher, line.Port(1), settings, 1);
    TLineMaster master(dispatcher, line.Port(0), settings);
    master.Connection().SetEndReplyByLength(c.EndReplyByLength);
    // By length, the reply must end before the silence would have ended it: a silence of
    // about 100 ms keeps a loaded machine's turnaround far from it (the default 16 ms
    // floor is what the same test would be measuring otherwise).
    if (c.EndReplyByLength)
        master.Connection().SetSilentInterval(c.Rate / 10 / 11 + 1);
    for (int i = 0; i < 3; ++i) {
        const TExchange read = master.Read(1, 0, 20);
        ASSERT_EQ(read.Reply, srNormalReply);
        EXPECT_EQ(read.Values, ExpectedRegisters(0, 20));
    }
    // The wire: query, reply, query, reply, query, reply.
    std::vector<std::pair<double, double>> frames; // start and end of each, microseconds
    size_t sender = SIZE_MAX;
    for (const TWireCharacter& character : line.WireLog()) {
        if (character.Sender != sender)
            frames.emplace_back(character.Start, character.End);
        frames.back().second = character.End;
        sender = character.Sender;
    }
    ASSERT_EQ(frames.size(), 6u);
    const double minimum = c.EndReplyByLength ? master.Connection().InterFrameGap()
                                              : master.Connection().RealSilentInterval() * 1e3;
    for (size_t reply = 1; reply + 1 < frames.size(); reply += 2) {
        const double gap = frames[reply + 1].first - frames[reply].second;
        EXPECT_GE(gap, minimum) << "after reply " << reply / 2;
        if (c.EndReplyByLength) {
            EXPECT_LT(gap, master.Connection().RealSilentInterval() * 1e3)
                << "the reply ended by its length, not by the silence";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, RealSpeedQuietLine,
                         ::testing::Values(TQuietCase{9600, "8E1", false},
                                           TQuietCase{9600, "8E1", true},
                                           TQuietCase{19200, "8N2", true},
                                           TQuietCase{115200, "8E1", false},
                                           TQuietCase{115200, "8E1", true}),
                         [](const auto& AInfo) {
                             return std::to_string(AInfo.param.Rate) + "_" + AInfo.param.Framing +
                                    (AInfo.param.EndReplyByLength ? "_ByLength" : "_BySilence");
                         });

} // namespace
