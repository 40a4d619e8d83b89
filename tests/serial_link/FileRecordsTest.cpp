/*
 * Checks a Modbus file record and the list that holds such records. The central rule is that start
 * plus count may not exceed 10000, so the last register used is at most 9999. Breaking it raises a
 * link error quoting the start, while a negative count or a bad list index raises
 * std::out_of_range. The later tests build on this: a refused change or addition must leave the
 * record or list as it was, and records handed out by the list are compared by address.
 */
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <stdexcept>

namespace {

// One start and count with the verdict expected for them. FName becomes part of the test's name,
// so it must be unique in the suite and hold only letters, digits or underscores.
struct TRangeCase {
    const char* FName;
    uint16_t FStart;
    int32_t FCount;
    bool FValid;
};

class FileRecordRange : public testing::TestWithParam<TRangeCase> {};

TEST_P(FileRecordRange, LastRecordMayNotPass9999) {
    const TRangeCase& c = GetParam();
    if (c.FValid) {
        TModbusFileRecord record(4, c.FStart, c.FCount);
        EXPECT_EQ(record.FileID, 4);
        EXPECT_EQ(record.StartReg(), c.FStart);
        EXPECT_EQ(record.RegCount(), c.FCount);
        // ASSERT leaves the test at the first nonzero register, so the 10000-register case cannot
        // print thousands of failures.
        for (int32_t i = 0; i < c.FCount; ++i)
            ASSERT_EQ(record.GetRegValue(i), 0);
    } else {
        ExpectLinkError([&] { TModbusFileRecord record(4, c.FStart, c.FCount); },
                        ekStartRegIndexInvalid,
                        "Starting register index is invalid (" + std::to_string(c.FStart) + ")");
    }
}

// The pairs sit on both sides of the limit: 9990 + 10 = 10000 passes, 9991 + 10 = 10001 is
// refused. A start of 10000 is accepted with a count of 0 but not with 1.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FileRecordRange,
    testing::Values(
        TRangeCase{"EndsAt9999", 9990, 10, true}, TRangeCase{"EndsAt10000", 9991, 10, false},
        TRangeCase{"EmptyAt10000", 10000, 0, true}, TRangeCase{"OneAt10000", 10000, 1, false},
        TRangeCase{"WholeFile", 0, 10000, true}, TRangeCase{"WholeFilePlusOne", 0, 10001, false},
        // Would wrap in 32-bit arithmetic and slip through the check.
        TRangeCase{"HugeCount", 65535, 2147483647, false}),
    [](const testing::TestParamInfo<TRangeCase>& info) { return info.param.FName; });

TEST(FileRecord, NegativeCountIsARangeError) {
    EXPECT_THROW(TModbusFileRecord(1, 0, -1), std::out_of_range);
    TModbusFileRecord record(1, 0, 2);
    EXPECT_THROW(record.SetRegCount(-3), std::out_of_range);
    EXPECT_EQ(record.RegCount(), 2);
}

TEST(FileRecord, ResizingKeepsValuesAndAddsZeros) {
    TModbusFileRecord record(1, 100, 3);
    for (int32_t i = 0; i < 3; ++i)
        record.SetRegValue(i, static_cast<uint16_t>(10 + i));
    record.SetRegCount(5);
    EXPECT_EQ(std::vector<uint16_t>(record.RegValues().begin(), record.RegValues().end()),
              (std::vector<uint16_t>{10, 11, 12, 0, 0}));
    record.SetRegCount(2);
    EXPECT_EQ(std::vector<uint16_t>(record.RegValues().begin(), record.RegValues().end()),
              (std::vector<uint16_t>{10, 11}));
}

