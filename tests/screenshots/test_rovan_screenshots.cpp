// Renders Test_ROVAN's window to PNG files offscreen: test_rovan_screenshots FOLDER
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "main.h"
#include "ui_main.h"

#include <QDir>
#include <QTest>

#include <cstdio>

namespace {

bool Save(QWidget& pWidget, const QString& pFolder, const QString& pName) {
    pWidget.show();
    if (!QTest::qWaitForWindowExposed(&pWidget))
        return false;
    const QString path = pFolder + QLatin1Char('/') + pName + QStringLiteral(".png");
    const bool ok = pWidget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);
    TForm1 window{TProgramSettings()};
    bool ok = Save(window, folder, QStringLiteral("test_rovan_idle"));
    // A communication error as the red panel shows it.
    window.Controls()->ErrorPanel->setText(
        QStringLiteral("Eccezione Server: Percorso di comunicazione Gateway non disponibile"));
    window.Controls()->ErrorPanel->setVisible(true);
    ok &= Save(window, folder, QStringLiteral("test_rovan_error_panel"));
    return ok ? 0 : 1;
}
