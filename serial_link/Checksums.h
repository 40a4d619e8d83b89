// The two frame checks: CRC-16/MODBUS for RTU framing and the LRC for ASCII framing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// CRC-16/MODBUS: reflected polynomial 0xA001 (0x8005 bit-reversed), start value 0xFFFF,
// no final XOR.
constexpr std::array<uint16_t, 256> InitializeCRC16LookupTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1u) ? (v >> 1) ^ 0xA001u : v >> 1;
        table[i] = static_cast<uint16_t>(v);
    }
    return table;
}

// Built once, at compile time, and only read afterwards.
inline constexpr std::array<uint16_t, 256> CRC16LookupTable = InitializeCRC16LookupTable();

constexpr uint16_t ComputeCRC16(std::span<const uint8_t> AData) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : AData)
        crc = static_cast<uint16_t>(CRC16LookupTable[(crc ^ b) & 0xFFu] ^ (crc >> 8));
    return crc;
}

// The two's complement of the byte sum, modulo 256.
constexpr uint8_t ComputeLRC8(std::span<const uint8_t> AData) {
    uint8_t sum = 0;
    for (uint8_t b : AData)
        sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(-sum);
}
