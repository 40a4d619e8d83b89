/*
 * Turns one probe's report into a metrics page in the Prometheus text format. The label text of
 * each meter value is built and escaped ahead of time into a layout, so rendering a page only
 * joins those prepared heads to freshly formatted numbers. Rendering goes family by family: one
 * header first, then that family's samples, with meters that have nothing to show left out. Meter
 * clocks come as text or as packed integers, and both forms end in the same range check and UTC
 * conversion. Nothing is shared between calls; the helpers append to the caller's string.
 */
#include "tools/exporter/Exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// Works by runs: for a"b the quote at index 1 flushes a, adds the two-character escape and sets
// the run to start at 2, and the final append brings b.
void AppendEscapedLabelValue(std::string& pOut, std::string_view pValue) {
    // The plain runs between the characters to escape go in whole.
    size_t run = 0;
    for (size_t i = 0; i < pValue.size(); ++i) {
        const char c = pValue[i];
        if (c != '\\' && c != '"' && c != '\n')
            continue;
        pOut.append(pValue.data() + run, i - run);
        pOut.append(c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\");
        run = i + 1;
    }
    pOut.append(pValue.data() + run, pValue.size() - run);
}

void AppendSampleValue(std::string& pOut, double pValue) {
    if (std::isnan(pValue)) {
        pOut.append("NaN");
    } else if (std::isinf(pValue)) {
        pOut.append(pValue > 0 ? "+Inf" : "-Inf");
    } else {
        // The shortest form of a double takes at most 24 characters, as in
        // -1.7976931348623157e+308, so the conversion cannot run out of room and its error code
        // needs no check. Unlike printf, to_chars ignores the locale, so the decimal point stays a
        // point.
        char text[32];
        const auto result = std::to_chars(text, text + sizeof text, pValue);
        pOut.append(text, result.ptr);
    }
}

} // namespace

std::string EscapeLabelValue(std::string_view pValue) {
    std::string text;
    text.reserve(pValue.size());
    AppendEscapedLabelValue(text, pValue);
    return text;
}

std::string SampleValueText(double pValue) {
    std::string text;
    AppendSampleValue(text, pValue);
    return text;
}

// The texts go in unescaped, so the help must be a single line: a line feed in it would start a
// new line of the page.
void AppendFamilyHeader(std::string& pOut, std::string_view pName, std::string_view pHelp,
                        std::string_view pType) {
    pOut.append("# HELP ").append(pName).append(" ").append(pHelp).append("\n# TYPE ");
    pOut.append(pName).append(" ").append(pType).append("\n");
}

namespace {

// A value text of the decode pass as a number: "NAN", "INF", "-INF" or a decimal.

bool IsClockEntry(ERegisterType pType) {
    return pType == eDate || pType == eTime || pType == eDate3 || pType == eTime3 ||
           pType == eTimeStamp12;
}

// Wants exactly three runs of one to four digits with the separator between them and nothing
// after. Leading zeros are optional and ranges are left to ClockSeconds. On failure the fields
// already read keep their new values.
bool ReadFields(const std::string& pText, char pSeparator, int& pA, int& pB, int& pC) {
    int* fields[3] = {&pA, &pB, &pC};
    size_t i = 0;
    for (int f = 0; f < 3; ++f) {
        const size_t start = i;
        int value = 0;
        // The four-digit cap keeps the value from overflowing. A fifth digit is left unread and
        // then fails as a wrong separator or as trailing text.
        while (i < pText.size() && pText[i] >= '0' && pText[i] <= '9' && i - start < 4)
            value = value * 10 + (pText[i++] - '0');
        if (i == start)
            return false;
        *fields[f] = value;
        if (f < 2) {
            if (i >= pText.size() || pText[i] != pSeparator)
                return false;
            ++i;
        }
    }
    return i == pText.size();
}

// pLabels is the finished text between the braces, its values already escaped; when it is empty
// the braces are left out too.
void AppendSample(std::string& pOut, std::string_view pName, std::string_view pLabels,
                  double pValue) {
    pOut.append(pName);
    if (!pLabels.empty())
        pOut.append("{").append(pLabels).append("}");
    pOut.append(" ");
    AppendSampleValue(pOut, pValue);
    pOut.append("\n");
}

std::string MeterLabel(int pMeter) {
    return "meter=\"" + std::to_string(pMeter) + "\"";
}

} // namespace

