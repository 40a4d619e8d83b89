#include "modbus_tcp/ModbusUtils.h"

#include <algorithm>

uint16_t Swap16(uint16_t AValue) {
    return static_cast<uint16_t>((AValue << 8) | (AValue >> 8));
}

void PutRegistersIntoBuffer(std::span<uint8_t> Buffer, size_t Count,
                            std::span<const uint16_t> Data) {
    // Halving the size rounds down: a 5-byte Buffer takes two registers and its last byte stays
    // untouched.
    const size_t count = std::min({Count, Data.size(), Buffer.size() / 2});
    for (size_t i = 0; i < count; ++i) {
        Buffer[2 * i] = static_cast<uint8_t>(Data[i] >> 8);
        Buffer[2 * i + 1] = static_cast<uint8_t>(Data[i] & 0xFF);
    }
}

void GetRegistersFromBuffer(std::span<const uint8_t> Buffer, size_t Count,
                            std::span<uint16_t> Data) {
    const size_t count = std::min({Count, Data.size(), Buffer.size() / 2});
    for (size_t i = 0; i < count; ++i)
        Data[i] = static_cast<uint16_t>((Buffer[2 * i] << 8) | Buffer[2 * i + 1]);
}

void PutCoilsIntoBuffer(std::span<uint8_t> Buffer, size_t Count, std::span<const uint16_t> Data) {
    // Ten coils need (10 + 7) / 8 = 2 bytes. These are cleared first because the loop only sets
    // bits.
    const size_t bytes = std::min((Count + 7) / 8, Buffer.size());
    std::fill_n(Buffer.begin(), bytes, uint8_t{0});
    const size_t count = std::min({Count, Data.size(), bytes * 8});
    for (size_t i = 0; i < count; ++i)
        if (Data[i] != 0)
            Buffer[i / 8] = static_cast<uint8_t>(Buffer[i / 8] | (1u << (i % 8)));
}

void GetCoilsFromBuffer(std::span<const uint8_t> Buffer, size_t Count, std::span<uint16_t> Data) {
    const size_t count = std::min({Count, Data.size(), Buffer.size() * 8});
    for (size_t i = 0; i < count; ++i)
        Data[i] = (Buffer[i / 8] >> (i % 8)) & 1u;
}
