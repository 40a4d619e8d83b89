// Test_ROVAN's traffic window and Cerca... dialog against rovan-gateway-sim, offscreen:
// the rows are the window's own polls over TCP and serial (a time-out among them), Pausa,
// Pulisci, Copia and Salva, nothing recorded once the window is closed; the scan finds
// the simulator, puts its settings into the window's fields, and Annulla ends it soon.
#include "Test_ROVAN/ScanDialog.h"
#include "Test_ROVAN/TrafficWindow.h"
#include "Test_ROVAN/main.h"
#include "desktop/RovanApplication.h"
#include "tests/tools/SimProcess.h"
#include "ui_ScanDialog.h"
#include "ui_TrafficWindow.h"
#include "ui_main.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

class TrafficScanWindowsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TForm1> MakeWindow(const TSimProcess& pSim) {
        auto w = std::make_unique<TForm1>(TProgramSettings());
        w->show();
        w->Controls()->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
        w->Controls()->PortEdit->setText(QString::fromStdString(pSim.FModbusPort));
        w->Controls()->SerialPortEdit->setText(QString::fromStdString(pSim.FSerialLink));
        return w;
    }

    static void StartSim(TSimProcess& pSim, std::vector<std::string> pExtra = {}) {
        std::vector<std::string> args{ROVAN_GATEWAY_SIM, "--frozen", "--modbus-port", "0",
                                      "--no-ftp"};
        args.insert(args.end(), pExtra.begin(), pExtra.end());
        std::string error;
        QVERIFY2(pSim.Start(args, error), error.c_str());
    }

    // One TCP poll: Start Poll, its first poll done, Stop Poll.
    static void PollTcpOnce(TForm1& pWindow) {
        QTest::mouseClick(pWindow.Controls()->PollButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(pWindow.TcpPollIdle(), 20000);
        QTest::mouseClick(pWindow.Controls()->PollButton, Qt::LeftButton);
        QVERIFY(!pWindow.PollTimer()->isActive());
    }

    // For the README (scripts/screenshot --readme).
    static void SaveScreenshot(QWidget* pWidget, const char* pName) {
        if (qEnvironmentVariableIsSet("ROVAN_SCREENSHOT_DIR"))
            pWidget->grab().save(qEnvironmentVariable("ROVAN_SCREENSHOT_DIR") + QLatin1Char('/') +
                                 QLatin1String(pName));
    }

    static TTrafficWindow* OpenTraffic(TForm1& pWindow) {
        pWindow.Controls()->Traffic1->trigger();
        auto* traffic = pWindow.findChild<TTrafficWindow*>();
        if (traffic && !traffic->isVisible())
            return nullptr;
        return traffic;
    }

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
        QVERIFY(QDir::setCurrent(QStringLiteral(ROVAN_DATA_DIR)));
    }

    void trafficRowsAreTheTcpPollsFrames() {
        TSimProcess sim;
        StartSim(sim);
        auto w = MakeWindow(sim);
        TTrafficWindow* traffic = OpenTraffic(*w);
        QVERIFY(traffic);
        QVERIFY(traffic->Recording());
        PollTcpOnce(*w);
        // The rows come through the dispatcher, posted before the poll's result.
        QTRY_COMPARE(traffic->Rows().Size(), size_t{2});
        const TTrafficRow& request = traffic->Rows().At(0);
        const TTrafficRow& reply = traffic->Rows().At(1);
        QCOMPARE(request.FKind, tkRequest);
        QVERIFY(!request.FSerial);
        // The MBAP header as sent: transaction 1 after the connect, protocol 0, 6 bytes,
        // unit 0, function 3 from register 0.
        const std::vector<uint8_t> head{0, 1, 0, 0, 0, 6, 0, 3, 0, 0};
        QVERIFY(std::equal(head.begin(), head.end(), request.FBytes.begin()));
        const size_t count = static_cast<size_t>((request.FBytes[10] << 8) | request.FBytes[11]);
        QCOMPARE(static_cast<size_t>(w->MBRegCount()), count);
        QCOMPARE(reply.FKind, tkReply);
        QCOMPARE(reply.FBytes.size(), 9 + 2 * count);
        QCOMPARE(reply.FBytes[8], static_cast<uint8_t>(2 * count));
        QVERIFY(reply.FAnswerMs >= 0);
        // The firmware word 170 is the first register of the reply.
        QCOMPARE(reply.FBytes[9], uint8_t{0});
        QCOMPARE(reply.FBytes[10], uint8_t{170});
        QCOMPARE(traffic->Controls()->TrafficView->model()->rowCount(), 2);
        SaveScreenshot(traffic, "test_rovan_traffic.png");

        // Copia without a selection gives every row, Salva writes them.
        QTest::mouseClick(traffic->Controls()->CopyButton, Qt::LeftButton);
        const QString text = QString::fromStdString(traffic->Rows().Text());
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QVERIFY(text.contains(QStringLiteral(" TX ")) && text.contains(QStringLiteral(" RX ")));
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("traffico.txt"));
        traffic->SetFileChooser([&] { return file; });
        QTest::mouseClick(traffic->Controls()->SaveButton, Qt::LeftButton);
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), text);
        // One row selected: Copia gives that row alone.
        traffic->Controls()->TrafficView->selectRow(1);
        QTest::mouseClick(traffic->Controls()->CopyButton, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromStdString(TrafficLine(reply) + "\n"));
        // Ctrl+C in the table does the same.
        QGuiApplication::clipboard()->clear();
        traffic->Controls()->TrafficView->selectRow(0);
        QTest::keyClick(traffic->Controls()->TrafficView, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromStdString(TrafficLine(request) + "\n"));

        // Paused, the view stands still and counts what it did not keep.
        QTest::mouseClick(traffic->Controls()->PauseButton, Qt::LeftButton);
        PollTcpOnce(*w);
        QTRY_COMPARE(traffic->DroppedWhilePaused(), size_t{2});
        QCOMPARE(traffic->Rows().Size(), size_t{2});
        QTest::mouseClick(traffic->Controls()->PauseButton, Qt::LeftButton);
        QTest::mouseClick(traffic->Controls()->ClearButton, Qt::LeftButton);
        QCOMPARE(traffic->Rows().Size(), size_t{0});
        QCOMPARE(traffic->Controls()->TrafficView->model()->rowCount(), 0);

        // Closed, it records nothing: the poll thread is told before its next poll.
        traffic->close();
        QVERIFY(!traffic->Recording());
        // The poll's rows would have been delivered before its result, which the poll's
        // end has taken: none came.
        PollTcpOnce(*w);
        QCOMPARE(traffic->Rows().Size(), size_t{0});
        // Opened again, it records again.
        QCOMPARE(OpenTraffic(*w), traffic);
        PollTcpOnce(*w);
        QTRY_COMPARE(traffic->Rows().Size(), size_t{2});
    }

    void trafficRowsAreTheSerialPollsFramesAndTimeOuts() {
        TSimProcess sim;
        StartSim(sim);
        auto w = MakeWindow(sim);
        auto* ui = w->Controls();
        TTrafficWindow* traffic = OpenTraffic(*w);
        QVERIFY(traffic);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(traffic->Rows().Size(), size_t{2}, 5000);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        const TTrafficRow& request = traffic->Rows().At(0);
        QCOMPARE(request.FKind, tkRequest);
        QVERIFY(request.FSerial);
        QCOMPARE(request.FBytes.size(), size_t{8});
        QCOMPARE(request.FBytes[0], uint8_t{1}); // the slave address
        QVERIFY(RtuFrameValid(request.FBytes));
        const TTrafficRow& reply = traffic->Rows().At(1);
        QCOMPARE(reply.FKind, tkReply);
        QCOMPARE(reply.FBytes[0], uint8_t{1});
        QVERIFY(RtuFrameValid(reply.FBytes));

        // A slave that is not there: the request and its time-out.
        QVERIFY(!w->SerialPollTimer()->isActive());
        ui->SerialSlaveAddressEdit->setText(QStringLiteral("5"));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(traffic->Rows().Size(), size_t{4}, 5000);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QCOMPARE(traffic->Rows().At(2).FBytes[0], uint8_t{5});
        QCOMPARE(traffic->Rows().At(3).FKind, tkTimeOut);
        QVERIFY(traffic->Rows().At(3).FReading.find("1000 ms") != std::string::npos);
    }

    void scanFindsTheSimulatorAndFillsTheFields() {
        TSimProcess sim;
        StartSim(sim, {"--slave", "17"});
        auto w = MakeWindow(sim);
        auto* ui = w->Controls();
        ui->Scan1->trigger();
        auto* dialog = w->findChild<TScanDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        auto* d = dialog->Controls();
        QCOMPARE(d->SerialPortEdit->text(), QString::fromStdString(sim.FSerialLink));
        d->LinkCombo->setCurrentIndex(1);
        d->RateCombo->setCurrentIndex(d->RateCombo->findText(QStringLiteral("115200")));
        d->ParityCombo->setCurrentIndex(d->ParityCombo->findText(QStringLiteral("None")));
        d->FirstSpin->setValue(15);
        d->LastSpin->setValue(18);
        d->TimeOutSpin->setValue(150);
        // The window's fields say otherwise until the found device is used.
        ui->SerialSlaveAddressEdit->setText(QStringLiteral("1"));
        ui->BaudRateCombo->setCurrentIndex(ui->BaudRateCombo->findText(QStringLiteral("9600")));
        ui->ParityCombo->setCurrentIndex(ui->ParityCombo->findText(QStringLiteral("Even")));
        QTest::mouseClick(d->StartButton, Qt::LeftButton);
        QVERIFY(dialog->Running());
        QVERIFY(!d->StartButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->Running(), 10000);
        QCOMPARE(dialog->LastEnd(), snCompleted);
        QCOMPARE(dialog->Found().size(), size_t{1});
        QCOMPARE(dialog->Found()[0].FAddress, uint8_t{17});
        QCOMPARE(d->ResultGrid->rowCount(), 1);
        QCOMPARE(d->ResultGrid->item(0, 3)->text(), QStringLiteral("170"));
        QCOMPARE(d->ScanProgress->value(), 4);
        SaveScreenshot(dialog, "test_rovan_scan.png");
        QVERIFY(d->UseButton->isEnabled());
        QTest::mouseClick(d->UseButton, Qt::LeftButton);
        QCOMPARE(ui->SerialSlaveAddressEdit->text(), QStringLiteral("17"));
        QCOMPARE(ui->BaudRateCombo->currentText(), QStringLiteral("115200"));
        QCOMPARE(ui->ParityCombo->currentText(), QStringLiteral("None"));
        QCOMPARE(ui->SerialPortEdit->text(), QString::fromStdString(sim.FSerialLink));

        // Over TCP: the simulator answers every unit id; the address goes back too.
        d->LinkCombo->setCurrentIndex(0);
        d->FirstSpin->setValue(1);
        d->LastSpin->setValue(3);
        ui->edtIPAddress->setText(QStringLiteral("192.168.1.50"));
        QTest::mouseClick(d->StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->Running(), 10000);
        QCOMPARE(dialog->Found().size(), size_t{3});
        d->ResultGrid->selectRow(1);
        QTest::mouseClick(d->UseButton, Qt::LeftButton);
        QCOMPARE(ui->edtIPAddress->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(ui->PortEdit->text(), QString::fromStdString(sim.FModbusPort));
    }

    void annullaEndsTheScanSoon() {
        TSimProcess sim;
        StartSim(sim, {"--silent"});
        auto w = MakeWindow(sim);
        w->Controls()->Scan1->trigger();
        auto* dialog = w->findChild<TScanDialog*>();
        QVERIFY(dialog);
        auto* d = dialog->Controls();
        d->LinkCombo->setCurrentIndex(1);
        // A wait far longer than the bound: Annulla cuts it short.
        d->TimeOutSpin->setValue(5000);
        QTest::mouseClick(d->StartButton, Qt::LeftButton);
        QVERIFY(dialog->Running());
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(d->CancelButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->Running(), 5000);
        // The cancel ends the probe's wait at once; half a second leaves a loaded machine its
        // turn (the bench measures the real figure).
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(dialog->LastEnd(), snCancelled);
        QVERIFY(dialog->Found().empty());
        QVERIFY(d->StartButton->isEnabled());
    }
};

QTEST_MAIN(TrafficScanWindowsTest)
#include "TrafficScanWindowsTest.moc"
