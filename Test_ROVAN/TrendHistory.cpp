/*
 * Keeps the last polls in parallel arrays, one slot per poll, with a further array of values for
 * each followed register. AppendPoll fills the same slot in all of them and, once the ring is
 * full, reuses the oldest. Range turns a span of time into poll indexes, which Stats and Segments
 * then walk; its search relies on AppendPoll storing times that do not decrease. The free
 * functions before the class choose what can be plotted, on which axis and over what range.
 */
#include "Test_ROVAN/TrendHistory.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// The firmware version is recognised by its description together with an empty obis, since its
// register type alone may look plottable.
bool IsTrendable(const TConfigRecord& pRecord) {
    if (pRecord.obis.empty() && pRecord.desc == FirmwareVersionDesc)
        return false;
    switch (pRecord.regType) {
    case eWord:
    case eInteger:
    case eFloat:
    case eDouble:
        return true;
    case eDate:
    case eTime:
    case eTime3:
    case eDate3:
    case eTimeStamp12:
        return false;
    }
    return false;
}

// Trailing spaces are skipped and the last opening bracket counts: "Potenza (totale) (kW) " gives
// "kW". A text that ends in anything but a closing bracket has no unit.
std::string TrendUnit(const std::string& pDescription) {
    const size_t end = pDescription.find_last_not_of(' ');
    if (end == std::string::npos || pDescription[end] != ')')
        return {};
    const size_t open = pDescription.rfind('(', end);
    if (open == std::string::npos)
        return {};
    return pDescription.substr(open + 1, end - open - 1);
}

// Units V, A, V, kW give axes 0, 1, 0, 1. With no units the loop does not run, so front() is not
// called on an empty list.
std::vector<int> TrendAxes(const std::vector<std::string>& pUnits) {
    std::vector<int> axes;
    axes.reserve(pUnits.size());
    for (const auto& unit : pUnits)
        axes.push_back(unit == pUnits.front() ? 0 : 1);
    return axes;
}

// For 220 to 240 the margin is 1, so 219 to 241 is to be covered and a tenth of that is 2.2. The
// power of ten is 1; steps 1 and 2 are too small, 5 is taken, and the range becomes 215 to 245.
std::pair<double, double> TrendAxisRange(double pLow, double pHigh) {
    // The least margin widens equal values, such as 230 and 230, whose span of 0 has no logarithm.
    const double margin = std::max(1e-6, (pHigh - pLow) * 0.05);
    const double from = pLow - margin;
    const double to = pHigh + margin;
    const double rough = (to - from) / 10;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (const double factor : {2.0, 5.0, 10.0})
        if (step < rough)
            step = power * factor;
    return {std::floor(from / step) * step, std::ceil(to / step) * step};
}

// At least one poll, because Slot divides by the capacity.
TTrendHistory::TTrendHistory(size_t pCapacity) : FCapacity(std::max<size_t>(pCapacity, 1)) {}

void TTrendHistory::AllocateRing() {
    // Taken at the first poll, not at construction: a day of polls is megabytes that a
    // window nobody draws a trend in never touches, and its start-up does not wait for.
    FTimes.resize(FCapacity);
    FDurations.resize(FCapacity);
    FOutcomes.resize(FCapacity);
    // Series added before the first poll have empty columns until now.
    for (auto& values : FValues)
        values.resize(FCapacity, TrendGap);
}

bool TTrendHistory::AddSeries(int pRow) {
    if (SeriesOf(pRow) >= 0)
        return false;
    FRows.push_back(pRow);
    // As long as the time array: empty before the first poll, the full ring after it, so that
    // every slot in use exists in the new column.
    FValues.emplace_back(FTimes.size(), TrendGap);
    return true;
}

// Later series move down by one, so series numbers obtained before this call no longer hold. Both
// lists lose the same position to stay in step.
bool TTrendHistory::RemoveSeries(int pRow) {
    const int series = SeriesOf(pRow);
    if (series < 0)
        return false;
    FRows.erase(FRows.begin() + series);
    FValues.erase(FValues.begin() + series);
    return true;
}

int TTrendHistory::SeriesOf(int pRow) const {
    const auto found = std::find(FRows.begin(), FRows.end(), pRow);
    return found == FRows.end() ? -1 : static_cast<int>(found - FRows.begin());
}

// The ring's arrays keep their length. Old outcome numbers in them now point at no text, but with
// FSize at 0 no poll reaches them.
void TTrendHistory::Clear() {
    FRows.clear();
    FValues.clear();
    FStart = FSize = 0;
    FOutcomeTexts.clear();
}

