// A probe request as the URL names it: checked against the modules before anything is
// polled.
#pragma once

#include "tools/exporter/ExporterConfig.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct TProbeTarget {
    const TExporterModule* FModule = nullptr;
    // The target parameter as the URL gave it (for the log).
    std::string FText;
    // debug=true: the probe answers with its log and the page it would have given.
    bool FDebug = false;
    bool FSerial = false;
    std::string FHost; // TCP: the host as given
    // TCP: a host name, to be resolved (ResolveProbeHost) before the probe.
    bool FHostIsName = false;
    // TCP: the address the probe connects to, host order: the literal as read once, or the
    // name's address once resolved and checked. The connection goes here, never to FHost.
    uint32_t FIPv4 = 0;
    uint16_t FPort = 502;
    // Serial: the device the path leads to (links followed), a serial line or the slave of
    // a pseudo-terminal; what is opened and what the probes of one port take turns on.
    std::string FSerialPort;
    uint8_t FAddress = 1; // the unit id (TCP) or slave address (serial)
};

// The longest query a probe accepts, in bytes.
inline constexpr size_t MaxProbeQueryLength = 2048;

// Checks the query's parameters (each given once: target, module, slave or unit, debug),
// the target against the module's allow-lists and, for a serial target, that the path
// leads to a serial line (checked before anything opens it). An address is read once, strictly
// (dotted decimal, no leading zeros, no short forms), and checked; a host name is taken only where
// the module allows names. Never waits. False with a one-line reason for the 400 answer.
bool ParseProbeRequest(const std::multimap<std::string, std::string>& pParams,
                       const TExporterConfig& pConfig, TProbeTarget& pTarget, std::string& pReason);

// Why a probe ended without an outcome of its own: the exporter stopped under it.
inline constexpr const char* StoppingReason = "the exporter is stopping";

// A TCP target named by a host name: looks it up once, waiting at most pWait, and checks
// its (first IPv4) address against the module's networks; the address goes to FIPv4.
// Nothing to do for an address literal. False with a one-line reason. pStop: the wait ends
// as well (within 50 ms) once it turns true.
bool ResolveProbeHost(TProbeTarget& pTarget, std::chrono::milliseconds pWait, std::string& pReason,
                      const std::atomic<bool>* pStop = nullptr);
