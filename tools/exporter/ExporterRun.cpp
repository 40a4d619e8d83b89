/*
 * Runs the exporter's HTTP service from checked options and loaded files until a descriptor tells
 * it to stop. RunExporter builds a TExporterService and an HTTP server that call each other: the
 * server passes each request to Handle, and the service reads the server's counters for /metrics.
 * Pages are answered at once, while a probe goes through StartProbe, which returns work for the
 * server's loop or for a worker, and ends in AnswerProbe. CheckExporterOptions and
 * LoadExporterFiles have to succeed first, since RunExporter uses the host, port, log level and
 * modules they fill in.
 */
#include "tools/exporter/ExporterRun.h"

#include "common/Commons.h"
#include "common/DataFiles.h"
#include "tools/exporter/ConnectionPool.h"
#include "tools/exporter/Exposition.h"
#include "tools/exporter/HttpServer.h"
#include "tools/exporter/ProbeRequest.h"
#include "tools/exporter/ProbeSlot.h"
#include "tools/exporter/Prober.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

const char* const SystemConfigFile = "/etc/rovan-exporter/rovan-exporter.yml";

// Works through the text once, character by character, so the & of an entity just added is not
// escaped again: a<b becomes a&lt;b.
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

// Builds the page anew for each request. The literal parts are already HTML, with &amp; in the
// sample queries; the version and the module names are plain text and go through HtmlEscape.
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
    // FModules is a std::map, so modules are listed by name and not in the file's order. A line
    // reads, for example, "standard map, meters 1 2, 32-bit floating point block".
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
    // With a module time-out of 5000 ms and an offset of 0.5, a header of 10 allows 9500 ms and
    // the module's 5000 stands; a header of 3 cuts the budget to 2500.
    double ms = pModuleMs;
    const std::string header = pRequest.Header("x-prometheus-scrape-timeout-seconds");
    if (!header.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(header.c_str(), &end);
        // The whole header must be a finite number above zero. Anything else, such as "10s" or
        // "inf", is ignored and leaves the module's time-out in force.
        if (end && *end == '\0' && std::isfinite(seconds) && seconds > 0)
            ms = std::min(ms, (seconds - pOffset) * 1000.0);
    }
    // The floor also catches an offset as large as the header's time, which gives zero or a
    // negative number, and it lifts a module time-out shorter than 100 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(std::max(ms, 100.0)));
}

