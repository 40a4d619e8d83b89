// rovan-exporter: ROVAN gateways in Prometheus, in the multi-target pattern. Prometheus
// names the gateway in the scrape URL (/probe?target=...&module=...), the exporter polls
// it on the request with the test program's poll and decode pass and answers with the
// meters' values. One exporter serves any number of gateways.
#include "common/Commons.h"
#include "common/DataFiles.h"
#include "common/StopSignals.h"
#include "common/ToolCommandLine.h"
#include "tools/exporter/ConnectionPool.h"
#include "tools/exporter/ExporterConfig.h"
#include "tools/exporter/Exposition.h"
#include "tools/exporter/HttpServer.h"
#include "tools/exporter/ProbeLog.h"
#include "tools/exporter/ProbeRequest.h"
#include "tools/exporter/ProbeSlot.h"
#include "tools/exporter/Prober.h"

#include <CLI/CLI.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

const char* const SystemConfigFile = "/etc/rovan-exporter/rovan-exporter.yml";

struct TOptions {
    std::string FConfigFile;
    std::string FListen = "127.0.0.1:9877";
    // Probes at once: a gateway answers in a few hundred milliseconds, so 32 keep up with
    // a thousand gateways scraped every 15 s.
    int FWorkers = 32;
    int FKeepConnections = 64;
    int FKeepTime = 30;
    double FTimeoutOffset = 0.5;
    int FKeepAlive = 2;
    int FRequestTimeout = 5;
    int FMaxConnections = 1024;
    std::string FLogLevel = "info";
    std::string FWebConfigFile;
};

int UsageError(const std::string& pMessage) {
    std::fprintf(stderr,
                 "rovan-exporter: %s\nusage: rovan-exporter [options]  (rovan-exporter --help "
                 "lists them)\n",
                 pMessage.c_str());
    return 2;
}

std::string HtmlEscape(const std::string& pText) {
    std::string text;
    for (char c : pText) {
        switch (c) {
        case '<':
            text += "&lt;";
            break;
        case '>':
            text += "&gt;";
            break;
        case '&':
            text += "&amp;";
            break;
        case '"':
            text += "&quot;";
            break;
        default:
            text += c;
        }
    }
    return text;
}

std::string IndexPage(const TExporterConfig& pConfig, const std::string& pVersion) {
    std::string page = "<!DOCTYPE html>\n<html><head><title>rovan-exporter</title></head><body>\n"
                       "<h1>rovan-exporter " +
                       HtmlEscape(pVersion) +
                       "</h1>\n<ul>\n"
                       "<li><code>/probe?target=HOST[:PORT]&amp;module=NAME[&amp;unit=N]</code>: "
                       "a gateway over Modbus TCP</li>\n"
                       "<li><code>/probe?target=serial:/dev/ttyUSB0&amp;module=NAME[&amp;slave=N]"
                       "</code>: a gateway over serial Modbus RTU</li>\n"
                       "<li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n"
                       "</ul>\n<h2>Modules</h2>\n<ul>\n";
    for (const auto& [name, module] : pConfig.FModules) {
        page += "<li><code>" + HtmlEscape(name) +
                "</code>: " + (module.FMapType == mpMKMB ? "MKMB map" : "standard map") +
                ", meters";
        for (int meter : module.FMeters)
            page += " " + std::to_string(meter);
        page += module.FFloat32 ? ", 32-bit floating point block" : "";
        page += "</li>\n";
    }
    return page + "</ul>\n</body></html>\n";
}

// The budget of a probe: the module's time-out, cut to what Prometheus waits (its header)
// less the offset; never below 100 ms.
std::chrono::milliseconds ProbeBudget(const THttpRequest& pRequest, uint32_t pModuleMs,
                                      double pOffset) {
    double ms = pModuleMs;
    const std::string header = pRequest.Header("x-prometheus-scrape-timeout-seconds");
    if (!header.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(header.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(seconds) && seconds > 0)
            ms = std::min(ms, (seconds - pOffset) * 1000.0);
    }
    return std::chrono::milliseconds(static_cast<int64_t>(std::max(ms, 100.0)));
}

