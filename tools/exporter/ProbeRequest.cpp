#include "tools/exporter/ProbeRequest.h"

#include "common/Commons.h"
#include "common/HostNames.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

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

bool AddressAllowed(const TExporterModule& pModule, uint32_t pAddress) {
    if (pModule.FAllowedNetworks.empty())
        return true;
    for (const auto& network : pModule.FAllowedNetworks)
        if (network.Contains(pAddress))
            return true;
    return false;
}

std::string NotInNetworks(const std::string& pWhat, const TExporterModule& pModule) {
    return "target " + pWhat + " is not in the networks module " + pModule.FName + " allows";
}

// The path with every link followed; empty when it leads nowhere.
std::string RealPath(const std::string& pPath) {
    char* real = ::realpath(pPath.c_str(), nullptr);
    if (!real)
        return {};
    std::string text(real);
    std::free(real);
    return text;
}

// Whether a character device is a serial line or the slave end of a pseudo-terminal, by
// the kernel's own list of terminal drivers (/proc/tty/drivers: name, device, major,
// minor or range, type). The terminal of the session, the console and the
// pseudo-terminal multiplexer are terminals too, but no line a master may talk on.
bool IsSerialLine(dev_t pDevice) {
    std::ifstream drivers("/proc/tty/drivers");
    const unsigned major = ::major(pDevice), minor = ::minor(pDevice);
    for (std::string line; std::getline(drivers, line);) {
        std::istringstream fields(line);
        std::string name, path, minors, type;
        unsigned driverMajor = 0;
        if (!(fields >> name >> path >> driverMajor >> minors >> type) || driverMajor != major)
            continue;
        unsigned first = 0, last = 0;
        const size_t dash = minors.find('-');
        try {
            first = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
            last = dash == std::string::npos
                       ? first
                       : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
        } catch (const std::exception&) {
            continue;
        }
        if (minor >= first && minor <= last)
            return type == "serial" || type == "pty:slave";
    }
    return false;
}

// One name lookup and its outcome, shared by the waiting probe and the thread that asks the
// resolver: a probe that stops waiting leaves the thread to finish on its own.
struct TLookup {
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    int FStatus = 0;
    uint32_t FAddress = 0;
};

} // namespace

bool ResolveProbeHost(TProbeTarget& pTarget, std::chrono::milliseconds pWait, std::string& pReason,
                      const std::atomic<bool>* pStop) {
    if (pTarget.FSerial || !pTarget.FHostIsName)
        return true;
    // getaddrinfo has no time limit of its own (the resolver's can be far longer than a
    // scrape), so it runs on a thread of its own and the probe waits for it within pWait.
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, name = pTarget.FHost] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        uint32_t address = 0;
        if (status == 0) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
            ::freeaddrinfo(found);
        }
        const std::lock_guard lock(lookup->FMutex);
        lookup->FFinished = true;
        lookup->FStatus = status;
        lookup->FAddress = address;
        lookup->FDone.notify_all();
    }).detach();
    std::unique_lock lock(lookup->FMutex);
    const auto deadline = std::chrono::steady_clock::now() + pWait;
    auto stopped = [pStop] { return pStop && pStop->load(); };
    // In steps, so that a stop is seen: nothing else can wake this wait.
    while (!lookup->FFinished && !stopped() && std::chrono::steady_clock::now() < deadline)
        lookup->FDone.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            [&] { return lookup->FFinished; });
    if (!lookup->FFinished) {
        pReason =
            stopped() ? StoppingReason : "host " + pTarget.FHost + " was not resolved in time";
        return false;
    }
    if (lookup->FStatus != 0) {
        pReason = "host " + pTarget.FHost + " not found (" + ::gai_strerror(lookup->FStatus) + ")";
        return false;
    }
    if (!AddressAllowed(*pTarget.FModule, lookup->FAddress)) {
        pReason = NotInNetworks(pTarget.FHost + " (" + IPv4Text(lookup->FAddress) + ")",
                                *pTarget.FModule);
        return false;
    }
    pTarget.FIPv4 = lookup->FAddress;
    return true;
}

bool ParseProbeRequest(const std::multimap<std::string, std::string>& pParams,
                       const TExporterConfig& pConfig, TProbeTarget& pTarget,
                       std::string& pReason) {
    for (const auto& [key, value] : pParams)
        if (key != "target" && key != "module" && key != "slave" && key != "unit" &&
            key != "debug") {
            pReason = "unknown parameter \"" + key.substr(0, 40) + "\"";
            return false;
        }
    std::string target, module, slave, unit, debug;
    if (!Single(pParams, "target", target, pReason) ||
        !Single(pParams, "module", module, pReason) || !Single(pParams, "slave", slave, pReason) ||
        !Single(pParams, "unit", unit, pReason) || !Single(pParams, "debug", debug, pReason))
        return false;
    if (!debug.empty() && debug != "true" && debug != "false") {
        pReason = "debug wants true or false";
        return false;
    }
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
    t.FText = target;
    t.FDebug = debug == "true";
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
        // No list, no serial targets: a port is opened read-write and written to, so only
        // the ports the operator names are.
        if (m.FAllowedSerialPorts.empty()) {
            pReason = "module " + module + " takes no serial targets (it lists no serial_ports)";
            return false;
        }
        // A port is known by the device its path leads to: a link and its device are one
        // port (one lock, one master), and a listed link stays listed when it is followed.
        const std::string real = RealPath(t.FSerialPort);
        bool allowed = false;
        for (const auto& path : m.FAllowedSerialPorts)
            allowed = allowed || path == t.FSerialPort || (!real.empty() && RealPath(path) == real);
        if (!allowed) {
            pReason = "serial port " + t.FSerialPort + " is not allowed by module " + module;
            return false;
        }
        // Checked before it is opened: opening some devices does something by itself
        // (/dev/ptmx makes a terminal pair, a tape rewinds).
        struct stat info {};
        if (real.empty() || ::stat(real.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) ||
            !IsSerialLine(info.st_rdev)) {
            pReason = t.FSerialPort + " is not a serial device";
            return false;
        }
        t.FSerialPort = real;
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
        switch (ClassifyHost(t.FHost, false)) {
        case hkInvalid:
        case hkIPv6:
            pReason = "target wants HOST or HOST:PORT with an IPv4 address or a host name";
            return false;
        case hkIPv4:
            ParseIPv4(t.FHost, t.FIPv4);
            if (!AddressAllowed(m, t.FIPv4)) {
                pReason = NotInNetworks(t.FHost, m);
                return false;
            }
            break;
        case hkName:
            // What a name resolves to may differ from one probe to the next: it is looked
            // up for each probe and its address checked then (ResolveProbeHost).
            if (!m.FAllowHostNames) {
                pReason = "target " + t.FHost + " is a host name; module " + module +
                          " takes addresses only";
                return false;
            }
            t.FHostIsName = true;
            break;
        }
    }
    pTarget = std::move(t);
    return true;
}
