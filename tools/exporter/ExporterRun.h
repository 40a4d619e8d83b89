// rovan-exporter's run, apart from its command line: the options read, the modules and
// web configuration files loaded, and the HTTP server with its pages and probes until
// it is stopped. The program's main only reads the command line and takes the signals;
// tests run the server in their own process, stopped by a descriptor of theirs.
#pragma once

#include "tools/exporter/ExporterConfig.h"
#include "tools/exporter/ProbeLog.h"
#include "tools/exporter/WebConfig.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct TExporterOptions {
    // As the command line gives them.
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

    // Read from the texts above by CheckExporterOptions.
    ELogLevel FLevel = llInfo;
    std::string FListenHost;
    uint16_t FListenPort = 0;
};

// Reads --log.level and --web.listen-address; false with the reason that the usage error
// gives.
bool CheckExporterOptions(TExporterOptions& pOptions, std::string& pError);

// What the files give the run.
struct TExporterFiles {
    // The modules file read: the one given, else the service's, else one found as the
    // maps are.
    std::string FConfigFile;
    TExporterConfig FConfig;
    TWebConfig FWebConfig;
};

// The modules file and, when given, the web configuration; false with the reason.
bool LoadExporterFiles(const TExporterOptions& pOptions, TExporterFiles& pFiles,
                       std::string& pError);

// Serves until pStopFd (the signal descriptor, an eventfd) turns readable, then lets the
// probes under way finish; returns the exit status. The READY line with the address
// listened on goes to pOut once the server listens, the log to pLogFd, a failure to
// start on the error output.
int RunExporter(const TExporterOptions& pOptions, const TExporterFiles& pFiles, int pStopFd,
                std::FILE* pOut = stdout, int pLogFd = STDERR_FILENO);
