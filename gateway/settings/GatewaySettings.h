// The gateway settings as the configuration window shows them, and the rules that read
// them from the settings file and check and store them back.
#pragma once

#include "gateway/settings/SettingsFile.h"

#include <array>
#include <string>
#include <vector>

inline constexpr int MeterCount = 5;

// Choice lists of the window, in list order.
inline constexpr std::array<const char*, 2> MeterBaudRateChoices{"9600", "115200"};
inline constexpr std::array<const char*, 5> MBBaudRateChoices{"9600", "19200", "38400", "57600",
                                                              "115200"};
inline constexpr std::array<const char*, 3> ParityChoices{"Pari", "Dispari", "Nessuna"};
inline constexpr std::array<const char*, 2> SerialModeChoices{"RS 232", "RS 485"};
inline constexpr std::array<const char*, 4> BytesSequenceChoices{"1 - 0 - 3 - 2", "0 - 1 - 2 - 3",
                                                                 "2 - 3 - 0 - 1", "3 - 2 - 1 - 0"};
inline constexpr std::array<const char*, 2> RegisterMapChoices{"Standard", "MKMB-3-e-3 MT831"};

inline constexpr const char* ConfigVersion = "1.7";
inline constexpr const char* DefaultTCPAddress = "192.168.1.100";
inline constexpr const char* DefaultTCPNetmask = "255.255.255.0";
inline constexpr const char* DefaultTCPPort = "502";

// The ranges of the window's number fields.
inline constexpr int SlaveIdMin = 1;
inline constexpr int SlaveIdMax = 247;
inline constexpr int IdleTimeoutMax = 3600;
// The longest value a setting is written with: an HDLC address or a meter password is a few
// characters, an address fifteen.
inline constexpr size_t MaxValueLength = 64;

// One MT880 row of the window.
struct TMeterFields {
    bool Enabled = false;
    std::string HDLCAddress;
    std::string Password;
    int BaudRateIndex = 0; // in MeterBaudRateChoices

    bool operator==(const TMeterFields&) const = default;
};

// Every field of the window that maps to a setting. Choice indexes are positions in
// the lists above; -1 means no entry chosen.
struct TGatewayFields {
    std::array<TMeterFields, MeterCount> Meters;
    int MBBaudRateIndex = -1;
    std::string SlaveId;
    std::string IdleTimeout;
    int ParityIndex = -1;
    int SerialModeIndex = -1;
    int BytesSequenceIndex = -1;
    int RegisterMapIndex = -1;
    std::string TCPAddress;
    std::string TCPNetmask;
    std::string TCPGateway;
    std::string TCPPort;

    bool operator==(const TGatewayFields&) const = default;
};

// The read rules of single values.
bool ReadEnabledValue(std::string_view pValue);
int ReadMeterBaudRateIndex(std::string_view pValue);
int ReadChoiceIndex(std::string_view pValue, const char* const* pChoices, size_t pCount);
int ReadParityIndex(std::string_view pValue);
int ReadIndexInRange(std::string_view pValue, int pCount);

// Fills the fields from the settings file (the file is not changed).
void ReadGatewayFields(const TSettingsFile& pConfig, TGatewayFields& pFields);

// Checks the fields in their fixed order and stores them into the settings file. On the
// first failing check returns false with its message; stores made before it remain.
// Besides the format checks, no field may hold a line break or another control
// character (HasControlCharacter): the address and password of a meter and the port are
// written as they stand, so a tab is refused there too; the other fields are trimmed
// before they are written, so tabs around their value are blanks like any other.
// The field a refused store names, for the window to put the cursor there.
enum TGatewayField {
    gfNone,
    gfHDLCAddress,
    gfPassword,
    gfSlaveId,
    gfIdleTimeout,
    gfTCPAddress,
    gfTCPNetmask,
    gfTCPGateway,
    gfTCPPort
};
struct TFieldRef {
    TGatewayField FField = gfNone;
    // 1 to MeterCount for the fields of a meter's row, else 0.
    int FMeter = 0;
};

bool StoreGatewayFields(const TGatewayFields& pFields, TSettingsFile& pConfig, std::string& pError,
                        TFieldRef* pRefused = nullptr);

// The settings by their keys, for a tool that sets them without the window: each key
// the window sets maps to one of its fields, and a value is what the window's control
// could show for it.
//
// Sets the field of pKey (any letter case) from pValue. A text field takes the value as
// it stands, to be checked by StoreGatewayFields as the window's text would be; a choice
// takes one of the values the window writes (MB_PARITY: E, O or N; ENABLED_n: -1, 1, 0,
// true or false). False for a key the window does not set (an unknown key, or one it
// only shows: CONFIG_VERSION, MBTCP_PORT) or a value outside the choices, with pError
// saying why.
bool SetGatewayField(TGatewayFields& pFields, std::string_view pKey, std::string_view pValue,
                     std::string& pError);

// The keys the window sets, in the window's order (meters first, then Modbus, then TCP).
std::vector<std::string> SettableKeys();
// Keys the window shows but never changes.
bool IsShownOnlyKey(std::string_view pKey);

// The key of a field StoreGatewayFields refused, "MB_SLAVE_ID"; empty for gfNone.
std::string FieldKey(const TFieldRef& pField);
// What the field takes, in a few words, for a refusal shown outside the window:
// "a whole number 1-247".
std::string FieldRule(TGatewayField pField);

// The keys (upper case, in the order they first appear in pExpected, then in pActual)
// whose first line differs between the two files: another value, or a line in only one.
std::vector<std::string> DifferingKeys(const TSettingsFile& pExpected,
                                       const TSettingsFile& pActual);

// True when CONFIG_VERSION is exactly "1.7"; otherwise pMessage holds the refusal text.
bool CheckConfigVersion(const TSettingsFile& pConfig, std::string& pMessage);

// A local copy of a gateway's file (TSettingsBackups), loaded to be saved to a gateway:
// it must be readable and pass the version check a file read from the gateway passes.
enum TSettingsCopyResult {
    scLoaded,
    scUnreadable,   // pMessage: why (the file or its text)
    scWrongVersion, // pMessage: the version refusal of CheckConfigVersion
};
TSettingsCopyResult LoadSettingsCopy(const std::string& pPath, TSettingsFile& pFile,
                                     std::string& pMessage);
