// paced-line: joins pseudo-terminals as one serial bus with line time, for runs by hand.
//
//   paced-line [--ber RATE] [--seed N] [--no-collisions] [--link DIR] [--seconds N]
//              --device 8E1[,gap=US][,gap-after=K:US] --device 8N1 ...
//
// Prints one line per device with the pty to open; programs on the devices set their own
// rates. Runs until interrupted (SIGINT, SIGTERM) or for --seconds.
#include "tests/peers/PacedLine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handler does nothing but set this flag, which is what a signal handler may do portably; the
// wait loop in main looks at it every 50 ms.
volatile std::sig_atomic_t GStop = 0;

void OnSignal(int) {
    GStop = 1;
}

int Usage() {
    std::cerr << "usage: paced-line [--ber RATE] [--seed N] [--no-collisions] [--link DIR]\n"
                 "                  [--seconds N] --device FRAMING[,gap=US][,gap-after=K:US] "
                 "--device ...\n"
                 "FRAMING: data bits, parity, stop bits (8E1, 8N2, 7O1, ...)\n";
    return 2;
}

// Fills pDevice from one --device value. "8E1,gap=200,gap-after=5:3000" gives framing 8E1, a gap
// of 200 and a gap of 3000 after character 5. An unknown option or a missing colon returns false
// with pDevice perhaps partly filled, so the caller must drop it.
bool ParseDevice(const std::string& pText, TPacedDevice& pDevice) {
    std::stringstream parts(pText);
    std::string part;
    if (!std::getline(parts, part, ',') || !TLineFraming::Parse(part, pDevice.Framing))
        return false;
    while (std::getline(parts, part, ',')) {
        // "gap-after=" cannot match here, since its fourth character is '-' and not '='.
        if (part.rfind("gap=", 0) == 0) {
            pDevice.GapMicroseconds = std::atof(part.c_str() + 4);
        } else if (part.rfind("gap-after=", 0) == 0) {
            const std::string value = part.substr(10);
            const auto colon = value.find(':');
            if (colon == std::string::npos)
                return false;
            // atoi stops at the colon, so "5:3000" gives 5; the text after the colon is converted
            // separately.
            pDevice.GapAfterCharacter = static_cast<uint32_t>(std::atoi(value.c_str()));
            pDevice.GapAfterMicroseconds = std::atof(value.c_str() + colon + 1);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int pArgc, char** pArgv) {
    std::vector<TPacedDevice> devices;
    TPacedLineOptions options;
    std::string linkFolder;
    double seconds = 0;
    for (int i = 1; i < pArgc; ++i) {
        const std::string arg = pArgv[i];
        // An option that needs a value but comes last fails its test below and ends in the usage
        // text.
        const bool hasValue = i + 1 < pArgc;
        if (arg == "--device" && hasValue) {
            TPacedDevice device;
            if (!ParseDevice(pArgv[++i], device))
                return Usage();
            devices.push_back(device);
        } else if (arg == "--ber" && hasValue) {
            options.BitErrorRate = std::atof(pArgv[++i]);
        } else if (arg == "--seed" && hasValue) {
            options.Seed = std::strtoull(pArgv[++i], nullptr, 10);
        } else if (arg == "--no-collisions") {
            options.Collisions = false;
        } else if (arg == "--link" && hasValue) {
            linkFolder = pArgv[++i];
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::atof(pArgv[++i]);
        } else {
            return Usage();
        }
    }
    if (devices.size() < 2)
        return Usage();

    // Installed before the line and the links exist, so an early interrupt still passes through
    // the cleanup at the end.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    TPacedLine line(devices, options);
    std::vector<std::filesystem::path> links;
    for (size_t i = 0; i < line.DeviceCount(); ++i) {
        std::cout << "device " << i << ": " << line.Port(i) << " (" << devices[i].Framing.Text()
                  << ")";
        if (!linkFolder.empty()) {
            const auto link = std::filesystem::path(linkFolder) / ("ttyBus" + std::to_string(i));
            // create_symlink fails on an existing name, so a link left by an earlier run goes
            // first. Its own result then replaces the error of the removal. Without a link the
            // device stays reachable by the printed port.
            std::error_code error;
            std::filesystem::remove(link, error);
            std::filesystem::create_symlink(line.Port(i), link, error);
            if (!error) {
                links.push_back(link);
                std::cout << " -> " << link.string();
            }
        }
        std::cout << "\n";
    }
    // Output to a pipe or file is buffered; without the flush a reader would not learn the ports
    // while the program waits.
    std::cout.flush();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // With seconds at 0 or below the end time is ignored and only a signal ends the loop.
    while (!GStop && (seconds <= 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < line.DeviceCount(); ++i) {
        const TPacedLineCounts counts = line.Counts(i);
        std::cout << "device " << i << ": sent " << counts.Sent << ", delivered "
                  << counts.Delivered << ", flagged " << counts.Flagged << ", collided "
                  << counts.Collided << ", overrun " << counts.Overrun << "\n";
    }
    // Holds just the links created above, so a path where creation failed is left alone.
    for (const auto& link : links) {
        std::error_code error;
        std::filesystem::remove(link, error);
    }
    return 0;
}
