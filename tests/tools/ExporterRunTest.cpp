// rovan-exporter as a program in front of the simulated gateway, over Modbus TCP and over
// the simulator's serial pseudo-terminal: values against the simulator's frozen image,
// a meter the gateway has no data from, a silent gateway within the scrape time-out, the
// refusals and an overloaded exporter.
#include "gateway/registers/ValueDecode.h"
#include "tests/tools/SimProcess.h"
#include "tools/gateway_sim/ChildProcess.h"
#include "tools/gateway_sim/GatewayImage.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

const std::string DataDir = ROVAN_DATA_DIR;

// The samples of a page by their name and labels, as written.
std::map<std::string, double> Samples(const std::string& pPage) {
    std::map<std::string, double> samples;
    std::istringstream in(pPage);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

// The value samples the frozen image gives for the enabled meters 1 and 2, by the key a
// probe writes them with (meter, OBIS code, description, address).
std::map<std::string, double> FrozenImageValues() {
    TGatewayMaps maps;
    std::string error;
    EXPECT_TRUE(LoadGatewayMaps(DataDir + "/map.cfg", DataDir + "/mkmbmap.cfg", maps, error))
        << error;
    TGatewayState state;
    state.FEnabled = {true, true, false, false, false};
    const TMeterModel model(true, TSimClock::now());
    const auto image = BuildGatewayImage(state, maps, model, TSimClock::now(), 170);
    std::map<std::string, double> expected;
    for (int meter = 1; meter <= 2; ++meter) {
        const uint32_t base = BaseAddress(false, meter - 1);
        TRegisterMap map;
        EXPECT_EQ(LoadRegisterMapFile(DataDir + "/map.cfg", mpNormal, base, false, map, error),
                  TMapLoadResult::mlLoaded);
        const std::vector<uint16_t> registers(image.begin() + base,
                                              image.begin() + base + map.FMBRegCount);
        std::vector<TGatewayValue> values;
        EXPECT_TRUE(DecodeRegisters(map.FRegs, registers, static_cast<uint16_t>(base), BS_1_0_3_2,
                                    false, values));
        ApplyAvailabilityRule(map.FRegs, values);
        // The firmware word comes first; dates and times are not values.
        for (size_t i = 1; i < map.FRegs.size() && i < values.size(); ++i) {
            const auto& e = map.FRegs[i];
            if (e.regType >= eDate)
                continue;
            expected["rovan_meter_value{meter=\"" + std::to_string(meter) + "\",obis=\"" + e.obis +
                     "\",description=\"" + e.desc + "\",address=\"" + e.regAddress + "\"}"] =
                values[i].Number();
        }
    }
    return expected;
}

class ExporterRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rovan-exporter-run.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FWorkDir = pattern;
    }

    void TearDown() override {
        if (FExporter.Running())
            FExporter.Terminate(5000);
        if (FSim.FChild.Running())
            FSim.FChild.Terminate(5000);
        std::error_code error;
        fs::remove_all(FWorkDir, error);
    }

    void StartSim(std::vector<std::string> pExtra = {}) {
        std::vector<std::string> args{ROVAN_GATEWAY_SIM, "--frozen",  "--modbus-port",  "0",
                                      "--no-ftp",        "--workdir", FWorkDir + "/sim"};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        std::string error;
        ASSERT_TRUE(FSim.Start(args, error)) << error;
    }

    // Starts the exporter with these modules; false when it does not say READY.
    // "@SERIAL@" in the modules stands for pSerialPorts, by default the simulator's link.
    void StartExporter(std::string pModules, std::vector<std::string> pExtra = {},
                       std::vector<std::string> pSerialPorts = {}) {
        if (pSerialPorts.empty())
            pSerialPorts.push_back(FSim.FSerialLink);
        std::string ports;
        for (const auto& port : pSerialPorts)
            ports += (ports.empty() ? "" : ", ") + port;
        for (size_t at; (at = pModules.find("@SERIAL@")) != std::string::npos;)
            pModules.replace(at, 8, ports);
        const std::string config = FWorkDir + "/exporter.yml";
        std::ofstream(config) << pModules;
        std::vector<std::string> args{ROVAN_EXPORTER, "--config.file", config,
                                      "--web.listen-address", "127.0.0.1:0"};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        FExporter.Start(args, FCaptureStderr);
        std::string line;
        ASSERT_TRUE(FExporter.ReadLine(line, 20000)) << "no READY line";
        const std::string prefix = "READY listen=127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        FPort = std::atoi(line.c_str() + prefix.size());
        ASSERT_GT(FPort, 0) << line;
    }

    httplib::Result Get(const std::string& pPath, const httplib::Headers& pHeaders = {}) {
        httplib::Client client("127.0.0.1", FPort);
        client.set_read_timeout(30, 0);
        client.set_connection_timeout(5, 0);
        return client.Get(pPath, pHeaders);
    }

    std::string TcpTarget() const { return "127.0.0.1:" + FSim.FModbusPort; }
    std::string SerialTarget() const { return "serial:" + FSim.FSerialLink; }

    std::string FWorkDir;
    TSimProcess FSim;
    TChildProcess FExporter;
    bool FCaptureStderr = false;
    int FPort = 0;
};

