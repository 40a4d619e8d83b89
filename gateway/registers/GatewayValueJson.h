// A gateway value as a JSON value, for the JSON outputs: a number for integers and finite
// floating point values, a string for dates and times, null for NaN, infinities, a meter
// without data, time stamps and undecoded values (JSON has no NaN). The rule is here once;
// the outputs differ only in how a floating point number is written.
#pragma once

#include "gateway/registers/GatewayValue.h"

#include <nlohmann/json.hpp>

#include <string>

// What a value is in JSON.
enum EJsonValueKind : uint8_t { jkInteger, jkNumber, jkText, jkNull };
EJsonValueKind JsonValueKind(const TGatewayValue& pValue);

// How a floating point value is written: as the JSON library writes a double (its shortest
// round-trip text, "1.0" rather than "1"), or as the value's exact text (ExactValueText: a
// 32-bit value as the float's shortest text, "1").
enum EJsonNumberText : uint8_t { jnLibrary, jnExact };

// Appends the value's JSON text.
void AppendJsonValue(std::string& pOut, const TGatewayValue& pValue, EJsonNumberText pNumbers);

// The value as a JSON library value (what jnLibrary writes).
template <typename TJson> TJson JsonValue(const TGatewayValue& pValue) {
    switch (JsonValueKind(pValue)) {
    case jkInteger:
        return TJson(pValue.FInteger);
    case jkNumber:
        return TJson(pValue.FNumber);
    case jkText:
        return TJson(ExactValueText(pValue));
    case jkNull:
        break;
    }
    return TJson(nullptr);
}
