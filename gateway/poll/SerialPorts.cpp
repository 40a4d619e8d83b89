/*
 * Builds the port list from two directory scans: the by-id names in plain text order, then the
 * device names grouped by prefix, each group in natural order. A directory that cannot be opened
 * adds nothing instead of throwing. The two scans are not matched against each other, so one
 * adapter can appear under both kinds of name.
 */
#include "gateway/poll/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// "ttyUSB10" after "ttyUSB9": the name's trailing number compares as a number.
bool NaturalLess(const std::string& pLeft, const std::string& pRight) {
    // Splits "ttyUSB10" into ("ttyUSB", 10), so it sorts after ("ttyUSB", 9). A name without a
    // trailing number gets -1 and comes before number 0.
    auto split = [](const std::string& pName) {
        size_t digits = pName.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(pName[digits - 1])))
            --digits;
        // At most nine digits are converted below, which keeps std::stol within even a 32-bit
        // long.
        const std::string number = pName.substr(digits);
        return std::make_pair(pName.substr(0, digits),
                              number.empty() ? -1L : std::stol(number.substr(0, 9)));
    };
    return split(pLeft) < split(pRight);
}

std::vector<std::string> Sorted(std::vector<std::string> pNames) {
    std::sort(pNames.begin(), pNames.end(), NaturalLess);
    return pNames;
}

// A ttyS port with a UART: the kernel's type of it is not 0 (unknown).
bool HasUart(const std::string& pTtyClassRoot, const std::string& pName) {
    std::ifstream type(pTtyClassRoot + "/" + pName + "/type");
    int value = 0;
    // A type file that is missing or holds no number fails the extraction, and the port counts as
    // having no UART.
    return type >> value && value != 0;
}

} // namespace

std::vector<std::string> ListSerialPorts(const std::string& pDevRoot,
                                         const std::string& pTtyClassRoot) {
    std::vector<std::string> ports;
    std::error_code error;
    std::vector<std::string> byId;
    for (const auto& entry : fs::directory_iterator(pDevRoot + "/serial/by-id", error))
        byId.push_back(entry.path().string());
    std::sort(byId.begin(), byId.end());
    ports = byId;
    const char* const prefixes[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyS"};
    // One group per prefix, under the same index, so the order of prefixes is the order of the
    // list.
    std::vector<std::vector<std::string>> found(std::size(prefixes));
    for (const auto& entry : fs::directory_iterator(pDevRoot, error)) {
        const std::string name = entry.path().filename().string();
        for (size_t p = 0; p < std::size(prefixes); ++p) {
            const std::string prefix = prefixes[p];
            // The size test is needed because all_of is true for an empty range, which would let a
            // bare "ttyS" through. The digit test refuses names that merely begin alike, such as
            // "ttySAC0".
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
                !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                             [](unsigned char c) { return std::isdigit(c) != 0; }))
                continue;
            if (prefix == "ttyS" && !HasUart(pTtyClassRoot, name))
                continue;
            found[p].push_back(entry.path().string());
        }
    }
    for (auto& group : found)
        for (auto& port : Sorted(std::move(group)))
            ports.push_back(std::move(port));
    return ports;
}
