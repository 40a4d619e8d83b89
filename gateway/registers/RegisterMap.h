// The register map of the test program: which meter values the gateway publishes,
// in register order, and where each of them sits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Value type of a map entry; the ordinals are fixed.
enum ERegisterType : uint8_t {
    eWord,        // "i": 16-bit unsigned integer, 1 register
    eInteger,     // "I": 32-bit signed integer, 2 registers
    eFloat,       // "f": 32-bit floating point, 2 registers
    eDouble,      // "F": 64-bit floating point (4 registers), 32-bit while "32 Bit Floating Point"
    eDate,        // "D": date packed as YYYYMMDD, 2 registers
    eTime,        // "T": time of day packed as HHMMSS, 2 registers
    eTime3,       // "t": hours, minutes, seconds in three registers
    eDate3,       // "d": year, month, day in three registers
    eTimeStamp12, // "u": six-register time stamp, not decoded
};

// The standard map (preceded by the firmware-version entry) or the MKMB 3-e-3 map.
enum EMapType { mpNormal, mpMKMB };

// One map entry.
struct TConfigRecord {
    std::string obis; // first field of the map line, as written
    ERegisterType regType = eWord;
    std::string desc;       // third field of the map line
    std::string regAddress; // decimal address of the entry's first register
};

// The map as loaded: entries in file order and the number of registers they cover.
struct TRegisterMap {
    std::vector<TConfigRecord> FRegs;
    int32_t FMBRegCount = 0;
};

enum class TMapLoadResult { mlLoaded, mlInvalid, mlUnreadable };

// The description of the entry that the standard map puts first.
inline constexpr std::string_view FirmwareVersionDesc = "Versione Firmware ROVAN";
inline constexpr std::string_view InvalidMapMessage = "File di configurazione non valido";

// "map.cfg" or "mkmbmap.cfg".
const char* MapFileName(EMapType pMapType);

// The type of a type letter, compared case-sensitively; false for any other text.
bool RegisterTypeFromLetter(std::string_view pLetter, ERegisterType& pType);

// The letter of a type in the map file.
const char* RegisterTypeLetter(ERegisterType pType);

// Registers a value of this type occupies; "F" takes 2 while pFloat32 is set, else 4.
int RegisterCount(ERegisterType pType, bool pFloat32);

// The type column text ("INT16", "FLOAT64", ...); "???" for a value outside the type.
std::string DataTypeName(ERegisterType pDataType, bool pFloat32);

// First register of meter pMeterIndex (0 to 4): 1000 per meter, 200 higher for the
// 32-bit floating point copy of the block.
uint32_t BaseAddress(bool pFloat32, int pMeterIndex);

// Splits a map line at every "|": an empty piece before a separator is a field, the
// remainder after the last separator only when it is not empty.
std::vector<std::string> SplitMapLine(std::string_view pLine);

// Builds the map from the lines of a map file. An invalid line empties the map and
// gives mlInvalid, even after valid lines.
TMapLoadResult LoadRegisterMap(const std::vector<std::string>& pLines, EMapType pMapType,
                               uint32_t pBaseAddress, bool pFloat32, TRegisterMap& pMap);

// Reads the file and builds the map. mlUnreadable (map emptied, pError naming the file)
// when the file cannot be opened, read or decoded.
TMapLoadResult LoadRegisterMapFile(const std::string& pFileName, EMapType pMapType,
                                   uint32_t pBaseAddress, bool pFloat32, TRegisterMap& pMap,
                                   std::string& pError);

// Recomputes every entry's address from the base address.
void CalcAddress(std::vector<TConfigRecord>& pRegs, uint32_t pBaseAddress, bool pFloat32);
