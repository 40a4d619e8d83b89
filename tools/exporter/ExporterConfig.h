// The modules of rovan-exporter: what one probe reads and which targets it may read,
// from one YAML file.
#pragma once

#include "common/HostNames.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"
#include "tools/exporter/Exposition.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// An IPv4 network of an allow-list, as 10.1.0.0/16 (host order).
struct TNetwork {
    uint32_t FAddress = 0;
    int FPrefix = 32;
    bool Contains(uint32_t pAddress) const;
};

struct TExporterModule {
    std::string FName;
    EMapType FMapType = mpNormal;
    std::string FMapFile; // empty: the shipped map, found as the tools find it
    std::vector<int> FMeters{1};
    bool FFloat32 = false;
    EByteSequence FByteSequence = BS_1_0_3_2;
    uint8_t FUnitId = 1;
    uint8_t FSlave = 1; // serial slave address unless the probe names one
    uint32_t FTimeoutMs = 5000;
    TBaudRate FBaud = br115200;
    TParityScheme FParity = psNone;
    // Empty lists: any target of that kind.
    std::vector<TNetwork> FAllowedNetworks;
    // Whether a TCP target may be a host name (resolved once per probe, its address then
    // checked against FAllowedNetworks); without it only address literals are taken.
    bool FAllowHostNames = false;
    std::vector<std::string> FAllowedSerialPorts;
    // The map loaded at start (addresses from 0), and what every probe of each of FMeters
    // shares: its entries with that meter's addresses and its samples' label texts. Set
    // together (SetModuleMap).
    TRegisterMap FMap;
    std::map<int, std::shared_ptr<const TMeterLayout>> FLayouts;
};

// The module's map, and its meters' layouts from it.
void SetModuleMap(TExporterModule& pModule, TRegisterMap pMap);

struct TExporterConfig {
    std::map<std::string, TExporterModule> FModules;
};

// Reads the YAML text; false with one line naming the line of the fault ("line 7: ...").
// With pLoadMaps the map files are loaded too (a map that cannot be loaded is an error).
bool ParseExporterConfig(const std::string& pText, TExporterConfig& pConfig, std::string& pError,
                         bool pLoadMaps = true);
// The same from a file; the error names the file.
bool LoadExporterConfigFile(const std::string& pFileName, TExporterConfig& pConfig,
                            std::string& pError);

// "10.1.0.0/16" or a bare address (a /32); false for anything else.
bool ParseNetwork(const std::string& pText, TNetwork& pNetwork);
