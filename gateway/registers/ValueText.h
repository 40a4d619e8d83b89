// The texts a value's parts are shown with, whatever the value: the grid's number format,
// the register bytes in hex, the mark of a meter without data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Each byte as two uppercase hex digits, the last byte first: 12 34 gives "3412".
std::string DumpHex(const uint8_t* pData, int pSize);

// The "0.##" number format: at most two decimals, rounded half away from zero, trailing
// zeros dropped, no thousands separator. NaN and infinities give "NAN", "INF", "-INF".
std::string FormatFloat2(double pValue, std::string_view pDecimalSeparator);

inline constexpr const char* NotAvailableText = "<N/A>";
