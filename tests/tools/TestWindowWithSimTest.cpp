// Test_ROVAN's own window polling rovan-gateway-sim, as the demo shows it: the values the
// simulator publishes appear in the grid over TCP and over the serial line, a meter that
// is off shows its raw marker (TCP) or "<N/A>" (serial), and an injected exception
// appears in the red panel.
#include "Test_ROVAN/main.h"
#include "desktop/RovanApplication.h"
#include "tests/tools/SimProcess.h"
#include "ui_main.h"

#include <QDir>
#include <QLocale>
#include <QTest>
#include <QTimer>

#include <memory>

class TestWindowWithSimTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TForm1> MakeWindow(const std::string& pPort) {
        auto w = std::make_unique<TForm1>(TProgramSettings());
        w->show();
        w->Controls()->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
        w->Controls()->PortEdit->setText(QString::fromStdString(pPort));
        return w;
    }

    static QString Cell(TForm1& pWindow, int pRow, int pColumn) {
        auto* item = pWindow.Controls()->MBGrid->item(pRow, pColumn);
        return item ? item->text() : QStringLiteral("<no item>");
    }

    // TCP polls run on the window's poll thread: waits for the one in flight and the one
    // queued behind it.
    static void WaitForPoll(TForm1& pWindow) {
        QTRY_VERIFY_WITH_TIMEOUT(pWindow.TcpPollIdle(), 20000);
    }

    static void Pick(QComboBox* pCombo, int pIndex) {
        pCombo->setFocus();
        for (int step = 0; step < 10 && pCombo->currentIndex() < pIndex; ++step)
            QTest::keyClick(pCombo, Qt::Key_Down);
        QCOMPARE(pCombo->currentIndex(), pIndex);
    }

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
        // The window and the simulator read the same shipped maps from here.
        QVERIFY(QDir::setCurrent(QStringLiteral(ROVAN_DATA_DIR)));
    }

    void pollsTheSimulatedGateway() {
        TSimProcess sim;
        std::string error;
        QVERIFY2(
            sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp"}, error),
            error.c_str());
        auto w = MakeWindow(sim.FModbusPort);
        auto* ui = w->Controls();
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(w->PollTimer()->isActive());
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 0, 3), QStringLiteral("170"));
        QCOMPARE(Cell(*w, 1, 2), QStringLiteral("1-0:32.7.0"));
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("230,1"));
        QCOMPARE(Cell(*w, 1, 4), QStringLiteral("66439A19"));
        QCOMPARE(Cell(*w, 21, 3), QStringLiteral("31/01/2024"));
        QCOMPARE(Cell(*w, 22, 3), QStringLiteral("09:30:05"));
        if (qEnvironmentVariableIsSet("ROVAN_SCREENSHOT_DIR"))
            w->grab().save(qEnvironmentVariable("ROVAN_SCREENSHOT_DIR") +
                           QStringLiteral("/test_rovan_with_simulator.png"));

        // Meter 3 is off in the sample settings.
        Pick(ui->MeterInstanceCombo, 2);
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 0, 0), QStringLiteral("2000"));
        QCOMPARE(Cell(*w, 0, 3), QStringLiteral("65535"));
        QCOMPARE(Cell(*w, 0, 4), QStringLiteral("FFFF"));
        QVERIFY(ui->ErrorPanel->isHidden());
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(!w->PollTimer()->isActive());
    }

    void pollsTheSimulatedGatewayOverTheSerialLine() {
        TSimProcess sim;
        std::string error;
        QVERIFY2(
            sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp"}, error),
            error.c_str());
        QVERIFY(!sim.FSerialLink.empty());
        auto w = MakeWindow(sim.FModbusPort);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(QString::fromStdString(sim.FSerialLink));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(w->SerialPollTimer()->isActive());
        QTRY_COMPARE(Cell(*w, 0, 3), QStringLiteral("170"));
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("230,1"));
        QCOMPARE(Cell(*w, 1, 4), QStringLiteral("66439A19"));
        QVERIFY(ui->ErrorPanel->isHidden());
        // Meter 3 is off in the sample settings: the serial path shows no value at all.
        Pick(ui->MeterInstanceCombo, 2);
        QTRY_COMPARE(Cell(*w, 0, 4), QStringLiteral("FFFF"));
        QCOMPARE(Cell(*w, 0, 0), QStringLiteral("2000"));
        QCOMPARE(Cell(*w, 0, 3), QStringLiteral("<N/A>"));
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("<N/A>"));
        QVERIFY(ui->ErrorPanel->isHidden());
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
    }

    void showsTheInjectedExceptionInTheRedPanel() {
        TSimProcess sim;
        std::string error;
        QVERIFY2(sim.Start({ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0", "--no-ftp",
                            "--exception", "2:11"},
                           error),
                 error.c_str());
        auto w = MakeWindow(sim.FModbusPort);
        auto* ui = w->Controls();
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QVERIFY(ui->ErrorPanel->isHidden());
        Pick(ui->MeterInstanceCombo, 1);
        WaitForPoll(*w);
        QVERIFY(ui->ErrorPanel->isVisible());
        QCOMPARE(ui->ErrorPanel->text(),
                 QStringLiteral("Eccezione Server: Nessuna risposta dal gateway"));
        QVERIFY(w->PollTimer()->isActive()); // an exception does not stop polling
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
    }
};

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    // Screenshots for review show the programs' own look.
    if (qEnvironmentVariableIsSet("ROVAN_SCREENSHOT_DIR"))
        application.ApplyCarbonStyle();
    TestWindowWithSimTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestWindowWithSimTest.moc"
