/*
 * Checks how TModbusBuffer keeps its cursor, size (the peak of the data) and capacity in step
 * while frames are put together and read back. A write goes in at the cursor, advances it and
 * raises the size once it passes the old end; a read starts at the cursor and leaves it in place.
 * Seek and SetPosition are bounded by the size, reads and writes by the capacity, so the tests set
 * up each limit separately. Two table-driven suites cover seeks and operations without room, where
 * a refused call must leave the state as it was.
 */
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <array>
#include <functional>

namespace {

TEST(ModbusBuffer, NewBufferIsEmptyWithItsCapacity) {
    TModbusBuffer buffer(256);
    EXPECT_EQ(buffer.Capacity(), 256);
    EXPECT_EQ(buffer.Position(), 0);
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_NE(buffer.StartPtr(), nullptr);
}

TEST(ModbusBuffer, NegativeCapacityIsRefused) {
    ExpectLinkError([] { TModbusBuffer buffer(-1); }, ekBufferSizeInvalid,
                    "Buffer size is invalid (-1)");
}

TEST(ModbusBuffer, WordsTravelInBothByteOrders) {
    TModbusBuffer buffer(256);
    buffer.PutWordHiLo(0x1234);
    EXPECT_EQ(Contents(buffer), (TBytes{0x12, 0x34}));
    EXPECT_EQ(buffer.Position(), 2);
    EXPECT_EQ(buffer.Size(), 2);

    buffer.Seek(smBufStart);
    EXPECT_EQ(buffer.GetWordHiLo(), 0x1234);
    EXPECT_EQ(buffer.GetWordLoHi(), 0x3412);
    EXPECT_EQ(buffer.GetByte(), 0x12);
    EXPECT_EQ(buffer.Position(), 0) << "reads do not move the cursor";

    // The reads left the cursor at 0, so without this seek the next word would overwrite 0x12 0x34
    // instead of following them.
    buffer.Seek(smBufEnd);
    buffer.PutWordLoHi(0xABCD);
    buffer.PutByte(0x7F);
    EXPECT_EQ(Contents(buffer), (TBytes{0x12, 0x34, 0xCD, 0xAB, 0x7F}));
}

TEST(ModbusBuffer, OverwritingInsideTheDataKeepsThePeak) {
    TModbusBuffer buffer(16);
    Fill(buffer, {1, 2, 3, 4, 5});
    // The word covers offsets 1 and 2 and leaves the cursor at 3, short of the old end, so the
    // size stays 5.
    buffer.SetPosition(1);
    buffer.PutWordHiLo(0xAABB);
    EXPECT_EQ(buffer.Position(), 3);
    EXPECT_EQ(Contents(buffer), (TBytes{1, 0xAA, 0xBB, 4, 5}));
    // Writing across the end raises the peak to the cursor.
    buffer.SetPosition(4);
    // Offsets 4 and 5 are written: one byte replaces old data, the other extends it, and the size
    // goes from 5 to 6.
    buffer.PutWordHiLo(0xCCDD);
    EXPECT_EQ(buffer.Size(), 6);
}

TEST(ModbusBuffer, BlocksCopyInAndOutWithoutMovingOnRead) {
    TModbusBuffer buffer(8);
    const std::array<uint8_t, 5> in = {9, 8, 7, 6, 5};
    buffer.PutBlock(in.data(), 5);
    EXPECT_EQ(buffer.Position(), 5);
    buffer.SetPosition(1);
    std::array<uint8_t, 3> out{};
    buffer.GetBlock(out.data(), 3);
    EXPECT_EQ(out, (std::array<uint8_t, 3>{8, 7, 6}));
    EXPECT_EQ(buffer.Position(), 1);
}

struct TSeekCase {
    const char* FName;
    int32_t FStart;
    TSeekMode FMode;
    int32_t FExpected; // -1000 when the seek must fail
    // The target position named in the error text, not clamped to the valid range; read only when
    // FExpected is -1000.
    int32_t FReported;
};

class ModbusBufferSeek : public testing::TestWithParam<TSeekCase> {};

// A buffer of capacity 16 holding 6 bytes.
TEST_P(ModbusBufferSeek, MovesInsideTheDataOnly) {
    const TSeekCase& c = GetParam();
    TModbusBuffer buffer(16);
    Fill(buffer, {1, 2, 3, 4, 5, 6});
    buffer.SetPosition(c.FStart);
    // The limit is the size, not the capacity: a word step from 5 aims at 7, which fits the 16
    // bytes of storage but lies past the 6 bytes of data.
    if (c.FExpected == -1000) {
        ExpectLinkError([&] { buffer.Seek(c.FMode); }, ekBufferPositionInvalid,
                        "Buffer position is invalid (" + std::to_string(c.FReported) + ")");
        EXPECT_EQ(buffer.Position(), c.FStart);
        EXPECT_EQ(buffer.Size(), 6);
    } else {
        buffer.Seek(c.FMode);
        EXPECT_EQ(buffer.Position(), c.FExpected);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModbusBufferSeek,
                         testing::Values(TSeekCase{"StartFromMiddle", 3, smBufStart, 0, 0},
                                         TSeekCase{"EndFromStart", 0, smBufEnd, 6, 0},
                                         TSeekCase{"PriorByte", 3, smPriorByte, 2, 0},
                                         TSeekCase{"NextByte", 3, smNextByte, 4, 0},
                                         TSeekCase{"PriorWord", 3, smPriorWord, 1, 0},
                                         TSeekCase{"NextWordToTheEnd", 4, smNextWord, 6, 0},
                                         TSeekCase{"PriorByteAtStart", 0, smPriorByte, -1000, -1},
                                         TSeekCase{"PriorWordAtOne", 1, smPriorWord, -1000, -1},
                                         TSeekCase{"NextByteAtSize", 6, smNextByte, -1000, 7},
                                         TSeekCase{"NextWordBeforeSize", 5, smNextWord, -1000, 7}),
                         [](const testing::TestParamInfo<TSeekCase>& info) {
                             // GoogleTest makes this part of the test's name, so the names in the
                             // table must be unique and free of spaces and punctuation.
                             return info.param.FName;
                         });

TEST(ModbusBuffer, PositionMayReachSizeButNotPassIt) {
    TModbusBuffer buffer(256);
    Fill(buffer, {1, 2, 3});
    // Fill leaves the cursor at the end already; going back to 0 makes the move to 3 a real one.
    buffer.SetPosition(0);
    buffer.SetPosition(3);
    EXPECT_EQ(buffer.Position(), 3);
    ExpectLinkError([&] { buffer.SetPosition(4); }, ekBufferPositionInvalid,
                    "Buffer position is invalid (4)");
    ExpectLinkError([&] { buffer.SetPosition(-5); }, ekBufferPositionInvalid,
                    "Buffer position is invalid (-5)");
    EXPECT_EQ(buffer.Position(), 3);
}

TEST(ModbusBuffer, SizeMovesInsideTheCapacity) {
    TModbusBuffer buffer(256);
    buffer.SetSize(256);
    EXPECT_EQ(buffer.Size(), 256);
    EXPECT_EQ(buffer.Position(), 0) << "a higher peak leaves the cursor";
    ExpectLinkError([&] { buffer.SetSize(257); }, ekBufferSizeInvalid,
                    "Buffer size is invalid (257)");
    ExpectLinkError([&] { buffer.SetSize(-1); }, ekBufferSizeInvalid,
                    "Buffer size is invalid (-1)");
    EXPECT_EQ(buffer.Size(), 256);
}

TEST(ModbusBuffer, LowerSizePullsTheCursorBackAndHigherSizeExposesStorage) {
    TModbusBuffer buffer(16);
    Fill(buffer, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(buffer.Position(), 6);
    // The cursor stood at 6, beyond the new size, so it is pulled back to 2; raising the size
    // afterwards does not bring it forward again.
    buffer.SetSize(2);
    EXPECT_EQ(buffer.Position(), 2);
    EXPECT_EQ(Contents(buffer), (TBytes{1, 2}));
    buffer.SetSize(5);
    EXPECT_EQ(buffer.Position(), 2);
    EXPECT_EQ(Contents(buffer), (TBytes{1, 2, 3, 4, 5})) << "the old bytes are still stored";
}

TEST(ModbusBuffer, ReadsAreCheckedAgainstTheCapacityNotTheSize) {
    TModbusBuffer buffer(4);
    Fill(buffer, {0xAA, 0xBB});
    EXPECT_EQ(buffer.Position(), 2);
    EXPECT_EQ(buffer.GetByte(), 0x00) << "a fresh buffer's storage is zero";
    EXPECT_EQ(buffer.GetWordHiLo(), 0x0000);
    // From offset 1 the word joins the last stored byte, 0xBB, with the zero just past the size,
    // giving 0xBB00.
    buffer.Seek(smPriorByte);
    EXPECT_EQ(buffer.GetWordHiLo(), 0xBB00);
}

TEST(ModbusBuffer, BlocksOfZeroOrLessDoNothingEvenWhenFull) {
    TModbusBuffer buffer(2);
    Fill(buffer, {1, 2});
    uint8_t sink = 0x55;
    // The cursor is at the capacity, where even one byte would be refused, so these sizes must be
    // accepted without the no-space error.
    for (int32_t size : {0, -1, -1000}) {
        buffer.PutBlock(&sink, size);
        buffer.GetBlock(&sink, size);
    }
    EXPECT_EQ(sink, 0x55);
    EXPECT_EQ(Contents(buffer), (TBytes{1, 2}));
    EXPECT_EQ(buffer.Position(), 2);
}

// Every operation that finds no room leaves cursor, peak and stored bytes as they were.
struct TFailureCase {
    const char* FName;
    int32_t FSize; // in a buffer of capacity 8
    int32_t FPosition;
    std::function<void(TModbusBuffer&)> FOperation;
};

class ModbusBufferFailure : public testing::TestWithParam<TFailureCase> {};

TEST_P(ModbusBufferFailure, LeavesTheBufferUnchanged) {
    const TFailureCase& c = GetParam();
    TModbusBuffer buffer(8);
    buffer.PutBlock("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    // The order matters: the block fills all 8 bytes first, lowering the size keeps them stored,
    // and the position can be set only once the size that bounds it is in place.
    buffer.SetSize(c.FSize);
    buffer.SetPosition(c.FPosition);
    // The copy spans the whole capacity, so a stray write beyond the size shows up too. With
    // PutBlock of 5 bytes at 4, the four bytes that would still fit must not be written either.
    const TBytes storage(buffer.StartPtr(), buffer.StartPtr() + 8);

    ExpectLinkError([&] { c.FOperation(buffer); }, ekBufferNoSpace,
                    "There is not enough space in the buffer to perform the requested action");
    EXPECT_EQ(buffer.Position(), c.FPosition);
    EXPECT_EQ(buffer.Size(), c.FSize);
    EXPECT_EQ(TBytes(buffer.StartPtr(), buffer.StartPtr() + 8), storage);
}

// 0xEE does not occur in the pattern the buffer is filled with, so a partial write cannot go
// unnoticed. Both arrays are at namespace scope, which lets the captureless lambdas below use
// them.
const uint8_t Block[9] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
uint8_t Sink[9];

// Room is counted from the cursor to the capacity of 8: a word at 7 would end at 9, and so would a
// block of 5 at 4.
INSTANTIATE_TEST_SUITE_P(
    NoRoom, ModbusBufferFailure,
    testing::Values(
        TFailureCase{"PutByteAtCapacity", 8, 8, [](TModbusBuffer& b) { b.PutByte(0xEE); }},
        TFailureCase{"PutWordHiLoOneShort", 8, 7, [](TModbusBuffer& b) { b.PutWordHiLo(0xEEEE); }},
        TFailureCase{"PutWordLoHiOneShort", 7, 7, [](TModbusBuffer& b) { b.PutWordLoHi(0xEEEE); }},
        TFailureCase{"PutBlockOneTooLong", 6, 4, [](TModbusBuffer& b) { b.PutBlock(Block, 5); }},
        TFailureCase{"GetByteAtCapacity", 8, 8, [](TModbusBuffer& b) { b.GetByte(); }},
        TFailureCase{"GetWordHiLoOneShort", 8, 7, [](TModbusBuffer& b) { b.GetWordHiLo(); }},
        TFailureCase{"GetWordLoHiOneShort", 8, 7, [](TModbusBuffer& b) { b.GetWordLoHi(); }},
        TFailureCase{"GetBlockLongerThanCapacity", 6, 0,
                     [](TModbusBuffer& b) { b.GetBlock(Sink, 9); }}),
    [](const testing::TestParamInfo<TFailureCase>& info) { return info.param.FName; });

} // namespace
