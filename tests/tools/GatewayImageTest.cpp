/*
 * Checks that gateway settings are read into a state, and that the register image built from that
 * state decodes back to the expected meter readings. Settings text goes through ReadGatewayState
 * on its own; the image tests fill a state by hand, build the image with BuildGatewayImage, then
 * cut out one meter's block and decode it with the matching register map. The fixture loads the
 * maps into FMaps before each parameterised case, and these feed the building side, while decoding
 * loads its map file afresh. A last test covers a map file that is missing.
 */
#include "tools/gateway_sim/GatewayImage.h"

#include <gtest/gtest.h>

namespace {

const std::string DataDir = ROVAN_DATA_DIR;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void;
// on bad text the failure is recorded and the file is still returned.
TSettingsFile Settings(const std::string& pText) {
    TSettingsFile file;
    std::string error;
    EXPECT_TRUE(file.LoadFromBytes(pText, error)) << error;
    return file;
}

TEST(ReadGatewayState, ReadsWithTheConfigurationProgramsRules) {
    // Of the enable flags, -1 and true count as on, while yes, 0 and the absent fifth key count as
    // off. Sequence 2 counts from zero, so it selects the third choice, BS_2_3_0_1.
    const auto state = ReadGatewayState(Settings("ENABLED_1=-1\nENABLED_2=true\nENABLED_3=yes\n"
                                                 "ENABLED_4=0\nMB_BYTES_SEQUENCE=2\n"
                                                 "MB_MAP_TYPE=0\nMB_SLAVE_ID=7\n"
                                                 "MBTCP_IDLE_TIMEOUT=60\n"));
    EXPECT_EQ(state.FEnabled, (std::array<bool, 5>{true, true, false, false, false}));
    EXPECT_EQ(state.FByteSequence, BS_2_3_0_1);
    EXPECT_EQ(state.EffectiveByteSequence(), BS_2_3_0_1);
    EXPECT_EQ(state.FMapType, mpNormal);
    EXPECT_EQ(state.FSlaveId, 7);
    EXPECT_EQ(state.FIdleTimeout, 60);

    // Map type 1 overrides the stored sequence: FByteSequence holds BS_1_0_3_2, yet the effective
    // one is BS_0_1_2_3.
    const auto mkmb = ReadGatewayState(Settings("MB_BYTES_SEQUENCE=7\nMB_MAP_TYPE=1\n"));
    EXPECT_EQ(mkmb.FByteSequence, BS_1_0_3_2); // out of range reads as the first choice
    EXPECT_EQ(mkmb.FMapType, mpMKMB);
    EXPECT_EQ(mkmb.EffectiveByteSequence(), BS_0_1_2_3);
}

// The image decoded the way the test program decodes a poll of one block.
class GatewayImage : public ::testing::TestWithParam<std::tuple<EByteSequence, EMapType>> {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here makes gtest skip the test body, so no case runs with maps that
        // failed to load.
        ASSERT_TRUE(LoadGatewayMaps(DataDir + "/map.cfg", DataDir + "/mkmbmap.cfg", FMaps, error))
            << error;
    }

    // Values and raw texts of meter pMeter's block as the test program shows them.
    void Decode(const std::vector<uint16_t>& pImage, EMapType pMapType, bool pFloat32, int pMeter,
                EByteSequence pSequence, bool pAvailabilityRule, std::vector<TConfigRecord>& pRegs,
                std::vector<std::string>& pValues) {
        TRegisterMap map;
        std::string error;
        const uint32_t base = BaseAddress(pFloat32, pMeter);
        ASSERT_EQ(LoadRegisterMapFile(DataDir + "/" + MapFileName(pMapType), pMapType, base,
                                      pFloat32, map, error),
                  TMapLoadResult::mlLoaded);
        // The slice starts at the block's base, so its element 0 is register number base; that is
        // why base is also passed to DecodeRegisters.
        const std::vector<uint16_t> registers(pImage.begin() + base,
                                              pImage.begin() + base + map.FMBRegCount);
        std::vector<TGatewayValue> values;
        // The entries are copied out because map is local. They stay parallel to the values, which
        // lets ValueOf use one index for both.
        pRegs = map.FRegs;
        ASSERT_TRUE(DecodeRegisters(pRegs, registers, static_cast<uint16_t>(base), pSequence,
                                    pFloat32, values));
        if (pAvailabilityRule)
            ApplyAvailabilityRule(pRegs, values);
        // As the grid shows them.
        pValues.clear();
        for (const auto& value : values)
            pValues.push_back(GridValueText(value, "."));
    }

