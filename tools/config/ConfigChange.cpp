/*
 * Turns text from the command line and from files into gateways and setting changes, and works out
 * what a gateway's settings file would hold after a change or a restore. A change is parsed, tried
 * by CheckChange on neutral fields, then put by PrepareChange onto a gateway's own file; both go
 * through StoreFields, as PrepareRestore does. The result is a TPreparedChange, which starts out
 * as refused and stops being so only once the fields are stored. Keys are made upper case on the
 * way in, and the comparisons here rely on that.
 */
#include "tools/config/ConfigChange.h"

#include "common/Commons.h"
#include "common/HostNames.h"
#include "common/TextCodec.h"
#include "gateway/settings/ConfigTexts.h"
#include "gateway/settings/SettingsFile.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Only ASCII letters change, whatever the locale. It serves for host names as well as keys,
// wherever two spellings must compare equal.
std::string UpperKey(std::string_view pKey) {
    std::string key(pKey);
    for (auto& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// Takes digits only, so a sign, a blank or an empty text is refused. The limit of five keeps
// strtoul far from overflow: "65536" passes it and is refused by the range check, "00080" gives
// 80. pPort is written only on success.
bool ReadPort(std::string_view pText, unsigned& pPort) {
    if (pText.empty() || pText.size() > 5 ||
        !std::all_of(pText.begin(), pText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long port = std::strtoul(std::string(pText).c_str(), nullptr, 10);
    if (port < 1 || port > 65535)
        return false;
    pPort = static_cast<unsigned>(port);
    return true;
}

// The first character that is no space or tab decides, so an indented mark counts and a mark after
// other text does not.
bool IsSkippedLine(std::string_view pLine, std::string_view pCommentMarks) {
    const size_t first = pLine.find_first_not_of(" \t");
    return first == std::string_view::npos || pCommentMarks.find(pLine[first]) != std::string::npos;
}

// Valid fields to try a change on before any gateway is asked: every meter has an
// address, so that enabling one is no refusal of its own.
TGatewayFields NeutralFields() {
    TGatewayFields fields;
    for (size_t i = 0; i < fields.Meters.size(); ++i)
        fields.Meters[i].HDLCAddress = std::to_string(i + 1);
    fields.MBBaudRateIndex = 0;
    fields.SlaveId = "1";
    fields.IdleTimeout = "0";
    fields.ParityIndex = 0;
    fields.SerialModeIndex = 0;
    fields.BytesSequenceIndex = 0;
    fields.RegisterMapIndex = 0;
    fields.TCPAddress = DefaultTCPAddress;
    fields.TCPNetmask = DefaultTCPNetmask;
    fields.TCPPort = DefaultTCPPort;
    return fields;
}

std::string Quoted(const std::string& pValue) {
    return "\"" + pValue + "\"";
}

// The window's checks and store on pFields into pFile; the refusal names the key, the
// window's message and the rule, and the value that was refused.
TPreparedChange StoreFields(const TSettingsFile& pCurrent, const TGatewayFields& pFields,
                            TSettingsFile pFile, const std::vector<TSettingChange>& pChanges) {
    TPreparedChange prepared;
    std::string error;
    TFieldRef refused;
    if (!StoreGatewayFields(pFields, pFile, error, &refused)) {
        const std::string key = FieldKey(refused);
        if (key.empty()) {
            prepared.Refusal = error;
            return prepared;
        }
        const auto change = std::find_if(pChanges.begin(), pChanges.end(),
                                         [&](const TSettingChange& c) { return c.Key == key; });
        // A password's value stays out of the refusal, whether the change named it or the file
        // holds it. For another key, KEY set to 300 gives "KEY=300: ", then the error, then the
        // rule in brackets.
        const bool hidden = IsPasswordKey(key);
        prepared.Refusal = key + (change == pChanges.end() || hidden ? "" : "=" + change->Value) +
                           ": " + error + " (" + FieldRule(refused.FField) + ")";
        // A refused value the change did not name is the gateway's own.
        if (change == pChanges.end() && !hidden)
            prepared.Refusal += "; the gateway holds " + Quoted(pCurrent.Value(key));
        return prepared;
    }
    prepared.Differing = DifferingKeys(pCurrent, pFile);
    // Lines are compared as well as keys: a store that alters only lines without a setting leaves
    // Differing empty and is still a change to save.
    prepared.Result =
        pFile.Lines() == pCurrent.Lines() && prepared.Differing.empty() ? crSame : crChanged;
    prepared.File = std::move(pFile);
    return prepared;
}

} // namespace

bool ParseGatewayAddress(std::string_view pText, TGatewayAddress& pAddress, std::string& pError) {
    TGatewayAddress address;
    address.Text = std::string(pText);
    std::string_view host = pText;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            pError = std::string(pText) + ": no \"]\" after the IPv6 address";
            return false;
        }
        // In "[::1]:2121" the "]" is at 4, so rest is ":2121" and the host the 3 characters from
        // 1, "::1". "[::1]" leaves rest empty and the port at 0.
        const std::string_view rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty() && (rest.front() != ':' || !ReadPort(rest.substr(1), address.Port))) {
            pError = std::string(pText) + ": the port after \"]:\" is 1-65535";
            return false;
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // Exactly one colon sets off a port. With two or more the whole text is the host, so
        // "fe80::1" is not cut at its last group.
        const size_t colon = host.find(':');
        if (!ReadPort(host.substr(colon + 1), address.Port)) {
            pError = std::string(pText) + ": the port after \":\" is 1-65535";
            return false;
        }
        host = host.substr(0, colon);
    }
    if (ClassifyHost(host, true) == hkInvalid) {
        pError = std::string(pText) + ": not a host name, IPv4 or IPv6 address";
        return false;
    }
    address.Host = std::string(host);
    pAddress = std::move(address);
    return true;
}

bool ReadGatewayList(const std::string& pPath, std::vector<TGatewayAddress>& pAddresses,
                     std::string& pError) {
    std::vector<std::string> lines;
    if (!ReadTextFileLines(pPath, lines, pError))
        return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (IsSkippedLine(lines[i], "#"))
            continue;
        TGatewayAddress address;
        if (!ParseGatewayAddress(TrimBlanks(lines[i]), address, pError)) {
            // Lines count from 1 with the skipped ones included, as an editor shows them.
            // Addresses from the lines before stay in pAddresses.
            pError = pPath + ": line " + std::to_string(i + 1) + ": " + pError;
            return false;
        }
        pAddresses.push_back(std::move(address));
    }
    return true;
}

