// The bus scan: how many probes it makes, which devices it finds (an exception answer
// counts), that it never asks the broadcast address, that a host nobody listens at ends
// it, and that a cancel from another thread ends it within the bound.
#include "gateway/poll/BusScan.h"
#include "serial_link/Checksums.h"

#include "tests/modbus_tcp/TestPeers.h"
#include "tests/peers/PtyPair.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;

struct TProbeCountCase {
    const char* FName;
    bool FSerial;
    uint8_t FFirst, FLast;
    size_t FRates, FParities;
    size_t FProbes;
};

class ScanProbeCounts : public ::testing::TestWithParam<TProbeCountCase> {};

TEST_P(ScanProbeCounts, AreAddressesTimesLineSettings) {
    const TProbeCountCase& c = GetParam();
    TScanSettings settings;
    settings.FSerial = c.FSerial;
    settings.FFirst = c.FFirst;
    settings.FLast = c.FLast;
    settings.FRates.assign(c.FRates, br9600);
    settings.FParities.assign(c.FParities, psEven);
    EXPECT_EQ(ScanProbeCount(settings), c.FProbes);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ScanProbeCounts,
    ::testing::Values(TProbeCountCase{"SerialDefault", true, 1, 247, 1, 1, 247},
                      TProbeCountCase{"SerialSweep", true, 1, 247, 5, 3, 247 * 15},
                      // Broadcast is never probed, even when the range starts there.
                      TProbeCountCase{"FromBroadcast", true, 0, 10, 1, 1, 10},
                      TProbeCountCase{"OneAddress", true, 17, 17, 5, 3, 15},
                      TProbeCountCase{"Reversed", true, 20, 10, 1, 1, 0},
                      // Over TCP the line settings do not multiply.
                      TProbeCountCase{"TcpAllUnits", false, 1, 255, 5, 3, 255}),
    [](const auto& pInfo) { return std::string(pInfo.param.FName); });

TEST(ScanProbeTime, GrowsWithTheWaitAndTheSlowestRate) {
    TScanSettings settings;
    settings.FSerial = true;
    settings.FRates = {br115200};
    settings.FTimeOutMs = 100;
    const auto fast = ScanProbeTime(settings);
    EXPECT_GE(fast, milliseconds(100));
    settings.FRates = {br115200, br9600};
    // Eight characters of 11 bits at 9600 bit/s take 9.2 ms.
    EXPECT_GE(ScanProbeTime(settings) - fast, milliseconds(8));
    settings.FTimeOutMs = 300;
    EXPECT_GE(ScanProbeTime(settings) - fast, milliseconds(200));
}

// A gateway behind one TCP connection that answers unit 5 with its firmware word (170),
// unit 7 with exception 2, units 9 and 10 with its own exceptions 11 and 10 (no device
// behind it), and nothing else. It records the unit of every request.
struct TUnitGateway {
    std::mutex FLock;
    std::vector<uint8_t> FUnits;
    TScriptedServer FServer{[this](TScriptedPeer& pPeer) {
        for (;;) {
            const std::vector<uint8_t> request = pPeer.ReadRequest();
            if (request.size() < 8)
                return;
            const uint8_t unit = request[6];
            {
                const std::lock_guard lock(FLock);
                FUnits.push_back(unit);
            }
            if (unit == 5)
                pPeer.Send(Frame(TransactionOf(request), 3, {2, 0, 170}, unit));
            else if (unit == 7)
                pPeer.Send(Frame(TransactionOf(request), 0x83, {2}, unit));
            else if (unit == 9)
                pPeer.Send(Frame(TransactionOf(request), 0x83, {11}, unit));
            else if (unit == 10)
                pPeer.Send(Frame(TransactionOf(request), 0x83, {10}, unit));
        }
    }};
};

