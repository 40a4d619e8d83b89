/*
 * Checks how polled register values become a trend: what can be plotted, its unit, axis and axis
 * range, then the history that keeps the polls and the CSV text made from it. A history is built
 * with a capacity in polls, series are added by register number, and each AppendPoll gives one
 * value per series in index order, with TrendGap for a missing reading. Reads use a series index
 * and a position, 0 being the oldest poll kept.
 */
#include "Test_ROVAN/TrendHistory.h"
#include "Test_ROVAN/TrendExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(TrendRules, WhatCanBePlotted) {
    struct TCase {
        TConfigRecord FRecord;
        bool FTrendable;
    };
    // The type alone does not decide: the first two rows are both eWord, yet the one with an empty
    // first field is refused.
    const TCase cases[] = {
        {{"", eWord, "Versione Firmware ROVAN", "0"}, false},
        {{"0-0:96.14.0", eWord, "Tariffa", "1"}, true},
        {{"1-0:1.7.0", eInteger, "Potenza attiva (W)", "1"}, true},
        {{"1-0:32.7.0", eFloat, "Tensione L1 (V)", "1"}, true},
        {{"1-0:1.8.0", eDouble, "Energia (kWh)", "1"}, true},
        {{"0-0:1.0.0", eDate, "Data", "1"}, false},
        {{"0-0:1.0.0", eTime, "Ora", "1"}, false},
        {{"0-0:1.0.0", eTime3, "Ora", "1"}, false},
        {{"0-0:1.0.0", eDate3, "Data", "1"}, false},
        {{"1-0:1.6.0", eTimeStamp12, "Massima domanda", "1"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsTrendable(c.FRecord), c.FTrendable) << c.FRecord.desc;
}

TEST(TrendRules, TheUnitIsTheBracketAtTheEnd) {
    // Only a bracket that ends the text counts, a trailing space aside: "(kWh) " gives kWh, while
    // "(x)" in mid-text gives nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"Tensione L1 (V)", "V"},
        {"Potenza reattiva totale importata (var)", "var"},
        {"Energia attiva importata totale (kWh) ", "kWh"},
        {"Tariffa", ""},
        {"Fattore (x) di potenza", ""},
        {"()", ""},
        {"", ""},
    };
    for (const auto& [description, unit] : cases)
        EXPECT_EQ(TrendUnit(description), unit) << description;
}

TEST(TrendRules, AnotherUnitGoesOnTheSecondAxis) {
    using TUnits = std::vector<std::string>;
    using TAxes = std::vector<int>;
    // The first unit takes axis 0 and all different ones share axis 1, so A, V, W gives 0, 1, 1.
    // An empty unit counts as a unit of its own.
    const std::pair<TUnits, TAxes> cases[] = {
        {{}, {}},
        {{"V"}, {0}},
        {{"V", "V", "V"}, {0, 0, 0}},
        {{"V", "A", "V"}, {0, 1, 0}},
        {{"A", "V", "W"}, {0, 1, 1}},
        {{"", "V", ""}, {0, 1, 0}},
    };
    for (const auto& [units, axes] : cases)
        EXPECT_EQ(TrendAxes(units), axes);
}

// A value axis ends on round steps a little beyond the values, and values moving within the
// margin keep it: the axis is laid out again only when they leave it.
TEST(TrendRules, ValueAxisRangeIsRoundAndSteady) {
    struct TCase {
        double FLow, FHigh, FFrom, FTo;
    };
    // Both ends are multiples of one step: 0 to 100 uses 20 and gives -20 to 120, -12.5 to -3.2
    // uses 2 and gives -14 to -2. The second and third rows differ slightly and still share an
    // axis.
    const TCase cases[] = {
        {0, 100, -20, 120},
        {230.1, 230.9, 230.0, 231.0},
        {230.12, 230.88, 230.0, 231.0},
        {-12.5, -3.2, -14, -2},
        {49.95, 50.05, 49.94, 50.06},
        {1234567, 1234987, 1234500, 1235050},
        // One value: a millionth each side, never an empty range.
        {5, 5, 4.999999, 5.000001},
        {0.0042, 0.0042, 0.004199, 0.004201},
    };
    for (const auto& c : cases) {
        const auto [from, to] = TrendAxisRange(c.FLow, c.FHigh);
        // Grows with the value, about 0.0012 at 1234987, but stays 1e-9 for small ones, well under
        // their 1e-6 margin.
        const double tolerance = 1e-9 * std::max(1.0, std::abs(c.FHigh));
        EXPECT_NEAR(from, c.FFrom, tolerance) << c.FLow << " .. " << c.FHigh;
        EXPECT_NEAR(to, c.FTo, tolerance) << c.FLow << " .. " << c.FHigh;
        EXPECT_LT(from, c.FLow);
        EXPECT_GT(to, c.FHigh);
    }
}

