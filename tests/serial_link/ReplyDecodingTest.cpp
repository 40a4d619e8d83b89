// Reply checks over query and reply bytes, with no line, no connection and no client.
// Only core symbols may be used here: the executable links serial_link_core alone.
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <functional>
#include <ostream>

namespace {

// Checks reply decoding and reply classification as two tables of cases run through parameterised
// tests. For decoding, the error check is appended to the listed bytes, a wrapped decoder runs on
// both frames, and its result is flattened to a string so that result types with different fields
// can share one table and one comparison. The class of the reply travels beside that string, since
// a decoder may lower a normal reply to an unmatched one. Classification works a step earlier, on
// whole frames, and yields the class together with the exception details.
TBytes WithCheck(TBytes ABytes) {
    // The CRC is taken before either check byte is appended, so it covers the message body alone.
    // ABytes is a by-value copy, which leaves the table's own bytes unchanged.
    const uint16_t crc = ComputeCRC16(ABytes);
    // RTU sends the CRC low byte first, unlike the high-byte-first words in the body: a CRC of
    // 0x1234 is appended as 0x34, 0x12. Swapping these two pushes would give frames with a wrong
    // check.
    ABytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    ABytes.push_back(static_cast<uint8_t>(crc >> 8));
    return ABytes;
}

// Renders a sequence as decimal numbers with commas between them, and an empty one as an empty
// string. Bytes come out as numbers rather than characters because std::to_string promotes them to
// int, so 0x42 reads as 66.
template <typename T> std::string Join(const T& AValues) {
    std::string text;
    // Whether a comma is needed is judged from the text so far. That works because std::to_string
    // never returns an empty string, so the text is empty just before the first value.
    for (const auto& v : AValues)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// Renders a record as file@start:values, with semicolons between records. File 4 from register 1
// holding 0x0102 and 0x0304 becomes "4@1:258,772".
std::string Records(const TModbusFileRecordList& AList) {
    std::string text;
    for (int32_t i = 0; i < AList.Count(); ++i) {
        const auto& r = AList.GetItem(i);
        // The separator depends on the index, so the first record gets none and later ones are
        // preceded by a semicolon.
        text += (i ? ";" : "") + std::to_string(r.FileID) + "@" + std::to_string(r.StartReg()) +
                ":" + Join(r.RegValues());
    }
    return text;
}

// The bit count is printed apart from the values, so a wrong count shows up even when the list is
// right, and the other way round. The table's expected strings depend on this exact layout, as
// they do for the other overloads.
std::string Text(const TBitsReply& R) {
    return std::to_string(R.StartBit) + ":" + std::to_string(R.BitCount) + ":" + Join(R.Values);
}
std::string Text(const TRegistersReply& R) {
    return std::to_string(R.StartReg) + ":" + std::to_string(R.RegCount) + ":" + Join(R.Values);
}
// The coil value prints as 0 or 1, not as the word on the line: a query carrying 0xFF00 for coil 9
// gives "9:1".
std::string Text(const TSingleCoilReply& R) {
    return std::to_string(R.BitAddr) + ":" + std::to_string(R.BitValue);
}
std::string Text(const TSingleRegisterReply& R) {
    return std::to_string(R.RegAddr) + ":" + std::to_string(R.RegValue);
}
// The values are the bits of the status byte, lowest first: 0x6D is 01101101 in binary and gives
// "1,0,1,1,0,1,1,0".
std::string Text(const TExceptionStatusReply& R) {
    return Join(R.Values);
}
// Action prints as the number of its enumerator, which is not the sub-function code on the line:
// the table pairs sub-function 0x0B with 6 and sub-function 1 with 2. Keep this in mind when
// adding a diagnostics case.
std::string Text(const TDiagnosticsReply& R) {
    return std::to_string(R.Action) + ":" + std::to_string(R.Result);
}
// Count is the number the reply promised, while Data holds what arrived. Printing both lets a
// short reply be told apart: a promise of 4 with two bytes present gives "4:66,255".
std::string Text(const TServerIDReply& R) {
    return std::to_string(R.Count) + ":" + Join(R.Data);
}
std::string Text(const TFileRecordReply& R) {
    return Records(R.Records);
}
// Both masks print in decimal, so 0xF2 and 0x25 for register 4 give "4:242:37".
std::string Text(const TMaskWriteReply& R) {
    return std::to_string(R.RegAddr) + ":" + std::to_string(R.AndMask) + ":" +
           std::to_string(R.OrMask);
}
// The part before the bar is what was read and the part after it what was written. Reading 1 and 2
// from register 3 while writing 0x1234 to register 14 gives "3:2:1,2|14:1:4660".
std::string Text(const TReadWriteRegistersReply& R) {
    return std::to_string(R.StartRead) + ":" + std::to_string(R.CountRead) + ":" + Join(R.Read) +
           "|" + std::to_string(R.StartWrite) + ":" + std::to_string(R.CountWrite) + ":" +
           Join(R.Written);
}

// Each decoder's result as text: what the client's event would be handed.
using TDecoder =
    std::function<std::string(TFrameBytes, TFrameBytes, TServerReply, TServerReply& AReply)>;

// Hides the decoder's own result type behind TDecoder, so decoders with unrelated results fit one
// table column. A result needs a Reply member and a Text overload. The overloads stand above this
// template so that the unqualified call to Text finds them.
template <typename F> TDecoder Decoder(F ADecode) {
    return [ADecode](TFrameBytes AQuery, TFrameBytes AReply, TServerReply AReceived,
                     TServerReply& AOut) {
        const auto r = ADecode(AQuery, AReply, AReceived);
        // The class leaves through the reference parameter because the return value is already
        // taken by the text.
        AOut = r.Reply;
        return Text(r);
    };
}

// Every decoder but the file-record write takes the RTU check size.
#define RTU_DECODER(F)                                                                             \
    Decoder([](TFrameBytes Q, TFrameBytes R, TServerReply S) { return F(Q, R, S, 2); })

// One row of the decoding table. Query and Reply are written as address, function code and data,
// so a row can be read without working out a CRC.
struct TDecodeCase {
    // Also serves as the suffix of the generated test name, so it must be unique within the table
    // and made of characters GoogleTest accepts there, such as letters and digits.
    const char* Name;
    TDecoder Decode;
    TBytes Query; // without the check: appended
    TBytes Reply; // without the check: appended
    // The class the reply holds before decoding. With srNone or srExceptionReply the rows expect
    // it to come back unchanged and the register values to stay zero, even where the reply carries
    // data.
    TServerReply Received;
    TServerReply Expected;
    // The expected output of the Text overload for the decoder's result type. It is compared
    // exactly, separators included.
    std::string Values;
};

// GoogleTest finds this overload when it prints a parameter. Without it, a failure would show the
// bytes of the struct instead of the case name.
void PrintTo(const TDecodeCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class DecodeReply : public testing::TestWithParam<TDecodeCase> {};

// Runs once per table row. The text and the class are checked with EXPECT rather than ASSERT, so a
// row that gets both wrong reports both.
TEST_P(DecodeReply, ReturnsTheValuesAndTheClass) {
    const auto& c = GetParam();
    const TBytes query = WithCheck(c.Query);
    const TBytes reply = WithCheck(c.Reply);
    // The decoder overwrites this through its reference parameter, so the comparison of result has
    // to come after the call to Decode.
    TServerReply result = srNone;
    EXPECT_EQ(c.Decode(query, reply, c.Received, result), c.Values);
    EXPECT_EQ(result, c.Expected);
}

// Bits are listed lowest first within a byte: 0xCD, 0x01 with a count of 10 gives 1,0,1,1,0,0,1,1
// and then 1,0. Register words are high byte first, so 0x12, 0x34 is 4660. Unmatched rows still
// pin their values: a wrong byte count for coils leaves ten zeros, while a register reply cut
// short keeps the register that arrived, giving "4660,0". For writes, the expected values are
// those of the query.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeReply,
    testing::Values(TDecodeCase{"ReadCoils",
                                RTU_DECODER(DecodeReadBitsReply),
                                {1, 1, 0, 19, 0, 10},
                                {1, 1, 2, 0xCD, 0x01},
                                srNormalReply,
                                srNormalReply,
                                "19:10:1,0,1,1,0,0,1,1,1,0"},
                    TDecodeCase{"ReadCoilsWithAByteCountOff",
                                RTU_DECODER(DecodeReadBitsReply),
                                {1, 1, 0, 19, 0, 10},
                                {1, 1, 1, 0xCD},
                                srNormalReply,
                                srUnmatchedReply,
                                "19:10:0,0,0,0,0,0,0,0,0,0"},
                    TDecodeCase{"ReadRegisters",
                                RTU_DECODER(DecodeReadRegistersReply),
                                {1, 3, 0, 100, 0, 2},
                                {1, 3, 4, 0x12, 0x34, 0xAB, 0xCD},
                                srNormalReply,
                                srNormalReply,
                                "100:2:4660,43981"},
                    // The byte count promises two registers, one arrives: its check is no data.
                    TDecodeCase{"ReadRegistersShortOfItsCount",
                                RTU_DECODER(DecodeReadRegistersReply),
                                {1, 3, 0, 100, 0, 2},
                                {1, 3, 4, 0x12, 0x34},
                                srNormalReply,
                                srUnmatchedReply,
                                "100:2:4660,0"},
                    TDecodeCase{"ReadRegistersNotReadWithoutANormalReply",
                                RTU_DECODER(DecodeReadRegistersReply),
                                {1, 4, 0, 7, 0, 1},
                                {1, 4, 2, 0x12, 0x34},
                                srNone,
                                srNone,
                                "7:1:0"},
                    TDecodeCase{"ExceptionReplyPassesThrough",
                                RTU_DECODER(DecodeReadRegistersReply),
                                {1, 3, 0, 0, 0, 1},
                                {1, 0x83, 2},
                                srExceptionReply,
                                srExceptionReply,
                                "0:1:0"},
                    TDecodeCase{"WriteSingleCoil",
                                RTU_DECODER(DecodeWriteSingleCoilReply),
                                {1, 5, 0, 9, 0xFF, 0},
                                {1, 5, 0, 9, 0xFF, 0},
                                srNormalReply,
                                srNormalReply,
                                "9:1"},
                    TDecodeCase{"WriteSingleCoilEchoingAnotherValue",
                                RTU_DECODER(DecodeWriteSingleCoilReply),
                                {1, 5, 0, 9, 0xFF, 0},
                                {1, 5, 0, 9, 0, 0},
                                srNormalReply,
                                srUnmatchedReply,
                                "9:1"},
                    TDecodeCase{"WriteSingleRegister",
                                RTU_DECODER(DecodeWriteSingleRegisterReply),
                                {1, 6, 0, 2, 0xBE, 0xEF},
                                {1, 6, 0, 2, 0xBE, 0xEF},
                                srNormalReply,
                                srNormalReply,
                                "2:48879"},
                    TDecodeCase{"ReadExceptionStatus",
                                RTU_DECODER(DecodeExceptionStatusReply),
                                {1, 7},
                                {1, 7, 0x6D},
                                srNormalReply,
                                srNormalReply,
                                "1,0,1,1,0,1,1,0"},
                    TDecodeCase{"DiagnosticsEchoesItsData",
                                RTU_DECODER(DecodeDiagnosticsReply),
                                {1, 8, 0, 0, 0xA5, 0x37},
                                {1, 8, 0, 0, 0xA5, 0x37},
                                srNormalReply,
                                srNormalReply,
                                "0:0"},
                    TDecodeCase{"DiagnosticsWithOtherData",
                                RTU_DECODER(DecodeDiagnosticsReply),
                                {1, 8, 0, 0, 0xA5, 0x37},
                                {1, 8, 0, 0, 0xA5, 0x38},
                                srNormalReply,
                                srUnmatchedReply,
                                "0:0"},
                    TDecodeCase{"DiagnosticsCounter",
                                RTU_DECODER(DecodeDiagnosticsReply),
                                {1, 8, 0, 0x0B, 0, 0},
                                {1, 8, 0, 0x0B, 0x01, 0x02},
                                srNormalReply,
                                srNormalReply,
                                "6:258"},
                    TDecodeCase{"DiagnosticsRestartClearingTheLog",
                                RTU_DECODER(DecodeDiagnosticsReply),
                                {1, 8, 0, 1, 0xFF, 0},
                                {1, 8, 0, 1, 0xFF, 0},
                                srNormalReply,
                                srNormalReply,
                                "2:0"},
                    TDecodeCase{"WriteMultipleCoilsKeepsTheWrittenBits",
                                RTU_DECODER(DecodeWriteMultipleCoilsReply),
                                {1, 15, 0, 0x13, 0, 10, 2, 0xCD, 0x01},
                                {1, 15, 0, 0x13, 0, 10},
                                srNormalReply,
                                srNormalReply,
                                "19:10:1,0,1,1,0,0,1,1,1,0"},
                    TDecodeCase{"WriteMultipleRegistersWithAnotherCount",
                                RTU_DECODER(DecodeWriteMultipleRegistersReply),
                                {1, 16, 0, 1, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD},
                                {1, 16, 0, 1, 0, 1},
                                srNormalReply,
                                srUnmatchedReply,
                                "1:2:4660,43981"},
                    TDecodeCase{"ReportServerID",
                                RTU_DECODER(DecodeReportServerIDReply),
                                {1, 17},
                                {1, 17, 3, 0x42, 0xFF, 7},
                                srNormalReply,
                                srNormalReply,
                                "3:66,255,7"},
                    TDecodeCase{"ReportServerIDShortOfItsCount",
                                RTU_DECODER(DecodeReportServerIDReply),
                                {1, 17},
                                {1, 17, 4, 0x42, 0xFF},
                                srNormalReply,
                                srUnmatchedReply,
                                "4:66,255"},
                    TDecodeCase{"ReadFileRecord",
                                RTU_DECODER(DecodeReadFileRecordReply),
                                {1, 20, 7, 6, 0, 4, 0, 1, 0, 2},
                                {1, 20, 6, 5, 6, 0x01, 0x02, 0x03, 0x04},
                                srNormalReply,
                                srNormalReply,
                                "4@1:258,772"},
                    TDecodeCase{"ReadFileRecordWithAnotherReferenceType",
                                RTU_DECODER(DecodeReadFileRecordReply),
                                {1, 20, 7, 6, 0, 4, 0, 1, 0, 2},
                                {1, 20, 6, 5, 7, 0x01, 0x02, 0x03, 0x04},
                                srNormalReply,
                                srUnmatchedReply,
                                "4@1:0,0"},
                    TDecodeCase{"WriteFileRecordEchoed",
                                Decoder([](TFrameBytes Q, TFrameBytes R, TServerReply S) {
                                    // The plain lambda is needed because this decoder is called
                                    // without a check size. In the bytes, 11 counts the 7 bytes
                                    // describing the record and its 4 data bytes; file 4, register
                                    // 7 and length 2 follow the reference type 6.
                                    return DecodeWriteFileRecordReply(Q, R, S);
                                }),
                                {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
                                {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
                                srNormalReply,
                                srNormalReply,
                                "4@7:258,772"},
                    TDecodeCase{"WriteFileRecordNotEchoed",
                                Decoder([](TFrameBytes Q, TFrameBytes R, TServerReply S) {
                                    // The reply differs from the query in its last byte alone, 5
                                    // against 4. The class drops to unmatched, yet the expected
                                    // text still ends in 772 (0x0304), not 773, so the values must
                                    // come from the query.
                                    return DecodeWriteFileRecordReply(Q, R, S);
                                }),
                                {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
                                {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 5},
                                srNormalReply,
                                srUnmatchedReply,
                                "4@7:258,772"},
                    TDecodeCase{"MaskWriteRegister",
                                RTU_DECODER(DecodeMaskWriteRegisterReply),
                                {1, 22, 0, 4, 0, 0xF2, 0, 0x25},
                                {1, 22, 0, 4, 0, 0xF2, 0, 0x25},
                                srNormalReply,
                                srNormalReply,
                                "4:242:37"},
                    TDecodeCase{"ReadWriteRegisters",
                                RTU_DECODER(DecodeReadWriteRegistersReply),
                                {1, 23, 0, 3, 0, 2, 0, 14, 0, 1, 2, 0x12, 0x34},
                                {1, 23, 4, 0, 1, 0, 2},
                                srNormalReply,
                                srNormalReply,
                                "3:2:1,2|14:1:4660"},
                    TDecodeCase{"ReadWriteRegistersWithAnotherCount",
                                RTU_DECODER(DecodeReadWriteRegistersReply),
                                {1, 23, 0, 3, 0, 2, 0, 14, 0, 1, 2, 0x12, 0x34},
                                {1, 23, 2, 0, 1},
                                srNormalReply,
                                srUnmatchedReply,
                                "3:2:0,0|14:1:4660"}),
    [](const testing::TestParamInfo<TDecodeCase>& AInfo) { return AInfo.param.Name; });

// An unknown sub-function raises an error instead of lowering the class, so it cannot be a table
// row. The reply echoes the query and is passed as normal, which leaves sub-function 0x99 as the
// reason for the failure. Plain tests may share the DecodeReply name because the table's tests run
// under the "Table/" prefix.
TEST(DecodeReply, RefusesADiagnosticsQueryWithAnUnknownSubFunction) {
    const TBytes query = WithCheck({1, 8, 0, 0x99, 0, 0});
    const TBytes reply = WithCheck({1, 8, 0, 0x99, 0, 0});
    ExpectLinkError([&] { DecodeDiagnosticsReply(query, reply, srNormalReply, 2); },
                    ekDiagnosticActionUnknown, "Diagnostic action was not recognized");
}

// The ASCII check is one byte: a reply read with the RTU size would lose a data byte.
TEST(DecodeReply, CutsTheErrorCheckItIsGiven) {
    // The checks are written out because WithCheck would append a two-byte CRC. An LRC is the
    // negated byte sum: 1+3+0+0+0+1 is 5, which gives 0xFB, and the reply sums to 0x4C, which
    // gives 0xB4.
    const TBytes query{1, 3, 0, 0, 0, 1, 0xFB};
    const TBytes reply{1, 3, 2, 0x12, 0x34, 0xB4};
    EXPECT_EQ(DecodeReadRegistersReply(query, reply, srNormalReply, 1).Reply, srNormalReply);
    EXPECT_EQ(DecodeReadRegistersReply(query, reply, srNormalReply, 1).Values, TRegValues{0x1234});
    // The same reply cut by two bytes leaves 1, 3, 2, 0x12: one data byte where the byte count
    // promises two, hence unmatched.
    EXPECT_EQ(DecodeReadRegistersReply(query, reply, srNormalReply, 2).Reply, srUnmatchedReply);
}

// One row of the classification table. Unlike the decoding rows, both frames carry their check
// here, since its length depends on Mode and the test passes the bytes on as they are.
struct TClassifyCase {
    const char* Name;
    TTransmissionMode Mode;
    TBytes Query;
    TBytes Reply; // as decoded, check included
    // When true, a reply from an address other than the query's is accepted as normal; when false,
    // it is classed as unexpected.
    bool Promiscuous;
    TServerReply Expected;
    TServerException Exception;
    // The raw code from the reply, kept even when it has no named exception: code 11 is expected
    // as seUnknown with 11. Rows that are not exceptions expect seUnknown with 0, so the code and
    // the class tell the two apart.
    uint8_t ExceptionCode;
};

void PrintTo(const TClassifyCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class ClassifyReplies : public testing::TestWithParam<TClassifyCase> {};

// Compares all three fields in each row, so a normal reply must also come back without leftover
// exception details.
TEST_P(ClassifyReplies, AsTheWorkerDoes) {
    const auto& c = GetParam();
    const TReplyClass result = ClassifyReply(c.Mode, c.Query, c.Reply, c.Promiscuous);
    EXPECT_EQ(result.Reply, c.Expected);
    EXPECT_EQ(result.Exception, c.Exception);
    EXPECT_EQ(result.ExceptionCode, c.ExceptionCode);
}

// An exception reply repeats the function code with the top bit set, so 3 becomes 0x83, followed
// by one code byte. With the check that makes 5 bytes in RTU and 4 in ASCII, where the LRC of 1,
// 0x83, 4 is 0x78. A foreign address gives srUnexpectedReply, while the right address with another
// function code gives srUnmatchedReply.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyReplies,
    testing::Values(
        TClassifyCase{"Normal", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}), WithCheck({1, 3, 2, 0, 7}),
                      false, srNormalReply, seUnknown, 0},
        TClassifyCase{"OtherAddress", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}),
                      WithCheck({2, 3, 2, 0, 7}), false, srUnexpectedReply, seUnknown, 0},
        TClassifyCase{"OtherAddressTakenWhenPromiscuous", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}),
                      WithCheck({2, 3, 2, 0, 7}), true, srNormalReply, seUnknown, 0},
        TClassifyCase{"OtherFunctionCode", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}),
                      WithCheck({1, 4, 2, 0, 7}), false, srUnmatchedReply, seUnknown, 0},
        TClassifyCase{"Exception", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}), WithCheck({1, 0x83, 2}),
                      false, srExceptionReply, seIllegalDataAddress, 2},
        TClassifyCase{"GatewayException", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}),
                      WithCheck({1, 0x83, 11}), false, srExceptionReply, seUnknown, 11},
        // One byte longer than an exception reply: a normal reply whatever its code says.
        TClassifyCase{"ExceptionCodeInALongerReply", tmRTU, WithCheck({1, 3, 0, 0, 0, 1}),
                      WithCheck({1, 0x83, 2, 0}), false, srNormalReply, seUnknown, 0},
        TClassifyCase{"AsciiException",
                      tmASCII,
                      {1, 3, 0, 0, 0, 1, 0xFB},
                      {1, 0x83, 4, 0x78},
                      false,
                      srExceptionReply,
                      seServerFailure,
                      4}),
    [](const testing::TestParamInfo<TClassifyCase>& AInfo) { return AInfo.param.Name; });

} // namespace