const char* TwoModules = "modules:\n"
                         "  tcp:\n"
                         "    meters: [1, 2, 3]\n"
                         "    timeout: 10s\n"
                         "    allow: {networks: [127.0.0.0/8]}\n"
                         "  serial:\n"
                         "    meters: [1, 2, 3]\n"
                         "    timeout: 10s\n"
                         "    allow: {serial_ports: [@SERIAL@]}\n"
                         "  lan:\n"
                         "    allow: {networks: [10.0.0.0/8], serial_ports: [/dev/ttyUSB7]}\n";

} // namespace

// Both transports give the values of the simulator's frozen image: the shipped settings
// enable meters 1 and 2, so meter 3 reads as "no data" and has no values at all.
TEST_F(ExporterRun, ValuesAreTheFrozenImage) {
    StartSim();
    StartExporter(TwoModules);

    const auto expected = FrozenImageValues();
    ASSERT_GT(expected.size(), 40u);

    for (const std::string& target :
         {"target=" + TcpTarget() + "&module=tcp", "target=" + SerialTarget() + "&module=serial"}) {
        SCOPED_TRACE(target);
        const auto response = Get("/probe?" + target);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200) << response->body;
        EXPECT_EQ(response->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0),
                  0u);
        const auto samples = Samples(response->body);
        EXPECT_EQ(samples.at("rovan_probe_success"), 1);
        EXPECT_EQ(samples.at("rovan_gateway_firmware_version"), 170);
        EXPECT_EQ(samples.at("rovan_meter_available{meter=\"1\"}"), 1);
        EXPECT_EQ(samples.at("rovan_meter_available{meter=\"2\"}"), 1);
        EXPECT_EQ(samples.at("rovan_meter_available{meter=\"3\"}"), 0);
        // The values are those of the image, and there are no others: none for meter 3.
        std::map<std::string, double> values;
        for (const auto& [key, value] : samples)
            if (key.rfind("rovan_meter_value{", 0) == 0)
                values[key] = value;
        EXPECT_EQ(values, expected);
        // 31/01/2024 09:30:05, the simulator's frozen moment.
        EXPECT_EQ(samples.at("rovan_meter_clock_timestamp_seconds{meter=\"1\"}"), 1706693405);
    }

    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    const auto own = Samples(metrics->body);
    EXPECT_EQ(own.at("rovan_exporter_probes_total{outcome=\"success\"}"), 2);
    EXPECT_EQ(own.at("rovan_exporter_probe_duration_seconds_count"), 2);
    EXPECT_EQ(own.at("rovan_exporter_probes_in_flight"), 0);
    const auto index = Get("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("<code>serial</code>"), std::string::npos) << index->body;
}