TEST(TrendHistory, KeepsTheLastPollsOldestFirst) {
    TTrendHistory history(3);
    ASSERT_TRUE(history.AddSeries(4));
    EXPECT_FALSE(history.AddSeries(4));
    // Five polls into room for three: polls 1 and 2 drop out, so position 0 is the poll at 3000
    // and the gap of poll 4 lands at position 1.
    for (int i = 1; i <= 5; ++i)
        history.AppendPoll(1000 * i, i, i == 4 ? "Nessuna Risposta" : "OK",
                           {i == 4 ? TrendGap : 10.0 * i});
    ASSERT_EQ(history.Size(), 3u);
    EXPECT_EQ(history.TimeMs(0), 3000);
    EXPECT_EQ(history.TimeMs(2), 5000);
    EXPECT_EQ(history.Value(0, 0), 30.0);
    EXPECT_TRUE(std::isnan(history.Value(0, 1)));
    EXPECT_EQ(history.Outcome(1), "Nessuna Risposta");
    EXPECT_EQ(history.Outcome(2), "OK");
    EXPECT_EQ(history.DurationMs(2), 5.0);
    // A register followed later: its past is gaps, its future values.
    ASSERT_TRUE(history.AddSeries(7));
    EXPECT_EQ(history.SeriesOf(7), 1);
    // This poll pushes out the one at 3000, leaving 4000, 5000 and 6000; register 7 joined after
    // 5000, so only position 2 has a value for it.
    history.AppendPoll(6000, 1, "OK", {60, 600});
    EXPECT_TRUE(std::isnan(history.Value(1, 1)));
    EXPECT_EQ(history.Value(1, 2), 600.0);
    EXPECT_TRUE(history.RemoveSeries(4));
    // Removal moves register 7 from index 1 to 0: an index kept from before is stale and has to be
    // looked up again with SeriesOf.
    EXPECT_EQ(history.SeriesOf(7), 0);
    EXPECT_EQ(history.Value(0, 2), 600.0);
}

TEST(TrendHistory, RangeStatsAndGaps) {
    TTrendHistory history(100);
    history.AddSeries(1);
    const double values[] = {5, 1, TrendGap, 9, 3};
    for (int i = 0; i < 5; ++i)
        history.AppendPoll(1000 * i, 1, "OK", {values[i]});
    // Times are inclusive at both ends, the positions returned are half-open: 1000 to 3000 gives 1
    // to 4, meaning polls 1, 2 and 3. Past the last poll both are 5, an empty range.
    EXPECT_EQ(history.Range(1000, 3000), (std::pair<size_t, size_t>{1, 4}));
    EXPECT_EQ(history.Range(1500, 2500), (std::pair<size_t, size_t>{2, 3}));
    EXPECT_EQ(history.Range(9000, 9999), (std::pair<size_t, size_t>{5, 5}));
    // The gap is left out of both count and mean: (5 + 1 + 9 + 3) / 4 = 4.5.
    const TTrendStats all = history.Stats(0, 0, 5);
    EXPECT_EQ(all.FCount, 4u);
    EXPECT_EQ(all.FMin, 1);
    EXPECT_EQ(all.FMax, 9);
    EXPECT_DOUBLE_EQ(all.FMean, 4.5);
    const TTrendStats none = history.Stats(0, 2, 3);
    EXPECT_EQ(none.FCount, 0u);
    EXPECT_TRUE(std::isnan(none.FMean));
    // The gap splits the line in two runs.
    const auto segments = history.Segments(0, 0, 5, 1000);
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(segments[0].size(), 2u);
    EXPECT_EQ(segments[0][1].FValue, 1);
    ASSERT_EQ(segments[1].size(), 2u);
    EXPECT_EQ(segments[1][0].FTimeMs, 3000);
}

