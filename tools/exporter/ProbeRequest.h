// A probe request as the URL names it: checked against the modules before anything is
// polled.
#pragma once

#include "ExporterConfig.h"

#include <cstdint>
#include <map>
#include <string>

struct TProbeTarget {
    const TExporterModule* FModule = nullptr;
    bool FSerial = false;
    std::string FHost; // TCP: the host as given
    uint16_t FPort = 502;
    std::string FSerialPort; // serial: the device path
    uint8_t FAddress = 1;    // the unit id (TCP) or slave address (serial)
};

// The longest query a probe accepts, in bytes.
inline constexpr size_t MaxProbeQueryLength = 2048;

// Checks the query's parameters (each given once: target, module, and slave or unit),
// the target against the module's allow-lists and, for a serial target, that the path is a
// character device. False with a one-line reason for the 400 answer.
bool ParseProbeRequest(const std::multimap<std::string, std::string>& pParams,
                       const TExporterConfig& pConfig, TProbeTarget& pTarget, std::string& pReason);

// A host name or dotted IPv4 address a probe may name: 1-253 characters of letters,
// digits, '-' and '.', labels not starting or ending with '-'.
bool IsProbeHost(const std::string& pHost);
