/*
 * Turns one scan answer into text, a padded table row or a compact JSON object, without the line
 * end, which the caller adds. Header and rows repeat the same column widths, so a width changed in
 * one must change in the other.
 */
#include "tools/poll/ScanOutput.h"

#include "gateway/registers/GatewayTexts.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string ScanTableHeader() {
    char line[96];
    std::snprintf(line, sizeof line, "%-8s %-7s %-7s %-13s %s", "address", "rate", "parity",
                  "firmware", "answer_ms");
    return line;
}

std::string ScanTableLine(const TScanFound& pFound, bool pSerial) {
    // With a three-digit code, "exception 255" is 13 characters and just fills its column.
    const std::string firmware = pFound.FException
                                     ? "exception " + std::to_string(pFound.FExceptionCode)
                                     : std::to_string(pFound.FFirmware);
    char line[128];
    std::snprintf(line, sizeof line, "%-8u %-7s %-7s %-13s %.1f", pFound.FAddress,
                  pSerial ? RateText(pFound.FRate) : "-",
                  pSerial ? ParityText(pFound.FParity) : "-", firmware.c_str(), pFound.FAnswerMs);
    if (pFound.FNoDevice)
        return std::string(line) + "  " + GatewayNoDeviceText;
    return line;
}

std::string ScanJsonLine(const TScanFound& pFound, bool pSerial) {
    // The ordered type keeps the keys as inserted; plain json would sort them.
    nlohmann::ordered_json line;
    line["address"] = pFound.FAddress;
    if (pSerial) {
        line["rate"] = std::strtoul(RateText(pFound.FRate), nullptr, 10);
        std::string parity = ParityText(pFound.FParity);
        for (char& c : parity)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        line["parity"] = parity;
    }
    // Both keys are written either way, one of them null.
    if (pFound.FException) {
        line["firmware"] = nullptr;
        line["exception"] = pFound.FExceptionCode;
    } else {
        line["firmware"] = pFound.FFirmware;
        line["exception"] = nullptr;
    }
    // Tenths of a millisecond are all a probe's timing can tell.
    line["answer_ms"] = std::round(pFound.FAnswerMs * 10) / 10;
    // The key appears only as false; its absence means FNoDevice was not set.
    if (pFound.FNoDevice)
        line["device"] = false;
    return line.dump();
}
