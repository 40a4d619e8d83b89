// Test_ROVAN: polls the ROVAN gateway's registers and shows every decoded value.
//
// Optional start-up options only pre-fill fields (for trying the program against the
// simulated gateway): --host ADDRESS, --port PORT, --serial-port DEVICE. Without them the
// window starts with its own defaults.
//
// For the benches, which run the program offscreen where it takes no keys: with
// ROVAN_BENCH_TREND=N the grid's rows 1 to N are selected and their trend opened as Ctrl+T
// does, with ROVAN_BENCH_POLL=1 Modbus TCP polling then starts as Start Poll does; both
// once the window is up. ROVAN_MARK_FIRST_PAINT: see FirstPaintMark.h.
#include "Test_ROVAN/FirstPaintMark.h"
#include "Test_ROVAN/main.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "ui_main.h"

#include <QCommandLineParser>
#include <QItemSelection>
#include <QTimer>

#include <algorithm>

namespace {

void StartForBench(TForm1& pForm) {
    const int trendRows = qEnvironmentVariableIntValue("ROVAN_BENCH_TREND");
    const bool poll = !qEnvironmentVariableIsEmpty("ROVAN_BENCH_POLL");
    if (trendRows <= 0 && !poll)
        return;
    QTimer::singleShot(0, &pForm, [&pForm, trendRows, poll] {
        auto* ui = pForm.Controls();
        if (trendRows > 0) {
            auto* grid = ui->MBGrid;
            const int last = std::min(trendRows, grid->rowCount() - 1);
            grid->selectionModel()->select(
                QItemSelection(grid->model()->index(1, 0), grid->model()->index(last, 0)),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            ui->Trend1->trigger();
        }
        if (poll)
            ui->PollButton->click();
    });
}

} // namespace

int main(int argc, char** argv) {
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Test ROVAN"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Gateway address."),
                                  QStringLiteral("address"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Modbus TCP port."),
                                  QStringLiteral("port"));
    const QCommandLineOption serialPort(QStringLiteral("serial-port"),
                                        QStringLiteral("Serial port device."),
                                        QStringLiteral("device"));
    options.addOptions({host, port, serialPort});
    // Read before any window system is asked for: --help, --version and a wrong option
    // answer on a machine without a display.
    if (const int status =
            ParseProgramOptionsEarly(argc, argv, QStringLiteral("Test_ROVAN"), options);
        status >= 0)
        return status;
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Test_ROVAN"));

    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    TForm1 form(LoadProgramSettings(QStringLiteral("Test_ROVAN"), false));
    // The fields of the last run; the options below still win over them.
    form.RememberFields(QStringLiteral("Test_ROVAN"));
    if (options.isSet(host))
        form.Controls()->edtIPAddress->setText(options.value(host));
    if (options.isSet(port))
        form.Controls()->PortEdit->setText(options.value(port));
    if (options.isSet(serialPort))
        form.Controls()->SerialPortEdit->setText(options.value(serialPort));
    TFirstPaintMark::InstallWhenAsked(&form);
    form.show();
    StartForBench(form);
    return application.exec();
}
