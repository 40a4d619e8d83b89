// A gateway value as a JSON value, for the JSON outputs: a number for integers and finite
// floating point values (a 32-bit value as its shortest text reads), a string for dates
// and times, null for NaN, infinities, a meter without data, time stamps and undecoded
// values (JSON has no NaN).
#pragma once

#include "gateway/registers/GatewayValue.h"

#include <nlohmann/json.hpp>

#include <cmath>

template <typename TJson> TJson JsonValue(const TGatewayValue& pValue) {
    switch (pValue.FKind) {
    case vkInteger:
        return TJson(pValue.FInteger);
    case vkFloat32:
    case vkFloat64:
        return std::isfinite(pValue.FNumber) ? TJson(pValue.FNumber) : TJson(nullptr);
    case vkDate:
    case vkTime:
        return TJson(ExactValueText(pValue));
    case vkUndecoded:
    case vkTimeStamp:
    case vkNotAvailable:
        break;
    }
    return TJson(nullptr);
}
