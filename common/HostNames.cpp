/*
 * Sorts a host text into IPv4, IPv6, name or invalid, and turns IPv4 addresses into numbers and
 * back. ClassifyHost tests in a fixed order: digits and dots first, then a colon, then the looser
 * forms inet_aton takes, and the label rules last, so that no form of address passes as a name.
 */
#include "common/HostNames.h"

#include <arpa/inet.h>

bool ParseIPv4(std::string_view pText, uint32_t& pAddress) {
    // inet_pton wants a terminated string: a text with a NUL inside would be read up to it.
    if (pText.empty() || pText.size() > 15 || pText.find('\0') != std::string_view::npos)
        return false;
    const std::string text(pText);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    pAddress = ntohl(address.s_addr);
    return true;
}

EHostKind ClassifyHost(std::string_view pHost, bool pAllowIPv6) {
    if (pHost.empty() || pHost.size() > 253)
        return hkInvalid;
    if (pHost.find_first_not_of("0123456789.") == std::string_view::npos) {
        uint32_t address = 0;
        return ParseIPv4(pHost, address) ? hkIPv4 : hkInvalid;
    }
    if (pAllowIPv6 && pHost.find(':') != std::string_view::npos) {
        const std::string text(pHost);
        in6_addr address{};
        return ::inet_pton(AF_INET6, text.c_str(), &address) == 1 ? hkIPv6 : hkInvalid;
    }
    // What the resolver would read as an address ("0x7f.0.0.1", "127.1") is no name: it
    // would connect somewhere the text does not say.
    {
        const std::string text(pHost);
        in_addr address{};
        if (text.find('\0') != std::string::npos || ::inet_aton(text.c_str(), &address) != 0)
            return hkInvalid;
    }
    size_t labelStart = 0;
    // Runs one step past the end so that the last label is checked like one closed by a dot;
    // "host." fails by its empty last label.
    for (size_t i = 0; i <= pHost.size(); ++i) {
        if (i == pHost.size() || pHost[i] == '.') {
            const size_t length = i - labelStart;
            // The test for length 0 must come first: it keeps both index reads inside the text.
            if (length == 0 || length > 63 || pHost[labelStart] == '-' || pHost[i - 1] == '-')
                return hkInvalid;
            labelStart = i + 1;
            continue;
        }
        const char c = pHost[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-')
            return hkInvalid;
    }
    return hkName;
}

std::string IPv4Text(uint32_t pAddress) {
    return std::to_string(pAddress >> 24) + "." + std::to_string((pAddress >> 16) & 0xFF) + "." +
           std::to_string((pAddress >> 8) & 0xFF) + "." + std::to_string(pAddress & 0xFF);
}