// Compares each pair once and names the later of the two as it was given. Case does not matter in
// hosts: "GW1:21" repeats "gw1:21", while "gw1:2121" is another gateway.
bool CheckDistinctGateways(const std::vector<TGatewayAddress>& pAddresses, std::string& pError) {
    for (size_t i = 0; i < pAddresses.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (UpperKey(pAddresses[i].Host) == UpperKey(pAddresses[k].Host) &&
                pAddresses[i].Port == pAddresses[k].Port) {
                pError = pAddresses[i].Text + " is named twice";
                return false;
            }
    return true;
}

bool ParseSettingChange(std::string_view pText, TSettingChange& pChange, std::string& pError) {
    std::string_view name;
    if (!LineName(pText, name) || TrimBlanks(name).empty()) {
        pError = std::string(pText) + ": not KEY=VALUE";
        return false;
    }
    pChange.Key = UpperKey(TrimBlanks(name));
    // name is still untrimmed, so its size leads to the separator: in " key =5" it has 5
    // characters and the value starts at 6. The value keeps its blanks, and "KEY=" gives an empty
    // one.
    pChange.Value = std::string(pText.substr(name.size() + 1));
    return true;
}

bool ReadChangeFile(const std::string& pPath, std::vector<TSettingChange>& pChanges,
                    std::string& pError) {
    std::string text;
    if (!ReadTextFile(pPath, text, pError))
        return false;
    // Lines end at LF or CR LF. A NUL or a lone CR stays in its line, where the value's
    // check refuses it: read as a settings file is read, the text would end at the NUL and
    // the value be cut without a word.
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Without a last line break end is the text's size, so start goes past it and the loop
        // ends. A last line break adds no empty line, as start then equals the size.
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (IsSkippedLine(line, "#;"))
            continue;
        TSettingChange change;
        if (!ParseSettingChange(line, change, pError)) {
            pError = pPath + ": line " + std::to_string(number) + ": " + pError;
            return false;
        }
        std::string withoutTabs = change.Value;
        std::erase(withoutTabs, '\t');
        if (HasControlCharacter(withoutTabs)) {
            pError = pPath + ": line " + std::to_string(number) + ": " + change.Key + ": " +
                     ConfigTexts::ControlCharacter;
            return false;
        }
        pChanges.push_back(std::move(change));
    }
    return true;
}

