/*
 * Sorts a gateway value into one of four JSON shapes and appends its text to the caller's string;
 * the writer switches on the classifier's answer, so both agree on what becomes null.
 */
#include "gateway/registers/GatewayValueJson.h"

#include <array>
#include <charconv>
#include <cmath>

EJsonValueKind JsonValueKind(const TGatewayValue& pValue) {
    switch (pValue.FKind) {
    case vkInteger:
        return jkInteger;
    case vkFloat32:
    case vkFloat64:
        // The library's number writer used below takes finite doubles only, so NaN and infinities
        // must leave here as null.
        return std::isfinite(pValue.FNumber) ? jkNumber : jkNull;
    case vkDate:
    case vkTime:
        return jkText;
    case vkUndecoded:
    case vkTimeStamp:
    case vkNotAvailable:
        break;
    }
    return jkNull;
}

void AppendJsonValue(std::string& pOut, const TGatewayValue& pValue, EJsonNumberText pNumbers) {
    switch (JsonValueKind(pValue)) {
    case jkInteger: {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and its error code goes unchecked.
        std::array<char, 24> text{};
        const auto result = std::to_chars(text.data(), text.data() + text.size(), pValue.FInteger);
        pOut.append(text.data(), result.ptr);
        return;
    }
    case jkNumber:
        if (pNumbers == jnExact) {
            pOut += ExactValueText(pValue);
        } else {
            std::array<char, 64> text{};
            // No terminator is written: the returned end gives the length.
            char* end =
                nlohmann::detail::to_chars(text.data(), text.data() + text.size(), pValue.FNumber);
            pOut.append(text.data(), static_cast<size_t>(end - text.data()));
        }
        return;
    case jkText:
        // A date or a time: digits and separators, nothing to escape.
        pOut += '"';
        pOut += ExactValueText(pValue);
        pOut += '"';
        return;
    case jkNull:
        break;
    }
    pOut += "null";
}
