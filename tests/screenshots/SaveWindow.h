// Shows a window offscreen and saves what it draws as FOLDER/NAME.png.
#pragma once

#include <QString>
#include <QTest>
#include <QWidget>

#include <cstdio>

inline bool SaveWindow(QWidget& pWidget, const QString& pFolder, const QString& pName) {
    pWidget.show();
    if (!QTest::qWaitForWindowExposed(&pWidget))
        return false;
    const QString path = pFolder + QLatin1Char('/') + pName + QStringLiteral(".png");
    const bool ok = pWidget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}
