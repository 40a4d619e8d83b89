// Test_ROVAN's window on a small screen: it starts no larger than the screen, can be made
// smaller still, and every control of its form can be scrolled into view and reached.
// ctest runs it on a 1366x768 screen at scale 1 and a 1600x900 one at scale 2.
#include "Test_ROVAN/main.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "ui_main.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

class WindowFitTest : public QObject {
    Q_OBJECT

private slots:
    void everyControlIsWithinReach() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QRect available = screen->availableGeometry();
        qInfo("screen %dx%d logical pixels at scale %.1f", available.width(), available.height(),
              screen->devicePixelRatio());
        QStringList dialogs;
        TRovanApplication::Instance()->SetDialogHook(
            [&](TDialogKind, const QString& pText) { dialogs << pText; });
        TForm1 window{TProgramSettings()};
        QVERIFY2(dialogs.isEmpty(), qPrintable(dialogs.join(QLatin1Char('\n'))));
        QCOMPARE(window.Controls()->MBGrid->rowCount() > 20, true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY2(window.width() <= available.width() && window.height() <= available.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(window.width()).arg(window.height())));
        // Smaller than the screen may still be wanted, beside another window.
        QVERIFY(window.minimumSize().width() < available.width());
        QVERIFY(window.minimumSize().height() < available.height());
        auto* scroll = window.findChild<QScrollArea*>();
        QVERIFY(scroll);
        auto* ui = window.Controls();
        const QList<QWidget*> controls{ui->MkmbModeCheckBox,
                                       ui->MeterInstanceCombo,
                                       ui->Float32CheckBox,
                                       ui->MBGrid,
                                       ui->edtIPAddress,
                                       ui->PortEdit,
                                       ui->PollIntervalEdit,
                                       ui->BytesSequenceCombo,
                                       ui->chkLeaveConnectionOpen,
                                       ui->chkResumeAfterDrop,
                                       ui->PollButton,
                                       ui->SerialPortEdit,
                                       ui->SerialPortsButton,
                                       ui->SerialPollIntervalEdit,
                                       ui->BaudRateCombo,
                                       ui->ParityCombo,
                                       ui->SerialSlaveAddressEdit,
                                       ui->SerialBytesSequenceCombo,
                                       ui->SerialPollButton};
        for (QWidget* control : controls) {
            scroll->ensureWidgetVisible(control, 0, 0);
            QCoreApplication::processEvents();
            // Its centre is in the part of the form the window shows, so a click reaches it.
            const QPoint centre = control->mapTo(scroll->viewport(), control->rect().center());
            QVERIFY2(scroll->viewport()->rect().contains(centre),
                     qPrintable(control->objectName()));
            QVERIFY2(window.rect().contains(scroll->viewport()->mapTo(&window, centre)),
                     qPrintable(control->objectName()));
        }
    }
};

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    WindowFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowFitTest.moc"
