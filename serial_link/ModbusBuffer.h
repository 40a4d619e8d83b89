// The byte block every frame lives in: fixed capacity, a cursor, and a peak that marks
// the end of the valid data. Buffers never grow: the capacity is one maximum frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

enum TSeekMode : uint8_t { smBufStart, smBufEnd, smPriorByte, smNextByte, smPriorWord, smNextWord };

// Put operations store at the cursor and advance it, raising the peak when they pass
// it. Get operations read at the cursor without moving it; decoders read an item and
// then step past it with Seek. Every operation that fails raises ESerialLinkError and
// leaves cursor, peak and stored bytes as they were.
//
// Reads and writes share one room check, made against the capacity rather than Size:
// a read past Size but inside the capacity succeeds and returns what the storage holds
// there (zero in a fresh buffer, else bytes of an earlier frame). Moving the cursor
// past Size is what fails, so a decoder that steps past the received data is caught.
class TModbusBuffer {
public:
    explicit TModbusBuffer(int32_t ACapacity);
    virtual ~TModbusBuffer() = default;
    TModbusBuffer(const TModbusBuffer&) = delete;
    TModbusBuffer& operator=(const TModbusBuffer&) = delete;

    void PutByte(uint8_t Data);
    void PutWordHiLo(uint16_t Data);
    void PutWordLoHi(uint16_t Data);
    // A size of 0 or less does nothing, not even the room check.
    void PutBlock(const void* Buffer, int32_t BlockSize);

    uint8_t GetByte() const;
    uint16_t GetWordHiLo() const;
    uint16_t GetWordLoHi() const;
    // A size of 0 or less does nothing, not even the room check.
    void GetBlock(void* Buffer, int32_t BlockSize) const;

    void Seek(TSeekMode Mode);

    int32_t Capacity() const { return FCapacity; }
    int32_t Position() const { return static_cast<int32_t>(FCurPtr - FStartPtr.get()); }
    void SetPosition(int32_t Value);
    int32_t Size() const { return static_cast<int32_t>(FPeakPtr - FStartPtr.get()); }
    // Moves the peak anywhere inside the capacity; the cursor is pulled back to a lower
    // peak. A higher peak exposes the storage bytes as they are.
    void SetSize(int32_t Value);

    // The storage itself: frame decoding copies raw bytes in through it, then sets Size.
    uint8_t* StartPtr() { return FStartPtr.get(); }
    const uint8_t* StartPtr() const { return FStartPtr.get(); }
    // The valid bytes, 0 up to Size.
    std::span<const uint8_t> Bytes() const {
        return {FStartPtr.get(), static_cast<size_t>(Size())};
    }

    // Checks over the bytes before the cursor: a builder calls them right after its
    // last Put, a checker first moves the cursor to where the received check starts.
    uint16_t CRC16() const;
    uint8_t LRC8() const;

    // Fails with "There is not enough space ..." when fewer than SizeOfData bytes lie
    // between the cursor and the end of the storage.
    void CheckAvailableSpace(int32_t SizeOfData) const;

private:
    void MoveCursor(int64_t ANewPosition);
    void Advance(int32_t ACount);

    int32_t FCapacity;
    uint8_t* FCurPtr = nullptr;
    uint8_t* FPeakPtr = nullptr;
    std::unique_ptr<uint8_t[]> FStartPtr;
};
