#include "tests/serial_link/SerialLinkTestUtils.h"

namespace {

// The table must be right at compile time already; these entries are the well-known
// first and last words of the CRC-16/MODBUS table.
static_assert(CRC16LookupTable[0] == 0x0000);
static_assert(CRC16LookupTable[1] == 0xC0C1);
static_assert(CRC16LookupTable[128] == 0xA001);
static_assert(CRC16LookupTable[255] == 0x4040);

struct TChecksumCase {
    const char* FName;
    TBytes FData;
    uint16_t FCRC;
    uint8_t FLRC;
};

class Checksums : public testing::TestWithParam<TChecksumCase> {};

TEST_P(Checksums, MatchKnownVectors) {
    EXPECT_EQ(ComputeCRC16(GetParam().FData), GetParam().FCRC);
    EXPECT_EQ(ComputeLRC8(GetParam().FData), GetParam().FLRC);
}

// The buffer computes over the bytes before its cursor, not over Size.
TEST_P(Checksums, BufferComputesOverTheBytesBeforeTheCursor) {
    TModbusBuffer buffer(256);
    Fill(buffer, GetParam().FData);
    buffer.PutWordHiLo(0xBEEF); // bytes after the cursor must not count
    buffer.SetPosition(static_cast<int32_t>(GetParam().FData.size()));
    EXPECT_EQ(buffer.CRC16(), GetParam().FCRC);
    EXPECT_EQ(buffer.LRC8(), GetParam().FLRC);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Checksums,
    testing::Values(
        TChecksumCase{"Empty", {}, 0xFFFF, 0x00},
        TChecksumCase{"ReadOneRegister", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84, 0xFB},
        // Travels as C5 CD.
        TChecksumCase{"ReadTenRegisters", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5, 0xF2},
        // The catalogued check value of CRC-16/MODBUS.
        TChecksumCase{"CheckString", BytesOf("123456789"), 0x4B37, 0x23},
        TChecksumCase{"SumWrapsTo0", {0x80, 0x80}, 0xD061, 0x00},
        TChecksumCase{"SingleFF", {0xFF}, 0x00FF, 0x01}),
    [](const testing::TestParamInfo<TChecksumCase>& info) { return info.param.FName; });

TEST(EmitErrorCheck, AppendsCRCLowByteFirstOrTheLRC) {
    TModbusBuffer rtu(256);
    Fill(rtu, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EmitErrorCheck(tmRTU, rtu);
    EXPECT_EQ(Contents(rtu), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));

    TModbusBuffer ascii(255);
    Fill(ascii, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EmitErrorCheck(tmASCII, ascii);
    EXPECT_EQ(Contents(ascii), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}));
}

TEST(EmitErrorCheck, RefusesWithoutRoomAndLeavesTheBufferAlone) {
    TModbusBuffer buffer(7);
    Fill(buffer, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    ExpectLinkError([&] { EmitErrorCheck(tmRTU, buffer); }, ekBufferNoSpace,
                    "There is not enough space in the buffer to perform the requested action");
    EXPECT_EQ(buffer.Size(), 6);
    EmitErrorCheck(tmASCII, buffer);
    EXPECT_EQ(buffer.Size(), 7);
}

} // namespace