namespace {

bool ClockSeconds(int pYear, int pMonth, int pDay, int pHour, int pMinute, int pSecond,
                  int64_t& pSeconds) {
    // The month must be known to be in range before it indexes DaysIn, so the upper limit of the
    // day is checked only afterwards.
    if (pYear < 1970 || pYear > 9999 || pMonth < 1 || pMonth > 12 || pDay < 1 || pHour < 0 ||
        pHour > 23 || pMinute < 0 || pMinute > 59 || pSecond < 0 || pSecond > 59)
        return false;
    // February has 29 here; the leap test below turns that day down in other years. By that rule
    // 2000 is a leap year and 2100 is not.
    static constexpr int DaysIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (pYear % 4 == 0 && pYear % 100 != 0) || pYear % 400 == 0;
    if (pDay > DaysIn[pMonth - 1] || (pMonth == 2 && pDay == 29 && !leap))
        return false;
    std::tm t{};
    t.tm_year = pYear - 1900;
    t.tm_mon = pMonth - 1;
    t.tm_mday = pDay;
    t.tm_hour = pHour;
    t.tm_min = pMinute;
    t.tm_sec = pSecond;
    // timegm reads the fields as UTC whatever the process's time zone. It would also quietly
    // normalise an impossible date, 31 April into 1 May, which is why everything is checked first.
    // For example, 2024-02-29 13:45:30 gives 1709214330.
    pSeconds = static_cast<int64_t>(timegm(&t));
    return true;
}

} // namespace

// The text has the day first, so the fields are read as day, month, year and handed on in the
// opposite order. pSeconds is written only on success.
bool MeterClockSeconds(const std::string& pDate, const std::string& pTime, int64_t& pSeconds) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    return ReadFields(pDate, '/', day, month, year) &&
           ReadFields(pTime, ':', hour, minute, second) &&
           ClockSeconds(year, month, day, hour, minute, second, pSeconds);
}

bool MeterClockSeconds(int64_t pDate, int64_t pTime, int64_t& pSeconds) {
    // Checked while still 64 bits wide, so that the casts to int below cannot cut a large value
    // down to a plausible date.
    if (pDate < 0 || pTime < 0 || pDate > 99991231 || pTime > 999999)
        return false;
    // Two decimal digits are peeled off at a time: 20240229 gives 2024, 2 and 29, and 134530 gives
    // 13, 45 and 30.
    return ClockSeconds(static_cast<int>(pDate / 10000), static_cast<int>(pDate / 100 % 100),
                        static_cast<int>(pDate % 100), static_cast<int>(pTime / 10000),
                        static_cast<int>(pTime / 100 % 100), static_cast<int>(pTime % 100),
                        pSeconds);
}

std::shared_ptr<const TMeterLayout> MakeMeterLayout(int pMeter, std::vector<TConfigRecord> pRegs) {
    auto layout = std::make_shared<TMeterLayout>();
    for (const auto& entry : pRegs) {
        std::string head;
        // Entries that are not exposed keep an empty head instead of being skipped, so that index
        // i means the same entry in FRegs, FSampleHeads and a readout's FValues.
        if (!IsClockEntry(entry.regType) && entry.desc != FirmwareVersionDesc) {
            head = "rovan_meter_value{" + MeterLabel(pMeter) + ",obis=\"";
            AppendEscapedLabelValue(head, entry.obis);
            head.append("\",description=\"");
            AppendEscapedLabelValue(head, entry.desc);
            head.append("\",address=\"");
            AppendEscapedLabelValue(head, entry.regAddress);
            head.append("\"} ");
        }
        layout->FSampleHeads.push_back(std::move(head));
    }
    // Moved only after the loop, which still reads the entries.
    layout->FRegs = std::move(pRegs);
    return layout;
}

