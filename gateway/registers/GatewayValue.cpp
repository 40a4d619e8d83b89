/*
 * Turns decoded gateway values into numbers and text, choosing the form by the value's kind. The
 * grid text, the exact text and the raw bytes are separate views of one value, and kinds without a
 * given view yield an empty string, or 0 as a number. Dates and times are integers whose decimal
 * digits hold the fields.
 */
#include "gateway/registers/GatewayValue.h"

#include "gateway/registers/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Day, month and year with at least two, two and four digits.
std::string DateText(int64_t pValue) {
    // The digits read year, month, day: 20240315 gives 15/03/2024.
    const auto v = static_cast<int32_t>(pValue);
    char text[48];
    std::snprintf(text, sizeof text, "%.2d/%.2d/%.4d", v % 100, (v / 100) % 100, v / 10000);
    return text;
}

// The digits read hours, minutes, seconds, and leading zeros are restored: 93005 gives 09:30:05.
std::string TimeText(int64_t pValue) {
    const auto v = static_cast<int32_t>(pValue);
    char text[48];
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", v / 10000, (v / 100) % 100, v % 100);
    return text;
}

template <typename T> std::string ShortestText(T pValue) {
    // Handled apart because to_chars would write "nan" and "inf". A NaN loses its sign, an
    // infinity always shows it.
    if (std::isnan(pValue))
        return "NaN";
    if (std::isinf(pValue))
        return pValue < 0 ? "-Inf" : "+Inf";
    char text[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same T, so the
    // type matters: the float 0.1f gives "0.1", its value widened to double a long tail.
    const auto end = std::to_chars(text, text + sizeof text, pValue).ptr;
    return std::string(text, end);
}

} // namespace

double TGatewayValue::Number() const {
    switch (FKind) {
    case vkInteger:
        return static_cast<double>(FInteger);
    case vkFloat32:
    case vkFloat64:
        return FNumber;
    case vkUndecoded:
    case vkDate:
    case vkTime:
    case vkTimeStamp:
    case vkNotAvailable:
        break;
    }
    // Dates and times end here too, although FInteger holds their digits, as those are no
    // quantity.
    return 0;
}

// Goes through the shortest decimal text, so that 0.1f becomes the double 0.1; a plain cast would
// give 0.10000000149011612. Infinities and NaN have no such digits and are cast.
double Float32AsDouble(float pValue) {
    if (!std::isfinite(pValue))
        return static_cast<double>(pValue);
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, pValue).ptr;
    double value = 0;
    std::from_chars(text, end, value);
    return value;
}

std::string GridValueText(const TGatewayValue& pValue, std::string_view pDecimalSeparator) {
    switch (pValue.FKind) {
    case vkInteger:
        return std::to_string(pValue.FInteger);
    case vkFloat32:
        // The float itself, as the grid always showed it.
        return FormatFloat2(pValue.FFloat32, pDecimalSeparator);
    case vkFloat64:
        return FormatFloat2(pValue.FNumber, pDecimalSeparator);
    case vkDate:
        return DateText(pValue.FInteger);
    case vkTime:
        return TimeText(pValue.FInteger);
    case vkNotAvailable:
        return NotAvailableText;
    case vkUndecoded:
    case vkTimeStamp:
        break;
    }
    return {};
}

std::string RawValueText(const TGatewayValue& pValue) {
    // A value marked not available still shows its bytes; only these two kinds have no dump.
    if (pValue.FKind == vkUndecoded || pValue.FKind == vkTimeStamp)
        return {};
    return DumpHex(pValue.FBytes.data(), pValue.FByteCount);
}

std::string ExactValueText(const TGatewayValue& pValue) {
    switch (pValue.FKind) {
    case vkInteger:
        return std::to_string(pValue.FInteger);
    case vkFloat32:
        // The float itself: its shortest text is what the gateway's value reads as.
        return ShortestText(pValue.FFloat32);
    case vkFloat64:
        return ShortestText(pValue.FNumber);
    case vkDate:
    case vkTime:
    case vkNotAvailable:
        // The separator has no effect for these kinds; GridValueText uses it for floats alone.
        return GridValueText(pValue, ".");
    case vkUndecoded:
    case vkTimeStamp:
        break;
    }
    return {};
}