// The HTTP server's own counts: connections it holds and those it ended.
void AppendHttpCounters(std::string& pOut, const THttpCounters& pCounters) {
    AppendFamilyHeader(pOut, "rovan_exporter_http_connections", "Client connections open now.",
                       "gauge");
    pOut += "rovan_exporter_http_connections " + std::to_string(pCounters.FOpen.load()) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_http_connections_ended_total",
                       "Client connections the exporter ended or refused, by reason.", "counter");
    const std::pair<const char*, uint64_t> reasons[] = {
        {"timeout", pCounters.FTimedOut.load()},
        {"evicted", pCounters.FEvicted.load()},
        {"refused", pCounters.FRefused.load()},
    };
    for (const auto& [reason, count] : reasons)
        pOut += std::string("rovan_exporter_http_connections_ended_total{reason=\"") + reason +
                "\"} " + std::to_string(count) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_http_requests_refused_total",
                       "Requests refused before they were read whole or understood.", "counter");
    pOut += "rovan_exporter_http_requests_refused_total " +
            std::to_string(pCounters.FMalformed.load()) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_http_unauthorized_total",
                       "Requests refused for want of valid credentials.", "counter");
    pOut += "rovan_exporter_http_unauthorized_total " +
            std::to_string(pCounters.FUnauthorized.load()) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_tls_handshake_failures_total",
                       "Connections that ended in the TLS handshake.", "counter");
    pOut += "rovan_exporter_tls_handshake_failures_total " +
            std::to_string(pCounters.FTlsFailed.load()) + "\n";
}

void AppendPoolCounters(std::string& pOut, const TTcpConnectionPool& pPool) {
    AppendFamilyHeader(pOut, "rovan_exporter_modbus_connections_idle",
                       "Modbus TCP connections kept open for the next probe.", "gauge");
    pOut += "rovan_exporter_modbus_connections_idle " + std::to_string(pPool.Idle()) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_modbus_connections_reused_total",
                       "Probes that used a kept connection.", "counter");
    pOut +=
        "rovan_exporter_modbus_connections_reused_total " + std::to_string(pPool.Reused()) + "\n";
}

