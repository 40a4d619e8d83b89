// Cost of the per-frame work of the serial link: the checksums and the line codecs on
// the largest frames.
#include "serial_link/SerialLink.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Leaves room for the error check while filling, then appends it last, so the finished frame has
// the mode's maximum size and a check that matches its bytes. The loop counts from zero, not from
// what the frame holds, so AFrame must come in empty.
void FillLargest(TTransmissionMode AMode, TModbusBuffer& AFrame) {
    const int32_t size = DetermineMaximumFrameSize(AMode);
    for (int32_t i = 0; i < size - DetermineErrorCheckSize(AMode); ++i)
        AFrame.PutByte(static_cast<uint8_t>(i * 31));
    EmitErrorCheck(AMode, AFrame);
}

void BM_CRC16_256(benchmark::State& state) {
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(ComputeCRC16(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_CRC16_256);

void BM_EncodeFrame(benchmark::State& state) {
    // The registration below passes the mode as the argument, so one function times both codecs.
    const auto mode = static_cast<TTransmissionMode>(state.range(0));
    TModbusBuffer frame(DetermineMaximumFrameSize(mode));
    FillLargest(mode, frame);
    std::vector<uint8_t> line(static_cast<size_t>(DetermineInterimBufferSize(mode)));
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeFrame(mode, frame, line));
}
BENCHMARK(BM_EncodeFrame)->Arg(tmRTU)->Arg(tmASCII);

void BM_DecodeFrame(benchmark::State& state) {
    const auto mode = static_cast<TTransmissionMode>(state.range(0));
    TModbusBuffer frame(DetermineMaximumFrameSize(mode));
    FillLargest(mode, frame);
    std::vector<uint8_t> line(static_cast<size_t>(DetermineInterimBufferSize(mode)));
    // The buffer starts at its largest size and is cut to the encoded length, because DecodeFrame
    // gets the whole vector as the received line.
    line.resize(EncodeFrame(mode, frame, line));
    TModbusBuffer decoded(DetermineMaximumFrameSize(mode));
    for (auto _ : state) {
        // Without this check a rejected frame would be timed as if it had been decoded.
        if (!DecodeFrame(mode, cmClient, line, decoded))
            state.SkipWithError("largest frame did not decode");
    }
}
BENCHMARK(BM_DecodeFrame)->Arg(tmRTU)->Arg(tmASCII);

void BM_DecodeBits_2008(benchmark::State& state) {
    TModbusBuffer frame(MaxFrameADUSizeRTU);
    // 251 bytes hold exactly the 2008 bits asked for below (251 * 8).
    for (int i = 0; i < 251; ++i)
        frame.PutByte(static_cast<uint8_t>(i * 7));
    std::vector<bool> bits(2008);
    for (auto _ : state) {
        // Filling leaves the position behind the last byte, so each pass has to start again at the
        // first.
        frame.SetPosition(0);
        DecodeBits(frame, bits);
        benchmark::DoNotOptimize(bits);
    }
}
BENCHMARK(BM_DecodeBits_2008);

} // namespace

BENCHMARK_MAIN();
