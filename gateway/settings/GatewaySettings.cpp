/*
 * Translates between the lines of a gateway's settings file and the fields of the settings window.
 * Reading is lenient: ReadGatewayFields turns whatever the file holds into fields, falling back to
 * a default or to the first choice. Writing is strict: StoreGatewayFields checks the fields one
 * after another and stops at the first refusal, with its message and, where one is to blame, its
 * field. SetGatewayField changes a single field by its file key and leaves the checks of free text
 * to StoreGatewayFields. The remaining functions compare two files, check the version and load a
 * local copy.
 */
#include "gateway/settings/GatewaySettings.h"

#include "common/Commons.h"
#include "common/TextCodec.h"
#include "gateway/settings/ConfigTexts.h"

#include <algorithm>
#include <optional>

namespace {

// pMeter counts from 1, as the file's keys do, while the Meters array counts from 0; hence the n -
// 1 wherever the two meet.
std::string MeterKey(const char* pPrefix, int pMeter) {
    return std::string(pPrefix) + std::to_string(pMeter);
}

// Only pText is folded to lower case, so pWord must be given in lower case already.
bool EqualsIgnoringCase(std::string_view pText, std::string_view pWord) {
    if (pText.size() != pWord.size())
        return false;
    for (size_t i = 0; i < pText.size(); ++i) {
        char c = pText[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != pWord[i])
            return false;
    }
    return true;
}

// A decimal number: optional leading spaces, sign, digits with an optional fraction and
// exponent. pNonZero tells whether any digit of the mantissa is other than zero.
bool ReadNumber(std::string_view pText, bool& pNonZero) {
    size_t i = 0;
    while (i < pText.size() && pText[i] == ' ')
        ++i;
    if (i < pText.size() && (pText[i] == '+' || pText[i] == '-'))
        ++i;
    // Digits before and after the point are counted together, so "5." and ".5" are both numbers
    // while "." alone is not.
    size_t digits = 0;
    pNonZero = false;
    auto isDigit = [&](size_t k) { return k < pText.size() && pText[k] >= '0' && pText[k] <= '9'; };
    for (; isDigit(i); ++i, ++digits)
        pNonZero |= pText[i] != '0';
    if (i < pText.size() && pText[i] == '.') {
        for (++i; isDigit(i); ++i, ++digits)
            pNonZero |= pText[i] != '0';
    }
    if (digits == 0)
        return false;
    if (i < pText.size() && (pText[i] == 'e' || pText[i] == 'E')) {
        ++i;
        if (i < pText.size() && (pText[i] == '+' || pText[i] == '-'))
            ++i;
        // An exponent mark without digits makes the whole text no number: "1e" and "1e+" are
        // refused, "1e3" is taken.
        if (!isDigit(i))
            return false;
        while (isDigit(i))
            ++i;
    }
    // Anything left over refuses the text, a trailing space included. pNonZero may already be set
    // by then, so it counts only when the result is true.
    return i == pText.size();
}

// An index outside the list gives an empty text instead of reading past the array.
std::string ChoiceText(int pIndex, const char* const* pChoices, size_t pCount) {
    if (pIndex < 0 || static_cast<size_t>(pIndex) >= pCount)
        return {};
    return pChoices[pIndex];
}

// The value of the first line named pKey, or nothing when there is no such line (Value
// cannot tell that from an empty value).
std::string UpperAscii(std::string_view pText) {
    // Changes the letters a to z alone, whatever the locale; other bytes, such as those of
    // accented letters, stay as they are.
    std::string upper(pText);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::optional<std::string> FirstValue(const TSettingsFile& pFile, std::string_view pKey) {
    for (const auto& line : pFile.Lines()) {
        std::string_view name;
        // Key names match in any case. The value starts one character after the name, past the
        // separator, and is returned untrimmed.
        if (LineName(line, name) && UpperAscii(name) == UpperAscii(pKey))
            return line.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The refusal of a field holding a control character, or false when it holds none.
bool RefuseControlCharacters(std::string_view pText, const std::string& pField,
                             std::string& pError) {
    if (!HasControlCharacter(pText))
        return false;
    pError = pField + " " + ConfigTexts::ControlCharacter;
    return true;
}

// The blanks around a trimmed field are never written, but a line break or another
// control character among them is still refused: it comes from a paste gone wrong.
bool RefuseControlCharactersExceptTabs(std::string_view pText, const std::string& pField,
                                       std::string& pError) {
    std::string withoutTabs(pText);
    // Tabs are dropped only for the check: "\t5" passes here and is left to the field's own rule,
    // while "5\n" is refused.
    std::erase(withoutTabs, '\t');
    return RefuseControlCharacters(withoutTabs, pField, pError);
}

// An address part written with a leading zero ("010"): the window's check takes it, but a
// gateway or another tool may read it as octal (010 is 8), so it is never written.
bool HasLeadingZeroPart(std::string_view pAddress) {
    const std::string address = TrimBlanks(std::string(pAddress));
    size_t start = 0;
    // The bound includes the end of the text so that the part after the last dot is examined too;
    // find gives npos there, which min turns into the text's length.
    while (start <= address.size()) {
        const size_t dot = std::min(address.find('.', start), address.size());
        if (dot - start > 1 && address[start] == '0')
            return true;
        start = dot + 1;
    }
    return false;
}

// The keys of a meter's row, and of the fields below the meters, by field.
constexpr const char* HDLCAddressPrefix = "HDLC_ADDR_";
constexpr const char* EnabledPrefix = "ENABLED_";
constexpr const char* MeterBaudRatePrefix = "BAUDRATE_";
constexpr const char* PasswordPrefix = "METER_PASSWORD_";

// "ENABLED_3" -> 3 with pPrefix "ENABLED_"; 0 when pKey is no key of a meter's row.
int MeterOfKey(std::string_view pKey, const char* pPrefix) {
    const std::string_view prefix(pPrefix);
    // Exactly one character may follow the prefix, so "ENABLED_12" is no meter's key. This holds
    // as long as MeterCount has a single digit.
    if (pKey.size() != prefix.size() + 1 || pKey.substr(0, prefix.size()) != prefix)
        return 0;
    const int meter = pKey.back() - '0';
    return meter >= 1 && meter <= MeterCount ? meter : 0;
}

// The position of pValue in a choice list, or -1.
int ChoicePosition(std::string_view pValue, const char* const* pChoices, size_t pCount) {
    // Compares the text exactly, case included. Unlike ReadChoiceIndex, it tells an unknown value
    // from the first entry.
    for (size_t i = 0; i < pCount; ++i)
        if (pValue == pChoices[i])
            return static_cast<int>(i);
    return -1;
}

// Builds the rule shown after a refusal; for the three parity letters it reads: uno tra "E", "O" o
// "N". A list of one entry gets no separator.
std::string ChoicesText(const char* const* pChoices, size_t pCount) {
    std::string text = "uno tra ";
    for (size_t i = 0; i < pCount; ++i)
        text += std::string(i == 0            ? ""
                            : i + 1 == pCount ? " o "
                                              : ", ") +
                "\"" + pChoices[i] + "\"";
    return text;
}

// A choice the window writes as its position in the list.
bool SetIndexChoice(int& pIndex, std::string_view pValue, int pCount, std::string& pError) {
    int32_t value = 0;
    // Exactly one character is taken, so "01" and "+1" are refused even where 1 is in range; a
    // list of more than ten entries would need another rule. On refusal pIndex keeps its value.
    if (pValue.size() == 1 && TryReadInteger(pValue, value) && value >= 0 && value < pCount) {
        pIndex = value;
        return true;
    }
    pError = "un numero intero 0 - " + std::to_string(pCount - 1);
    return false;
}

// A choice the window writes as the text of the list entry.
bool SetTextChoice(int& pIndex, std::string_view pValue, const char* const* pChoices, size_t pCount,
                   std::string& pError) {
    const int index = ChoicePosition(pValue, pChoices, pCount);
    if (index < 0) {
        pError = ChoicesText(pChoices, pCount);
        return false;
    }
    pIndex = index;
    return true;
}

// The value part of SetGatewayField: pKey is upper case; pError gets the rule alone.
bool SetFieldValue(TGatewayFields& pFields, const std::string& pKey, std::string_view pValue,
                   std::string& pError) {
    // MeterOfKey gives 0 for a key of another kind, which makes the condition false and lets the
    // next test run.
    if (int n = MeterOfKey(pKey, HDLCAddressPrefix)) {
        // Free text is taken as given, here and for the password, slave id, time-out and addresses
        // below; StoreGatewayFields judges it when the fields are written.
        pFields.Meters[static_cast<size_t>(n - 1)].HDLCAddress = pValue;
        return true;
    }
    if (int n = MeterOfKey(pKey, PasswordPrefix)) {
        pFields.Meters[static_cast<size_t>(n - 1)].Password = pValue;
        return true;
    }
    if (int n = MeterOfKey(pKey, EnabledPrefix)) {
        // The window's check box writes -1 and 0; what the read rule takes as on and
        // off in plain words is taken too.
        bool& enabled = pFields.Meters[static_cast<size_t>(n - 1)].Enabled;
        // Stricter than ReadEnabledValue, which never refuses: "2" in a file reads as on and an
        // unknown word as off, but here both are refused.
        if (pValue == "-1" || pValue == "1" || EqualsIgnoringCase(pValue, "true"))
            enabled = true;
        else if (pValue == "0" || EqualsIgnoringCase(pValue, "false"))
            enabled = false;
        else {
            pError = "-1 (o 1, true) per abilitato, 0 (o false) per disabilitato";
            return false;
        }
        return true;
    }
    if (int n = MeterOfKey(pKey, MeterBaudRatePrefix))
        return SetTextChoice(pFields.Meters[static_cast<size_t>(n - 1)].BaudRateIndex, pValue,
                             MeterBaudRateChoices.data(), MeterBaudRateChoices.size(), pError);
    if (pKey == "MB_BAUDRATE")
        return SetTextChoice(pFields.MBBaudRateIndex, pValue, MBBaudRateChoices.data(),
                             MBBaudRateChoices.size(), pError);
    if (pKey == "MB_SLAVE_ID") {
        pFields.SlaveId = pValue;
        return true;
    }
    if (pKey == "MBTCP_IDLE_TIMEOUT") {
        pFields.IdleTimeout = pValue;
        return true;
    }
    if (pKey == "MB_PARITY") {
        // Written as its initial: Pari, Dispari, Nessuna.
        static constexpr std::array<const char*, 3> written{"E", "O", "N"};
        // The order E, O, N has to agree with the indices ReadParityIndex returns and
        // StoreGatewayFields writes.
        return SetTextChoice(pFields.ParityIndex, pValue, written.data(), written.size(), pError);
    }
    if (pKey == "MB_SERIAL_MODE")
        return SetTextChoice(pFields.SerialModeIndex, pValue, SerialModeChoices.data(),
                             SerialModeChoices.size(), pError);
    if (pKey == "MB_BYTES_SEQUENCE")
        return SetIndexChoice(pFields.BytesSequenceIndex, pValue,
                              static_cast<int>(BytesSequenceChoices.size()), pError);
    if (pKey == "MB_MAP_TYPE")
        return SetIndexChoice(pFields.RegisterMapIndex, pValue,
                              static_cast<int>(RegisterMapChoices.size()), pError);
    if (pKey == "MBTCP_IP") {
        pFields.TCPAddress = pValue;
        return true;
    }
    if (pKey == "MBTCP_MASK") {
        pFields.TCPNetmask = pValue;
        return true;
    }
    if (pKey == "MBTCP_GATEWAY") {
        // The file's "-" is the window's empty field: no default gateway.
        pFields.TCPGateway = pValue == "-" ? std::string_view() : pValue;
        return true;
    }
    pError = IsShownOnlyKey(pKey) ? "the window shows it but never changes it"
                                  : "no setting of the window";
    return false;
}

} // namespace

// A number is on unless its mantissa is zero: "-1", "1" and "0.5" are on, "0" and "0.0e5" are off.
// Of all other texts only "true", in any case, is on, so a missing or empty value reads as off.
bool ReadEnabledValue(std::string_view pValue) {
    bool nonZero = false;
    if (ReadNumber(pValue, nonZero))
        return nonZero;
    return EqualsIgnoringCase(pValue, "true");
}

// Compares the number rather than the text. Whatever else the line holds, or no line at all, gives
// 0, so index 1 has to remain the place of 115200 in MeterBaudRateChoices.
int ReadMeterBaudRateIndex(std::string_view pValue) {
    int32_t value = 0;
    return TryReadInteger(pValue, value) && value == 115200 ? 1 : 0;
}

// An unknown or missing value falls back to the first entry, so the result is a valid position as
// long as the list isn't empty.
int ReadChoiceIndex(std::string_view pValue, const char* const* pChoices, size_t pCount) {
    for (size_t i = 0; i < pCount; ++i)
        if (pValue == pChoices[i])
            return static_cast<int>(i);
    return 0;
}

// E, a missing value and an unknown one all give 0, which StoreGatewayFields writes as E.
int ReadParityIndex(std::string_view pValue) {
    if (pValue == "N")
        return 2;
    if (pValue == "O")
        return 1;
    return 0;
}

// A number outside the list counts as unreadable: with pCount 4, "3" gives 3, while "4" and "-1"
// give 0.
int ReadIndexInRange(std::string_view pValue, int pCount) {
    int32_t value = 0;
    if (TryReadInteger(pValue, value) && value >= 0 && value < pCount)
        return value;
    return 0;
}

// Has no failure result: unknown choices quietly become the first entry and blank addresses the
// defaults. Since StoreGatewayFields writes the fields back, a file that is read and stored
// without any edit can still come out with different values.
void ReadGatewayFields(const TSettingsFile& pConfig, TGatewayFields& pFields) {
    for (int n = 1; n <= MeterCount; ++n) {
        auto& meter = pFields.Meters[static_cast<size_t>(n - 1)];
        meter.HDLCAddress = pConfig.Value(MeterKey(HDLCAddressPrefix, n));
        meter.Enabled = ReadEnabledValue(pConfig.Value(MeterKey(EnabledPrefix, n)));
        meter.BaudRateIndex =
            ReadMeterBaudRateIndex(pConfig.Value(MeterKey(MeterBaudRatePrefix, n)));
        meter.Password = pConfig.Value(MeterKey(PasswordPrefix, n));
    }
    pFields.MBBaudRateIndex = ReadChoiceIndex(pConfig.Value("MB_BAUDRATE"),
                                              MBBaudRateChoices.data(), MBBaudRateChoices.size());
    pFields.SlaveId = pConfig.Value("MB_SLAVE_ID");
    pFields.IdleTimeout = pConfig.Value("MBTCP_IDLE_TIMEOUT");
    pFields.ParityIndex = ReadParityIndex(pConfig.Value("MB_PARITY"));
    pFields.SerialModeIndex = ReadChoiceIndex(pConfig.Value("MB_SERIAL_MODE"),
                                              SerialModeChoices.data(), SerialModeChoices.size());
    pFields.BytesSequenceIndex =
        ReadIndexInRange(pConfig.Value("MB_BYTES_SEQUENCE"), BytesSequenceChoices.size());
    pFields.RegisterMapIndex =
        ReadIndexInRange(pConfig.Value("MB_MAP_TYPE"), RegisterMapChoices.size());
    pFields.TCPAddress = pConfig.Value("MBTCP_IP");
    // The default goes into the field itself, so it is shown and later stored like a typed
    // address. The mask and port are treated alike, but the default gateway is not, because an
    // empty one means there is none.
    if (IsBlank(pFields.TCPAddress))
        pFields.TCPAddress = DefaultTCPAddress;
    pFields.TCPNetmask = pConfig.Value("MBTCP_MASK");
    if (IsBlank(pFields.TCPNetmask))
        pFields.TCPNetmask = DefaultTCPNetmask;
    pFields.TCPGateway = pConfig.Value("MBTCP_GATEWAY");
    // The reverse of StoreGatewayFields, which writes "-" for a blank gateway; without this the
    // dash would reach the address check and be judged as an address.
    if (pFields.TCPGateway == "-")
        pFields.TCPGateway.clear();
    pFields.TCPPort = pConfig.Value("MBTCP_PORT");
    if (IsBlank(pFields.TCPPort))
        pFields.TCPPort = DefaultTCPPort;
}

// Checks and stores go hand in hand, in a fixed order, so a refusal leaves the keys before it
// already stored in pConfig; a caller must not use pConfig as a finished file after false. On
// success pError is empty and pRefused holds gfNone.
bool StoreGatewayFields(const TGatewayFields& pFields, TSettingsFile& pConfig, std::string& pError,
                        TFieldRef* pRefused) {
    pError.clear();
    // Names the field of the check that is about to run; a refusal leaves it named.
    TFieldRef ignored;
    // With no pRefused given, the names go to a local that nobody reads, which spares each check
    // below a null test.
    TFieldRef& refused = pRefused ? *pRefused : ignored;
    // Returns true only so that it can stand inside a condition, as it does between the address
    // check and the password check of a meter.
    auto field = [&](TGatewayField pField, int pMeter = 0) {
        refused = {pField, pMeter};
        return true;
    };
    // The settings file refuses a value it must not hold; the checks below refuse every
    // such value first with a message naming its field, so this is the last line of
    // defence.
    auto store = [&](const std::string& pKey, const std::string& pValue) {
        // Tested ahead of pConfig.Store so that the message can give the limit instead of a bare
        // refusal.
        if (pValue.size() > MaxValueLength) {
            pError = pKey + ": " + ConfigTexts::ValueTooLong + " (" +
                     std::to_string(MaxValueLength) + ")";
            return false;
        }
        if (pConfig.Store(pKey, pValue))
            return true;
        pError = std::string(ConfigTexts::RefusedValue) + " " + pKey;
        return false;
    };
    for (int n = 1; n <= MeterCount; ++n) {
        const auto& meter = pFields.Meters[static_cast<size_t>(n - 1)];
        field(gfHDLCAddress, n);
        // A disabled meter may have a blank address; it is stored as it is.
        if (meter.Enabled && IsBlank(meter.HDLCAddress)) {
            pError = "Indirizzo HDLC " + std::to_string(n) + " non valido";
            return false;
        }
        // The address and password are written as typed, so a tab counts too.
        if (RefuseControlCharacters(
                meter.HDLCAddress,
                std::string(ConfigTexts::HDLCAddressField) + " " + std::to_string(n), pError) ||
            (field(gfPassword, n) &&
             RefuseControlCharacters(
                 meter.Password, std::string(ConfigTexts::PasswordField) + " " + std::to_string(n),
                 pError)))
            return false;
        // The stores that follow can fail for any of the row's keys, so no field is named and
        // pError carries the key instead.
        field(gfNone);
        if (!store(MeterKey(HDLCAddressPrefix, n), meter.HDLCAddress) ||
            !store(MeterKey(MeterBaudRatePrefix, n),
                   ChoiceText(meter.BaudRateIndex, MeterBaudRateChoices.data(),
                              MeterBaudRateChoices.size())) ||
            !store(MeterKey(PasswordPrefix, n), meter.Password) ||
            !store(MeterKey(EnabledPrefix, n), meter.Enabled ? "-1" : "0"))
            return false;
    }
    if (!store("MB_BAUDRATE", ChoiceText(pFields.MBBaudRateIndex, MBBaudRateChoices.data(),
                                         MBBaudRateChoices.size())))
        return false;

    field(gfSlaveId);
    // Runs before the number check so that a pasted line break is reported as a control character
    // and not as an invalid id.
    if (RefuseControlCharactersExceptTabs(pFields.SlaveId, ConfigTexts::SlaveIdField, pError))
        return false;
    int32_t slaveId = 0;
    if (!TryReadInteger(pFields.SlaveId, slaveId) || slaveId < SlaveIdMin || slaveId > SlaveIdMax) {
        pError = "Slave ID non valido";
        return false;
    }
    // The parsed number is written anew, so blanks and other oddities of the typed text don't
    // reach the file. The idle time-out below is stored the same way.
    if (!store("MB_SLAVE_ID", std::to_string(slaveId)))
        return false;

    field(gfIdleTimeout);
    if (RefuseControlCharactersExceptTabs(pFields.IdleTimeout, ConfigTexts::IdleTimeoutField,
                                          pError))
        return false;
    int32_t idleTimeout = 0;
    if (!TryReadInteger(pFields.IdleTimeout, idleTimeout) || idleTimeout < 0 ||
        idleTimeout > IdleTimeoutMax) {
        pError = "Timeout Inattività non valido (0 - 3600)";
        return false;
    }
    if (!store("MBTCP_IDLE_TIMEOUT", std::to_string(idleTimeout)))
        return false;

    field(gfNone);
    // The reverse of ReadParityIndex: 0 is E, 1 is O, and any other index is written as N.
    if (!store("MB_PARITY", pFields.ParityIndex == 0   ? "E"
                            : pFields.ParityIndex == 1 ? "O"
                                                       : "N") ||
        !store("MB_SERIAL_MODE", ChoiceText(pFields.SerialModeIndex, SerialModeChoices.data(),
                                            SerialModeChoices.size())) ||
        !store("MB_BYTES_SEQUENCE", std::to_string(pFields.BytesSequenceIndex)) ||
        !store("MB_MAP_TYPE", std::to_string(pFields.RegisterMapIndex)))
        return false;

    // Addresses are stored trimmed: the gateway parses the value as it stands.
    field(gfTCPAddress);
    if (RefuseControlCharactersExceptTabs(pFields.TCPAddress, ConfigTexts::TCPAddressField, pError))
        return false;
    if (!IsValidIPAddress(pFields.TCPAddress, false)) {
        pError = "Indirizzo TCP non valido";
        return false;
    }
    if (HasLeadingZeroPart(pFields.TCPAddress)) {
        pError = std::string("Indirizzo TCP non valido: ") + ConfigTexts::LeadingZero;
        return false;
    }
    if (!store("MBTCP_IP", TrimBlanks(pFields.TCPAddress)))
        return false;
    field(gfTCPNetmask);
    if (RefuseControlCharactersExceptTabs(pFields.TCPNetmask, ConfigTexts::TCPNetmaskField, pError))
        return false;
    if (!IsValidIPAddress(pFields.TCPNetmask, true)) {
        pError = "Maschera TCP non valido";
        return false;
    }
    if (HasLeadingZeroPart(pFields.TCPNetmask)) {
        pError = std::string("Maschera TCP non valido: ") + ConfigTexts::LeadingZero;
        return false;
    }
    if (!store("MBTCP_MASK", TrimBlanks(pFields.TCPNetmask)))
        return false;
    field(gfTCPGateway);
    if (RefuseControlCharactersExceptTabs(pFields.TCPGateway, ConfigTexts::TCPGatewayField, pError))
        return false;
    // Blank is a valid choice here, unlike for the address and the mask, and is written as "-",
    // which ReadGatewayFields turns back into an empty field.
    if (IsBlank(pFields.TCPGateway)) {
        if (!store("MBTCP_GATEWAY", "-"))
            return false;
    } else {
        if (!IsValidIPAddress(pFields.TCPGateway, false)) {
            pError = "Default Gateway non valido";
            return false;
        }
        if (HasLeadingZeroPart(pFields.TCPGateway)) {
            pError = std::string("Default Gateway non valido: ") + ConfigTexts::LeadingZero;
            return false;
        }
        if (!store("MBTCP_GATEWAY", TrimBlanks(pFields.TCPGateway)))
            return false;
    }
    // The port comes from the gateway's file as it stands and goes back unchanged.
    field(gfTCPPort);
    if (RefuseControlCharacters(pFields.TCPPort, ConfigTexts::TCPPortField, pError))
        return false;
    if (!store("MBTCP_PORT", pFields.TCPPort))
        return false;
    field(gfNone);
    return true;
}

// Lists, in upper case and once each, the keys whose first values differ: those of pExpected in
// file order, then those found in pActual alone. Later lines that repeat a key aren't compared,
// nor are lines without a name.
std::vector<std::string> DifferingKeys(const TSettingsFile& pExpected,
                                       const TSettingsFile& pActual) {
    std::vector<std::string> keys, seen;
    auto consider = [&](const TSettingsFile& pFile) {
        for (const auto& line : pFile.Lines()) {
            std::string_view name;
            if (!LineName(line, name))
                continue;
            const std::string key = UpperAscii(name);
            // The list of seen keys is shared by both passes, so a key present in both files is
            // compared once, in the first.
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                continue;
            seen.push_back(key);
            // Compares optionals, so a key with an empty value differs from a key that has no line
            // at all.
            if (FirstValue(pExpected, key) != FirstValue(pActual, key))
                keys.push_back(key);
        }
    };
    consider(pExpected);
    consider(pActual);
    return keys;
}

bool CheckConfigVersion(const TSettingsFile& pConfig, std::string& pMessage) {
    // The version must match to the letter. When the file has none, the message ends in empty
    // brackets.
    const std::string version = pConfig.Value("CONFIG_VERSION");
    if (version == ConfigVersion) {
        pMessage.clear();
        return true;
    }
    pMessage = "Questo Dispositivo richiede una versione di programma di configurazione diversa [" +
               version + "]";
    return false;
}

bool SetGatewayField(TGatewayFields& pFields, std::string_view pKey, std::string_view pValue,
                     std::string& pError) {
    const std::string key = UpperAscii(pKey);
    std::string rule;
    // The rule arrives without the key, which is added below. A refused value leaves pFields as it
    // was, and pError is written only on refusal.
    if (SetFieldValue(pFields, key, pValue, rule))
        return true;
    const auto keys = SettableKeys();
    // A key that can't be set gets the reason alone, as its value isn't the trouble. For a
    // settable one the value is shown too: MB_PARITY with X gives MB_PARITY=X: vuole uno tra "E",
    // "O" o "N".
    if (IsShownOnlyKey(key) || std::find(keys.begin(), keys.end(), key) == keys.end())
        pError = key + ": " + rule;
    else
        pError = key + "=" + std::string(pValue) + ": vuole " + rule;
    return false;
}

// Must name the same keys as SetFieldValue accepts, since SetGatewayField words its refusals by
// this list. Meter keys come grouped by prefix, all HDLC_ADDR_ keys first, and not meter by meter.
std::vector<std::string> SettableKeys() {
    std::vector<std::string> keys;
    for (const char* prefix :
         {HDLCAddressPrefix, EnabledPrefix, MeterBaudRatePrefix, PasswordPrefix})
        for (int n = 1; n <= MeterCount; ++n)
            keys.push_back(MeterKey(prefix, n));
    for (const char* key :
         {"MB_BAUDRATE", "MB_SLAVE_ID", "MBTCP_IDLE_TIMEOUT", "MB_PARITY", "MB_SERIAL_MODE",
          "MB_BYTES_SEQUENCE", "MB_MAP_TYPE", "MBTCP_IP", "MBTCP_MASK", "MBTCP_GATEWAY"})
        keys.push_back(key);
    return keys;
}

// These two keys are absent from SettableKeys; SetFieldValue uses this test to tell them from keys
// the window doesn't know.
bool IsShownOnlyKey(std::string_view pKey) {
    const std::string key = UpperAscii(pKey);
    return key == "CONFIG_VERSION" || key == "MBTCP_PORT";
}

// Turns the field StoreGatewayFields named in a refusal into its file key. FMeter counts from 1
// and matters only for the two meter fields; gfNone gives an empty text.
std::string FieldKey(const TFieldRef& pField) {
    switch (pField.FField) {
    case gfHDLCAddress:
        return MeterKey(HDLCAddressPrefix, pField.FMeter);
    case gfPassword:
        return MeterKey(PasswordPrefix, pField.FMeter);
    case gfSlaveId:
        return "MB_SLAVE_ID";
    case gfIdleTimeout:
        return "MBTCP_IDLE_TIMEOUT";
    case gfTCPAddress:
        return "MBTCP_IP";
    case gfTCPNetmask:
        return "MBTCP_MASK";
    case gfTCPGateway:
        return "MBTCP_GATEWAY";
    case gfTCPPort:
        return "MBTCP_PORT";
    case gfNone:
        break;
    }
    return {};
}

// The number ranges are built from the constants StoreGatewayFields checks against, so they follow
// a change of a limit. With gfNone there is no rule and the text is empty.
std::string FieldRule(TGatewayField pField) {
    switch (pField) {
    case gfHDLCAddress:
        return "non vuoto con il contatore abilitato, senza caratteri di controllo";
    case gfPassword:
    case gfTCPPort:
        return "senza caratteri di controllo";
    case gfSlaveId:
        return std::to_string(SlaveIdMin) + " - " + std::to_string(SlaveIdMax);
    case gfIdleTimeout:
        return "secondi, 0 - " + std::to_string(IdleTimeoutMax);
    case gfTCPAddress:
        return "un indirizzo IPv4";
    case gfTCPNetmask:
        return "una maschera IPv4";
    case gfTCPGateway:
        return "un indirizzo IPv4, vuoto o - per nessuno";
    case gfNone:
        break;
    }
    return {};
}

// Tells a copy that can't be read or parsed from one of another version, with the reason in
// pMessage. The version is checked only after the parse has succeeded, because it is itself a
// value of the file.
TSettingsCopyResult LoadSettingsCopy(const std::string& pPath, TSettingsFile& pFile,
                                     std::string& pMessage) {
    std::string bytes;
    TSettingsFile copy;
    if (!ReadFileBytes(pPath, bytes, pMessage) || !copy.LoadFromBytes(bytes, pMessage))
        return scUnreadable;
    if (!CheckConfigVersion(copy, pMessage))
        return scWrongVersion;
    // Everything before this worked on a local object, so on either failure pFile still holds what
    // the caller had in it.
    pFile = std::move(copy);
    return scLoaded;
}
