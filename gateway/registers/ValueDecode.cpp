/*
 * Decodes the registers of a poll into one typed value per map entry. DecodeValues lays the
 * registers out as bytes and walks the map, DecodeValue interprets each entry's slice, and
 * SmartSwap puts the bytes in order for the chosen sequence. The same pFloat32 must apply
 * throughout, because it sets both the width of an entry and how it is read. ApplyAvailabilityRule
 * comes after decoding, since it judges the first decoded value and then overwrites the kinds.
 */
#include "gateway/registers/ValueDecode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Source byte for each value byte, least significant first, per size and sequence.
constexpr std::array<std::array<uint8_t, 2>, 4> Order2{{{1, 0}, {0, 1}, {0, 1}, {1, 0}}};
// Row 0 takes the low word from the first register: transmitted 56 78 12 34 gives 0x12345678. Row
// 3 is plain high byte first, so the same value travels as 12 34 56 78.
constexpr std::array<std::array<uint8_t, 4>, 4> Order4{
    {{1, 0, 3, 2}, {0, 1, 2, 3}, {2, 3, 0, 1}, {3, 2, 1, 0}}};
constexpr std::array<std::array<uint8_t, 8>, 4> Order8{{{1, 0, 3, 2, 5, 4, 7, 6},
                                                        {0, 1, 2, 3, 4, 5, 6, 7},
                                                        {6, 7, 4, 5, 2, 3, 0, 1},
                                                        {7, 6, 5, 4, 3, 2, 1, 0}}};

// Builds the bits by shifting, so the result does not depend on the host's byte order. The last
// branch treats the bits as a double, so a further integer type needs a branch of its own.
template <typename T> T FromLittleEndian(const uint8_t* pBytes) {
    std::array<uint8_t, sizeof(T)> bytes;
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = pBytes[i];
    uint64_t bits = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        bits = (bits << 8) | bytes[i];
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(bits);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return static_cast<int32_t>(static_cast<uint32_t>(bits));
    } else if constexpr (std::is_same_v<T, float>) {
        const auto u = static_cast<uint32_t>(bits);
        // Copies the bit pattern; a cast would convert the number instead: 0x3F800000 must become
        // 1.0, not 1065353216.
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    } else {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
}

template <typename T> T Assemble(EByteSequence pSequence, const uint8_t* pTransmitted) {
    // Zeroed because SmartSwap writes nothing for an unknown sequence; the value is then 0.
    uint8_t value[sizeof(T)] = {};
    SmartSwap(pSequence, value, static_cast<int>(sizeof(T)), pTransmitted);
    return FromLittleEndian<T>(value);
}

// Three registers, each read as a 16-bit value: w0 * 10000 + w1 * 100 + w2.
int32_t Packed3(EByteSequence pSequence, const uint8_t* pTransmitted) {
    // 2024, 1, 31 becomes 2024, then 202401, then 20240131, the packing the two-register date
    // uses. The sequence swaps bytes within each register but never reorders the three. Even three
    // times 65535 gives 661969035, which fits in 32 bits.
    int32_t v = 0;
    for (int i = 0; i < 3; ++i)
        v = v * 100 + Assemble<uint16_t>(pSequence, pTransmitted + 2 * i);
    return v;
}

} // namespace

void SmartSwap(EByteSequence pByteSequence, uint8_t* pRegisters, int pSize,
               const uint8_t* pValues) {
    // As unsigned, a negative sequence becomes a large number, so one comparison rejects both
    // ends.
    const auto seq = static_cast<unsigned>(pByteSequence);
    if (seq > 3)
        return;
    const uint8_t* order;
    switch (pSize) {
    // A single register has only two arrangements: sequences 0 and 3 read it high byte first, 1
    // and 2 low byte first.
    case 2:
        order = Order2[seq].data();
        break;
    case 4:
        order = Order4[seq].data();
        break;
    case 8:
        order = Order8[seq].data();
        break;
    default:
        return;
    }
    // The two buffers must not overlap, or bytes would be overwritten before they are read.
    for (int i = 0; i < pSize; ++i)
        pRegisters[i] = pValues[order[i]];
}

TGatewayValue DecodeValue(ERegisterType pType, const uint8_t* pBytes, EByteSequence pByteSequence,
                          bool pFloat32) {
    TGatewayValue value;
    const int size = 2 * RegisterCount(pType, pFloat32);
    value.FByteCount = static_cast<uint8_t>(size);
    // Keeps the bytes as transmitted, before any reordering. FBytes needs room for 12, the size of
    // a six-register time stamp.
    std::copy(pBytes, pBytes + size, value.FBytes.begin());
    switch (pType) {
    case eWord:
        value.FKind = vkInteger;
        value.FInteger = Assemble<uint16_t>(pByteSequence, pBytes);
        break;
    case eInteger:
        value.FKind = vkInteger;
        value.FInteger = Assemble<int32_t>(pByteSequence, pBytes);
        break;
    case eFloat:
        value.FKind = vkFloat32;
        value.FFloat32 = Assemble<float>(pByteSequence, pBytes);
        value.FNumber = Float32AsDouble(value.FFloat32);
        break;
    case eDouble:
        if (pFloat32) {
            value.FKind = vkFloat32;
            value.FFloat32 = Assemble<float>(pByteSequence, pBytes);
            value.FNumber = Float32AsDouble(value.FFloat32);
        } else {
            value.FKind = vkFloat64;
            value.FNumber = Assemble<double>(pByteSequence, pBytes);
        }
        break;
    case eDate:
        value.FKind = vkDate;
        value.FInteger = Assemble<int32_t>(pByteSequence, pBytes);
        break;
    case eTime:
        value.FKind = vkTime;
        value.FInteger = Assemble<int32_t>(pByteSequence, pBytes);
        break;
    case eTime3:
        value.FKind = vkTime;
        value.FInteger = Packed3(pByteSequence, pBytes);
        break;
    case eDate3:
        value.FKind = vkDate;
        value.FInteger = Packed3(pByteSequence, pBytes);
        break;
    case eTimeStamp12:
        value.FKind = vkTimeStamp;
        break;
    }
    return value;
}