// The HTTP server's own counts: connections it holds and those it ended.
void AppendHttpCounters(std::string& pOut, const THttpCounters& pCounters) {
    // In the exposition format the header of a family comes before its samples, so each
    // AppendFamilyHeader call must stay directly ahead of the lines that carry its name.
    AppendFamilyHeader(pOut, "rovan_exporter_http_connections", "Client connections open now.",
                       "gauge");
    pOut += "rovan_exporter_http_connections " + std::to_string(pCounters.FOpen.load()) + "\n";
    AppendFamilyHeader(pOut, "rovan_exporter_http_connections_ended_total",
                       "Client connections the exporter ended or refused, by reason.", "counter");
    // One family with three label values, so its header is written once, outside the loop. Each
    // counter is loaded separately, so the numbers need not belong to exactly the same moment.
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

// Idle can rise and fall and is a gauge; Reused only makes sense as a running total and is
// declared a counter, with the _total suffix.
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
    // A process may raise its soft limit as far as the hard one without privileges. The result of
    // setrlimit is not checked: if it fails, the exporter goes on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The exporter's pages and probes: what the HTTP server's handler answers, and the state
// the answers share.
class TExporterService {
public:
    // Keeps references to the options and files, so both must outlive the service. FProber is
    // given the address of FPool, which relies on FPool being declared before it: members are
    // built in that order and destroyed in reverse.
    TExporterService(const TExporterOptions& pOptions, const TExporterFiles& pFiles, int pLogFd)
        : FOptions(pOptions), FFiles(pFiles), FVersion(GetVersionStr("")),
          FPool(static_cast<size_t>(pOptions.FKeepConnections),
                std::chrono::seconds(pOptions.FKeepTime)),
          FProber(&FPool), FLogger(pOptions.FLevel, pLogFd) {}

    const std::string& Version() const { return FVersion; }
    TProber& Prober() { return FProber; }
    TLogger& Logger() { return FLogger; }
    // Has to be called before the first /metrics request, which reads the counters through this
    // pointer. It cannot be a constructor argument, as the server's handler itself needs the
    // service.
    void SetServer(const THttpServer& pServer) { FServer = &pServer; }

    // Only a probe that holds one of the --probe.workers places runs; every other answer is
    // given by the server's own thread at once.
    THttpServer::TWork Handle(const THttpRequest& pRequest, THttpResponse& pResponse) {
        // An empty TWork means that pResponse is already complete; otherwise the returned work
        // fills in a response later. Paths are compared whole, so /probe/ is answered with 404.
        if (pRequest.FPath == "/") {
            pResponse.FContentType = "text/html; charset=utf-8";
            pResponse.FBody = IndexPage(FFiles.FConfig, FVersion);
            return {};
        }
        if (pRequest.FPath == "/metrics") {
            pResponse.FContentType = ExpositionContentType;
            pResponse.FBody = FMetrics.Exposition(FVersion);
            AppendHttpCounters(pResponse.FBody, FServer->Counters());
            AppendPoolCounters(pResponse.FBody, FPool);
            return {};
        }
        if (pRequest.FPath != "/probe") {
            pResponse.FStatus = 404;
            pResponse.FBody = "not found\n";
            return {};
        }
        return StartProbe(pRequest, pResponse);
    }

private:
    // A probe of a gateway given by its address whose turn is free runs as a task of the
    // server's loop (its waits are the loop's); a probe that may wait for something else
    // (a name lookup, another probe's turn, a serial port) runs on a worker.
    THttpServer::TWork StartProbe(const THttpRequest& pRequest, THttpResponse& pResponse) {
        // Steps go from cheap to scarce: the request is checked, then a place is taken, then the
        // gateway's turn. A bad request therefore gets its 400 even when all places are in use,
        // and never occupies one.
        TProbeTarget target;
        std::string reason;
        // An empty reason is the sign of success for both branches. A target that is too long is
        // turned down before ParseProbeRequest sees it.
        if (pRequest.FTarget.size() > MaxProbeQueryLength + 16)
            reason = "the query is longer than " + std::to_string(MaxProbeQueryLength) + " bytes";
        else
            ParseProbeRequest(pRequest.FParams, FFiles.FConfig, target, reason);
        if (!reason.empty()) {
            FMetrics.Count(TExporterMetrics::poBadRequest);
            pResponse.FStatus = 400;
            pResponse.FBody = reason + "\n";
            return {};
        }
        // Shared because the work below captures it: the place stays taken as long as any copy of
        // that work exists, and a return without work gives it back at once. Probes on the loop
        // count against FWorkers just like those on worker threads.
        auto slot = std::make_shared<TProbeSlot>(FMetrics, FOptions.FWorkers);
        if (!slot->Held()) {
            FMetrics.Count(TExporterMetrics::poOverloaded);
            pResponse.FStatus = 503;
            pResponse.FBody = "every probe worker is busy\n";
            return {};
        }
        // Worked out here because the header belongs to the request, which the deferred work does
        // not capture.
        const auto budget =
            ProbeBudget(pRequest, target.FModule->FTimeoutMs, FOptions.FTimeoutOffset);
        std::unique_ptr<TGatewayTurn> turn;
        // Only tries and does not wait, as this runs on the server's own thread. When it returns
        // false the probe goes to a worker, where Probe is called without a turn.
        if (FProber.TryTakeTurn(target, turn)) {
            // Work is copyable; the turn is the task's alone, given back when it ends.
            auto held = std::make_shared<std::unique_ptr<TGatewayTurn>>(std::move(turn));
            // The target is captured by value, since this function has returned by the time the
            // work runs. Moving the turn out of held empties it for all copies, so the work can be
            // run only once.
            return THttpServer::TLoopDeferred(
                [this, slot, target, budget, held](THttpResponse& pProbeResponse,
                                                   const THttpServer::TLoopWait& pWait) {
                    AnswerProbe(target, FProber.Probe(target, budget, std::move(*held), pWait),
                                pProbeResponse);
                });
        }
        return THttpServer::TDeferred([this, slot, target, budget](THttpResponse& pProbeResponse) {
            AnswerProbe(target, FProber.Probe(target, budget), pProbeResponse);
        });
    }

    // A probe's outcome into the metrics, the log and its answer.
    void AnswerProbe(const TProbeTarget& pTarget, const TProbeReport& pReport,
                     THttpResponse& pResponse) {
        // Called from the server's loop and from worker threads, possibly at the same time, so the
        // metrics and the logger it uses are shared between threads. The response status is left
        // alone: a failed gateway shows in the page and in the poFailure count.
        FMetrics.Observe(pReport.FDurationSeconds);
        FMetrics.Count(pReport.FSuccess ? TExporterMetrics::poSuccess
                                        : TExporterMetrics::poFailure);
        // A probe that succeeded has only lines at debug to give: none made when they would
        // go nowhere.
        std::vector<TLogRecord> records;
        // The records serve both the log and a debug answer, so FDebug alone is reason enough to
        // make them, whatever the log level.
        if (pTarget.FDebug || !pReport.FSuccess || FLogger.Enabled(llDebug))
            records = ProbeLogRecords(pTarget.FText, pTarget.FModule->FName, pReport);
        for (const auto& record : records)
            FLogger.Write(record);
        if (!pTarget.FDebug) {
            pResponse.FContentType = ExpositionContentType;
            // The plain answer ends here, with the exposition content type. The debug text below
            // is not a page for Prometheus to read and does not set that type.
            pResponse.FBody = ProbeExposition(pReport);
            return;
        }
        // As the blackbox exporter answers debug=true: the probe's log, then the page.
        pResponse.FBody = "Logs for the probe:\n";
        // Taken once, so all lines of the answer carry the same time.
        const auto now = std::chrono::system_clock::now();
        for (const auto& record : records)
            pResponse.FBody += LogfmtLine(now, record) + "\n";
        pResponse.FBody +=
            "\n\nMetrics that would have been returned:\n" + ProbeExposition(pReport);
    }

    const TExporterOptions& FOptions;
    const TExporterFiles& FFiles;
    const std::string FVersion;
    TTcpConnectionPool FPool;
    TProber FProber;
    TExporterMetrics FMetrics;
    TLogger FLogger;
    const THttpServer* FServer = nullptr;
};

} // namespace

