// rovan-exporter: ROVAN gateways in Prometheus, in the multi-target pattern. Prometheus
// names the gateway in the scrape URL (/probe?target=...&module=...), the exporter polls
// it on the request with the test program's poll and decode pass and answers with the
// meters' values. One exporter serves any number of gateways.
#include "Commons.h"
#include "DataFiles.h"
#include "ExporterConfig.h"
#include "Exposition.h"
#include "ProbeRequest.h"
#include "ProbeSlot.h"
#include "Prober.h"
#include "StopSignals.h"
#include "ToolCommandLine.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

struct TOptions {
    std::string FConfigFile;
    std::string FListen = "127.0.0.1:9877";
    int FWorkers = 8;
    double FTimeoutOffset = 0.5;
    int FKeepAlive = 2;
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
std::chrono::milliseconds ProbeBudget(const httplib::Request& pRequest, uint32_t pModuleMs,
                                      double pOffset) {
    double ms = pModuleMs;
    const std::string header = pRequest.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
    if (!header.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(header.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(seconds) && seconds > 0)
            ms = std::min(ms, (seconds - pOffset) * 1000.0);
    }
    return std::chrono::milliseconds(static_cast<int64_t>(std::max(ms, 100.0)));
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
                   "modules file (default: rovan-exporter.yml, looked for as the maps are)");
    app.add_option("--web.listen-address", o.FListen, "address and port to listen on")
        ->capture_default_str();
    app.add_option("--probe.workers", o.FWorkers,
                   "probes at once; more get 503 Service Unavailable")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    app.add_option("--probe.timeout-offset", o.FTimeoutOffset,
                   "seconds a probe ends before Prometheus's scrape time-out")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    app.add_option("--web.keep-alive", o.FKeepAlive, "seconds an idle HTTP connection is kept")
        ->check(CLI::Range(1, 300))
        ->capture_default_str();
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, UsageError))
        return *exitStatus;
    const size_t colon = o.FListen.rfind(':');
    int32_t port = -1;
    if (colon == std::string::npos || !TryReadInteger(o.FListen.substr(colon + 1), port) ||
        port < 0 || port > 65535)
        return UsageError("--web.listen-address wants HOST:PORT, as 127.0.0.1:9877");
    const std::string listenHost = o.FListen.substr(0, colon);

    if (o.FConfigFile.empty())
        o.FConfigFile = FindDataFile("rovan-exporter.yml", true);
    TExporterConfig config;
    std::string error;
    if (!LoadExporterConfigFile(o.FConfigFile, config, error)) {
        std::fprintf(stderr, "rovan-exporter: %s\n", error.c_str());
        return 1;
    }
    const std::string version = GetVersionStr("");

    // SIGINT and SIGTERM wait for the stopping thread below; the server's threads inherit
    // the blocked mask.
    const TStopSignals stopSignals;
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-exporter: %s\n", stopSignals.Failure().c_str());
        return 1;
    }

    TProber prober;
    TExporterMetrics metrics;
    httplib::Server server;
    // The probes' threads and two more, so that /metrics and refusals are answered while
    // every worker polls.
    const int threads = o.FWorkers + 2;
    server.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<size_t>(threads));
    };
    server.set_keep_alive_timeout(o.FKeepAlive);
    // Headers and body go out in separate writes: without this each answer waits for the
    // client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(4096);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);

    server.Get("/", [&](const httplib::Request&, httplib::Response& pResponse) {
        pResponse.set_content(IndexPage(config, version), "text/html; charset=utf-8");
    });
    server.Get("/metrics", [&](const httplib::Request&, httplib::Response& pResponse) {
        pResponse.set_content(metrics.Exposition(version), ExpositionContentType);
    });
    server.Get("/probe", [&](const httplib::Request& pRequest, httplib::Response& pResponse) {
        TProbeTarget target;
        std::string reason;
        if (pRequest.target.size() > MaxProbeQueryLength + 16) {
            reason = "the query is longer than " + std::to_string(MaxProbeQueryLength) + " bytes";
        } else if (!ParseProbeRequest(pRequest.params, config, target, reason)) {
        }
        if (!reason.empty()) {
            metrics.Count(TExporterMetrics::poBadRequest);
            pResponse.status = 400;
            pResponse.set_content(reason + "\n", "text/plain; charset=utf-8");
            return;
        }
        const TProbeSlot slot(metrics, o.FWorkers);
        if (!slot.Held()) {
            metrics.Count(TExporterMetrics::poOverloaded);
            pResponse.status = 503;
            pResponse.set_content("every probe worker is busy\n", "text/plain; charset=utf-8");
            return;
        }
        const TProbeReport report = prober.Probe(
            target, ProbeBudget(pRequest, target.FModule->FTimeoutMs, o.FTimeoutOffset));
        metrics.Observe(report.FDurationSeconds);
        metrics.Count(report.FSuccess ? TExporterMetrics::poSuccess : TExporterMetrics::poFailure);
        pResponse.set_content(ProbeExposition(report), ExpositionContentType);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& pResponse) {
        if (pResponse.body.empty())
            pResponse.set_content(pResponse.status == 404 ? "not found\n" : "bad request\n",
                                  "text/plain; charset=utf-8");
    });

    int boundPort = port;
    if (port == 0)
        boundPort = server.bind_to_any_port(listenHost);
    else if (!server.bind_to_port(listenHost, port))
        boundPort = -1;
    if (boundPort < 0) {
        std::fprintf(stderr, "rovan-exporter: cannot listen on %s\n", o.FListen.c_str());
        return 1;
    }
    std::printf("READY listen=%s:%d\n", listenHost.c_str(), boundPort);
    std::fflush(stdout);
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals.Signals(), &signal);
        server.stop();
    });
    server.listen_after_bind();
    // A stop that did not come from a signal: wake the waiting thread.
    kill(getpid(), SIGTERM);
    stopper.join();
    return 0;
}
