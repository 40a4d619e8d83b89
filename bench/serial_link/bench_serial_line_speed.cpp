// A read of 125 holding registers at real line speed, over the paced line: our client
// ending replies by the silence (port kept open), our client ending them by their length,
// the libmodbus RTU client and mbpoll, all against one libmodbus RTU server on the same
// bus. Rounds interleave the clients; each sample is one exchange on a quiet line, from
// the request to the values in the caller's hands (for mbpoll: the whole run of the
// program, start-up and open included). Each median is set against the line's limit:
// 263 characters (8 of query, 255 of reply) plus 3.5 character times.
//
//   bench_serial_line_speed [ROUNDS] [READS_PER_ROUND] [CLIENT]
//
// CLIENT (0 to 3, in the table's order) times that client alone, for a profiler.
#include "serial_link/SerialLink.h"
#include "tests/peers/LineRtuServer.h"
#include "tests/peers/PacedLine.h"

#include <fcntl.h>
#include <modbus.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t RegCount = 125;

double Milliseconds(TClock::duration ADuration) {
    return std::chrono::duration<double, std::milli>(ADuration).count();
}

// One client of the comparison: a read that reports whether it got the right values.
struct TContender {
    std::string Name;
    std::function<bool()> Read;
    std::vector<double> Samples; // milliseconds
    int Failures = 0;
};

bool RightValues(const uint16_t* AValues) {
    for (uint16_t i = 0; i < RegCount; ++i)
        if (AValues[i] != TLineRtuServer::RegisterValue(i))
            return false;
    return true;
}

// Our client on an open connection; the framing is switched per contender.
class TOurClient {
public:
    TOurClient(const std::string& APort, TBaudRate ARate) {
        FConnection.SetPort(APort);
        FConnection.SetBaudRate(ARate);
        FConnection.SetParity(psEven);
        FClient.SetConnection(&FConnection);
        FClient.SetServerAddress(1);
        FClient.OnHoldingRegistersRead = [this](TModbusClient*, const TTransactionInfo& AInfo,
                                                uint16_t, uint16_t, const TRegValues& AValues) {
            FOk = AInfo.Reply == srNormalReply && AValues.size() == RegCount &&
                  RightValues(AValues.data());
            FDone = true;
        };
        FConnection.Open();
        // The worker's start-up wait is not part of any read.
        std::this_thread::sleep_for(100ms);
        FDispatcher.ProcessMessages();
    }
    bool Read(bool AByLength) {
        FConnection.SetEndReplyByLength(AByLength);
        FDone = false;
        FClient.ReadHoldingRegisters(0, RegCount);
        const auto end = TClock::now() + 5s;
        while (!FDone && TClock::now() < end)
            FDispatcher.WaitAndProcess(50ms);
        return FDone && FOk;
    }

private:
    TPlainMainThreadDispatcher FDispatcher;
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
    bool FDone = false;
    bool FOk = false;
};

class TLibmodbusClient {
public:
    TLibmodbusClient(const std::string& APort, uint32_t ARate) {
        FContext = modbus_new_rtu(APort.c_str(), static_cast<int>(ARate), 'E', 8, 1);
        if (!FContext || modbus_connect(FContext) != 0) {
            std::fprintf(stderr, "libmodbus client on %s\n", APort.c_str());
            std::exit(1);
        }
        modbus_set_slave(FContext, 1);
        modbus_set_response_timeout(FContext, 2, 0);
    }
    ~TLibmodbusClient() {
        modbus_close(FContext);
        modbus_free(FContext);
    }
    // A master's receiver hears the whole bus, the other masters' exchanges too; libmodbus
    // does not purge before it sends, so the bench does.
    void Flush() { modbus_flush(FContext); }
    bool Read() {
        uint16_t values[RegCount];
        return modbus_read_registers(FContext, 0, RegCount, values) == RegCount &&
               RightValues(values);
    }

private:
    modbus_t* FContext = nullptr;
};