void TTrendHistory::AppendPoll(int64_t pTimeMs, double pDurationMs, const std::string& pOutcome,
                               const std::vector<double>& pValues) {
    if (FTimes.empty())
        AllocateRing();
    size_t slot = 0;
    if (FSize < FCapacity) {
        slot = Slot(FSize);
        ++FSize;
    } else {
        // With a capacity of 3 and FStart at 0, the fourth poll goes into slot 0 and FStart
        // becomes 1: oldest first, the slots now read 1, 2, 0.
        slot = FStart;
        FStart = (FStart + 1) % FCapacity;
    }
    // The new poll is number FSize - 1 by now, so FSize - 2 is the one before it. If the clock is
    // set back from 5000 to 4200, the poll is stored at 5000.
    if (FSize > 1)
        pTimeMs = std::max(pTimeMs, FTimes[Slot(FSize - 2)]);
    FTimes[slot] = pTimeMs;
    FDurations[slot] = pDurationMs;
    auto text = std::find(FOutcomeTexts.begin(), FOutcomeTexts.end(), pOutcome);
    // The limit keeps the text's number within 16 bits; a new text beyond it is filed under number
    // 0.
    if (text == FOutcomeTexts.end() && FOutcomeTexts.size() < 0xFFFF) {
        FOutcomeTexts.push_back(pOutcome);
        text = FOutcomeTexts.end() - 1;
    }
    FOutcomes[slot] = text == FOutcomeTexts.end()
                          ? uint16_t{0}
                          : static_cast<uint16_t>(text - FOutcomeTexts.begin());
    for (size_t s = 0; s < FValues.size(); ++s)
        FValues[s][slot] = s < pValues.size() ? pValues[s] : TrendGap;
}

std::pair<size_t, size_t> TTrendHistory::Range(int64_t pFromMs, int64_t pToMs) const {
    // Times never go back: binary searches over the ring in poll order.
    auto lower = [&](int64_t pTime) {
        size_t low = 0, high = FSize;
        while (low < high) {
            const size_t middle = (low + high) / 2;
            if (TimeMs(middle) < pTime)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    };
    const size_t first = lower(pFromMs);
    // INT64_MAX means no upper end; adding 1 to it would overflow.
    const size_t last = pToMs == INT64_MAX ? FSize : lower(pToMs + 1);
    return {first, std::max(first, last)};
}

TTrendStats TTrendHistory::Stats(size_t pSeries, size_t pFirst, size_t pLast) const {
    TTrendStats stats;
    double sum = 0;
    for (size_t p = pFirst; p < pLast && p < FSize; ++p) {
        const double v = Value(pSeries, p);
        if (std::isnan(v))
            continue;
        // The count is tested first because FMin and FMax start as NaN, and comparing with NaN is
        // false.
        if (stats.FCount == 0 || v < stats.FMin)
            stats.FMin = v;
        if (stats.FCount == 0 || v > stats.FMax)
            stats.FMax = v;
        sum += v;
        ++stats.FCount;
    }
    if (stats.FCount > 0)
        stats.FMean = sum / static_cast<double>(stats.FCount);
    return stats;
}

std::vector<std::vector<TTrendPoint>> TTrendHistory::Segments(size_t pSeries, size_t pFirst,
                                                              size_t pLast, int pBuckets) const {
    std::vector<std::vector<TTrendPoint>> segments;
    pLast = std::min(pLast, FSize);
    if (pFirst >= pLast)
        return segments;
    const double from = static_cast<double>(TimeMs(pFirst));
    // At least 1 ms, so that a single poll does not divide by 0.
    const double span = std::max(1.0, static_cast<double>(TimeMs(pLast - 1)) - from);
    const int buckets = std::max(pBuckets, 1);
    std::vector<TTrendPoint>* run = nullptr;
    // The bucket being thinned: its least and greatest points so far.
    int bucket = -1;
    TTrendPoint low{}, high{};
    auto flush = [&] {
        if (!run || bucket < 0)
            return;
        if (low.FTimeMs == high.FTimeMs) {
            run->push_back(low);
        } else if (low.FTimeMs < high.FTimeMs) {
            run->push_back(low);
            run->push_back(high);
        } else {
            run->push_back(high);
            run->push_back(low);
        }
        bucket = -1;
    };
    for (size_t p = pFirst; p < pLast; ++p) {
        const double v = Value(pSeries, p);
        // A gap closes the run, and the next value opens a new one even within the same bucket.
        if (std::isnan(v)) {
            flush();
            run = nullptr;
            continue;
        }
        if (!run) {
            segments.emplace_back();
            run = &segments.back();
        }
        const TTrendPoint point{static_cast<double>(TimeMs(p)), v};
        // For a span of 1000 ms and 4 buckets, a point at 600 ms falls in bucket 2. The last poll,
        // at 1000 ms, would give 4 and is held to 3.
        const int b =
            std::min(buckets - 1, static_cast<int>((point.FTimeMs - from) / span * buckets));
        if (b != bucket) {
            flush();
            bucket = b;
            low = high = point;
            continue;
        }
        if (v < low.FValue)
            low = point;
        if (v > high.FValue)
            high = point;
    }
    // The last bucket is still pending, as a bucket is written when the next one or a gap begins.
    flush();
    return segments;
}