    static std::string ValueOf(const std::vector<TConfigRecord>& pRegs,
                               const std::vector<std::string>& pValues, const char* pDesc) {
        for (size_t i = 0; i < pRegs.size(); ++i)
            if (pRegs[i].desc == pDesc)
                return pValues[i];
        // An unknown description yields a readable text, so the caller's comparison fails naming
        // the missing entry.
        return "(no entry " + std::string(pDesc) + ")";
    }

    TGatewayMaps FMaps;
};

TEST_P(GatewayImage, DecodesToTheMetersValuesUnderItsByteSequence) {
    const auto [sequence, mapType] = GetParam();
    TGatewayState state;
    state.FEnabled = {true, false, true, false, false};
    state.FByteSequence = sequence;
    state.FMapType = mapType;
    const TMeterModel model(true, TSimClock::now());
    // The 170 passed here must come back as the first decoded value under the standard map.
    const auto image = BuildGatewayImage(state, FMaps, model, TSimClock::now(), 170);
    ASSERT_EQ(image.size(), GatewayImageSize);
    // Decoding uses the effective sequence, not the configured one, so with the MKMB map all four
    // configured sequences must give the same readings.
    const EByteSequence used = state.EffectiveByteSequence();
    const bool normal = mapType == mpNormal;

    for (bool float32 : {false, true}) {
        if (float32 && !normal)
            continue;
        std::vector<TConfigRecord> regs;
        std::vector<std::string> values;
        // With the standard map the serial path's availability rule must find the data
        // available; the MKMB map has no first word to judge it by.
        Decode(image, mapType, float32, 2, used, normal, regs, values);
        EXPECT_EQ(ValueOf(regs, values, "Tensione L1 (V)"), "230.1");
        EXPECT_EQ(ValueOf(regs, values, "Data del contatore"), "31/01/2024");
        EXPECT_EQ(ValueOf(regs, values, "Ora del contatore (ore, minuti, secondi)"), "09:30:05");
        if (normal) {
            EXPECT_EQ(values[0], "170");
            // Meter 3 draws 4 A more than meter 1 on every phase.
            EXPECT_EQ(ValueOf(regs, values, "Corrente L1 (A)"), "12.5");
            EXPECT_EQ(ValueOf(regs, values, "Energia attiva importata totale (kWh)"), "14345.67");
        } else {
            EXPECT_EQ(ValueOf(regs, values, "Energia attiva importata (kWh)"), "14345.67");
        }

        // A meter that is not enabled: 0xFFFF first, whatever the sequence.
        const uint32_t disabled = BaseAddress(float32, 1);
        EXPECT_EQ(image[disabled], 0xFFFF);
        // Decoded without the availability rule first, to see the raw marker: the standard map's
        // first entry shows 65535, the MKMB map's shows 0.
        Decode(image, mapType, float32, 1, used, false, regs, values);
        EXPECT_EQ(values[0], normal ? "65535" : "0");
        if (normal) {
            Decode(image, mapType, float32, 1, used, true, regs, values);
            for (const auto& value : values)
                EXPECT_EQ(value, NotAvailableText);
        }
    }
    if (!normal) {
        EXPECT_EQ(image[200], 0); // the MKMB map has no 32-bit copy 200 higher
    }
}

// Four sequences times two maps give eight cases; the standard map's four each run both the
// integer and the float pass.
INSTANTIATE_TEST_SUITE_P(SequencesAndMaps, GatewayImage,
                         ::testing::Combine(::testing::Values(BS_1_0_3_2, BS_0_1_2_3, BS_2_3_0_1,
                                                              BS_3_2_1_0),
                                            ::testing::Values(mpNormal, mpMKMB)));

TEST(LoadGatewayMaps, NamesTheMissingFile) {
    TGatewayMaps maps;
    std::string error;
    // The first path is the one the fixture loads, so the failure has to come from the second, and
    // the error must name that file.
    EXPECT_FALSE(LoadGatewayMaps(DataDir + "/map.cfg", DataDir + "/no-such-map.cfg", maps, error));
    EXPECT_NE(error.find("no-such-map.cfg"), std::string::npos) << error;
}

} // namespace