TEST(TcpScan, FindsTheUnitsThatAnswerAndNeverAsksBroadcast) {
    TUnitGateway gateway;
    TScanSettings settings;
    settings.FHost = "127.0.0.1";
    settings.FPort = gateway.FServer.Port();
    settings.FFirst = 0;
    settings.FLast = 12;
    settings.FTimeOutMs = 80;
    std::vector<TScanProgress> progress;
    std::vector<std::pair<uint8_t, bool>> listed;
    TBusScan scan(settings);
    const TScanReport report =
        scan.Run([&](const TScanProgress& pProgress, const TScanFound* pFound) {
            progress.push_back(pProgress);
            if (pFound)
                listed.emplace_back(pFound->FAddress, pFound->FNoDevice);
        });
    gateway.FServer.Join();
    EXPECT_EQ(report.FEnd, snCompleted);
    EXPECT_EQ(report.FProbes, 12u);
    // A device that answers with an exception has answered; the gateway's 10 and 11 say
    // there is none: listed, not found.
    ASSERT_EQ(report.FFound.size(), 2u);
    EXPECT_EQ(report.FFound[0].FAddress, 5);
    EXPECT_FALSE(report.FFound[0].FException);
    EXPECT_EQ(report.FFound[0].FFirmware, 170);
    EXPECT_EQ(report.FFound[1].FAddress, 7);
    EXPECT_TRUE(report.FFound[1].FException);
    EXPECT_EQ(report.FFound[1].FExceptionCode, 2);
    EXPECT_FALSE(report.FFound[1].FNoDevice);
    ASSERT_EQ(report.FNoDevice.size(), 2u);
    EXPECT_EQ(report.FNoDevice[0].FAddress, 9);
    EXPECT_EQ(report.FNoDevice[0].FExceptionCode, 11);
    EXPECT_EQ(report.FNoDevice[1].FAddress, 10);
    EXPECT_EQ(report.FNoDevice[1].FExceptionCode, 10);
    EXPECT_TRUE(report.FNoDevice[1].FNoDevice);
    const std::vector<std::pair<uint8_t, bool>> expectedListed{
        {5, false}, {7, false}, {9, true}, {10, true}};
    EXPECT_EQ(listed, expectedListed);
    std::vector<uint8_t> expected;
    for (uint8_t unit = 1; unit <= 12; ++unit)
        expected.push_back(unit);
    EXPECT_EQ(gateway.FUnits, expected);
    ASSERT_EQ(progress.size(), 12u);
    EXPECT_EQ(progress.back().FDone, 12u);
    EXPECT_EQ(progress.back().FTotal, 12u);
}

TEST(TcpScan, EndsWithTheReasonWhenNobodyListens) {
    uint16_t port = 0;
    {
        TScriptedServer closed(std::vector<TScriptedServer::TScript>{});
        port = closed.Port();
    }
    TScanSettings settings;
    settings.FHost = "127.0.0.1";
    settings.FPort = port;
    const TScanReport report = TBusScan(settings).Run();
    EXPECT_EQ(report.FEnd, snFailed);
    EXPECT_NE(report.FError.find("rifiutata"), std::string::npos) << report.FError;
    EXPECT_TRUE(report.FFound.empty());
}

// A serial line where the slave at address 3 answers every read with exception 2, the one
// at 4 with the gateway's exception 11, and nobody else answers. It notes the address of
// every query that arrives whole (a query ends at 4 ms without a byte).
class TExceptionLine {
public:
    TExceptionLine() : FThread([this] { Run(); }) {}
    ~TExceptionLine() {
        FStop = true;
        FThread.join();
    }
    std::string Port() const { return FLine.SlaveName(); }
    std::vector<uint8_t> Asked() {
        const std::lock_guard lock(FLock);
        return FAsked;
    }

private:
    void Run() {
        std::vector<uint8_t> query;
        while (!FStop) {
            pollfd fd{FLine.Master(), POLLIN, 0};
            if (::poll(&fd, 1, 4) > 0) {
                uint8_t chunk[64];
                const ssize_t n = ::read(FLine.Master(), chunk, sizeof chunk);
                if (n > 0)
                    query.insert(query.end(), chunk, chunk + n);
                continue;
            }
            if (query.size() == 8 &&
                ComputeCRC16({query.data(), 6}) == (query[6] | query[7] << 8)) {
                {
                    const std::lock_guard lock(FLock);
                    FAsked.push_back(query[0]);
                }
                if (query[0] == 3 || query[0] == 4) {
                    std::vector<uint8_t> reply{query[0], 0x83,
                                               query[0] == 3 ? uint8_t{2} : uint8_t{11}};
                    const uint16_t crc = ComputeCRC16(reply);
                    reply.push_back(static_cast<uint8_t>(crc & 0xFF));
                    reply.push_back(static_cast<uint8_t>(crc >> 8));
                    [[maybe_unused]] const auto written =
                        ::write(FLine.Master(), reply.data(), reply.size());
                }
            }
            query.clear();
        }
    }

