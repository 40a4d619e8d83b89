// Renders Test_ROVAN's window to PNG files offscreen: test_rovan_screenshots FOLDER
// Last, a live trend: half a minute of polls of the simulated gateway (not frozen).
#include "Test_ROVAN/TrendWindow.h"
#include "Test_ROVAN/main.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "tests/screenshots/SaveWindow.h"
#include "tests/tools/SimProcess.h"
#include "ui_main.h"

#include <QDir>
#include <QTest>

#include <cstdio>

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);
    TForm1 window{TProgramSettings()};
    bool ok = SaveWindow(window, folder, QStringLiteral("test_rovan_idle"));
    // A communication error as the red panel shows it.
    window.Controls()->ErrorPanel->setText(
        QStringLiteral("Eccezione Server: Percorso di comunicazione Gateway non disponibile"));
    window.Controls()->ErrorPanel->setVisible(true);
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_error_panel"));
    // A refused click, its reason in the status line.
    window.Controls()->ErrorPanel->setVisible(false);
    // Loopback, as every run of ours: the click is refused for its port before any
    // connection, but the form's LAN address is never a place to aim at.
    window.Controls()->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
    window.Controls()->PortEdit->setText(QStringLiteral("50x"));
    window.Controls()->PollButton->click();
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_status_line"));
    // Widened: the grid takes the room.
    window.resize(1100, 820);
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_resized"));

    TSimProcess sim;
    std::string error;
    if (!sim.Start({ROVAN_GATEWAY_SIM, "--modbus-port", "0", "--no-ftp"}, error)) {
        std::fprintf(stderr, "test_rovan_screenshots: %s\n", error.c_str());
        return 1;
    }
    window.resize(790, 642);
    auto* ui = window.Controls();
    ui->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
    ui->PortEdit->setText(QString::fromStdString(sim.FModbusPort));
    ui->PollIntervalEdit->setText(QStringLiteral("1"));
    for (int row : {1, 2, 3, 5, 6, 7}) // the voltages and the currents
        window.MBGridDblClick(row);
    ui->PollButton->click();
    QTest::qWait(30000);
    ok &= SaveWindow(*window.TrendWindow(), folder, QStringLiteral("test_rovan_trend"));
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_polling_with_trend"));
    ui->PollButton->click();
    return ok ? 0 : 1;
}