TEST(FileRecord, FailedChangeKeepsRangeAndValues) {
    TModbusFileRecord record(1, 9990, 5);
    record.SetRegValue(4, 0x1234);
    // 9990 + 11 = 10001 is one too many, and so is 9996 + 5 below. The text quotes the current
    // start here, but the refused new start there.
    ExpectLinkError([&] { record.SetRegCount(11); }, ekStartRegIndexInvalid,
                    "Starting register index is invalid (9990)");
    ExpectLinkError([&] { record.SetStartReg(9996); }, ekStartRegIndexInvalid,
                    "Starting register index is invalid (9996)");
    EXPECT_EQ(record.StartReg(), 9990);
    EXPECT_EQ(record.RegCount(), 5);
    EXPECT_EQ(record.GetRegValue(4), 0x1234);
    // 9995 + 5 = 10000 just fits. Values belong to their index and not to a register number: index
    // 4 was register 9994 and is now 9999.
    record.SetStartReg(9995);
    EXPECT_EQ(record.StartReg(), 9995);
    EXPECT_EQ(record.GetRegValue(4), 0x1234);
}

// A record whose range is already invalid cannot be built, so "writing the current
// value does nothing" shows through a record at the very edge: re-writing the start
// of an empty record at 10000 must not fail.
TEST(FileRecord, WritingTheCurrentValueDoesNothing) {
    TModbusFileRecord record(1, 10000, 0);
    record.SetStartReg(10000);
    record.SetRegCount(0);
    EXPECT_EQ(record.StartReg(), 10000);
}

TEST(FileRecord, RegisterIndexIsChecked) {
    TModbusFileRecord record(1, 0, 3);
    // Just below the range, the first index past it (equal to the count), and one far beyond.
    for (int32_t index : {-1, 3, 100}) {
        const std::string text = "Register index is invalid (" + std::to_string(index) + ")";
        ExpectLinkError([&] { record.GetRegValue(index); }, ekRegIndexInvalid, text);
        ExpectLinkError([&] { record.SetRegValue(index, 1); }, ekRegIndexInvalid, text);
    }
}

TEST(FileRecordList, AddsCopiesOfTheCallersValues) {
    TModbusFileRecordList list;
    std::vector<uint16_t> values = {7, 8, 9};
    TModbusFileRecord& record = list.Add(1, 0, values);
    values[0] = 100;
    EXPECT_EQ(record.RegCount(), 3);
    EXPECT_EQ(record.GetRegValue(0), 7);
    EXPECT_EQ(record.GetRegValue(2), 9);
    // The returned reference must be the stored record itself, not a copy of it.
    EXPECT_EQ(&list.GetItem(0), &record);

    TModbusFileRecord& zeros = list.Add(2, 50, 4);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(zeros.GetRegValue(3), 0);
    EXPECT_EQ(zeros.FileID, 2);
}

TEST(FileRecordList, FailedAddLeavesTheListAsItWas) {
    TModbusFileRecordList list;
    list.Add(1, 0, 1);
    ExpectLinkError([&] { list.Add(1, 9999, 2); }, ekStartRegIndexInvalid,
                    "Starting register index is invalid (9999)");
    const std::vector<uint16_t> values(3);
    // The overload taking values gets its count from the vector: 9998 + 3 = 10001.
    ExpectLinkError([&] { list.Add(1, 9998, values); }, ekStartRegIndexInvalid,
                    "Starting register index is invalid (9998)");
    EXPECT_EQ(list.Count(), 1);
}

TEST(FileRecordList, DeleteRemoveAndClear) {
    TModbusFileRecordList list;
    list.Add(1, 0, 1);
    TModbusFileRecord& b = list.Add(2, 0, 1);
    TModbusFileRecord& c = list.Add(3, 0, 1);
    TModbusFileRecord stranger(9, 0, 1);

    EXPECT_EQ(list.Remove(&stranger), -1);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Remove(&b), 1);
    EXPECT_EQ(list.Count(), 2);
    // The reference to c must still name the same object after b is removed; only its index moves,
    // from 2 to 1 and then to 0.
    EXPECT_EQ(&list.GetItem(1), &c);
    list.Delete(0);
    EXPECT_EQ(&list.GetItem(0), &c);
    EXPECT_THROW(list.Delete(1), std::out_of_range);
    EXPECT_THROW(list.GetItem(-1), std::out_of_range);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_THROW(list.GetItem(0), std::out_of_range);
}

} // namespace
