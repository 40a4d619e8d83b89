#include "ProbeRequest.h"

#include "Commons.h"
#include "HostNames.h"

#include <sys/stat.h>

#include <cctype>

bool IsProbeHost(const std::string& pHost) {
    return ClassifyHost(pHost, false) != hkInvalid;
}

namespace {

bool Single(const std::multimap<std::string, std::string>& pParams, const std::string& pKey,
            std::string& pValue, std::string& pReason) {
    const auto count = pParams.count(pKey);
    if (count > 1) {
        pReason = "parameter " + pKey + " given more than once";
        return false;
    }
    pValue = count ? pParams.find(pKey)->second : std::string();
    return true;
}

bool ReadAddress(const std::string& pText, const char* pName, int pMin, int pMax, uint8_t& pValue,
                 std::string& pReason) {
    int32_t value = 0;
    if (pText.size() > 3 || !TryReadInteger(pText, value) || value < pMin || value > pMax) {
        pReason = std::string(pName) + " wants a number " + std::to_string(pMin) + "-" +
                  std::to_string(pMax);
        return false;
    }
    pValue = static_cast<uint8_t>(value);
    return true;
}

} // namespace

bool ParseProbeRequest(const std::multimap<std::string, std::string>& pParams,
                       const TExporterConfig& pConfig, TProbeTarget& pTarget,
                       std::string& pReason) {
    for (const auto& [key, value] : pParams)
        if (key != "target" && key != "module" && key != "slave" && key != "unit") {
            pReason = "unknown parameter \"" + key.substr(0, 40) + "\"";
            return false;
        }
    std::string target, module, slave, unit;
    if (!Single(pParams, "target", target, pReason) ||
        !Single(pParams, "module", module, pReason) || !Single(pParams, "slave", slave, pReason) ||
        !Single(pParams, "unit", unit, pReason))
        return false;
    if (target.empty()) {
        pReason = "the target parameter is missing";
        return false;
    }
    if (module.empty()) {
        if (pConfig.FModules.size() != 1) {
            pReason = "the module parameter is missing";
            return false;
        }
        module = pConfig.FModules.begin()->first;
    }
    const auto found = pConfig.FModules.find(module);
    if (found == pConfig.FModules.end()) {
        pReason = "unknown module \"" + module.substr(0, 64) + "\"";
        return false;
    }
    TProbeTarget t;
    t.FModule = &found->second;
    const TExporterModule& m = found->second;
    if (target.starts_with("serial:")) {
        t.FSerial = true;
        t.FSerialPort = target.substr(7);
        if (!unit.empty()) {
            pReason = "a serial target takes slave, not unit";
            return false;
        }
        t.FAddress = m.FSlave;
        if (!slave.empty() && !ReadAddress(slave, "slave", 1, 247, t.FAddress, pReason))
            return false;
        if (!t.FSerialPort.starts_with("/") || t.FSerialPort.size() > 255 ||
            t.FSerialPort.find("/../") != std::string::npos || t.FSerialPort.ends_with("/..")) {
            pReason = "serial target wants an absolute device path, as serial:/dev/ttyUSB0";
            return false;
        }
        if (!m.FAllowedSerialPorts.empty()) {
            bool allowed = false;
            for (const auto& path : m.FAllowedSerialPorts)
                allowed = allowed || path == t.FSerialPort;
            if (!allowed) {
                pReason = "serial port " + t.FSerialPort + " is not allowed by module " + module;
                return false;
            }
        }
        struct stat info {};
        if (::stat(t.FSerialPort.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
            pReason = t.FSerialPort + " is not a serial device";
            return false;
        }
    } else {
        if (!slave.empty()) {
            pReason = "a TCP target takes unit, not slave";
            return false;
        }
        t.FAddress = m.FUnitId;
        if (!unit.empty() && !ReadAddress(unit, "unit", 0, 255, t.FAddress, pReason))
            return false;
        t.FHost = target;
        const size_t colon = target.rfind(':');
        if (colon != std::string::npos) {
            t.FHost = target.substr(0, colon);
            int32_t port = 0;
            const std::string portText = target.substr(colon + 1);
            if (portText.size() > 5 || !TryReadInteger(portText, port) || port < 1 ||
                port > 65535) {
                pReason = "port wants a number 1-65535";
                return false;
            }
            t.FPort = static_cast<uint16_t>(port);
        }
        if (!IsProbeHost(t.FHost)) {
            pReason = "target wants HOST or HOST:PORT with an IPv4 address or a host name";
            return false;
        }
        if (!m.FAllowedNetworks.empty()) {
            uint32_t address = 0;
            bool allowed = false;
            // Names are refused: what they resolve to may change between check and poll.
            if (ParseIPv4(t.FHost, address))
                for (const auto& network : m.FAllowedNetworks)
                    allowed = allowed || network.Contains(address);
            if (!allowed) {
                pReason =
                    "target " + t.FHost + " is not in the networks module " + module + " allows";
                return false;
            }
        }
    }
    pTarget = std::move(t);
    return true;
}
