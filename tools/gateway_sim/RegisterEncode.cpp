/*
 * Turns a meter value into registers by running the decoder's byte swap backwards. EncodeValue
 * picks the representation for the type and hands each number to Append, which splits it into
 * bytes, least significant first, lets SmartUnswap put them in transmission order and joins them
 * in pairs. Nothing is shared between calls, so the result depends on the arguments alone.
 */
#include "tools/gateway_sim/RegisterEncode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

void SmartUnswap(EByteSequence pByteSequence, uint8_t* pValues, int pSize,
                 const uint8_t* pRegisters) {
    // The cast makes a negative sequence a huge number, so one comparison covers both ends of the
    // range.
    if (static_cast<unsigned>(pByteSequence) > 3 || (pSize != 2 && pSize != 4 && pSize != 8))
        return;
    // SmartSwap over the transmitted positions 0, 1, 2 ... tells, for each value byte,
    // which transmitted byte it came from.
    std::array<uint8_t, 8> positions{0, 1, 2, 3, 4, 5, 6, 7};
    // With a sequence that swaps a pair, source becomes {1, 0}: value byte 0 came from transmitted
    // byte 1, so it is written back to position 1.
    std::array<uint8_t, 8> source{};
    SmartSwap(pByteSequence, source.data(), pSize, positions.data());
    for (int i = 0; i < pSize; ++i)
        pValues[source[static_cast<size_t>(i)]] = pRegisters[i];
}

namespace {

template <typename T> std::array<uint8_t, sizeof(T)> LittleEndianBytes(T pValue) {
    uint64_t bits = 0;
    if constexpr (std::is_floating_point_v<T>) {
        if constexpr (sizeof(T) == 4) {
            uint32_t u;
            std::memcpy(&u, &pValue, sizeof u);
            bits = u;
        } else {
            std::memcpy(&bits, &pValue, sizeof bits);
        }
    } else {
        // A negative integer is sign-extended here, and the loop below keeps just its low bytes:
        // -1 as int32_t gives four bytes of 0xFF.
        bits = static_cast<uint64_t>(pValue);
    }
    std::array<uint8_t, sizeof(T)> bytes{};
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    return bytes;
}

// Appends the registers that carry a value of type T under the sequence.
template <typename T>
void Append(std::vector<uint16_t>& pRegisters, T pValue, EByteSequence pByteSequence) {
    const auto value = LittleEndianBytes(pValue);
    std::array<uint8_t, sizeof(T)> transmitted{};
    SmartUnswap(pByteSequence, transmitted.data(), static_cast<int>(sizeof(T)), value.data());
    for (size_t k = 0; k < sizeof(T); k += 2)
        pRegisters.push_back(static_cast<uint16_t>(transmitted[k] << 8 | transmitted[k + 1]));
}

// Saturates instead of wrapping: for uint16_t, 70000 becomes 65535 and -5 becomes 0.
template <typename T> T Clamp(int64_t pValue) {
    return static_cast<T>(
        std::clamp<int64_t>(pValue, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// 2024, 1, 31 gives 20240131, and 9, 30, 5 gives 93005. The sum is taken in 64 bits so that a
// large year is clamped rather than overflowing.
int32_t Packed(int pHigh, int pMiddle, int pLow) {
    return Clamp<int32_t>(int64_t{pHigh} * 10000 + int64_t{pMiddle} * 100 + pLow);
}

} // namespace

std::vector<uint16_t> EncodeValue(ERegisterType pType, const TEntryValue& pValue,
                                  EByteSequence pByteSequence, bool pFloat32) {
    std::vector<uint16_t> registers;
    registers.reserve(6);
    // Each word is appended on its own, so the sequence swaps bytes within one register and never
    // moves fields between registers.
    const auto words = [&](std::initializer_list<int> pWords) {
        for (int w : pWords)
            Append(registers, Clamp<uint16_t>(w), pByteSequence);
    };
    switch (pType) {
    case eWord:
        Append(registers, Clamp<uint16_t>(pValue.FInteger), pByteSequence);
        break;
    case eInteger:
        Append(registers, Clamp<int32_t>(pValue.FInteger), pByteSequence);
        break;
    case eFloat:
        Append(registers, static_cast<float>(pValue.FNumber), pByteSequence);
        break;
    case eDouble:
        if (pFloat32)
            Append(registers, static_cast<float>(pValue.FNumber), pByteSequence);
        else
            Append(registers, pValue.FNumber, pByteSequence);
        break;
    case eDate:
        Append(registers, Packed(pValue.FYear, pValue.FMonth, pValue.FDay), pByteSequence);
        break;
    case eTime:
        Append(registers, Packed(pValue.FHour, pValue.FMinute, pValue.FSecond), pByteSequence);
        break;
    case eTime3:
        words({pValue.FHour, pValue.FMinute, pValue.FSecond});
        break;
    case eDate3:
        words({pValue.FYear, pValue.FMonth, pValue.FDay});
        break;
    case eTimeStamp12:
        words({pValue.FYear, pValue.FMonth, pValue.FDay, pValue.FHour, pValue.FMinute,
               pValue.FSecond});
        break;
    }
    // Fixes the length to what the register map counts on; a type that matched no case yields
    // zeros.
    registers.resize(static_cast<size_t>(RegisterCount(pType, pFloat32)), 0);
    return registers;
}
