// The maps shipped in data/ must load, use every value type and fit one poll
// (124 registers) in every mode.
#include "gateway/registers/RegisterMap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct TShippedCase {
    const char* FFile;
    EMapType FMapType;
};

class ShippedMapTest : public testing::TestWithParam<TShippedCase> {};

TEST_P(ShippedMapTest, LoadsAndFitsOnePoll) {
    const auto& c = GetParam();
    const std::string path = std::string(ROVAN_DATA_DIR) + "/" + c.FFile;
    for (bool float32 : {false, true}) {
        if (float32 && c.FMapType == mpMKMB)
            continue; // MKMB mode has no 32-bit floating point block
        TRegisterMap map;
        std::string error;
        ASSERT_EQ(
            LoadRegisterMapFile(path, c.FMapType, BaseAddress(float32, 4), float32, map, error),
            TMapLoadResult::mlLoaded)
            << error;
        EXPECT_LE(map.FMBRegCount, 124) << c.FFile << (float32 ? " float32" : "");
        EXPECT_GT(map.FRegs.size(), 10u);
        std::set<ERegisterType> types;
        for (const auto& reg : map.FRegs) {
            types.insert(reg.regType);
            EXPECT_FALSE(reg.desc.empty());
        }
        EXPECT_EQ(types.size(), 9u) << c.FFile;
    }
}

INSTANTIATE_TEST_SUITE_P(Data, ShippedMapTest,
                         testing::Values(TShippedCase{"map.cfg", mpNormal},
                                         TShippedCase{"mkmbmap.cfg", mpMKMB}));

} // namespace
