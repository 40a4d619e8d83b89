/*
 * Turns gateway settings and two register maps into the flat array of 16-bit registers that reads
 * are answered from. ReadGatewayState reduces the settings to a small state, LoadGatewayMaps
 * supplies the entry lists, and BuildGatewayImage combines both with the meter model, calling
 * WriteBlock for each block. The maps have to be loaded first, since an empty map yields no
 * register values. Nothing is kept here between calls.
 */
#include "tools/gateway_sim/GatewayImage.h"

#include "common/Commons.h"
#include "gateway/settings/GatewaySettings.h"
#include "tools/gateway_sim/RegisterEncode.h"

TGatewayState ReadGatewayState(const TSettingsFile& pSettings) {
    TGatewayFields fields;
    ReadGatewayFields(pSettings, fields);
    TGatewayState state;
    for (size_t n = 0; n < state.FEnabled.size(); ++n)
        state.FEnabled[n] = fields.Meters[n].Enabled;
    state.FByteSequence = static_cast<EByteSequence>(fields.BytesSequenceIndex);
    // An index other than 1 selects the standard map.
    state.FMapType = fields.RegisterMapIndex == 1 ? mpMKMB : mpNormal;
    int32_t value = 0;
    // Text that is not an integer, or a value outside 1-247, leaves the default: 300 gives slave
    // 1. The idle timeout below likewise stays 0 outside 0-3600.
    if (TryReadInteger(fields.SlaveId, value) && value >= 1 && value <= 247)
        state.FSlaveId = value;
    if (TryReadInteger(fields.IdleTimeout, value) && value >= 0 && value <= 3600)
        state.FIdleTimeout = value;
    return state;
}

std::string DescribeState(const TGatewayState& pState) {
    std::string text = "byte_sequence=" + std::to_string(static_cast<int>(pState.FByteSequence)) +
                       " map_type=" + std::to_string(pState.FMapType == mpMKMB ? 1 : 0) +
                       " enabled=";
    for (size_t n = 0; n < pState.FEnabled.size(); ++n)
        text += std::string(n ? "," : "") + (pState.FEnabled[n] ? "1" : "0");
    return text + " slave_id=" + std::to_string(pState.FSlaveId);
}

bool LoadGatewayMaps(const std::string& pNormalFile, const std::string& pMKMBFile,
                     TGatewayMaps& pMaps, std::string& pError) {
    const std::pair<const std::string&, EMapType> files[] = {{pNormalFile, mpNormal},
                                                             {pMKMBFile, mpMKMB}};
    // The standard map is stored before the MKMB file is tried, so a failure on the second file
    // leaves pMaps half filled.
    for (const auto& [file, type] : files) {
        TRegisterMap map;
        switch (LoadRegisterMapFile(file, type, 0, false, map, pError)) {
        case TMapLoadResult::mlLoaded:
            break;
        case TMapLoadResult::mlInvalid:
            pError = file + ": " + std::string(InvalidMapMessage);
            return false;
        case TMapLoadResult::mlUnreadable:
            return false;
        }
        (type == mpNormal ? pMaps.FNormal : pMaps.FMKMB) = std::move(map.FRegs);
    }
    return true;
}

namespace {

// Lays the entries end to end from pBase: an entry's address is the sum of the register counts
// before it, so map order decides the layout. Registers past the end of the image are dropped.
void WriteBlock(std::vector<uint16_t>& pImage, uint32_t pBase,
                const std::vector<TConfigRecord>& pMap, bool pFirmwareFirst, bool pFloat32,
                bool pEnabled, EByteSequence pSequence, const TMeterReading& pReading,
                uint16_t pFirmwareVersion) {
    uint32_t address = pBase;
    for (size_t j = 0; j < pMap.size(); ++j) {
        const auto& entry = pMap[j];
        std::vector<uint16_t> registers;
        if (!pEnabled) {
            registers.assign(static_cast<size_t>(RegisterCount(entry.regType, pFloat32)), 0);
        } else {
            TEntryValue value;
            // The first entry of a standard block carries the firmware version, which does not
            // come from the meter reading.
            if (pFirmwareFirst && j == 0)
                value.FInteger = pFirmwareVersion;
            else
                value = EntryValue(entry, pReading);
            registers = EncodeValue(entry.regType, value, pSequence, pFloat32);
        }
        for (uint16_t r : registers)
            if (address < pImage.size())
                pImage[address++] = r;
    }
    // Symmetric in its bytes, so the marker reads 65535 under every sequence.
    if (!pEnabled && pBase < pImage.size())
        pImage[pBase] = 0xFFFF;
}

} // namespace

std::vector<uint16_t> BuildGatewayImage(const TGatewayState& pState, const TGatewayMaps& pMaps,
                                        const TMeterModel& pModel, TSimClock::time_point pNow,
                                        uint16_t pFirmwareVersion) {
    std::vector<uint16_t> image(GatewayImageSize, 0);
    const bool normal = pState.FMapType == mpNormal;
    const auto& map = normal ? pMaps.FNormal : pMaps.FMKMB;
    const EByteSequence sequence = pState.EffectiveByteSequence();
    for (int n = 0; n < GatewayMeterCount; ++n) {
        const bool enabled = pState.FEnabled[static_cast<size_t>(n)];
        // Taken once per meter, so the block and its floating point copy show the same values.
        const TMeterReading reading = pModel.Reading(n, pNow);
        // The copy is written second and starts 200 registers higher, so it would overwrite the
        // tail of a first block longer than that.
        WriteBlock(image, BaseAddress(false, n), map, normal, false, enabled, sequence, reading,
                   pFirmwareVersion);
        // The MKMB map has no 32-bit floating point copy.
        if (normal)
            WriteBlock(image, BaseAddress(true, n), map, true, true, enabled, sequence, reading,
                       pFirmwareVersion);
    }
    return image;
}
