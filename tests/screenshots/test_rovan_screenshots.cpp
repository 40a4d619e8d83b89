// Renders Test_ROVAN's window to PNG files offscreen: test_rovan_screenshots FOLDER
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "SaveWindow.h"
#include "main.h"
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
    window.Controls()->PortEdit->setText(QStringLiteral("50x"));
    window.Controls()->PollButton->click();
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_status_line"));
    // Widened: the grid takes the room.
    window.resize(1100, 820);
    ok &= SaveWindow(window, folder, QStringLiteral("test_rovan_resized"));
    return ok ? 0 : 1;
}