// Descriptors: every client connection holds one, and the limit of open connections is
// only worth its name when the process may hold that many. The soft limit goes up to the
// hard one, as servers commonly do at start.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    TOptions o;
    CLI::App app{"rovan-exporter: ROVAN gateways in Prometheus; each probe polls the gateway "
                 "its URL names.",
                 "rovan-exporter"};
    app.set_version_flag("--version",
                         [] { return std::string("rovan-exporter ") + GetVersionStr(""); });
    app.get_formatter()->column_width(34);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--config.file", o.FConfigFile,
                   "modules file (default: /etc/rovan-exporter/rovan-exporter.yml, else "
                   "rovan-exporter.yml looked for as the maps are)");
    app.add_option("--web.listen-address", o.FListen, "address and port to listen on")
        ->capture_default_str();
    app.add_option("--probe.workers", o.FWorkers,
                   "probes at once; more get 503 Service Unavailable")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    app.add_option("--probe.keep-connections", o.FKeepConnections,
                   "Modbus TCP connections kept open between probes (0: a new connection for "
                   "every probe)")
        ->check(CLI::Range(0, 65536))
        ->capture_default_str();
    app.add_option("--probe.keep-time", o.FKeepTime,
                   "seconds an idle kept connection stays open (the gateway's own limit on "
                   "connections is shared with its other clients)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--probe.timeout-offset", o.FTimeoutOffset,
                   "seconds a probe ends before Prometheus's scrape time-out")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    app.add_option("--web.keep-alive", o.FKeepAlive, "seconds an idle HTTP connection is kept")
        ->check(CLI::Range(1, 300))
        ->capture_default_str();
    app.add_option("--web.request-timeout", o.FRequestTimeout,
                   "seconds a client has to send a whole request")
        ->check(CLI::Range(1, 60))
        ->capture_default_str();
    app.add_option("--web.max-connections", o.FMaxConnections,
                   "open HTTP connections; at the limit the oldest without a request goes")
        ->check(CLI::Range(8, 65536))
        ->capture_default_str();
    app.add_option("--web.config.file", o.FWebConfigFile,
                   "TLS and basic auth, in the web configuration format of Prometheus's "
                   "exporters");
    app.add_option("--log.level", o.FLogLevel,
                   "least level logged on the error output: debug, info, warn or error")
        ->capture_default_str();
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, UsageError))
        return *exitStatus;
    ELogLevel logLevel = llInfo;
    if (!ReadLogLevel(o.FLogLevel, logLevel))
        return UsageError("--log.level wants debug, info, warn or error");
    const size_t colon = o.FListen.rfind(':');
    int32_t port = -1;
    if (colon == std::string::npos || !TryReadInteger(o.FListen.substr(colon + 1), port) ||
        port < 0 || port > 65535)
        return UsageError("--web.listen-address wants HOST:PORT, as 127.0.0.1:9877");
    const std::string listenHost = o.FListen.substr(0, colon);

    // The service's file first; else as the maps are found (the build tree, the current
    // folder).
    if (o.FConfigFile.empty())
        o.FConfigFile = ::access(SystemConfigFile, R_OK) == 0
                            ? std::string(SystemConfigFile)
                            : FindDataFile("rovan-exporter.yml", true);
    TExporterConfig config;
    std::string error;
    if (!LoadExporterConfigFile(o.FConfigFile, config, error)) {
        std::fprintf(stderr, "rovan-exporter: %s\n", error.c_str());
        return 1;
    }
    TWebConfig webConfig;
    if (!o.FWebConfigFile.empty() && !LoadWebConfigFile(o.FWebConfigFile, webConfig, error)) {
        std::fprintf(stderr, "rovan-exporter: %s\n", error.c_str());
        return 1;
    }
    const std::string version = GetVersionStr("");

    // SIGINT and SIGTERM are taken by the server's loop; the workers inherit the blocked
    // mask.
    const TStopSignals stopSignals;
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-exporter: %s\n", stopSignals.Failure().c_str());
        return 1;
    }

    TTcpConnectionPool pool(static_cast<size_t>(o.FKeepConnections),
                            std::chrono::seconds(o.FKeepTime));
    TProber prober(&pool);
    TExporterMetrics metrics;
    TLogger logger(logLevel, STDERR_FILENO);
    RaiseDescriptorLimit();
    THttpLimits limits;
    limits.FIdleTimeout = std::chrono::seconds(o.FKeepAlive);
    limits.FRequestTimeout = std::chrono::seconds(o.FRequestTimeout);
    limits.FMaxConnections = static_cast<size_t>(o.FMaxConnections);
    // A probe's outcome into the metrics, the log and its answer.
    auto answerProbe = [&](const TProbeTarget& pTarget, const TProbeReport& pReport,
                           THttpResponse& pResponse) {
        metrics.Observe(pReport.FDurationSeconds);
        metrics.Count(pReport.FSuccess ? TExporterMetrics::poSuccess : TExporterMetrics::poFailure);
        // A probe that succeeded has only lines at debug to give: none made when they would
        // go nowhere.
        std::vector<TLogRecord> records;
        if (pTarget.FDebug || !pReport.FSuccess || logger.Enabled(llDebug))
            records = ProbeLogRecords(pTarget.FText, pTarget.FModule->FName, pReport);
        for (const auto& record : records)
            logger.Write(record);
        if (!pTarget.FDebug) {
            pResponse.FContentType = ExpositionContentType;
            pResponse.FBody = ProbeExposition(pReport);
            return;
        }
        // As the blackbox exporter answers debug=true: the probe's log, then the page.
        pResponse.FBody = "Logs for the probe:\n";
        const auto now = std::chrono::system_clock::now();
        for (const auto& record : records)
            pResponse.FBody += LogfmtLine(now, record) + "\n";
        pResponse.FBody +=
            "\n\nMetrics that would have been returned:\n" + ProbeExposition(pReport);
    };
    // Only a probe that holds one of the --probe.workers places runs; every other answer is
    // given by the server's own thread at once. A probe of a gateway given by its address
    // whose turn is free runs as a task of the server's loop (its waits are the loop's); a
    // probe that may wait for something else (a name lookup, another probe's turn, a serial
    // port) runs on a worker.
    THttpServer* serverRef = nullptr;
    THttpServer server(
        limits, static_cast<size_t>(o.FWorkers),
        [&](const THttpRequest& pRequest, THttpResponse& pResponse) -> THttpServer::TWork {
            if (pRequest.FPath == "/") {
                pResponse.FContentType = "text/html; charset=utf-8";
                pResponse.FBody = IndexPage(config, version);
                return {};
            }
            if (pRequest.FPath == "/metrics") {
                pResponse.FContentType = ExpositionContentType;
                pResponse.FBody = metrics.Exposition(version);
                AppendHttpCounters(pResponse.FBody, serverRef->Counters());
                AppendPoolCounters(pResponse.FBody, pool);
                return {};
            }
            if (pRequest.FPath != "/probe") {
                pResponse.FStatus = 404;
                pResponse.FBody = "not found\n";
                return {};
            }
            TProbeTarget target;
            std::string reason;
            if (pRequest.FTarget.size() > MaxProbeQueryLength + 16)
                reason =
                    "the query is longer than " + std::to_string(MaxProbeQueryLength) + " bytes";
            else
                ParseProbeRequest(pRequest.FParams, config, target, reason);
            if (!reason.empty()) {
                metrics.Count(TExporterMetrics::poBadRequest);
                pResponse.FStatus = 400;
                pResponse.FBody = reason + "\n";
                return {};
            }
            auto slot = std::make_shared<TProbeSlot>(metrics, o.FWorkers);
            if (!slot->Held()) {
                metrics.Count(TExporterMetrics::poOverloaded);
                pResponse.FStatus = 503;
                pResponse.FBody = "every probe worker is busy\n";
                return {};
            }
            const auto budget = ProbeBudget(pRequest, target.FModule->FTimeoutMs, o.FTimeoutOffset);
            std::unique_ptr<TGatewayTurn> turn;
            if (prober.TryTakeTurn(target, turn)) {
                // Work is copyable; the turn is the task's alone, given back when it ends.
                auto held = std::make_shared<std::unique_ptr<TGatewayTurn>>(std::move(turn));
                return THttpServer::TLoopDeferred(
                    [&, slot, target, budget, held](THttpResponse& pProbeResponse,
                                                    const THttpServer::TLoopWait& pWait) {
                        answerProbe(target, prober.Probe(target, budget, std::move(*held), pWait),
                                    pProbeResponse);
                    });
            }
            return THttpServer::TDeferred([&, slot, target, budget](THttpResponse& pProbeResponse) {
                answerProbe(target, prober.Probe(target, budget), pProbeResponse);
            });
        });
    serverRef = &server;
    // A stop does not wait for the probes on the workers to run out of time.
    server.SetStoppingHook([&prober] { prober.Stop(); });
    if (!server.Secure(webConfig, error)) {
        std::fprintf(stderr, "rovan-exporter: %s: %s\n", o.FWebConfigFile.c_str(), error.c_str());
        return 1;
    }

    if (!server.Listen(listenHost, static_cast<uint16_t>(port), error)) {
        std::fprintf(stderr, "rovan-exporter: cannot listen on %s: %s\n", o.FListen.c_str(),
                     error.c_str());
        return 1;
    }
    std::printf("READY listen=%s:%d\n", listenHost.c_str(), server.Port());
    std::fflush(stdout);
    logger.Write({llInfo,
                  "listening",
                  {{"address", listenHost + ":" + std::to_string(server.Port())},
                   {"modules", o.FConfigFile},
                   {"tls", webConfig.Tls() ? "true" : "false"},
                   {"basic_auth", webConfig.FUsers.empty() ? "false" : "true"},
                   {"version", version}}});
    // SIGINT or SIGTERM ends the loop; the probes under way finish first.
    server.Run(stopSignals.Fd());
    logger.Write({llInfo, "stopped", {}});
    return 0;
}