// A gateway that never answers gives rovan_probe_success 0 before Prometheus's scrape
// time-out, however long the module would wait.
TEST_F(ExporterRun, SilentGatewayFailsWithinTheScrapeTimeout) {
    StartSim({"--silent"});
    // A probe budget of 1 s (3 s less the offset of 2 s): the answer is due 2 s before
    // Prometheus gives up, a margin a sanitizer build on a loaded machine stays inside.
    StartExporter(TwoModules, {"--probe.timeout-offset", "2"});
    for (const std::string& target :
         {"target=" + TcpTarget() + "&module=tcp", "target=" + SerialTarget() + "&module=serial"}) {
        SCOPED_TRACE(target);
        const auto start = TClock::now();
        const auto response =
            Get("/probe?" + target, {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        const auto samples = Samples(response->body);
        EXPECT_EQ(samples.at("rovan_probe_success"), 0);
        EXPECT_EQ(samples.count("rovan_gateway_firmware_version"), 0u);
        EXPECT_LT(seconds, 3.0) << "answered before the scrape's time-out";
        // It waited for the gateway: the budget, not less.
        EXPECT_GT(seconds, 0.9);
    }
}

// Each failed probe leaves one warning on the error output with target, module, meter,
// reason and duration; --log.level warn keeps the debug lines out; debug=true returns the
// probe's log, every level, with the page it would have given.
TEST_F(ExporterRun, LogsEachFailedProbe) {
    StartSim({"--silent"});
    FCaptureStderr = true;
    StartExporter(TwoModules, {"--log.level", "warn"});
    const auto failed = Get("/probe?target=" + TcpTarget() + "&module=tcp",
                            {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(Samples(failed->body).at("rovan_probe_success"), 0);
    const auto debug = Get("/probe?target=" + TcpTarget() + "&module=tcp&debug=true",
                           {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    const std::regex debugPage(
        "^Logs for the probe:\n"
        "ts=\\S+ level=debug msg=\"meter block\" target=127\\.0\\.0\\.1:\\d+ "
        "module=tcp meter=1 read=false reason=[^\n]+\n"
        "(ts=\\S+ level=debug msg=\"meter block\" [^\n]+ read=false reason=\"not polled\"\n){2}"
        "ts=\\S+ level=warn msg=\"probe failed\" [^\n]+\n\n\n"
        "Metrics that would have been returned:\n"
        "[^]*\nrovan_probe_success 0\n[^]*$");
    EXPECT_TRUE(std::regex_match(debug->body, debugPage)) << debug->body;
    const auto refused = Get("/probe?target=" + TcpTarget() + "&module=tcp&debug=yes");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, "debug wants true or false\n");

    FExporter.Terminate(5000);
    std::string out, err;
    ASSERT_TRUE(FExporter.ReadAll(out, err, 5000));
    // Two failed probes, two lines, nothing at debug or info.
    const std::regex failure(
        "ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z level=warn "
        "msg=\"probe failed\" target=127\\.0\\.0\\.1:" +
        FSim.FModbusPort +
        " module=tcp meter=1 reason=\"[^\"\n]+\" duration_seconds=0\\.[0-9]{6}\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex("(" + std::string("ts=[^\n]*level=warn msg=\"probe failed\"[^\n]*\n") + "){2}")))
        << err;
    EXPECT_TRUE(std::regex_search(err, match, failure)) << err;
}

// An error output nobody reads (a stalled journal, a full pipe) holds no probe: with every
// probe failing and logging at debug, far more than the pipe holds, each probe is still
// answered at once, and every line reaches the output when it is read at last.
TEST_F(ExporterRun, AStalledLogOutputHoldsNoProbe) {
    // A loopback port nobody listens on: each probe fails at once, refused.
    const uint16_t closed = FreeLoopbackPort();
    ASSERT_NE(closed, 0);
    const std::string target = "127.0.0.1:" + std::to_string(closed);

    FCaptureStderr = true;
    StartExporter("modules:\n  tcp:\n    meters: [1, 2, 3]\n    timeout: 2s\n"
                  "    allow: {networks: [127.0.0.0/8]}\n",
                  {"--log.level", "debug"});
    constexpr int probes = 600; // each leaves more than 200 bytes; the pipe holds 64 kB
    httplib::Client client("127.0.0.1", FPort);
    client.set_read_timeout(5, 0);
    for (int i = 0; i < probes; ++i) {
        const auto response = client.Get("/probe?target=" + target + "&module=tcp");
        ASSERT_TRUE(response) << "probe " << i << " not answered";
        ASSERT_EQ(Samples(response->body).at("rovan_probe_success"), 0);
    }
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);

    // Asked to stop, it writes what waits while the output is read.
    ASSERT_EQ(::kill(FExporter.Pid(), SIGTERM), 0);
    std::string out, err;
    ASSERT_TRUE(FExporter.ReadAll(out, err, 10000));
    int status = -1;
    ASSERT_TRUE(FExporter.Wait(5000, status));
    EXPECT_EQ(status, 0);
    EXPECT_GT(err.size(), size_t(probes) * 200);
    size_t failed = 0;
    for (size_t at = 0;
         (at = err.find("msg=\"probe failed\" target=" + target, at)) != std::string::npos; ++at)
        ++failed;
    EXPECT_EQ(failed, size_t(probes));
    EXPECT_EQ(err.find("log lines dropped"), std::string::npos);
    EXPECT_NE(err.find("level=info msg=stopped"), std::string::npos);
}

// Asked to stop, the exporter ends at once, not when the probes under way run out of time: a
// serial probe on a worker and two probes of one TCP gateway (one on the server's loop, one
// on a worker waiting for the gateway's turn), all waiting for a gateway that never answers.
TEST_F(ExporterRun, StopsAtOnceWithProbesUnderWay) {
    StartSim({"--silent"});
    StartExporter(TwoModules);
    const httplib::Headers scrape = {{"X-Prometheus-Scrape-Timeout-Seconds", "30"}};
    std::vector<std::future<httplib::Result>> probes;
    for (const std::string& target :
         {"target=" + SerialTarget() + "&module=serial", "target=" + TcpTarget() + "&module=tcp",
          "target=" + TcpTarget() + "&module=tcp"})
        probes.push_back(std::async(std::launch::async, [this, target, scrape] {
            return Get("/probe?" + target, scrape);
        }));
    double inFlight = 0;
    for (int i = 0; i < 100 && inFlight < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (const auto metrics = Get("/metrics"))
            inFlight = Samples(metrics->body).at("rovan_exporter_probes_in_flight");
    }
    ASSERT_EQ(inFlight, 3);

    const auto stoppedAt = TClock::now();
    ASSERT_EQ(::kill(FExporter.Pid(), SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(FExporter.Wait(15000, status));
    EXPECT_LT(TClock::now() - stoppedAt, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (auto& probe : probes)
        probe.wait();
}

// Requests the exporter refuses: a one-line reason, status 400, and the exporter goes on.
TEST_F(ExporterRun, RefusesBadRequests) {
    StartSim();
    StartExporter(TwoModules);
    const std::pair<std::string, std::string> cases[] = {
        {"/probe?target=" + TcpTarget() + "&module=lan",
         "target 127.0.0.1 is not in the networks module lan allows\n"},
        {"/probe?target=" + SerialTarget() + "&module=lan",
         "serial port " + FSim.FSerialLink + " is not allowed by module lan\n"},
        {"/probe?target=127.0.0.1:99999&module=tcp", "port wants a number 1-65535\n"},
        {"/probe?target=" + TcpTarget() + "&module=nope", "unknown module \"nope\"\n"},
        {"/probe?target=serial:/etc/hostname&module=serial",
         "serial port /etc/hostname is not allowed by module serial\n"},
        {"/probe?target=" + SerialTarget() + "&module=tcp",
         "module tcp takes no serial targets (it lists no serial_ports)\n"},
        {"/probe?target=" + TcpTarget() + "&module=tcp&" + std::string(3000, 'x') + "=1",
         "the query is longer than 2048 bytes\n"},
    };
    for (const auto& [path, reason] : cases) {
        const auto response = Get(path);
        ASSERT_TRUE(response) << path.substr(0, 80);
        EXPECT_EQ(response->status, 400) << path.substr(0, 80);
        EXPECT_EQ(response->body, reason);
    }
    // Too long for the server to read at all, and a broken request line.
    const auto huge = Get("/probe?target=" + std::string(20000, 'a'));
    ASSERT_TRUE(huge);
    EXPECT_GE(huge->status, 400);
    EXPECT_LT(huge->status, 500);
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    const auto own = Samples(metrics->body);
    EXPECT_EQ(own.at("rovan_exporter_probes_total{outcome=\"bad_request\"}"), 7);
    EXPECT_EQ(own.at("rovan_exporter_probes_total{outcome=\"success\"}"), 0);
}

// With every worker busy a probe is answered 503 at once, not queued without bound.
TEST_F(ExporterRun, BusyWorkersAnswer503) {
    StartSim({"--delay", "1500"});
    StartExporter(TwoModules, {"--probe.workers", "1"});
    const std::string path = "/probe?target=" + TcpTarget() + "&module=tcp";
    auto first = std::async(std::launch::async, [&] { return Get(path); });
    // The first probe is under way once the exporter counts it.
    bool inFlight = false;
    for (int i = 0; i < 100 && !inFlight; ++i) {
        const auto metrics = Get("/metrics");
        inFlight = metrics && Samples(metrics->body).at("rovan_exporter_probes_in_flight") == 1;
        if (!inFlight)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(inFlight);
    const auto second = Get(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    const auto firstResponse = first.get();
    ASSERT_TRUE(firstResponse);
    EXPECT_EQ(firstResponse->status, 200);
    EXPECT_EQ(Samples(firstResponse->body).at("rovan_probe_success"), 1);
}

// A probe of a gateway given by its address runs on the server's loop: while its slow
// gateway has not answered, /metrics is answered and counts it in flight; a second probe of
// the same gateway meanwhile waits on a worker for its turn and then polls over the same
// kept connection. Both read the gateway.
TEST_F(ExporterRun, ProbesOfOneSlowGatewayTakeTurnsWithoutHoldingTheServer) {
    StartSim({"--delay", "800"});
    StartExporter("modules:\n  one:\n    meters: [1]\n    timeout: 10s\n"
                  "    allow: {networks: [127.0.0.0/8]}\n");
    const std::string path = "/probe?target=" + TcpTarget() + "&module=one";
    auto inFlight = [&](double pCount) {
        for (int i = 0; i < 200; ++i) {
            const auto metrics = Get("/metrics");
            if (metrics && Samples(metrics->body).at("rovan_exporter_probes_in_flight") == pCount)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    auto first = std::async(std::launch::async, [&] { return Get(path); });
    ASSERT_TRUE(inFlight(1));
    auto second = std::async(std::launch::async, [&] { return Get(path); });
    ASSERT_TRUE(inFlight(2));
    for (auto* probe : {&first, &second}) {
        const auto response = probe->get();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(Samples(response->body).at("rovan_probe_success"), 1);
    }
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_GE(Samples(metrics->body).at("rovan_exporter_modbus_connections_reused_total"), 1);
}

// A thousand clients that connect and send nothing and a hundred that send a byte now and
// then hold no probe worker: /metrics and a probe are answered while the exporter holds
// them all, and when their request time is over the exporter closes them.
TEST_F(ExporterRun, IdleAndSlowClientsDoNotStopProbes) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 1200u) << "too few descriptors for this test";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    StartSim();
    StartExporter(TwoModules, {"--web.request-timeout", "3", "--web.max-connections", "2000"});

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(FPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The last hundred are slow: a request begun and never finished.
        if (i >= 1000) {
            ASSERT_EQ(::send(fd, "GET /pro", 8, MSG_NOSIGNAL), 8);
        }
    }
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    const auto own = Samples(metrics->body);
    // Answered while the exporter held every one of them.
    EXPECT_GE(own.at("rovan_exporter_http_connections"), 1101);
    EXPECT_EQ(own.at("rovan_exporter_http_connections_ended_total{reason=\"timeout\"}"), 0);
    const auto probe = Get("/probe?target=" + TcpTarget() + "&module=tcp");
    ASSERT_TRUE(probe);
    EXPECT_EQ(Samples(probe->body).at("rovan_probe_success"), 1);

    // Their time runs out: the exporter closes each (a read sees the end).
    size_t closed = 0;
    const auto deadline = TClock::now() + std::chrono::seconds(15);
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        char byte = 0;
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
            ::recv(fd, &byte, 1, 0) == 0)
            ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, clients.size());
}

namespace {

// A listener on one loopback address that accepts, counts and closes every connection:
// any 127.x.y.z is local, so a probe aimed at another address than the one checked shows
// up on the recorder of the address it reached.
class TConnectionRecorder {
public:
    // False when the address and port cannot be had.
    bool Listen(const std::string& pAddress, uint16_t pPort) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(pPort);
        ::inet_pton(AF_INET, pAddress.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FFd, 16) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] {
            while (!FStop) {
                pollfd p{FFd, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    const int client = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        ++FCount;
                        ::close(client);
                    }
                }
            }
        });
        return true;
    }
    ~TConnectionRecorder() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FFd >= 0)
            ::close(FFd);
    }
    uint16_t FPort = 0;
    std::atomic<int> FCount{0};

private:
    int FFd = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace

// The spellings of an address a resolver reads otherwise than dotted decimal (leading
// zeros as octal, hex, short forms, one number, mapped IPv6) are refused; names are taken
// only where a module allows them and then only when their address is allowed too; the
// probe connects to exactly the address that was checked. Recorders on 127.0.0.10, the
// address allowed, on 127.0.0.8 (what "010" reads as in octal) and on 127.0.0.1
// ("localhost") count where the probes went.
TEST_F(ExporterRun, ConnectsToExactlyTheCheckedAddress) {
    // One port free on all three addresses.
    std::unique_ptr<TConnectionRecorder> allowed, octal, local;
    for (int i = 0; i < 20 && !local; ++i) {
        allowed = std::make_unique<TConnectionRecorder>();
        octal = std::make_unique<TConnectionRecorder>();
        local = std::make_unique<TConnectionRecorder>();
        if (!allowed->Listen("127.0.0.10", 0) || !octal->Listen("127.0.0.8", allowed->FPort) ||
            !local->Listen("127.0.0.1", allowed->FPort))
            local.reset();
    }
    ASSERT_TRUE(local);
    StartExporter(
        "modules:\n"
        "  only10: {timeout: 2s, allow: {networks: [127.0.0.10/32]}}\n"
        "  names10: {timeout: 2s, allow: {host_names: true, networks: [127.0.0.10/32]}}\n"
        "  loopnames: {timeout: 2s, allow: {host_names: true, networks: [127.0.0.0/8]}}\n");
    const std::string port = ":" + std::to_string(allowed->FPort);
    struct TCase {
        std::string FHost;
        const char* FModule;
        int FStatus;
    };
    const TCase cases[] = {
        {"127.0.0.10", "only10", 200},
        {"127.0.0.010", "only10", 400},
        {"127.0.0.012", "only10", 400},
        {"127.0.0.0xa", "only10", 400},
        {"127.10", "only10", 400},
        {"2130706442", "only10", 400},
        {"0177.0.0.10", "only10", 400},
        {"0x7f.0.0.10", "only10", 400},
        {"0x7f00000a", "only10", 400},
        {"[::ffff:127.0.0.10]", "only10", 400},
        {"127.0.0.8", "only10", 400},
        {"localhost", "only10", 400},
        // A name allowed, its address not: nothing is polled.
        {"localhost", "names10", 200},
        {"localhost", "loopnames", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FHost + " " + c.FModule);
        const auto response = Get("/probe?target=" + c.FHost + port + "&module=" + c.FModule);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.FStatus) << response->body;
        // The recorders close at once: no probe here succeeds.
        if (c.FStatus == 200) {
            EXPECT_EQ(Samples(response->body).at("rovan_probe_success"), 0);
        }
    }
    // One connection to 127.0.0.10, one to 127.0.0.1 (localhost where loopback is allowed),
    // none to 127.0.0.8.
    for (int i = 0; i < 100 && (allowed->FCount < 1 || local->FCount < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(allowed->FCount, 1);
    EXPECT_EQ(local->FCount, 1);
    EXPECT_EQ(octal->FCount, 0);
}

// --web.config.file: the exporter answers over TLS only, from the least version the file
// names, and only requests with a user's password; curl is the client.
TEST_F(ExporterRun, ServesTlsAndBasicAuth) {
    StartSim();
    const std::string cert = FWorkDir + "/cert.pem", key = FWorkDir + "/key.pem";
    ASSERT_EQ(
        RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})
            .FStatus,
        0);
    // A bcrypt hash of the lowest cost, made with the same library the exporter checks with.
    char* salt = ::crypt_gensalt_ra("$2b$", 4, nullptr, 0);
    ASSERT_NE(salt, nullptr);
    const std::string hash = ::crypt("s3cret", salt);
    std::free(salt);
    ASSERT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
    const std::string web = FWorkDir + "/web.yml";
    // Paths relative to the file's folder, as the exporters' web configuration takes them.
    std::ofstream(web) << "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                          "  min_version: TLS13\n"
                          "basic_auth_users:\n  alice: '"
                       << hash << "'\n";
    StartExporter(TwoModules, {"--web.config.file", web});
    const std::string base = "https://127.0.0.1:" + std::to_string(FPort);
    auto curl = [&](std::vector<std::string> pArgs) {
        std::vector<std::string> args{"/usr/bin/curl", "-s", "--max-time", "10",
                                      "--cacert",      cert, "-w",         "\n%{http_code}"};
        args.insert(args.end(), pArgs.begin(), pArgs.end());
        return RunProgram(args);
    };
    const auto metrics = curl({"-u", "alice:s3cret", base + "/metrics"});
    EXPECT_EQ(metrics.FStatus, 0);
    EXPECT_NE(metrics.FOut.find("\nrovan_exporter_build_info{"), std::string::npos);
    EXPECT_TRUE(metrics.FOut.ends_with("\n200")) << metrics.FOut;
    const auto probe =
        curl({"-u", "alice:s3cret", base + "/probe?target=" + TcpTarget() + "&module=tcp"});
    EXPECT_NE(probe.FOut.find("\nrovan_probe_success 1\n"), std::string::npos) << probe.FOut;
    for (const auto& credentials : {"alice:wrong", "bob:s3cret", "alice:", ""}) {
        SCOPED_TRACE(credentials);
        const auto refused = curl({"-u", credentials, "-D", "-", base + "/metrics"});
        EXPECT_EQ(refused.FOut.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused.FOut;
        EXPECT_NE(refused.FOut.find("WWW-Authenticate: Basic realm=\"rovan-exporter\"\r\n"),
                  std::string::npos);
        EXPECT_TRUE(refused.FOut.ends_with("\n401")) << refused.FOut;
    }
    // Below the least version, and plain HTTP: no answer at all (curl: 35 handshake
    // failed; 52 nothing came, 56 the connection broke).
    EXPECT_EQ(curl({"--tls-max", "1.2", "-u", "alice:s3cret", base + "/metrics"}).FStatus, 35);
    const int plain =
        curl({"-u", "alice:s3cret", "http://127.0.0.1:" + std::to_string(FPort) + "/metrics"})
            .FStatus;
    EXPECT_TRUE(plain == 52 || plain == 56) << plain;
    // The exporter counts what it refused.
    const auto own = curl({"-u", "alice:s3cret", base + "/metrics"});
    const auto samples = Samples(own.FOut.substr(0, own.FOut.rfind('\n')));
    EXPECT_EQ(samples.at("rovan_exporter_http_unauthorized_total"), 4);
    EXPECT_EQ(samples.at("rovan_exporter_tls_handshake_failures_total"), 2);
}

// A modules file with a fault: the exporter names the line and does not start.
TEST(ExporterStart, RefusesAMalformedModulesFile) {
    const std::string file =
        (fs::temp_directory_path() / ("rovan-exporter-bad-" + std::to_string(getpid()) + ".yml"))
            .string();
    std::ofstream(file) << "modules:\n  a:\n    meters: [1, 9]\n";
    TChildProcess child;
    child.Start({ROVAN_EXPORTER, "--config.file", file, "--web.listen-address", "127.0.0.1:0"},
                true);
    std::string out, err;
    ASSERT_TRUE(child.ReadAll(out, err, 20000));
    int status = 0;
    ASSERT_TRUE(child.Wait(5000, status));
    fs::remove(file);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "rovan-exporter: " + file +
                       ": line 3: a meter wants a whole number 1-5, not \"9\"\n");
}