std::string ProbeExposition(const TProbeReport& pReport) {
    std::string out;
    // A starting size that spares regrowth while the page is built; a longer page still grows the
    // string.
    out.reserve(16384);
    AppendFamilyHeader(out, "rovan_probe_success",
                       "1 when every meter block of the probe was read, else 0.", "gauge");
    AppendSample(out, "rovan_probe_success", "", pReport.FSuccess ? 1 : 0);
    AppendFamilyHeader(out, "rovan_probe_duration_seconds", "How long the probe took.", "gauge");
    AppendSample(out, "rovan_probe_duration_seconds", "", pReport.FDurationSeconds);

    // The firmware word heads every block of the standard map: the first block read gives it.
    for (const auto& m : pReport.FMeters) {
        // The layout pointer is tested before it is followed, and the first entry must be the
        // firmware word for FValues[0] to be taken as the version.
        if (!m.FRead || !m.FAvailable || !m.FLayout || m.FLayout->FRegs.empty() ||
            m.FLayout->FRegs[0].desc != FirmwareVersionDesc)
            continue;
        if (!m.FValues.empty() && m.FValues[0].IsNumber()) {
            AppendFamilyHeader(out, "rovan_gateway_firmware_version",
                               "The gateway's firmware version register.", "gauge");
            AppendSample(out, "rovan_gateway_firmware_version", "", m.FValues[0].Number());
        }
        // Ends the search at the first meter that qualifies, even if its value was no number; the
        // family is then absent from the page.
        break;
    }

    AppendFamilyHeader(out, "rovan_meter_available",
                       "1 when the gateway has data from the meter, 0 when its block was read "
                       "but marked unavailable or could not be read.",
                       "gauge");
    // Every meter gets a sample here, including those whose block failed, so a meter without data
    // shows as 0 instead of vanishing.
    for (const auto& m : pReport.FMeters)
        AppendSample(out, "rovan_meter_available", MeterLabel(m.FMeter),
                     m.FRead && m.FAvailable ? 1 : 0);

    // The header waits for the first exception, so a probe without one leaves the whole family
    // out; the flag keeps later meters from repeating it.
    bool exceptionHeader = false;
    for (const auto& m : pReport.FMeters) {
        if (!m.FException)
            continue;
        if (!exceptionHeader) {
            AppendFamilyHeader(out, "rovan_gateway_exception_code",
                               "The Modbus exception code the gateway answered a meter's "
                               "block with.",
                               "gauge");
            exceptionHeader = true;
        }
        AppendSample(out, "rovan_gateway_exception_code", MeterLabel(m.FMeter), m.FExceptionCode);
    }

    AppendFamilyHeader(out, "rovan_meter_value",
                       "A meter value the gateway publishes, by meter, OBIS code, description "
                       "and first register address; absent while the gateway has no data.",
                       "gauge");
    for (const auto& m : pReport.FMeters) {
        if (!m.FRead || !m.FAvailable || !m.FLayout)
            continue;
        const auto& heads = m.FLayout->FSampleHeads;
        // Heads and values are paired by index, and the shorter list sets the end, so a readout
        // with fewer values than map entries is not read past its end.
        for (size_t i = 0; i < heads.size() && i < m.FValues.size(); ++i) {
            if (heads[i].empty() || !m.FValues[i].IsNumber())
                continue;
            out.append(heads[i]);
            AppendSampleValue(out, m.FValues[i].Number());
            out.append("\n");
        }
    }

    bool clockHeader = false;
    for (const auto& m : pReport.FMeters) {
        if (!m.FRead || !m.FAvailable)
            continue;
        // These point into this meter's FValues and are used only within this turn of the loop.
        // The first date and the first time found are taken, wherever they stand in the block.
        const TGatewayValue *date = nullptr, *time = nullptr;
        for (const auto& value : m.FValues) {
            if (!date && value.FKind == vkDate)
                date = &value;
            if (!time && value.FKind == vkTime)
                time = &value;
        }
        int64_t seconds = 0;
        // A meter lacking either half, or whose clock holds an impossible date or time, gets no
        // sample rather than a made-up one.
        if (!date || !time || !MeterClockSeconds(date->FInteger, time->FInteger, seconds))
            continue;
        if (!clockHeader) {
            AppendFamilyHeader(out, "rovan_meter_clock_timestamp_seconds",
                               "The meter's date and time, read as UTC, in seconds since "
                               "the epoch.",
                               "gauge");
            clockHeader = true;
        }
        // The cast loses nothing: seconds up to the year 9999 are about 2.5e11, far below the 2^53
        // up to which a double holds every integer.
        AppendSample(out, "rovan_meter_clock_timestamp_seconds", MeterLabel(m.FMeter),
                     static_cast<double>(seconds));
    }
    return out;
}