bool CheckChange(const std::vector<TSettingChange>& pChanges, std::string& pError) {
    if (pChanges.empty()) {
        pError = "no KEY=VALUE to set";
        return false;
    }
    for (size_t i = 0; i < pChanges.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (pChanges[i].Key == pChanges[k].Key) {
                pError = pChanges[i].Key + " is set twice";
                return false;
            }
    // A key or value that cannot be set returns a refusal without text, its reason being in pError
    // already. That is why pError is replaced below only when Refusal holds something.
    const TPreparedChange tried = [&] {
        TGatewayFields fields = NeutralFields();
        TSettingsFile file;
        for (const auto& change : pChanges)
            if (!SetGatewayField(fields, change.Key, change.Value, pError))
                return TPreparedChange{};
        return StoreFields(file, fields, file, pChanges);
    }();
    if (tried.Result == crRefused && !tried.Refusal.empty())
        pError = tried.Refusal;
    return tried.Result != crRefused;
}

TPreparedChange PrepareChange(const TSettingsFile& pCurrent,
                              const std::vector<TSettingChange>& pChanges) {
    TGatewayFields fields;
    ReadGatewayFields(pCurrent, fields);
    // The changes are all in the fields before StoreFields checks them, so values that depend on
    // each other are judged together, whatever their order.
    for (const auto& change : pChanges) {
        std::string error;
        if (!SetGatewayField(fields, change.Key, change.Value, error)) {
            TPreparedChange refused;
            refused.Refusal = error;
            return refused;
        }
    }
    // pCurrent serves twice: as the file to compare with and, copied, as the one to store into.
    return StoreFields(pCurrent, fields, pCurrent, pChanges);
}

TPreparedChange PrepareRestore(const TSettingsFile& pCurrent, const TSettingsFile& pCopy) {
    TGatewayFields fields;
    ReadGatewayFields(pCopy, fields);
    TPreparedChange prepared = StoreFields(pCopy, fields, pCopy, {});
    if (prepared.Result == crRefused)
        return prepared;
    // StoreFields compared the result with the copy it came from. What counts for the save is how
    // it differs from the gateway's file, so both answers are worked out again.
    prepared.Differing = DifferingKeys(pCurrent, prepared.File);
    prepared.Result = prepared.File.Lines() == pCurrent.Lines() ? crSame : crChanged;
    return prepared;
}

bool IsPasswordKey(std::string_view pKey) {
    return UpperKey(pKey).rfind("METER_PASSWORD_", 0) == 0;
}

std::vector<std::string> DescribeChanges(const TSettingsFile& pFrom, const TSettingsFile& pTo,
                                         const std::vector<std::string>& pKeys,
                                         bool pShowPasswords) {
    auto shown = [&](const TSettingsFile& pFile, const std::string& pKey) -> std::string {
        // Looked up in the lines, so that a key with an empty value shows as "" and not as
        // "(none)". pKey has to be upper case to match. A password without a line is "(none)" too,
        // even while passwords are hidden.
        const bool present =
            std::any_of(pFile.Lines().begin(), pFile.Lines().end(), [&](const std::string& pLine) {
                std::string_view name;
                return LineName(pLine, name) && UpperKey(name) == pKey;
            });
        if (!present)
            return "(none)";
        if (IsPasswordKey(pKey) && !pShowPasswords)
            return "(hidden)";
        return Quoted(pFile.Value(pKey));
    };
    std::vector<std::string> lines;
    lines.reserve(pKeys.size());
    for (const auto& key : pKeys)
        lines.push_back(key + ": " + shown(pFrom, key) + " -> " + shown(pTo, key));
    return lines;
}

std::vector<TSettingChange> FileSettings(const TSettingsFile& pFile) {
    std::vector<TSettingChange> settings;
    std::vector<std::string> seen;
    for (const auto& line : pFile.Lines()) {
        std::string_view name;
        if (!LineName(line, name))
            continue;
        // Upper case serves for the comparison alone: "Key=1" followed by "KEY=2" gives one entry,
        // Key with the value 1.
        const std::string key = UpperKey(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        settings.push_back({std::string(name), line.substr(name.size() + 1)});
    }
    return settings;
}
