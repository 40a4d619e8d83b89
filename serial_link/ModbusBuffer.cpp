/*
 * Stores and fetches frame bytes through one cursor into a fixed heap block, with a second pointer
 * marking the end of the valid data. Puts check the room, store, and then go through Advance,
 * which lifts the peak; relative seeks and SetPosition go through MoveCursor, which refuses to
 * leave the valid range. Together they keep start <= cursor <= peak <= start plus capacity, which
 * the pointer arithmetic and the checksums rely on.
 */
#include "serial_link/ModbusBuffer.h"

#include "serial_link/Checksums.h"
#include "serial_link/SerialLinkErrors.h"

#include <cstring>

TModbusBuffer::TModbusBuffer(int32_t ACapacity) : FCapacity(ACapacity) {
    // This test has to precede the allocation, because a negative capacity cast to size_t would
    // turn into a huge size.
    if (ACapacity < 0)
        SerialLinkError(ekBufferSizeInvalid, ACapacity);
    // Zero-filled so that a read past the data never sees indeterminate memory.
    FStartPtr = std::make_unique<uint8_t[]>(static_cast<size_t>(ACapacity));
    FCurPtr = FStartPtr.get();
    FPeakPtr = FStartPtr.get();
}

void TModbusBuffer::CheckAvailableSpace(int32_t SizeOfData) const {
    // The cursor never passes the capacity, so the subtraction cannot overflow: with a capacity of
    // 256 and the cursor at 255, one byte passes and a word fails.
    if (FCapacity - Position() < SizeOfData)
        SerialLinkError(ekBufferNoSpace);
}

void TModbusBuffer::Advance(int32_t ACount) {
    FCurPtr += ACount;
    if (FCurPtr > FPeakPtr)
        FPeakPtr = FCurPtr;
}

void TModbusBuffer::PutByte(uint8_t Data) {
    CheckAvailableSpace(1);
    FCurPtr[0] = Data;
    Advance(1);
}

void TModbusBuffer::PutWordHiLo(uint16_t Data) {
    // Checking both bytes up front means a word is never half written.
    CheckAvailableSpace(2);
    FCurPtr[0] = static_cast<uint8_t>(Data >> 8);
    FCurPtr[1] = static_cast<uint8_t>(Data);
    Advance(2);
}

void TModbusBuffer::PutWordLoHi(uint16_t Data) {
    CheckAvailableSpace(2);
    FCurPtr[0] = static_cast<uint8_t>(Data);
    FCurPtr[1] = static_cast<uint8_t>(Data >> 8);
    Advance(2);
}

void TModbusBuffer::PutBlock(const void* Buffer, int32_t BlockSize) {
    if (BlockSize <= 0)
        return;
    CheckAvailableSpace(BlockSize);
    // memmove allows the source to overlap the storage, for instance a block taken from StartPtr.
    std::memmove(FCurPtr, Buffer, static_cast<size_t>(BlockSize));
    Advance(BlockSize);
}

uint8_t TModbusBuffer::GetByte() const {
    CheckAvailableSpace(1);
    return FCurPtr[0];
}

uint16_t TModbusBuffer::GetWordHiLo() const {
    CheckAvailableSpace(2);
    return static_cast<uint16_t>((FCurPtr[0] << 8) | FCurPtr[1]);
}

uint16_t TModbusBuffer::GetWordLoHi() const {
    CheckAvailableSpace(2);
    return static_cast<uint16_t>((FCurPtr[1] << 8) | FCurPtr[0]);
}

void TModbusBuffer::GetBlock(void* Buffer, int32_t BlockSize) const {
    if (BlockSize <= 0)
        return;
    CheckAvailableSpace(BlockSize);
    std::memmove(Buffer, FCurPtr, static_cast<size_t>(BlockSize));
}

void TModbusBuffer::Seek(TSeekMode Mode) {
    switch (Mode) {
    case smBufStart:
        FCurPtr = FStartPtr.get();
        return;
    case smBufEnd:
        FCurPtr = FPeakPtr;
        return;
    case smPriorByte:
        MoveCursor(int64_t{Position()} - 1);
        return;
    case smNextByte:
        MoveCursor(int64_t{Position()} + 1);
        return;
    case smPriorWord:
        MoveCursor(int64_t{Position()} - 2);
        return;
    case smNextWord:
        MoveCursor(int64_t{Position()} + 2);
        return;
    }
    // Reached only by a Mode value outside the enumerators, since each case returns.
    InternalError();
}

void TModbusBuffer::SetPosition(int32_t Value) {
    MoveCursor(Value);
}

// Computed in 64 bits so that a step past the largest capacity reports the true value.
void TModbusBuffer::MoveCursor(int64_t ANewPosition) {
    if (ANewPosition == Position())
        return;
    if (ANewPosition < 0 || ANewPosition > Size())
        SerialLinkError(ekBufferPositionInvalid, ANewPosition);
    FCurPtr = FStartPtr.get() + ANewPosition;
}

void TModbusBuffer::SetSize(int32_t Value) {
    if (Value == Size())
        return;
    if (Value < 0 || Value > FCapacity)
        SerialLinkError(ekBufferSizeInvalid, Value);
    FPeakPtr = FStartPtr.get() + Value;
    // With the cursor at 10, a new size of 6 also moves the cursor to 6, keeping it within the
    // peak.
    if (FCurPtr > FPeakPtr)
        FCurPtr = FPeakPtr;
}

uint16_t TModbusBuffer::CRC16() const {
    return ComputeCRC16({FStartPtr.get(), static_cast<size_t>(Position())});
}

uint8_t TModbusBuffer::LRC8() const {
    return ComputeLRC8({FStartPtr.get(), static_cast<size_t>(Position())});
}
