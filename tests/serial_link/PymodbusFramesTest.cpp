// Frames checked against pymodbus, an independent implementation that also speaks
// ASCII framing: our line forms must equal its, and its lines must decode here.
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

namespace {

// What the script printed for one frame: its bytes as they travel on the line, check included, so
// they compare directly with what EncodeFrame produces.
struct TPeerFrames {
    TBytes FASCII, FRTU;
};

// Each pair of digits becomes one byte: "0183" gives {0x01, 0x83}. An odd last digit is dropped,
// an empty string gives no bytes, and a pair that stoi cannot start to parse throws.
TBytes FromHex(const std::string& AHex) {
    TBytes bytes;
    for (size_t i = 0; i + 1 < AHex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs the frame script once; it ends by itself after printing.
const std::map<std::string, TPeerFrames>& PeerFrames() {
    static const std::map<std::string, TPeerFrames> frames = [] {
        std::map<std::string, TPeerFrames> result;
        const std::string command = "/usr/bin/python3 '" PYMODBUS_FRAMES_SCRIPT "' 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        // An empty map is not an error here: each test then fails at its own lookup, which names
        // the frame it misses.
        if (!pipe)
            return result;
        std::string output;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
            output.append(chunk, n);
        std::istringstream lines(output);
        std::string name, ascii, rtu;
        // Every record is three words separated by white space: name, ASCII form, RTU form.
        // Reading stops at the first incomplete record, and a repeated name keeps its last frames.
        while (lines >> name >> ascii >> rtu)
            result[name] = {FromHex(ascii), FromHex(rtu)};
        return result;
    }();
    return frames;
}

const std::vector<bool> Coils = {true, false, true, true, false, false, true, true, true, false};

// Appends the ten coils to a head that already ends in their byte count, 2. Modbus packs the first
// coil into the lowest bit, so they become 0xCD 0x01.
TBytes WithCoils(TBytes AHead) {
    TModbusBuffer buffer(256);
    Fill(buffer, AHead);
    EncodeBits(Coils, buffer);
    return Contents(buffer);
}

// FName is both the key into the script's output and the suffix of the test's name, so it must be
// unique and hold only letters, digits and underscores. FRole is the receiving side: a server
// decodes queries, a client replies.
struct TPeerCase {
    const char* FName;
    TBytes FFrame; // without its check
    TConnectionMode FRole;
};

class PymodbusFrames : public testing::TestWithParam<TPeerCase> {};

TEST_P(PymodbusFrames, LineFormsAgreeInBothFramings) {
    const auto found = PeerFrames().find(GetParam().FName);
    ASSERT_NE(found, PeerFrames().end()) << "pymodbus gave no frame " << GetParam().FName;
    for (TTransmissionMode mode : {tmRTU, tmASCII}) {
        const TBytes& peerLine = mode == tmRTU ? found->second.FRTU : found->second.FASCII;
        TModbusBuffer frame(DetermineMaximumFrameSize(mode));
        Fill(frame, GetParam().FFrame);
        // The check has to be in the frame before encoding, because the peer's line carries it
        // too.
        EmitErrorCheck(mode, frame);
        TBytes line(static_cast<size_t>(DetermineInterimBufferSize(mode)));
        // The line starts at the largest size the mode may need and shrinks to the bytes written,
        // so the comparison sees no padding.
        line.resize(EncodeFrame(mode, frame, line));
        EXPECT_EQ(line, peerLine) << "mode " << int(mode);

        TModbusBuffer decoded(DetermineMaximumFrameSize(mode));
        // Decodes the peer's bytes rather than our own, so a mistake shared by our encoder and
        // decoder cannot cancel out.
        EXPECT_TRUE(DecodeFrame(mode, GetParam().FRole, peerLine, decoded)) << "mode " << int(mode);
        EXPECT_EQ(Contents(decoded), Contents(frame));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PymodbusFrames,
    testing::Values(
        TPeerCase{"read_holding_query", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, cmServer},
        TPeerCase{"read_holding_query_high", {0xF7, 0x03, 0xFF, 0x80, 0x00, 0x7D}, cmServer},
        TPeerCase{
            "read_holding_reply", {0x01, 0x03, 0x06, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0xA0}, cmClient},
        TPeerCase{"write_registers_query",
                  {0x11, 0x10, 0x00, 0x07, 0x00, 0x02, 0x04, 0x01, 0x02, 0xA0, 0xB0},
                  cmServer},
        TPeerCase{"write_coils_query", WithCoils({0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02}),
                  cmMonitor},
        TPeerCase{"read_coils_reply", WithCoils({0x02, 0x01, 0x02}), cmClient},
        TPeerCase{"exception_reply", {0x01, 0x83, 0x02}, cmClient},
        TPeerCase{"gateway_exception_reply", {0x01, 0x83, 0x0B}, cmClient}),
    [](const testing::TestParamInfo<TPeerCase>& info) { return info.param.FName; });

// The gateway's own exception code arrives as seUnknown with its raw value, in both framings.
TEST(PymodbusFrames, GatewayExceptionReplyIsRecognised) {
    const auto found = PeerFrames().find("gateway_exception_reply");
    ASSERT_NE(found, PeerFrames().end());
    for (TTransmissionMode mode : {tmRTU, tmASCII}) {
        TModbusBuffer reply(DetermineMaximumFrameSize(mode));
        ASSERT_TRUE(DecodeFrame(mode, cmClient,
                                mode == tmRTU ? found->second.FRTU : found->second.FASCII, reply));
        EXPECT_TRUE(IsExceptionReply(mode, reply));
        // Both results start at values other than the expected ones, so a call that leaves them
        // untouched fails the test.
        TServerException exception = seIllegalCommand;
        uint8_t code = 0;
        AcquireServerException(reply, exception, code);
        EXPECT_EQ(exception, seUnknown);
        EXPECT_EQ(code, 11);
    }
}

} // namespace
