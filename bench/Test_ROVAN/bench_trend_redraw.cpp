// The trend window with a day of polls at one a second: 10 series of 86,400 points. Times
// the appending of the polls, the redraw of the whole day (thinning and handing the points
// to the chart) and the redraw with the chart painted, offscreen.
//   bench_trend_redraw [ROUNDS]     (default 20)
#include "Test_ROVAN/TrendHistory.h"
#include "Test_ROVAN/TrendWindow.h"
#include "desktop/RovanApplication.h"
#include "ui_TrendWindow.h"

#include <QChartView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double Ms(TClock::duration pTime) {
    return std::chrono::duration<double, std::milli>(pTime).count();
}

void Report(const char* pName, std::vector<double> pMs) {
    std::sort(pMs.begin(), pMs.end());
    std::printf("%-40s min %8.3f ms  median %8.3f ms  max %8.3f ms\n", pName, pMs.front(),
                pMs[pMs.size() / 2], pMs.back());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    constexpr int Series = 10;
    constexpr int Polls = 86400;
    TTrendHistory history(Polls);
    std::vector<TTrendWindow::TSeriesInfo> infos;
    for (int s = 0; s < Series; ++s) {
        history.AddSeries(s + 1);
        infos.push_back({QStringLiteral("Serie %1 (V)").arg(s), s < 5 ? "V" : "A",
                         TTrendWindow::SeriesColour(static_cast<size_t>(s)),
                         "Serie " + std::to_string(s)});
    }
    std::vector<double> values(Series);
    const int64_t start = 1'700'000'000'000;
    const auto appendStart = TClock::now();
    for (int p = 0; p < Polls; ++p) {
        for (int s = 0; s < Series; ++s)
            values[static_cast<size_t>(s)] =
                p % 3600 == 1800 ? TrendGap : 230 + 10 * std::sin(p / (300.0 + 40 * s)) + s;
        history.AppendPoll(start + int64_t(p) * 1000, 12.5, "OK", values);
    }
    const double appendNs = Ms(TClock::now() - appendStart) * 1e6 / Polls;

    TTrendWindow window(history, nullptr);
    window.resize(1200, 700);
    window.show();
    window.SetSeries(infos);
    std::vector<double> redraw, painted;
    for (int r = 0; r < rounds; ++r) {
        // Interleaved: the redraw alone, then the redraw and the painting of the chart.
        auto t0 = TClock::now();
        window.SetVisibleRange(start, start + int64_t(Polls) * 1000);
        redraw.push_back(Ms(TClock::now() - t0));
        t0 = TClock::now();
        window.SetVisibleRange(start + 1000, start + int64_t(Polls) * 1000);
        const QPixmap picture = window.Controls()->ChartView->grab();
        painted.push_back(Ms(TClock::now() - t0));
        if (picture.isNull())
            return 1;
    }
    std::printf("trend of %d series x %d polls, chart %dx%d px, %d rounds\n", Series, Polls,
                window.Controls()->ChartView->width(), window.Controls()->ChartView->height(),
                rounds);
    std::printf("%-40s %8.1f ns per poll of %d values\n", "append", appendNs, Series);
    Report("redraw (thin, hand to the chart)", redraw);
    Report("redraw and paint the chart", painted);
    std::printf("target: redraw under 50 ms\n");
    return 0;
}
