/*
 * Packs Booleans eight to a byte into a TModbusBuffer and unpacks them again. Each direction has
 * one template loop, to which the overloads for spans and std::vector<bool> forward. Encoding
 * checks the room for the whole result before it writes the first byte; decoding reads byte by
 * byte and relies on the buffer's cursor to stop it.
 */
#include "serial_link/BitPacking.h"

#include <limits>

namespace {

template <typename TBits> void EncodeBitsOf(const TBits& ASource, TModbusBuffer& ADest) {
    // A sequence this long cannot fit any buffer; the room check below then refuses it.
    const size_t count = ASource.size();
    const int32_t needed =
        count > static_cast<size_t>(std::numeric_limits<int32_t>::max() - BitsPerByte)
            ? std::numeric_limits<int32_t>::max()
            : DetermineEncodedSize(static_cast<int32_t>(count));
    ADest.CheckAvailableSpace(needed);
    uint8_t accumulator = 0;
    size_t bit = 0;
    for (size_t i = 0; i < count; ++i) {
        if (ASource[i])
            accumulator = static_cast<uint8_t>(accumulator | BitMasks[bit]);
        // The last byte, full or not, is left to the line after the loop: 8 elements end with bit
        // at 8 and one write there, 0 elements with bit at 0 and none.
        if (++bit == BitsPerByte && i + 1 < count) {
            ADest.PutByte(accumulator);
            accumulator = 0;
            bit = 0;
        }
    }
    if (bit > 0)
        ADest.PutByte(accumulator);
}

// Writes through a callback so that std::vector<bool>, which has no span view, shares
// the loop.
template <typename TSetter>
void DecodeBitsInto(TModbusBuffer& ASource, size_t ACount, TSetter ASet) {
    uint8_t accumulator = ASource.GetByte();
    ASource.Seek(smNextByte);
    for (size_t i = 0; i < ACount; ++i) {
        ASet(i, (accumulator & BitMasks[i % BitsPerByte]) != 0);
        // The next byte is fetched only if another element needs it: 8 elements consume one byte,
        // 9 consume two.
        if ((i + 1) % BitsPerByte == 0 && i + 1 < ACount) {
            accumulator = ASource.GetByte();
            ASource.Seek(smNextByte);
        }
    }
}

} // namespace

void EncodeBits(std::span<const bool> Source, TModbusBuffer& Dest) {
    EncodeBitsOf(Source, Dest);
}

void EncodeBits(const std::vector<bool>& Source, TModbusBuffer& Dest) {
    EncodeBitsOf(Source, Dest);
}

void DecodeBits(TModbusBuffer& Source, std::span<bool> Dest) {
    DecodeBitsInto(Source, Dest.size(), [&](size_t i, bool v) { Dest[i] = v; });
}

void DecodeBits(TModbusBuffer& Source, std::vector<bool>& Dest) {
    DecodeBitsInto(Source, Dest.size(), [&](size_t i, bool v) { Dest[i] = v; });
}
