/*
 * Turns YAML text into a TExporterConfig, refusing unknown keys and values out of range.
 * LoadExporterConfigFile reads the file and passes its text to ParseExporterConfig, which checks
 * the outer shape and has ReadModule build each named module. The small readers take one scalar
 * each and report a fault through FailAt with the node it belongs to, so that the error can name
 * the line. Register maps come last in a module, because SetModuleMap derives the layouts from the
 * meters and the float32 setting already read.
 */
#include "tools/exporter/ExporterConfig.h"

#include "common/Commons.h"
#include "common/DataFiles.h"

#include "tools/exporter/YamlFile.h"

#include <algorithm>
#include <cctype>
#include <set>

bool TNetwork::Contains(uint32_t pAddress) const {
    const uint32_t mask = FPrefix == 0 ? 0 : ~uint32_t{0} << (32 - FPrefix);
    return (pAddress & mask) == (FAddress & mask);
}

bool ParseNetwork(const std::string& pText, TNetwork& pNetwork) {
    // Without a slash this is npos, substr then takes the whole text, and the prefix keeps its
    // default of 32.
    const size_t slash = pText.find('/');
    TNetwork network;
    if (!ParseIPv4(pText.substr(0, slash), network.FAddress))
        return false;
    if (slash != std::string::npos) {
        int32_t prefix = 0;
        if (!TryReadInteger(pText.substr(slash + 1), prefix) || prefix < 0 || prefix > 32)
            return false;
        network.FPrefix = prefix;
    }
    // Written only once both parts are valid, so a false return leaves the caller's network as it
    // was.
    pNetwork = network;
    return true;
}

