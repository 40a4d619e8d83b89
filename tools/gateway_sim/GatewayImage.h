// The simulated gateway's holding registers: the settings it runs with and the register
// image laid out by the same map files and map reader as the test program uses.
#pragma once

#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"
#include "gateway/settings/SettingsFile.h"
#include "tools/gateway_sim/MeterModel.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int GatewayMeterCount = 5;

// The settings a gateway acts on when it starts, read by the configuration program's
// own read rules.
struct TGatewayState {
    std::array<bool, GatewayMeterCount> FEnabled{};
    EByteSequence FByteSequence = BS_1_0_3_2; // from MB_BYTES_SEQUENCE
    EMapType FMapType = mpNormal;             // from MB_MAP_TYPE
    int FSlaveId = 1;                         // MB_SLAVE_ID, for the serial side
    int FIdleTimeout = 0;                     // MBTCP_IDLE_TIMEOUT in seconds, 0: none

    // The sequence the registers are written in: always 0 - 1 - 2 - 3 with the MKMB map.
    EByteSequence EffectiveByteSequence() const {
        return FMapType == mpMKMB ? BS_0_1_2_3 : FByteSequence;
    }
};

TGatewayState ReadGatewayState(const TSettingsFile& pSettings);

// One line for logs: "byte_sequence=0 map_type=0 enabled=1,1,0,0,0 slave_id=1".
std::string DescribeState(const TGatewayState& pState);

// The two maps of the gateway, as the test program loads them for meter 1 without the
// 32-bit copy (the standard map with its firmware entry first).
struct TGatewayMaps {
    std::vector<TConfigRecord> FNormal;
    std::vector<TConfigRecord> FMKMB;
};

// Loads both maps; false with a message naming the file on any failure.
bool LoadGatewayMaps(const std::string& pNormalFile, const std::string& pMKMBFile,
                     TGatewayMaps& pMaps, std::string& pError);

// Registers the image covers, from 0: every block of five meters fits below it. A read
// beyond is answered with "illegal data address".
inline constexpr size_t GatewayImageSize = 5000;

// The whole image at one moment: for meter n a block at 1000 x (n - 1) and, with the
// standard map, its copy with 32-bit floating point values 200 higher. With the standard
// map the block starts with the firmware version. A meter that is not enabled has 0xFFFF
// in the first register of each of its blocks and 0 in the others: the gateway has no
// data from it.
std::vector<uint16_t> BuildGatewayImage(const TGatewayState& pState, const TGatewayMaps& pMaps,
                                        const TMeterModel& pModel, TSimClock::time_point pNow,
                                        uint16_t pFirmwareVersion);