// Prometheus itself scrapes the exporter in the multi-target pattern, in front of a
// gateway over TCP, one over its serial pseudo-terminal and a silent one; its query API
// gives the images' values, no values for the meter without data, and success 0 for the
// silent gateway.
TEST_F(ExporterRun, PrometheusScrapesThroughTheExporter) {
    StartSim();
    TSimProcess serialSim, silentSim;
    std::string error;
    ASSERT_TRUE(serialSim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp",
                                 "--workdir", FWorkDir + "/serial-sim"},
                                error))
        << error;
    ASSERT_TRUE(silentSim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp",
                                 "--silent", "--workdir", FWorkDir + "/silent-sim"},
                                error))
        << error;
    StartExporter(TwoModules, {}, {serialSim.FSerialLink});

    const std::string exporter = "127.0.0.1:" + std::to_string(FPort);
    const std::string tcpTarget = TcpTarget();
    const std::string silentTarget = "127.0.0.1:" + silentSim.FModbusPort;
    const std::string serialTarget = "serial:" + serialSim.FSerialLink;
    auto job = [&](const std::string& pName, const std::string& pModule,
                   const std::vector<std::string>& pTargets) {
        std::string text = "  - job_name: " + pName +
                           "\n    metrics_path: /probe\n    params: {module: [" + pModule +
                           "]}\n    static_configs:\n      - targets:\n";
        for (const auto& t : pTargets)
            text += "          - '" + t + "'\n";
        return text +
               "    relabel_configs:\n"
               "      - source_labels: [__address__]\n"
               "        target_label: __param_target\n"
               "      - source_labels: [__param_target]\n"
               "        target_label: instance\n"
               "      - target_label: __address__\n"
               "        replacement: " +
               exporter + "\n";
    };
    const std::string config = FWorkDir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                          << job("rovan_tcp", "tcp", {tcpTarget, silentTarget})
                          << job("rovan_serial", "serial", {serialTarget});
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    TChildProcess prometheus;
    prometheus.Start({"/usr/bin/prometheus", "--config.file=" + config,
                      "--storage.tsdb.path=" + FWorkDir + "/tsdb",
                      "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                     true);

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    // The samples of an instant query, by instance and the labels named.
    auto query = [&](const std::string& pQuery) {
        std::map<std::string, double> result;
        const auto response =
            client.Get("/api/v1/query", httplib::Params{{"query", pQuery}}, httplib::Headers{});
        if (!response || response->status != 200)
            return result;
        const auto json = nlohmann::json::parse(response->body, nullptr, false);
        if (json.is_discarded() || !json.contains("data"))
            return result;
        for (const auto& item : json["data"]["result"]) {
            const auto& metric = item["metric"];
            std::string key = metric.value("instance", "");
            for (const char* label : {"meter", "obis", "description", "address"})
                if (metric.contains(label))
                    key += std::string(" ") + label + "=" + metric[label].get<std::string>();
            result[key] = std::strtod(item["value"][1].get<std::string>().c_str(), nullptr);
        }
        return result;
    };
    // Until every target has been scraped twice (at most 25 s).
    std::map<std::string, double> success;
    const auto deadline = TClock::now() + std::chrono::seconds(25);
    while (TClock::now() < deadline) {
        success = query("rovan_probe_success");
        const auto scrapes = query("count_over_time(up[1m])");
        if (success.size() == 3 && scrapes.size() == 3 &&
            std::all_of(scrapes.begin(), scrapes.end(), [](auto& p) { return p.second >= 2; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (success.size() != 3u) {
        prometheus.Terminate(5000);
        std::string out, err;
        prometheus.ReadAll(out, err, 5000);
        FAIL() << "Prometheus did not scrape every target in time:\n" << err;
    }
    EXPECT_EQ(success[tcpTarget], 1);
    EXPECT_EQ(success[serialTarget], 1);
    EXPECT_EQ(success[silentTarget], 0);
    // Prometheus's own view of the scrapes: each answered, within the time-out.
    for (const auto& [instance, up] : query("up"))
        EXPECT_EQ(up, 1) << instance;

    const auto expected = FrozenImageValues();
    for (const std::string& instance : {tcpTarget, serialTarget}) {
        SCOPED_TRACE(instance);
        const auto values = query("rovan_meter_value{instance=\"" + instance + "\"}");
        EXPECT_EQ(values.size(), expected.size());
        for (const auto& [key, value] : expected) {
            // rovan_meter_value{meter="1",obis="..",description="..",address=".."}
            std::smatch m;
            static const std::regex Labels(
                R"re(\{meter="([^"]*)",obis="([^"]*)",description="([^"]*)",address="([^"]*)"\})re");
            ASSERT_TRUE(std::regex_search(key, m, Labels)) << key;
            const std::string asQueried = instance + " meter=" + m[1].str() +
                                          " obis=" + m[2].str() + " description=" + m[3].str() +
                                          " address=" + m[4].str();
            const auto found = values.find(asQueried);
            ASSERT_NE(found, values.end()) << asQueried;
            EXPECT_EQ(found->second, value) << asQueried;
        }
        EXPECT_TRUE(query("rovan_meter_value{instance=\"" + instance + "\",meter=\"3\"}").empty());
        const auto available = query("rovan_meter_available{instance=\"" + instance + "\"}");
        EXPECT_EQ(available.at(instance + " meter=3"), 0);
        EXPECT_EQ(available.at(instance + " meter=1"), 1);
    }
    EXPECT_TRUE(query("rovan_meter_value{instance=\"" + silentTarget + "\"}").empty());
    prometheus.Terminate(5000);
}