namespace {

// Reads plain decimal digits only: a sign, a blank or a decimal point stops the loop early, and
// the length comparison below then rejects the text.
int64_t Integer(const YAML::Node& pNode, const std::string& pKey, int64_t pMin, int64_t pMax) {
    const std::string text = ScalarOf(pNode, pKey);
    int64_t value = 0;
    size_t i = 0;
    // Twelve digits at most keep the sum far inside int64_t. A longer text leaves i at 12, short
    // of its size, and is refused rather than overflowing.
    for (; i < text.size() && i < 12; ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        value = value * 10 + (text[i] - '0');
    }
    if (text.empty() || i != text.size() || value < pMin || value > pMax)
        FailAt(pNode, pKey + " wants a whole number " + std::to_string(pMin) + "-" +
                          std::to_string(pMax) + ", not \"" + text + "\"");
    return value;
}

bool Boolean(const YAML::Node& pNode, const std::string& pKey) {
    const std::string text = ScalarOf(pNode, pKey);
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    // FailAt must not return: there is no value to give back after it, and other callers also
    // count on stopping here.
    FailAt(pNode, pKey + " wants true or false, not \"" + text + "\"");
}

// "5s", "500ms" or a number of milliseconds.
uint32_t Duration(const YAML::Node& pNode, const std::string& pKey) {
    std::string text = ScalarOf(pNode, pKey);
    int64_t factor = 1;
    // "ms" is tried before "s" because 500ms ends in both; the other order would leave "500m". The
    // size checks keep at least one character for the number.
    if (text.size() > 2 && text.ends_with("ms")) {
        text.resize(text.size() - 2);
    } else if (text.size() > 1 && text.ends_with("s")) {
        text.resize(text.size() - 1);
        factor = 1000;
    }
    int32_t value = 0;
    // The limit applies after scaling, in 64 bits: 600s gives 600 * 1000 = 600000 and passes, 601s
    // gives 601000 and fails. Zero is refused as well.
    if (!TryReadInteger(text, value) || value < 1 || int64_t{value} * factor > 600000)
        FailAt(pNode, pKey + " wants a time from 1ms to 600s, as 5s or 500ms");
    return static_cast<uint32_t>(value * factor);
}

// Supplies this file's wording of the error to the shared check. The leading :: is needed, as this
// function's own name hides the global one here.
void CheckKeys(const YAML::Node& pNode, const std::string& pWhat,
               std::initializer_list<const char*> pKeys) {
    ::CheckKeys(pNode, pWhat, pKeys, [&](const std::string& pKey, const std::string& pKnown) {
        return "unknown key \"" + pKey + "\" in " + pWhat + " (known: " + pKnown + ")";
    });
}

EByteSequence Sequence(const YAML::Node& pNode) {
    EByteSequence sequence = BS_1_0_3_2;
    if (!ReadByteSequence(ScalarOf(pNode, "byte_sequence"), sequence))
        FailAt(pNode, "byte_sequence wants 1-0-3-2, 0-1-2-3, 2-3-0-1 or 3-2-1-0");
    return sequence;
}

// Starts from the defaults of TExporterModule and overwrites only what the node gives, so an
// absent key keeps its default. Checks that involve several keys wait until all of them are read.
TExporterModule ReadModule(const std::string& pName, const YAML::Node& pNode, bool pLoadMaps) {
    TExporterModule m;
    m.FName = pName;
    CheckKeys(pNode, "module " + pName,
              {"map", "map_file", "meters", "float32", "byte_sequence", "unit_id", "timeout",
               "serial", "allow"});
    if (const auto n = pNode["map"]) {
        const std::string map = ScalarOf(n, "map");
        if (map == "standard")
            m.FMapType = mpNormal;
        else if (map == "mkmb")
            m.FMapType = mpMKMB;
        else
            FailAt(n, "map wants standard or mkmb, not \"" + map + "\"");
    }
    if (const auto n = pNode["map_file"])
        m.FMapFile = ScalarOf(n, "map_file");
    if (const auto n = pNode["meters"]) {
        if (!n.IsSequence() || n.size() == 0)
            FailAt(n, "meters wants a list of meters 1-5, as [1, 2]");
        // The default list holds meter 1, which would otherwise stay in front of the configured
        // ones.
        m.FMeters.clear();
        std::set<int> seen;
        for (const auto& item : n) {
            const int meter = static_cast<int>(Integer(item, "a meter", 1, 5));
            // insert reports false for a value already present, so [1, 2, 1] fails at its third
            // item. The list itself keeps the file's order.
            if (!seen.insert(meter).second)
                FailAt(item, "meter " + std::to_string(meter) + " is listed twice");
            m.FMeters.push_back(meter);
        }
    }
    if (const auto n = pNode["float32"])
        m.FFloat32 = Boolean(n, "float32");
    if (const auto n = pNode["byte_sequence"])
        m.FByteSequence = Sequence(n);
    if (const auto n = pNode["unit_id"])
        m.FUnitId = static_cast<uint8_t>(Integer(n, "unit_id", 0, 255));
    if (const auto n = pNode["timeout"])
        m.FTimeoutMs = Duration(n, "timeout");
    if (const auto s = pNode["serial"]) {
        CheckKeys(s, "serial", {"baud", "parity", "slave"});
        if (const auto n = s["baud"]) {
            const std::string text = ScalarOf(n, "baud");
            bool found = false;
            // The text is compared with the rate's name, so only the exact spelling in the table
            // is accepted.
            for (const auto& [name, rate] : SerialPollRates)
                if (text == name) {
                    m.FBaud = rate;
                    found = true;
                }
            if (!found)
                FailAt(n, "baud wants 9600, 19200, 38400, 57600 or 115200");
        }
        if (const auto n = s["parity"]) {
            if (!ReadParity(ScalarOf(n, "parity"), m.FParity))
                FailAt(n, "parity wants none, even or odd");
        }
        if (const auto n = s["slave"])
            m.FSlave = static_cast<uint8_t>(Integer(n, "slave", 1, 247));
    }
    if (const auto a = pNode["allow"]) {
        CheckKeys(a, "allow", {"networks", "host_names", "serial_ports"});
        if (const auto n = a["host_names"])
            m.FAllowHostNames = Boolean(n, "host_names");
        if (const auto n = a["networks"]) {
            if (!n.IsSequence())
                FailAt(n, "networks wants a list, as [10.1.0.0/16]");
            for (const auto& item : n) {
                TNetwork network;
                if (!ParseNetwork(ScalarOf(item, "a network"), network))
                    FailAt(item, "\"" + item.Scalar() + "\" is not an IPv4 network as 10.1.0.0/16");
                m.FAllowedNetworks.push_back(network);
            }
        }
        if (const auto n = a["serial_ports"]) {
            if (!n.IsSequence())
                FailAt(n, "serial_ports wants a list, as [/dev/ttyUSB0]");
            for (const auto& item : n) {
                const std::string path = ScalarOf(item, "a serial port");
                if (!path.starts_with("/"))
                    FailAt(item, "serial port \"" + path + "\" is not an absolute path");
                m.FAllowedSerialPorts.push_back(path);
            }
        }
    }
    // The MKMB map has no 32-bit floating point copy and always uses 0 - 1 - 2 - 3.
    if (m.FMapType == mpMKMB) {
        // FFloat32 can only be true here when the key was given, so the node for the error exists.
        if (m.FFloat32)
            FailAt(pNode["float32"], "the mkmb map has no 32-bit floating point block");
        // Replaces whatever byte_sequence was read above, which is why this block comes after that
        // key.
        m.FByteSequence = BS_0_1_2_3;
    }
    if (pLoadMaps) {
        // A map_file from the configuration is used as given; only the shipped map is searched
        // for, by its type.
        const std::string file =
            m.FMapFile.empty() ? FindDataFile(MapFileName(m.FMapType), false) : m.FMapFile;
        std::string error;
        TRegisterMap map;
        // The map is loaded at base address 0 and stays so in FMap; SetModuleMap works out each
        // meter's own addresses. The two failing cases need no break because FailAt does not
        // return.
        switch (LoadRegisterMapFile(file, m.FMapType, 0, m.FFloat32, map, error)) {
        case TMapLoadResult::mlLoaded:
            SetModuleMap(m, std::move(map));
            break;
        case TMapLoadResult::mlInvalid:
            FailAt(pNode, "module " + pName + ": " + file + ": " + std::string(InvalidMapMessage));
        case TMapLoadResult::mlUnreadable:
            FailAt(pNode, "module " + pName + ": " + error);
        }
    }
    return m;
}

} // namespace

