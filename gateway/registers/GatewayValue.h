// A value as the gateway sent it: decoded once into its kind, its number or its date or
// time, and the transmitted bytes it came from. The grid's "0.##" text is one rendering of
// it; the log, the JSON lines, the exporter and the trend carry the exact value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum EValueKind : uint8_t {
    vkUndecoded,    // nothing decoded yet (no poll, a failed poll)
    vkInteger,      // a 16-bit unsigned or a 32-bit signed integer
    vkFloat32,      // 32-bit floating point
    vkFloat64,      // 64-bit floating point
    vkDate,         // a date, packed YYYYMMDD
    vkTime,         // a time of day, packed HHMMSS
    vkTimeStamp,    // a six-register time stamp: the gateway's format is not decoded
    vkNotAvailable, // the gateway has no data from the meter (0xFFFF in its first register)
};

struct TGatewayValue {
    EValueKind FKind = vkUndecoded;
    // vkInteger: the value; vkDate, vkTime: the packed number as the gateway sent it.
    int64_t FInteger = 0;
    // vkFloat64: the value. vkFloat32: the double nearest the float's shortest decimal text
    // (0.987f is carried as 0.987, not 0.98699998855590820): it reads back to the very same
    // float, and every consumer that works in doubles prints what the gateway meant.
    double FNumber = 0;
    // vkFloat32: the float itself, for the texts that show it as the gateway sent it.
    float FFloat32 = 0;
    // The transmitted bytes, two per register, high byte first; FByteCount of them.
    std::array<uint8_t, 12> FBytes{};
    uint8_t FByteCount = 0;

    // An integer or a floating point value (NaN and infinities included).
    bool IsNumber() const { return FKind == vkInteger || FKind == vkFloat32 || FKind == vkFloat64; }
    // The value as a double: FInteger or FNumber; 0 for what is no number.
    double Number() const;
};

// The double a float is carried as (see FNumber).
double Float32AsDouble(float pValue);

// The grid's text: integers in decimal, floating point as "0.##" with pDecimalSeparator
// ("NAN", "INF", "-INF"), dates "DD/MM/YYYY", times "HH:MM:SS", "<N/A>" for a meter
// without data, nothing for time stamps and undecoded values.
std::string GridValueText(const TGatewayValue& pValue, std::string_view pDecimalSeparator);

// The register bytes as the grid's "Valore Registri" shows them: each byte as two
// uppercase hex digits, the last byte first; nothing for time stamps and undecoded values.
std::string RawValueText(const TGatewayValue& pValue);

// The exact text for files and machines, with '.' whatever the locale: integers in
// decimal, floating point as the shortest text that reads back to the same float32 or
// float64 ("0.0042", "12345.678", "1e-45"), "NaN", "+Inf", "-Inf" as Prometheus writes
// them, dates and times as the grid shows them, "<N/A>" for a meter without data,
// nothing for time stamps and undecoded values.
std::string ExactValueText(const TGatewayValue& pValue);