// Fills FLevel, FListenHost and FListenPort from their texts. On failure some of them may already
// be set, so the options are fit for use only after a true result.
bool CheckExporterOptions(TExporterOptions& pOptions, std::string& pError) {
    if (!ReadLogLevel(pOptions.FLogLevel, pOptions.FLevel)) {
        pError = "--log.level wants debug, info, warn or error";
        return false;
    }
    // The last colon separates the port, so a host with colons of its own stays whole: [::1]:9877
    // gives the host [::1], brackets included, and port 9877.
    const size_t colon = pOptions.FListen.rfind(':');
    int32_t port = -1;
    if (colon == std::string::npos || !TryReadInteger(pOptions.FListen.substr(colon + 1), port) ||
        port < 0 || port > 65535) {
        pError = "--web.listen-address wants HOST:PORT, as 127.0.0.1:9877";
        return false;
    }
    // The host may be empty, as in ":9877", and port 0 passes the check above.
    pOptions.FListenHost = pOptions.FListen.substr(0, colon);
    pOptions.FListenPort = static_cast<uint16_t>(port);
    return true;
}

bool LoadExporterFiles(const TExporterOptions& pOptions, TExporterFiles& pFiles,
                       std::string& pError) {
    // The service's file first; else as the maps are found (the build tree, the current
    // folder).
    pFiles.FConfigFile = pOptions.FConfigFile;
    // A file named in the options is taken without a look at whether it exists, so a wrong name
    // ends in an error instead of falling back to another file. A system file that cannot be read
    // counts as absent.
    if (pFiles.FConfigFile.empty())
        pFiles.FConfigFile = ::access(SystemConfigFile, R_OK) == 0
                                 ? std::string(SystemConfigFile)
                                 : FindDataFile("rovan-exporter.yml", true);
    if (!LoadExporterConfigFile(pFiles.FConfigFile, pFiles.FConfig, pError))
        return false;
    // Without a web configuration file the second half is skipped and FWebConfig keeps what it
    // held.
    return pOptions.FWebConfigFile.empty() ||
           LoadWebConfigFile(pOptions.FWebConfigFile, pFiles.FWebConfig, pError);
}

