// Lists of Booleans packed into bytes and back, least significant bit first, as coils
// and discrete inputs travel in Modbus frames.
#pragma once

#include "serial_link/ModbusBuffer.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr int32_t BitsPerByte = 8;
inline constexpr std::array<uint8_t, 8> BitMasks = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// Bytes that RawSize bits take: RawSize / 8 rounded up for RawSize >= 0.
constexpr int32_t DetermineEncodedSize(int32_t RawSize) {
    return RawSize / BitsPerByte + (RawSize % BitsPerByte != 0 ? 1 : 0);
}

// Appends DetermineEncodedSize(n) bytes at the cursor; element i lands in bit i mod 8
// of byte i div 8, unused high bits are 0. Either every byte is appended or, when they
// do not all fit, none ("There is not enough space ...").
void EncodeBits(std::span<const bool> Source, TModbusBuffer& Dest);
void EncodeBits(const std::vector<bool>& Source, TModbusBuffer& Dest);

// Fills every element of Dest from the bytes at the cursor and moves the cursor past
// them. The first byte is taken and stepped over even for an empty Dest. Stepping past
// the received data raises "Buffer position is invalid (%d)"; elements filled before
// that keep their values.
void DecodeBits(TModbusBuffer& Source, std::span<bool> Dest);
void DecodeBits(TModbusBuffer& Source, std::vector<bool>& Dest);