bool DecodeRegisters(std::vector<TConfigRecord>& pRegs, const std::vector<uint16_t>& pRegisters,
                     uint16_t pBaseAddress, EByteSequence pByteSequence, bool pFloat32,
                     std::vector<TGatewayValue>& pValues) {
    // Values come first: when the registers fall short, this returns before any address is
    // changed.
    if (!DecodeValues(pRegs, pRegisters, pByteSequence, pFloat32, pValues))
        return false;
    AssignAddresses(pRegs, pBaseAddress, pFloat32);
    return true;
}

void AssignAddresses(std::vector<TConfigRecord>& pRegs, uint16_t pBaseAddress, bool pFloat32) {
    // Wider than the parameter, so addresses beyond 65535 do not wrap to 0.
    uint32_t address = pBaseAddress;
    for (auto& reg : pRegs) {
        reg.regAddress = std::to_string(address);
        address += static_cast<uint32_t>(RegisterCount(reg.regType, pFloat32));
    }
}

bool DecodeValues(const std::vector<TConfigRecord>& pRegs, const std::vector<uint16_t>& pRegisters,
                  EByteSequence pByteSequence, bool pFloat32, std::vector<TGatewayValue>& pValues) {
    // Adding up the widths first guarantees that every slice read below lies inside the buffer.
    // Surplus registers are accepted and ignored.
    size_t needed = 0;
    for (const auto& reg : pRegs)
        needed += static_cast<size_t>(RegisterCount(reg.regType, pFloat32));
    if (pRegisters.size() < needed)
        return false;

    // Registers travel high byte first: lay them out in transmission order.
    std::vector<uint8_t> bytes(2 * pRegisters.size());
    for (size_t k = 0; k < pRegisters.size(); ++k) {
        bytes[2 * k] = static_cast<uint8_t>(pRegisters[k] >> 8);
        bytes[2 * k + 1] = static_cast<uint8_t>(pRegisters[k] & 0xFF);
    }
    pValues.resize(pRegs.size());
    size_t offset = 0;
    for (size_t j = 0; j < pRegs.size(); ++j) {
        // offset counts registers, two bytes each: after a word, a 64-bit value starts at byte 2
        // and the entry behind it at byte 10.
        pValues[j] =
            DecodeValue(pRegs[j].regType, bytes.data() + 2 * offset, pByteSequence, pFloat32);
        offset += static_cast<size_t>(RegisterCount(pRegs[j].regType, pFloat32));
    }
    return true;
}

bool ApplyAvailabilityRule(const std::vector<TConfigRecord>& pRegs,
                           std::vector<TGatewayValue>& pValues) {
    // The emptiness tests must precede the [0] accesses. 0xFFFF has two equal bytes, so the mark
    // reads the same in all four sequences. A second call on values already marked unavailable
    // gives false again, because the first kind is no longer vkInteger.
    const bool available = !pRegs.empty() && pRegs[0].regType == eWord && !pValues.empty() &&
                           pValues[0].FKind == vkInteger && pValues[0].FInteger != 0xFFFF;
    if (!available)
        for (auto& value : pValues) {
            // The raw texts stay what the decode pass gave: a time stamp shows none.
            if (value.FKind == vkTimeStamp)
                value.FByteCount = 0;
            // Set last, since the time stamp test above needs the decoded kind.
            value.FKind = vkNotAvailable;
        }
    return available;
}

// A lone digit is taken as an index, so "2" selects BS_2_3_0_1. pSequence keeps its value when the
// result is false.
bool ReadByteSequence(std::string_view pText, EByteSequence& pSequence) {
    if (pText.size() == 1 && pText[0] >= '0' && pText[0] <= '3') {
        pSequence = static_cast<EByteSequence>(pText[0] - '0');
        return true;
    }
    std::string digits;
    for (char c : pText)
        if (c != ' ' && c != '-')
            digits += c;
    if (digits.size() != 4)
        return false;
    // The list names are stripped the same way as the input, so "1-0-3-2" and "1 - 0 - 3 - 2" both
    // compare as "1032".
    for (int i = 0; i < 4; ++i) {
        std::string name;
        for (const char* c = ByteSequenceNames[i]; *c; ++c)
            if (*c != ' ' && *c != '-')
                name += *c;
        if (digits == name) {
            pSequence = static_cast<EByteSequence>(i);
            return true;
        }
    }
    return false;
}
