// rovan-exporter: ROVAN gateways in Prometheus, in the multi-target pattern. Prometheus
// names the gateway in the scrape URL (/probe?target=...&module=...), the exporter polls
// it on the request with the test program's poll and decode pass and answers with the
// meters' values. One exporter serves any number of gateways. Here the command line is
// read; the server and its probes are in tools/exporter/ExporterRun.
#include "common/Commons.h"
#include "common/StopSignals.h"
#include "common/ToolCommandLine.h"
#include "tools/exporter/ExporterRun.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

int UsageError(const std::string& pMessage) {
    std::fprintf(stderr,
                 "rovan-exporter: %s\nusage: rovan-exporter [options]  (rovan-exporter --help "
                 "lists them)\n",
                 pMessage.c_str());
    return 2;
}

// The options and their help texts, bound to pOptions.
void AddExporterOptions(CLI::App& pApp, TExporterOptions& pOptions) {
    pApp.set_version_flag("--version",
                          [] { return std::string("rovan-exporter ") + GetVersionStr(""); });
    pApp.get_formatter()->column_width(34);
    pApp.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    pApp.add_option("--config.file", pOptions.FConfigFile,
                    "modules file (default: /etc/rovan-exporter/rovan-exporter.yml, else "
                    "rovan-exporter.yml looked for as the maps are)");
    pApp.add_option("--web.listen-address", pOptions.FListen, "address and port to listen on")
        ->capture_default_str();
    pApp.add_option("--probe.workers", pOptions.FWorkers,
                    "probes at once; more get 503 Service Unavailable")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    pApp.add_option("--probe.keep-connections", pOptions.FKeepConnections,
                    "Modbus TCP connections kept open between probes (0: a new connection for "
                    "every probe)")
        ->check(CLI::Range(0, 65536))
        ->capture_default_str();
    pApp.add_option("--probe.keep-time", pOptions.FKeepTime,
                    "seconds an idle kept connection stays open (the gateway's own limit on "
                    "connections is shared with its other clients)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    pApp.add_option("--probe.timeout-offset", pOptions.FTimeoutOffset,
                    "seconds a probe ends before Prometheus's scrape time-out")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    pApp.add_option("--web.keep-alive", pOptions.FKeepAlive,
                    "seconds an idle HTTP connection is kept")
        ->check(CLI::Range(1, 300))
        ->capture_default_str();
    pApp.add_option("--web.request-timeout", pOptions.FRequestTimeout,
                    "seconds a client has to send a whole request")
        ->check(CLI::Range(1, 60))
        ->capture_default_str();
    pApp.add_option("--web.max-connections", pOptions.FMaxConnections,
                    "open HTTP connections; at the limit the oldest without a request goes")
        ->check(CLI::Range(8, 65536))
        ->capture_default_str();
    pApp.add_option("--web.config.file", pOptions.FWebConfigFile,
                    "TLS and basic auth, in the web configuration format of Prometheus's "
                    "exporters");
    pApp.add_option("--log.level", pOptions.FLogLevel,
                    "least level logged on the error output: debug, info, warn or error")
        ->capture_default_str();
}

} // namespace

namespace {

int ExporterMain(int argc, char** argv) {
    TExporterOptions options;
    CLI::App app{"rovan-exporter: ROVAN gateways in Prometheus; each probe polls the gateway "
                 "its URL names.",
                 "rovan-exporter"};
    AddExporterOptions(app, options);
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, UsageError))
        return *exitStatus;
    std::string error;
    if (!CheckExporterOptions(options, error))
        return UsageError(error);
    TExporterFiles files;
    if (!LoadExporterFiles(options, files, error)) {
        std::fprintf(stderr, "rovan-exporter: %s\n", error.c_str());
        return 1;
    }

    // SIGINT and SIGTERM are taken by the server's loop; the workers inherit the blocked
    // mask.
    const TStopSignals stopSignals;
    if (stopSignals.Fd() < 0) {
        std::fprintf(stderr, "rovan-exporter: %s\n", stopSignals.Failure().c_str());
        return 1;
    }
    return RunExporter(options, files, stopSignals.Fd());
}

} // namespace

int main(int argc, char** argv) {
    return RunToolMain("rovan-exporter", [&] { return ExporterMain(argc, argv); });
}