    TPtyPair FLine;
    std::mutex FLock;
    std::vector<uint8_t> FAsked;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Over serial the slave that answers is the device: an exception answer, the gateway's
// own 11 included, is a device found. Address 0 (broadcast) is never asked.
TEST(SerialScan, CountsExceptionAnswersAndNeverAsksBroadcast) {
    TExceptionLine line;
    TScanSettings settings;
    settings.FSerial = true;
    settings.FSerialPort = line.Port();
    settings.FFirst = 0;
    settings.FLast = 5;
    settings.FTimeOutMs = 100;
    const TScanReport report = TBusScan(settings).Run();
    EXPECT_EQ(report.FEnd, snCompleted);
    EXPECT_EQ(report.FProbes, 5u);
    ASSERT_EQ(report.FFound.size(), 2u);
    EXPECT_EQ(report.FFound[0].FAddress, 3);
    EXPECT_TRUE(report.FFound[0].FException);
    EXPECT_EQ(report.FFound[0].FExceptionCode, 2);
    EXPECT_EQ(report.FFound[1].FAddress, 4);
    EXPECT_EQ(report.FFound[1].FExceptionCode, 11);
    EXPECT_FALSE(report.FFound[1].FNoDevice);
    EXPECT_TRUE(report.FNoDevice.empty());
    EXPECT_EQ(line.Asked(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(SerialScan, EndsWithTheReasonWhenThePortIsMissing) {
    TScanSettings settings;
    settings.FSerial = true;
    settings.FSerialPort = "/dev/rovan-no-such-port";
    const TScanReport report = TBusScan(settings).Run();
    EXPECT_EQ(report.FEnd, snFailed);
    EXPECT_EQ(report.FProbes, 1u);
    EXPECT_FALSE(report.FError.empty());
}

// A cancel from another thread while the scan waits for a silent device: the scan ends
// within a generous bound (the bench measures the real figure).
struct TCancelCase {
    const char* FName;
    bool FSerial;
};

class ScanCancel : public ::testing::TestWithParam<TCancelCase> {};

TEST_P(ScanCancel, EndsTheScanSoon) {
    TPtyPair line; // a device that never answers
    // A peer that takes the connection, reads the probe and never answers.
    std::atomic<bool> asked{false};
    std::optional<TScriptedServer> silent;
    if (!GetParam().FSerial)
        silent.emplace([&asked](TScriptedPeer& pPeer) {
            asked = !pPeer.ReadRequest().empty();
            pPeer.WaitForClientClose();
        });
    TScanSettings settings;
    settings.FSerial = GetParam().FSerial;
    settings.FSerialPort = line.SlaveName();
    settings.FHost = "127.0.0.1";
    settings.FPort = silent ? silent->Port() : 0;
    // One probe would wait 10 s: only the cancel can end it early.
    settings.FTimeOutMs = 10000;
    TBusScan scan(settings);
    auto running = std::async(std::launch::async, [&] { return scan.Run(); });
    // The first probe has gone out and waits for its answer.
    auto probing = [&] {
        if (!GetParam().FSerial)
            return asked.load();
        pollfd fd{line.Master(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    };
    for (int i = 0; i < 500 && !probing(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(probing());
    const auto cancelled = steady_clock::now();
    scan.Cancel();
    ASSERT_EQ(running.wait_for(seconds(5)), std::future_status::ready);
    const auto took = steady_clock::now() - cancelled;
    const TScanReport report = running.get();
    EXPECT_EQ(report.FEnd, snCancelled);
    // The cancel ends the wait at once; half a second leaves a loaded machine its turn.
    EXPECT_LT(took, milliseconds(500));
    // The probe under way was cut short and not counted.
    EXPECT_EQ(report.FProbes, 0u);
    if (silent)
        silent->Join();
}

INSTANTIATE_TEST_SUITE_P(Transports, ScanCancel,
                         ::testing::Values(TCancelCase{"Serial", true}, TCancelCase{"Tcp", false}),
                         [](const auto& pInfo) { return std::string(pInfo.param.FName); });

} // namespace
