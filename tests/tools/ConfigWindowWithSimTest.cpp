// Config_ROVAN's own window reading and saving the settings of rovan-gateway-sim over
// FTP, and the simulator applying the saved file as a restarted gateway.
#include "Config_ROVAN/main.h"
#include "desktop/RovanApplication.h"
#include "tests/tools/SimProcess.h"
#include "ui_main.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <vector>

// Drives the configuration window against a gateway simulator running as a child process. Each
// test starts its own simulator, points a window at its FTP port through the settings, works the
// window's controls and then checks the outcome from outside the window as well: by the
// simulator's own output line in one test, by a separate command-line program in the other. Dialog
// texts collect in one list that is emptied before each test, so its size tells how many dialogs
// that test has caused so far.
class ConfigWindowWithSimTest : public QObject {
    Q_OBJECT

private:
    std::vector<QString> FDialogs;

    // The window's work goes on after the click returns, so qWait keeps the event loop running
    // between looks at Busy(). False means still busy after 20 s. True says only that the work
    // ended, not that it succeeded; callers check FDialogs for that.
    bool ClickAndWait(TForm1& pWindow, QPushButton* pButton) {
        QTest::mouseClick(pButton, Qt::LeftButton);
        QElapsedTimer timer;
        timer.start();
        while (pWindow.Busy() && timer.elapsed() < 20000)
            QTest::qWait(20);
        return !pWindow.Busy();
    }

private slots:
    void init() {
        FDialogs.clear();
        TRovanApplication::Instance()->SetDialogHook(
            [this](TDialogKind, const QString& pText) { FDialogs.push_back(pText); });
    }

    void readsAndSavesTheSimulatedGatewaysSettings() {
        TSimProcess sim;
        std::string error;
        QVERIFY2(sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--ftp-port", "0"},
                           error),
                 error.c_str());
        TProgramSettings settings; // the program's own user and password
        // The port is known only once Start has succeeded, and the window takes it from the
        // settings it is built with.
        settings.FtpPort = sim.FFtpPort;
        TForm1 w(settings);
        w.show();
        auto* ui = w.Controls();
        ui->IPAddressEdit->setText(QStringLiteral("127.0.0.1"));
        QVERIFY(ClickAndWait(w, ui->ReadButton));
        // The message argument can be evaluated even when the check passes, and back() on an empty
        // vector is undefined, hence the inner test.
        QVERIFY2(FDialogs.empty(), qPrintable(FDialogs.empty() ? QString() : FDialogs.back()));
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QStringLiteral("17"));
        QVERIFY(ui->Enabled880Check2->isChecked());
        QCOMPARE(ui->BytesSequenceCombo->currentText(), QStringLiteral("1 - 0 - 3 - 2"));
        QCOMPARE(ui->ParityMBCombo->currentText(), QStringLiteral("Pari"));

        ui->BytesSequenceCombo->setCurrentIndex(3);
        // Clicks 6 pixels in from the right edge at half height, not at the centre, which is
        // mouseClick's default. The check below proves that the click took effect before anything
        // is saved.
        QTest::mouseClick(
            ui->Enabled880Check2, Qt::LeftButton, {},
            QPoint(ui->Enabled880Check2->width() - 6, ui->Enabled880Check2->height() / 2));
        QVERIFY(!ui->Enabled880Check2->isChecked());
        if (qEnvironmentVariableIsSet("ROVAN_SCREENSHOT_DIR"))
            w.grab().save(qEnvironmentVariable("ROVAN_SCREENSHOT_DIR") +
                          QStringLiteral("/config_rovan_with_simulator.png"));
        QVERIFY(ClickAndWait(w, ui->SaveButton));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0], QStringLiteral("Configurazione salvata su 127.0.0.1\n\n"
                                             "Riavviare il dispositivo per rendere effettive le "
                                             "modifiche"));
        std::string line;
        QVERIFY(sim.FChild.ReadLine(line, 10000));
        // Index 3 arrives as byte_sequence=3, and the cleared second box as the second 0 in
        // enabled=1,0,0,0,0.
        QCOMPARE(
            QString::fromStdString(line),
            QStringLiteral("RELOADED byte_sequence=3 map_type=0 enabled=1,0,0,0,0 slave_id=1"));
        // The re-read after the save shows what the gateway now holds.
        QCOMPARE(ui->BytesSequenceCombo->currentText(), QStringLiteral("3 - 2 - 1 - 0"));
        QVERIFY(!ui->Enabled880Check2->isChecked());
    }

    // rovan-config keeps its copies where the window's Ripristina looks, and a copy it
    // kept goes back to the gateway through the window's restore and save.
    void restoresACopyKeptByTheCommand() {
        TSimProcess sim;
        std::string error;
        QVERIFY2(sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--ftp-port", "0",
                            "--no-serial"},
                           error),
                 error.c_str());
        const std::string gateway = "127.0.0.1:" + std::to_string(sim.FFtpPort);
        TRun run = RunProgram({ROVAN_CONFIG, "backup", gateway});
        QVERIFY2(run.FStatus == 0, run.FErr.c_str());
        const QString copy = QString::fromStdString(run.FOut).trimmed();
        // Both values move away from the copy's, 1 to 9 and 0 to 3, so finding 1 and 0 later
        // proves that the copy was used.
        run = RunProgram({ROVAN_CONFIG, "set", gateway, "MB_SLAVE_ID=9", "MB_BYTES_SEQUENCE=3"});
        QVERIFY2(run.FStatus == 0, (run.FOut + run.FErr).c_str());

        TProgramSettings settings;
        settings.FtpPort = sim.FFtpPort;
        TForm1 w(settings);
        w.show();
        auto* ui = w.Controls();
        ui->IPAddressEdit->setText(QStringLiteral("127.0.0.1"));
        QString offered;
        w.SetChooseBackupHook([&](const QString& pFolder) {
            offered = pFolder;
            return copy;
        });
        // Called directly and checked without waiting: the fields must be filled by the time it
        // returns. The gateway itself keeps 9 and 3 until the save.
        w.Restore1Click();
        QCOMPARE(offered, QFileInfo(copy).absolutePath());
        QVERIFY2(FDialogs.empty(), qPrintable(FDialogs.empty() ? QString() : FDialogs.back()));
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("1"));
        QCOMPARE(ui->BytesSequenceCombo->currentIndex(), 0);
        QVERIFY(ClickAndWait(w, ui->SaveButton));
        QCOMPARE(FDialogs.size(), size_t{1});
        QVERIFY2(FDialogs[0].startsWith(QStringLiteral("Configurazione salvata su 127.0.0.1")),
                 qPrintable(FDialogs[0]));

        run = RunProgram({ROVAN_CONFIG, "get", gateway, "MB_SLAVE_ID", "MB_BYTES_SEQUENCE"});
        QCOMPARE(run.FStatus, 0);
        QCOMPARE(QString::fromStdString(run.FOut),
                 QStringLiteral("MB_SLAVE_ID=1\nMB_BYTES_SEQUENCE=0\n"));
    }
};

int main(int argc, char** argv) {
    // Must exist before the tests run, since init() reaches it through Instance() and widgets need
    // an application.
    TRovanApplication application(argc, argv);
    // Screenshots for review show the programs' own look.
    if (qEnvironmentVariableIsSet("ROVAN_SCREENSHOT_DIR"))
        application.ApplyCarbonStyle();
    ConfigWindowWithSimTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConfigWindowWithSimTest.moc"
