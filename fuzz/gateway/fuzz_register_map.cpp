// Arbitrary bytes as a map file: decoded, split into lines, loaded in both modes and,
// when the map loads, decoded from arbitrary registers under every byte sequence.
#include "common/TextCodec.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
    if (pSize == 0)
        return 0;
    // The first byte picks the mode, the box and the meter.
    const uint8_t control = pData[0];
    const std::string_view bytes(reinterpret_cast<const char*>(pData + 1), pSize - 1);
    std::string text, error;
    TTextEncoding encoding;
    if (!DecodeText(bytes, text, encoding, error))
        return 0;
    const auto lines = SplitLines(text);
    const EMapType mapType = (control & 1) ? mpMKMB : mpNormal;
    const bool float32 = (control & 2) != 0;
    const int meter = (control >> 2) % 5;
    TRegisterMap map;
    const auto result = LoadRegisterMap(lines, mapType, BaseAddress(float32, meter), float32, map);
    if (result != TMapLoadResult::mlLoaded) {
        if (!map.FRegs.empty() || map.FMBRegCount != 0)
            std::abort(); // an invalid map must leave nothing behind
        return 0;
    }
    int32_t count = 0;
    for (const auto& reg : map.FRegs)
        count += RegisterCount(reg.regType, float32);
    if (count != map.FMBRegCount)
        std::abort();
    if (map.FMBRegCount > 4096)
        return 0;
    std::vector<uint16_t> registers(static_cast<size_t>(map.FMBRegCount));
    for (size_t i = 0; i < registers.size(); ++i)
        registers[i] = static_cast<uint16_t>(pData[i % pSize] << 8 | pData[(i * 7) % pSize]);
    std::vector<TGatewayValue> data;
    for (auto sequence : {BS_1_0_3_2, BS_0_1_2_3, BS_2_3_0_1, BS_3_2_1_0})
        if (!DecodeRegisters(map.FRegs, registers,
                             static_cast<uint16_t>(BaseAddress(float32, meter)), sequence, float32,
                             data))
            std::abort();
    // One register short must be refused.
    if (!registers.empty()) {
        registers.pop_back();
        if (DecodeRegisters(map.FRegs, registers, 0, BS_3_2_1_0, float32, data))
            std::abort();
    }
    return 0;
}
