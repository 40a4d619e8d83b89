/*
 * Turns lines of the form obis|letter|description into map entries and gives each one its register
 * address. The type table supplies the letters and register widths that loading and address
 * calculation share. While a map loads, FMBRegCount is both the registers used so far and the
 * offset of the next entry. LoadRegisterMapFile only adds the file reading in front of
 * LoadRegisterMap.
 */
#include "gateway/registers/RegisterMap.h"

#include "common/TextCodec.h"

#include <array>

namespace {

struct TTypeInfo {
    ERegisterType FType;
    const char* FLetter;
    int FRegisters;
};

// Letters differ by case alone ("f" and "F"), and the 4 for eDouble is its 64-bit width;
// RegisterCount settles that type before it searches here.
constexpr std::array<TTypeInfo, 9> TypeTable{{
    {eWord, "i", 1},
    {eInteger, "I", 2},
    {eFloat, "f", 2},
    {eDouble, "F", 4},
    {eDate, "D", 2},
    {eTime, "T", 2},
    {eTime3, "t", 3},
    {eDate3, "d", 3},
    {eTimeStamp12, "u", 6},
}};

} // namespace

const char* MapFileName(EMapType pMapType) {
    return pMapType == mpMKMB ? "mkmbmap.cfg" : "map.cfg";
}

// Leaves pType untouched when no letter matches.
bool RegisterTypeFromLetter(std::string_view pLetter, ERegisterType& pType) {
    for (const auto& info : TypeTable)
        if (pLetter == info.FLetter) {
            pType = info.FType;
            return true;
        }
    return false;
}

const char* RegisterTypeLetter(ERegisterType pType) {
    for (const auto& info : TypeTable)
        if (info.FType == pType)
            return info.FLetter;
    return "";
}

int RegisterCount(ERegisterType pType, bool pFloat32) {
    if (pType == eDouble)
        return pFloat32 ? 2 : 4;
    for (const auto& info : TypeTable)
        if (info.FType == pType)
            return info.FRegisters;
    return 0;
}

std::string DataTypeName(ERegisterType pDataType, bool pFloat32) {
    switch (pDataType) {
    case eWord:
        return "INT16";
    case eInteger:
    case eDate:
    case eTime:
        return "INT32";
    case eFloat:
        return "FLOAT32";
    case eDouble:
        return pFloat32 ? "FLOAT32" : "FLOAT64";
    case eTime3:
        return "TIME24";
    case eDate3:
        return "DATE24";
    case eTimeStamp12:
        return "TS96";
    }
    return "???";
}

uint32_t BaseAddress(bool pFloat32, int pMeterIndex) {
    return (pFloat32 ? 200u : 0u) + 1000u * static_cast<uint32_t>(pMeterIndex);
}

// "|i|Name" gives three fields, the first empty; "a|b|" gives two; an empty line gives none.
std::vector<std::string> SplitMapLine(std::string_view pLine) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar = pLine.find('|'); bar != std::string_view::npos;
         bar = pLine.find('|', start)) {
        fields.emplace_back(pLine.substr(start, bar - start));
        start = bar + 1;
    }
    if (start < pLine.size())
        fields.emplace_back(pLine.substr(start));
    return fields;
}

TMapLoadResult LoadRegisterMap(const std::vector<std::string>& pLines, EMapType pMapType,
                               uint32_t pBaseAddress, bool pFloat32, TRegisterMap& pMap) {
    pMap.FRegs.clear();
    pMap.FMBRegCount = 0;
    // Reads FMBRegCount at the moment of the call, so it must run before the entry's own width is
    // added.
    auto nextAddress = [&] {
        return std::to_string(pBaseAddress + static_cast<uint32_t>(pMap.FMBRegCount));
    };
    if (pMapType == mpNormal) {
        // The standard map starts with the gateway's firmware version at the base address.
        pMap.FRegs.push_back({"", eWord, std::string(FirmwareVersionDesc), nextAddress()});
        pMap.FMBRegCount += 1;
    }
    for (const auto& line : pLines) {
        auto fields = SplitMapLine(line);
        ERegisterType type;
        // A blank line has no fields and therefore makes the whole map invalid, as does a further
        // "|" with text after it. The check comes before fields[1] is read, which needs at least
        // two fields.
        if (fields.size() != 3 || !RegisterTypeFromLetter(fields[1], type)) {
            pMap.FRegs.clear();
            pMap.FMBRegCount = 0;
            return TMapLoadResult::mlInvalid;
        }
        // With base 1000 in the standard map, a first "F" line sits at 1001 and the next entry at
        // 1005, or at 1003 while pFloat32 is set.
        pMap.FRegs.push_back({std::move(fields[0]), type, std::move(fields[2]), nextAddress()});
        pMap.FMBRegCount += RegisterCount(type, pFloat32);
    }
    return TMapLoadResult::mlLoaded;
}

TMapLoadResult LoadRegisterMapFile(const std::string& pFileName, EMapType pMapType,
                                   uint32_t pBaseAddress, bool pFloat32, TRegisterMap& pMap,
                                   std::string& pError) {
    // Emptied before reading, so a failed read cannot leave the entries of an earlier load behind.
    pMap.FRegs.clear();
    pMap.FMBRegCount = 0;
    std::vector<std::string> lines;
    if (!ReadTextFileLines(pFileName, lines, pError))
        return TMapLoadResult::mlUnreadable;
    return LoadRegisterMap(lines, pMapType, pBaseAddress, pFloat32, pMap);
}

// Uses the same widths as loading, so the result matches a fresh load with this base and pFloat32.
// It sees the entries only and does not update FMBRegCount.
void CalcAddress(std::vector<TConfigRecord>& pRegs, uint32_t pBaseAddress, bool pFloat32) {
    uint32_t sum = 0;
    for (auto& reg : pRegs) {
        reg.regAddress = std::to_string(pBaseAddress + sum);
        sum += static_cast<uint32_t>(RegisterCount(reg.regType, pFloat32));
    }
}
