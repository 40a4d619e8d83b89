// Host texts typed by a user or named in a URL: one reading for every program and tool.
// An address is read once, strictly, and the connection goes to exactly what was read:
// the resolver also takes "010" as octal, "127.1" and "2130706433" as IPv4, so a check of
// its own in front of it would check one address and connect to another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Dotted-decimal IPv4 as inet_pton reads it: four parts 0-255, no leading zeros, no short
// forms. The address in host byte order.
bool ParseIPv4(std::string_view pText, uint32_t& pAddress);

// What a host text is. Text made of digits and dots only is an IPv4 address or nothing
// ("10.0.0.300", "010.1.1.1" are no host names either).
enum EHostKind { hkInvalid, hkIPv4, hkIPv6, hkName };

// pAllowIPv6: whether an IPv6 address counts (the FTP transfer takes one; Modbus TCP and
// the exporter's targets are IPv4). Names follow RFC 1123: labels of letters, digits and
// hyphens, 1-63 characters, no hyphen at either end, 253 characters in all.
EHostKind ClassifyHost(std::string_view pHost, bool pAllowIPv6);

// The address as text, "192.168.1.100".
std::string IPv4Text(uint32_t pAddress);
