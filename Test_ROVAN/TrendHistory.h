// The values of the registers a technician follows over time, kept per poll for the trend
// window: a ring of the last polls (time, duration, outcome) with one value per followed
// register, a gap (NaN) where a poll failed or the gateway had no value. Appending a poll
// costs the same however long the history is; the oldest poll goes once the ring is full.
#pragma once

#include "gateway/registers/RegisterMap.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

inline constexpr double TrendGap = std::numeric_limits<double>::quiet_NaN();

// Registers whose values a trend can plot: integers and floating point values, not the
// firmware version, dates, times or time stamps.
bool IsTrendable(const TConfigRecord& pRecord);

// The unit a description ends with in brackets: "Tensione L1 (V)" -> "V"; "" without one.
std::string TrendUnit(const std::string& pDescription);

// Which axis each series goes on, from the units in series order: the first series' unit on
// the left axis (0), every other unit on the right axis (1).
std::vector<int> TrendAxes(const std::vector<std::string>& pUnits);

// The range a value axis shows for values from pLow to pHigh: a twentieth of their span as a
// margin each side, widened to whole steps of a round size (1, 2 or 5 times a power of ten,
// a tenth of the span or a little more), so that values moving a little keep one range.
std::pair<double, double> TrendAxisRange(double pLow, double pHigh);

struct TTrendPoint {
    double FTimeMs;
    double FValue;
};

struct TTrendStats {
    size_t FCount = 0; // values that are not gaps
    double FMin = TrendGap;
    double FMax = TrendGap;
    double FMean = TrendGap;
};

class TTrendHistory {
public:
    // pCapacity: the polls kept (24 h at one poll a second: 86,400).
    explicit TTrendHistory(size_t pCapacity);

    size_t Capacity() const { return FCapacity; }
    // The polls kept, oldest first: 0 .. Size() - 1.
    size_t Size() const { return FSize; }
    int64_t TimeMs(size_t pPoll) const { return FTimes[Slot(pPoll)]; }
    double DurationMs(size_t pPoll) const { return FDurations[Slot(pPoll)]; }
    const std::string& Outcome(size_t pPoll) const { return FOutcomeTexts[FOutcomes[Slot(pPoll)]]; }

    // The followed registers, by grid row, in the order they were added.
    const std::vector<int>& Rows() const { return FRows; }
    // Starts following pRow (its earlier polls are gaps); false when it is followed already.
    bool AddSeries(int pRow);
    bool RemoveSeries(int pRow);
    // The series of pRow, or -1.
    int SeriesOf(int pRow) const;
    void Clear();
    // Forgets the polls, keeps the series (another meter's values start anew).
    void ClearPolls() { FStart = FSize = 0; }

    // One poll: its time (milliseconds since the epoch, never earlier than the last one),
    // how long it took, its outcome, and pValues[series] for every series (TrendGap for a
    // gap).
    void AppendPoll(int64_t pTimeMs, double pDurationMs, const std::string& pOutcome,
                    const std::vector<double>& pValues);
    double Value(size_t pSeries, size_t pPoll) const { return FValues[pSeries][Slot(pPoll)]; }

    // The polls within [pFromMs, pToMs]: [first, last) indexes.
    std::pair<size_t, size_t> Range(int64_t pFromMs, int64_t pToMs) const;
    TTrendStats Stats(size_t pSeries, size_t pFirst, size_t pLast) const;
    // The points to draw for polls [pFirst, pLast): runs without gaps, each thinned to at
    // most two points (the least and the greatest, in time order) per one of pBuckets equal
    // slices of the time span, so that a line of any length draws the same shape.
    std::vector<std::vector<TTrendPoint>> Segments(size_t pSeries, size_t pFirst, size_t pLast,
                                                   int pBuckets) const;

private:
    size_t Slot(size_t pPoll) const { return (FStart + pPoll) % FCapacity; }
    void AllocateRing();

    size_t FCapacity;
    size_t FStart = 0;
    size_t FSize = 0;
    std::vector<int64_t> FTimes;
    std::vector<double> FDurations;
    std::vector<uint16_t> FOutcomes;
    // Outcome texts are few (OK and a handful of reasons): kept once each.
    std::vector<std::string> FOutcomeTexts;
    std::vector<int> FRows;
    std::vector<std::vector<double>> FValues;
};
