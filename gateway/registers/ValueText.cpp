#include "gateway/registers/ValueText.h"

#include <charconv>
#include <cmath>

std::string DumpHex(const uint8_t* pData, int pSize) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = pSize - 1; i >= 0; --i) {
        text += Digits[pData[i] >> 4];
        text += Digits[pData[i] & 0x0F];
    }
    return text;
}

std::string FormatFloat2(double pValue, std::string_view pDecimalSeparator) {
    if (std::isnan(pValue))
        return "NAN";
    if (std::isinf(pValue))
        return pValue < 0 ? "-INF" : "INF";
    // The value is m * 2^e exactly (m below 2^53); a hundred times it, m * 100 * 2^e, is
    // worked out in integers, so that the part below the second decimal is compared with
    // one half exactly, on the binary value itself.
    const double magnitude = std::fabs(pValue);
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent; // magnitude = mantissa / 2^shift
    char text[400];
    char* end = text;
    char* const limit = text + sizeof text;
    uint64_t decimals = 0;
    if (shift <= 0) {
        // A whole number (2^53 and beyond): its exact digits, no decimals. The largest
        // double has 309 of them.
        end = std::to_chars(text, limit, magnitude, std::chars_format::fixed, 0).ptr;
    } else {
        // mantissa * 100 stays below 2^60. Beyond 63 bits of shift the value is below
        // 1/16 of a hundredth: it rounds to zero.
        uint64_t hundredths = 0;
        if (shift <= 63) {
            const uint64_t scaled = mantissa * 100;
            hundredths = scaled >> shift;
            const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
            if (rest >= (uint64_t{1} << (shift - 1)))
                ++hundredths; // half away from zero
        }
        end = std::to_chars(text, limit, hundredths / 100).ptr;
        decimals = hundredths % 100;
    }
    const bool zero = decimals == 0 && end - text == 1 && text[0] == '0';
    std::string result;
    result.reserve(static_cast<size_t>(end - text) + pDecimalSeparator.size() + 3);
    if (pValue < 0 && !zero)
        result += '-';
    result.append(text, end);
    if (decimals != 0) {
        result += pDecimalSeparator;
        result += static_cast<char>('0' + decimals / 10);
        if (decimals % 10 != 0)
            result += static_cast<char>('0' + decimals % 10);
    }
    return result;
}