bool RunMbpoll(const std::string& APort, uint32_t ARate) {
    const std::string rate = std::to_string(ARate);
    const std::string count = std::to_string(RegCount);
    std::vector<std::string> args = {MBPOLL_EXECUTABLE,
                                     "-m",
                                     "rtu",
                                     "-a",
                                     "1",
                                     "-b",
                                     rate,
                                     "-P",
                                     "even",
                                     "-t",
                                     "4",
                                     "-r",
                                     "1",
                                     "-c",
                                     count,
                                     "-1",
                                     "-q",
                                     APort};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TBaudRate BaudRateOf(uint32_t ARate) {
    return ARate == 9600 ? br9600 : ARate == 19200 ? br19200 : br115200;
}

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    const size_t n = AValues.size();
    return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

} // namespace

int main(int pArgc, char** pArgv) {
    const int rounds = pArgc > 1 ? std::atoi(pArgv[1]) : 5;
    const int readsPerRound = pArgc > 2 ? std::atoi(pArgv[2]) : 4;
    const int only = pArgc > 3 ? std::atoi(pArgv[3]) : -1;
    std::printf("| bit/s | client | min ms | median ms | max ms | median / limit | failed |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const uint32_t rate : {9600u, 19200u, 115200u}) {
        // 0: our client, 1: libmodbus client, 2: mbpoll, 3: the libmodbus server.
        TLineFraming framing; // 8E1
        TPacedLine line(std::vector<TPacedDevice>(4, TPacedDevice{framing}));
        TLineRtuServer server(line.Port(3), rate, 'E', 1, 1);
        TOurClient ours(line.Port(0), BaudRateOf(rate));
        TLibmodbusClient libmodbus(line.Port(1), rate);
        // mbpoll sets the rate itself; until then the line knows none for its device.
        const double characterMs = framing.CharacterBits() * 1e3 / rate;
        const double limitMs = (263 + 3.5) * characterMs;

        std::vector<TContender> contenders = {
            {"ours, silence framing, port kept open", [&] { return ours.Read(false); }, {}, 0},
            {"ours, length framing", [&] { return ours.Read(true); }, {}, 0},
            {"libmodbus RTU client", [&] { return libmodbus.Read(); }, {}, 0},
            {"mbpoll (whole run)", [&] { return RunMbpoll(line.Port(2), rate); }, {}, 0}};
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < contenders.size(); ++k) {
                // Each round starts with another client, so that none is always first.
                const size_t index = (k + static_cast<size_t>(round)) % contenders.size();
                if (only >= 0 && index != static_cast<size_t>(only))
                    continue;
                TContender& c = contenders[index];
                for (int i = 0; i < readsPerRound; ++i) {
                    // A quiet line before every exchange: longer than any silence or gap.
                    std::this_thread::sleep_for(25ms);
                    libmodbus.Flush();
                    tcflush(line.Slave(2), TCIFLUSH);
                    const auto start = TClock::now();
                    const bool ok = c.Read();
                    const double ms = Milliseconds(TClock::now() - start);
                    if (ok)
                        c.Samples.push_back(ms);
                    else
                        ++c.Failures;
                }
            }
        }
        for (const TContender& c : contenders) {
            if (c.Samples.empty()) {
                std::printf("| %u | %s | - | - | - | - | %d |\n", rate, c.Name.c_str(), c.Failures);
                continue;
            }
            const auto [low, high] = std::minmax_element(c.Samples.begin(), c.Samples.end());
            const double median = Median(c.Samples);
            std::printf("| %u | %s | %.2f | %.2f | %.2f | %.3f | %d |\n", rate, c.Name.c_str(),
                        *low, median, *high, median / limitMs, c.Failures);
        }
        std::printf("| %u | line limit (266.5 characters of 11 bits) | | %.2f | | 1.000 | |\n",
                    rate, limitMs);
        std::fflush(stdout);
    }
    return 0;
}