int RunExporter(const TExporterOptions& pOptions, const TExporterFiles& pFiles, int pStopFd,
                std::FILE* pOut, int pLogFd) {
    // Declared before the server so that it is destroyed after it: the server's handler, its
    // stopping hook and the deferred probes all refer to the service.
    TExporterService service(pOptions, pFiles, pLogFd);
    RaiseDescriptorLimit();
    THttpLimits limits;
    limits.FIdleTimeout = std::chrono::seconds(pOptions.FKeepAlive);
    limits.FRequestTimeout = std::chrono::seconds(pOptions.FRequestTimeout);
    limits.FMaxConnections = static_cast<size_t>(pOptions.FMaxConnections);
    // FWorkers sizes the worker threads here and the places in StartProbe, so the two limits stay
    // equal.
    THttpServer server(limits, static_cast<size_t>(pOptions.FWorkers),
                       [&service](const THttpRequest& pRequest, THttpResponse& pResponse) {
                           return service.Handle(pRequest, pResponse);
                       });
    service.SetServer(server);
    // A stop does not wait for the probes on the workers to run out of time.
    server.SetStoppingHook([&service] { service.Prober().Stop(); });
    std::string error;
    // Comes before Listen, so TLS and credentials are in force before the first client can
    // connect.
    if (!server.Secure(pFiles.FWebConfig, error)) {
        std::fprintf(stderr, "rovan-exporter: %s: %s\n", pOptions.FWebConfigFile.c_str(),
                     error.c_str());
        return 1;
    }

    if (!server.Listen(pOptions.FListenHost, pOptions.FListenPort, error)) {
        std::fprintf(stderr, "rovan-exporter: cannot listen on %s: %s\n", pOptions.FListen.c_str(),
                     error.c_str());
        return 1;
    }
    const std::string& listenHost = pOptions.FListenHost;
    // Printed only after Listen succeeded, so whoever started the program can wait for this line
    // before connecting. The port is asked of the server, not taken from the options.
    std::fprintf(pOut, "READY listen=%s:%d\n", listenHost.c_str(), server.Port());
    // Output to a pipe or file is usually buffered in full, and without the flush the line could
    // stay unseen for the whole run.
    std::fflush(pOut);
    // The "modules" field holds the path of the modules file, which shows which of the possible
    // places was used.
    service.Logger().Write({llInfo,
                            "listening",
                            {{"address", listenHost + ":" + std::to_string(server.Port())},
                             {"modules", pFiles.FConfigFile},
                             {"tls", pFiles.FWebConfig.Tls() ? "true" : "false"},
                             {"basic_auth", pFiles.FWebConfig.FUsers.empty() ? "false" : "true"},
                             {"version", service.Version()}}});
    // SIGINT or SIGTERM ends the loop; the probes under way finish first.
    server.Run(pStopFd);
    service.Logger().Write({llInfo, "stopped", {}});
    return 0;
}
