// What Test_ROVAN's window costs while it polls: the process's CPU time (every thread)
// over timed rounds offscreen, polling the simulated gateway over TCP every second with
// the running bar shown, interleaved with rounds that use the style's busy animation
// instead and rounds of the idle window for a baseline; then rounds with a trend window of
// five registers open.
//   bench_window_polling [SECONDS_PER_ROUND] [ROUNDS]     (default 20 s, 3 rounds each)
#include "Test_ROVAN/main.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "tests/tools/SimProcess.h"
#include "ui_main.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Run(int pMilliseconds) {
    QEventLoop loop;
    QTimer::singleShot(pMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Percent of one core the process used while the event loop ran for pSeconds.
double MeasureRound(int pSeconds) {
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Run(pSeconds * 1000);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (CpuSeconds() - cpu) / wall;
}

void Report(const char* pName, std::vector<double> pFigures) {
    std::sort(pFigures.begin(), pFigures.end());
    std::printf("%-34s min %6.3f %%  median %6.3f %%  max %6.3f %%\n", pName, pFigures.front(),
                pFigures[pFigures.size() / 2], pFigures.back());
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    // The window reads the shipped maps from the current directory.
    QDir::setCurrent(QStringLiteral(ROVAN_DATA_DIR));
    TSimProcess sim;
    std::string error;
    if (!sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp"}, error)) {
        std::fprintf(stderr, "bench_window_polling: %s\n", error.c_str());
        return 1;
    }
    TForm1 window{TProgramSettings()};
    window.show();
    auto* ui = window.Controls();
    ui->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
    ui->PortEdit->setText(QString::fromStdString(sim.FModbusPort));
    ui->PollIntervalEdit->setText(QStringLiteral("1"));
    Run(500);

    std::vector<double> polling, busyAnimation, idle, withTrend;
    const int steps = ui->ProgressBar1->maximum();
    for (int round = 0; round < rounds; ++round) {
        ui->PollButton->click();
        Run(1500); // the first poll and its connection are not what is measured
        polling.push_back(MeasureRound(seconds));
        // For comparison, the style's own busy animation (an empty range) while polling.
        ui->ProgressBar1->setRange(0, 0);
        Run(500);
        busyAnimation.push_back(MeasureRound(seconds));
        ui->ProgressBar1->setRange(0, steps);
        ui->PollButton->click();
        Run(500);
        idle.push_back(MeasureRound(seconds));
    }
    // Then with a trend of five registers open beside the grid.
    for (int row = 1; row <= 5; ++row)
        window.MBGridDblClick(row);
    for (int round = 0; round < rounds; ++round) {
        ui->PollButton->click();
        Run(1500);
        withTrend.push_back(MeasureRound(seconds));
        ui->PollButton->click();
        Run(500);
    }
    std::printf("Test_ROVAN offscreen, %d rounds of %d s, polling 75 registers every 1 s\n", rounds,
                seconds);
    Report("CPU while polling (running bar)", polling);
    Report("CPU with the style's busy animation", busyAnimation);
    Report("CPU of the idle window", idle);
    Report("CPU while polling, trend of 5 open", withTrend);
    std::printf("target: polling <= 0.5 %% of a core\n");
    return 0;
}
