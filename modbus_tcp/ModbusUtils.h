// Byte and bit packing of Modbus register and coil data. Registers travel high byte
// first; coils are packed eight to a byte, least significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Exchanges the two bytes of a 16-bit value.
uint16_t Swap16(uint16_t AValue);

// Writes Count values as big-endian byte pairs; stops early where Data or Buffer ends.
void PutRegistersIntoBuffer(std::span<uint8_t> Buffer, size_t Count,
                            std::span<const uint16_t> Data);

// Reads Count big-endian byte pairs into Data; stops early where Data or Buffer ends.
void GetRegistersFromBuffer(std::span<const uint8_t> Buffer, size_t Count,
                            std::span<uint16_t> Data);

// Packs Count values (non-zero is 1) into bits; a value past the end of Data packs as 0,
// and the unused high bits of the last byte are 0. Nothing is written past Buffer.
void PutCoilsIntoBuffer(std::span<uint8_t> Buffer, size_t Count, std::span<const uint16_t> Data);

// Unpacks Count bits into values 1 or 0; stops early where Data or Buffer ends.
void GetCoilsFromBuffer(std::span<const uint8_t> Buffer, size_t Count, std::span<uint16_t> Data);