// FMeters and FFloat32 must be final before this call, and a later change to either needs another
// call, or FLayouts no longer fits the module.
void SetModuleMap(TExporterModule& pModule, TRegisterMap pMap) {
    pModule.FMap = std::move(pMap);
    pModule.FLayouts.clear();
    for (int meter : pModule.FMeters) {
        // A fresh copy for each meter, because AssignAddresses changes the entries. Meters count
        // from 1 and BaseAddress from 0, hence meter - 1.
        std::vector<TConfigRecord> regs = pModule.FMap.FRegs;
        AssignAddresses(regs, static_cast<uint16_t>(BaseAddress(pModule.FFloat32, meter - 1)),
                        pModule.FFloat32);
        pModule.FLayouts[meter] = MakeMeterLayout(meter, std::move(regs));
    }
}

bool ParseExporterConfig(const std::string& pText, TExporterConfig& pConfig, std::string& pError,
                         bool pLoadMaps) {
    // Filled apart from pConfig and moved there only after the whole text was read, so a fault in
    // the third module does not leave the first two behind.
    TExporterConfig config;
    const bool read = ReadYaml(
        pText,
        [&](const YAML::Node& pRoot) {
            if (!pRoot.IsMap())
                FailAt(pRoot, "the file wants a \"modules:\" key");
            CheckKeys(pRoot, "the file", {"modules"});
            const YAML::Node modules = pRoot["modules"];
            // A missing modules key has no node of its own, so the error then points at the root.
            if (!modules || !modules.IsMap() || modules.size() == 0)
                FailAt(modules ? modules : pRoot, "modules wants at least one module by name");
            for (const auto& item : modules) {
                const std::string name = item.first.Scalar();
                bool plain = !name.empty() && name.size() <= 64;
                // The cast to unsigned char matters: isalnum is undefined for negative values,
                // which bytes above 127 become where char is signed.
                for (char c : name)
                    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                      c == '-' || c == '.');
                if (!plain)
                    FailAt(item.first, "module name \"" + name + "\" wants letters, digits, _ - .");
                config.FModules[name] = ReadModule(name, item.second, pLoadMaps);
            }
        },
        pError);
    if (!read)
        return false;
    pConfig = std::move(config);
    return true;
}

bool LoadExporterConfigFile(const std::string& pFileName, TExporterConfig& pConfig,
                            std::string& pError) {
    std::string text;
    if (!ReadYamlFile(pFileName, text, pError))
        return false;
    if (!ParseExporterConfig(text, pConfig, pError)) {
        pError = pFileName + ": " + pError;
        return false;
    }
    return true;
}