// A day at one poll a second drawn into 800 slices: at most two points a slice, and the
// extremes are among them.
TEST(TrendHistory, ThinningKeepsTheShape) {
    TTrendHistory history(86400);
    history.AddSeries(1);
    // A slice covers 108 polls, so the two one-poll spikes would be lost by averaging or by taking
    // one poll in 108.
    for (int i = 0; i < 86400; ++i)
        history.AppendPoll(int64_t(i) * 1000, 1, "OK",
                           {i == 40000   ? 500.0
                            : i == 70000 ? -500.0
                                         : std::sin(i / 600.0)});
    const auto segments = history.Segments(0, 0, history.Size(), 800);
    ASSERT_EQ(segments.size(), 1u);
    const auto& points = segments[0];
    EXPECT_LE(points.size(), 1600u);
    EXPECT_GE(points.size(), 800u);
    // The low and high of a slice must come out in time order, or the line would run backwards.
    EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                               [](auto& a, auto& b) { return a.FTimeMs < b.FTimeMs; }));
    const auto [low, high] = std::minmax_element(
        points.begin(), points.end(), [](auto& a, auto& b) { return a.FValue < b.FValue; });
    EXPECT_EQ(high->FValue, 500.0);
    EXPECT_EQ(high->FTimeMs, 40000000.0);
    EXPECT_EQ(low->FValue, -500.0);
}

} // namespace

namespace {

// The export reads back as the points it was made of, in the poll log's layout.
TEST(TrendExport, RowsReadBackAsThePoints) {
    TTrendHistory history(10);
    history.AddSeries(1);
    history.AddSeries(2);
    // 0.1 + 0.2 needs 17 significant digits to read back exactly. Poll 2 is a gap in both series,
    // poll 3 in the second only.
    const double first[] = {0.1 + 0.2, -1234567, TrendGap, 230.5};
    const double second[] = {1e-7, 65535, TrendGap, TrendGap};
    for (int p = 0; p < 4; ++p)
        history.AppendPoll(1'700'000'000'000 + p * 1000, 12.25, p == 2 ? "Nessuna Risposta" : "OK",
                           {first[p], second[p]});
    const std::string csv = TrendCsv(history, 0, 4, {"a [1-0:1.7.0] INT32", "b, c FLOAT32"}, 7, 2);
    std::vector<std::string> lines;
    std::istringstream stream(csv);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << csv;
    EXPECT_EQ(lines[0],
              "time,address,meter,duration_ms,outcome,a [1-0:1.7.0] INT32,\"b, c FLOAT32\"");
    for (int p = 0; p < 4; ++p) {
        std::vector<std::string> cells;
        std::istringstream fields(lines[static_cast<size_t>(p) + 1]);
        for (std::string cell; std::getline(fields, cell, ',');)
            cells.push_back(cell);
        // getline gives no cell after a final comma, so a row ending in a gap yields six cells;
        // the resize restores the empty seventh.
        cells.resize(7);
        EXPECT_EQ(cells[1], "7");
        EXPECT_EQ(cells[2], "2");
        EXPECT_EQ(cells[3], "12.2"); // tenths of a millisecond, as the log has them
        EXPECT_EQ(cells[4], p == 2 ? "Nessuna Risposta" : "OK");
        const double* values[] = {first, second};
        for (int s = 0; s < 2; ++s) {
            const double expected = values[s][p];
            const std::string& cell = cells[static_cast<size_t>(5 + s)];
            if (std::isnan(expected)) {
                EXPECT_EQ(cell, "") << p << "," << s;
                continue;
            }
            double read = 0;
            const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), read);
            EXPECT_EQ(error, std::errc()) << cell;
            EXPECT_EQ(read, expected) << cell;
        }
    }
}

} // namespace
