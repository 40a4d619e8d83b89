// Config_ROVAN's window driven like a user would, against a real FTP server
// (pyftpdlib) standing in for the gateway.
#include "Config_ROVAN/FtpSettingsDialog.h"
#include "Config_ROVAN/RestoreDialog.h"
#include "Config_ROVAN/main.h"
#include "desktop/FormAbout.h"
#include "desktop/RovanApplication.h"
#include "gateway/settings/ConfigTexts.h"
#include "gateway/settings/SettingsBackups.h"
#include "tests/peers/FtpPeer.h"
#include "ui_FormAbout.h"
#include "ui_main.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <ctime>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const QString User = QStringLiteral("RovanCfg");
const QString Password = QStringLiteral("Wobra7k42");
const QString Address = QStringLiteral("127.0.0.1");

const QByteArray SampleCrLf = "# gateway settings\r\n"
                              "CONFIG_VERSION=1.7\r\n"
                              "FOO=bar\r\n"
                              "\r\n"
                              "hdlc_addr_1=17\r\n"
                              "ENABLED_1=1\r\n"
                              "BAUDRATE_1=115200\r\n"
                              "METER_PASSWORD_1=a=b\r\n"
                              "HDLC_ADDR_2=18\r\n"
                              "ENABLED_2=0\r\n"
                              "MB_BAUDRATE=38400\r\n"
                              "MB_SLAVE_ID=007\r\n"
                              "MBTCP_IDLE_TIMEOUT=60\r\n"
                              "MB_PARITY=N\r\n"
                              "MB_SERIAL_MODE=RS 485\r\n"
                              "MB_BYTES_SEQUENCE=2\r\n"
                              "MB_MAP_TYPE=0\r\n"
                              "text without equals\r\n"
                              "MBTCP_IP=192.168.1.60\r\n"
                              "MBTCP_GATEWAY=-\r\n"
                              "LAST_UNKNOWN=\xE8\r\n";

// The gateway's FTP server, for the life of one test, in the window's own types.
class TFtpGateway {
public:
    explicit TFtpGateway(const QStringList& pOptions = {}) : FPeer(Options(pOptions)) {}
    int Port() const { return FPeer.Port(); }
    QString FilePath() const { return QString::fromStdString(FPeer.FilePath()); }
    void PutFile(const QByteArray& pBytes) const { FPeer.PutFile(pBytes.toStdString()); }
    QByteArray StoredFile() const { return QByteArray::fromStdString(FPeer.StoredFile()); }
    // What the settings folder holds besides the settings file (temporary files left).
    QStringList OtherFiles() const {
        QStringList names;
        for (const auto& name : FPeer.OtherFiles())
            names << QString::fromStdString(name);
        return names;
    }

private:
    static std::vector<std::string> Options(const QStringList& pOptions) {
        std::vector<std::string> options;
        for (const QString& option : pOptions)
            options.push_back(option.toStdString());
        return options;
    }

    TFtpPeer FPeer;
};

struct TDialog {
    TDialogKind FKind;
    QString FText;
};

} // namespace

class ConfigWindowTest : public QObject {
    Q_OBJECT

private:
    std::vector<TDialog> FDialogs;
    // Questions no test expected: answered "go on", and a failure of the test.
    QStringList FUnexpectedQuestions;
    // Each test keeps its local copies apart.
    std::unique_ptr<QTemporaryDir> FBackups;

    std::unique_ptr<TForm1> MakeWindow(int pPort, const QString& pPassword = Password) {
        TProgramSettings settings;
        settings.FtpUser = User;
        settings.FtpPassword = pPassword;
        settings.FtpPort = pPort;
        auto window = std::make_unique<TForm1>(settings);
        window->SetBackupFolder(FBackups->path().toStdString() + "/backups");
        // A question box would block the test: a test that expects one sets its own hook.
        window->SetAskHook([this](const QString& pQuestion) {
            FUnexpectedQuestions << pQuestion;
            return true;
        });
        window->show();
        window->Controls()->IPAddressEdit->setText(Address);
        return window;
    }

    // Clicks a button and waits until the window is no longer busy.
    bool ClickAndWait(TForm1& pWindow, QPushButton* pButton, int pTimeoutMs = 15000) {
        QTest::mouseClick(pButton, Qt::LeftButton);
        QElapsedTimer timer;
        timer.start();
        while (pWindow.Busy() && timer.elapsed() < pTimeoutMs)
            QTest::qWait(20);
        return !pWindow.Busy();
    }

    QString LastDialog() const { return FDialogs.empty() ? QString() : FDialogs.back().FText; }

    // The newest local copy of the test gateway's file.
    static QString NewestBackup(const TForm1& pWindow) {
        return QString::fromStdString(
            TSettingsBackups(pWindow.BackupFolder())
                .Newest("127.0.0.1", static_cast<unsigned>(pWindow.Settings().FtpPort)));
    }

    // The whole message of a failed save: what became of the gateway's file, and where
    // the copy read before the save is.
    // pReason: the line under the first one, empty when the transfer itself worked.
    static QString SaveFailure(const QString& pState, const QString& pBackup,
                               const QString& pReason = {}) {
        return QStringLiteral("Impossibile Salvare la configurazione su 127.0.0.1") +
               (pReason.isEmpty() ? QString() : QLatin1Char('\n') + pReason) +
               QStringLiteral("\n\n") + pState +
               QStringLiteral("\nUna copia del file letto dal dispositivo è in ") + pBackup +
               QStringLiteral(": per ricaricarla usare File > Ripristina…");
    }

    // "<address>:<port>: <reason>", the line that names where and why.
    static QString Reason(const QString& pAddress, int pPort, const char* pReason) {
        return QStringLiteral("%1:%2: %3").arg(pAddress).arg(pPort).arg(QString::fromUtf8(pReason));
    }

    // The start of what a save of SampleCrLf with the given slave ID stores on the
    // gateway (which keeps LF line ends); the keys it lacked follow.
    static QByteArray SavedSample(const QByteArray& pSlaveId) {
        QByteArray saved = SampleCrLf;
        saved.replace("MB_SLAVE_ID=007", "MB_SLAVE_ID=" + pSlaveId);
        saved.replace("hdlc_addr_1", "HDLC_ADDR_1");
        saved.replace("ENABLED_1=1", "ENABLED_1=-1");
        saved.replace("\r\n", "\n");
        return saved;
    }

    static QByteArray FileBytes(const QString& pPath) {
        QFile file(pPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static mode_t Mode(const QString& pPath) {
        struct stat info {};
        return ::stat(pPath.toLocal8Bit().constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

private slots:
    void cleanup() {
        QVERIFY2(FUnexpectedQuestions.isEmpty(), qPrintable(FUnexpectedQuestions.join('|')));
    }

    void init() {
        FUnexpectedQuestions.clear();
        FDialogs.clear();
        FBackups = std::make_unique<QTemporaryDir>();
        TRovanApplication::Instance()->SetDialogHook(
            [this](TDialogKind pKind, const QString& pText) {
                FDialogs.push_back({pKind, pText});
            });
    }

    void startsEmptyWithOnlyTheAddressAndReadEnabled() {
        auto w = MakeWindow(21);
        auto* ui = w->Controls();
        QCOMPARE(w->windowTitle(), QStringLiteral("Configurazione ROVAN (%1)")
                                       .arg(QString::fromStdString(GetVersionStrForTest())));
        QVERIFY(ui->ReadButton->isEnabled());
        QVERIFY(ui->IPAddressEdit->isEnabled());
        QVERIFY(!ui->SaveButton->isEnabled());
        QVERIFY(!ui->SlaveIdMBEdit->isEnabled());
        QVERIFY(!ui->Enabled880Check1->isEnabled());
        QVERIFY(!ui->HDLCAddress880Edit1->isEnabled());
        QVERIFY(ui->TCPPortPanel->isEnabled());
        QVERIFY(ui->LampImage->isHidden());
        QVERIFY(!ui->BytesSequenceCombo->isHidden()); // visible until the first transfer ends
        QCOMPARE(ui->BaudRate880Combo3->currentText(), QStringLiteral("9600"));
        QCOMPARE(ui->ParityMBCombo->currentIndex(), -1);
        QCOMPARE(ui->RegisterMapComboBox->currentIndex(), -1);
        QCOMPARE(ui->Password880Edit1->echoMode(), QLineEdit::Password);
        QCOMPARE(w->size(), QSize(672, 388 + ui->MainMenu1->sizeHint().height()));
        // In the middle of the screen: across to the pixel, down within a title bar
        // (the window system's frame is not known before the window shows).
        const QPoint middle = QGuiApplication::primaryScreen()->availableGeometry().center();
        const QPoint off = w->frameGeometry().center() - middle;
        QVERIFY2(std::abs(off.x()) <= 4 &&
                     std::abs(off.y()) <= w->style()->pixelMetric(QStyle::PM_TitleBarHeight),
                 qPrintable(QStringLiteral("%1,%2").arg(off.x()).arg(off.y())));
    }

    void readsEveryEncodingAndLineEnd_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("CR LF, Windows-1252") << SampleCrLf;
        QByteArray lf = SampleCrLf;
        lf.replace("\r\n", "\n");
        lf.chop(1); // no final line break
        QTest::newRow("LF only") << lf;
        QByteArray utf8 = "\xEF\xBB\xBF" + SampleCrLf;
        utf8.replace("\xE8", "\xC3\xA8");
        QTest::newRow("UTF-8 with mark") << utf8;
    }

    void readsEveryEncodingAndLineEnd() {
        QFETCH(QByteArray, bytes);
        TFtpGateway gateway;
        QVERIFY(gateway.Port() > 0);
        gateway.PutFile(bytes);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        QVERIFY(w->HasConfig());
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QStringLiteral("17"));
        QVERIFY(ui->Enabled880Check1->isChecked());
        QCOMPARE(ui->BaudRate880Combo1->currentText(), QStringLiteral("115200"));
        QCOMPARE(ui->Password880Edit1->text(), QStringLiteral("a=b"));
        QVERIFY(!ui->Enabled880Check2->isChecked());
        QVERIFY(!ui->HDLCAddress880Edit2->isEnabled()); // unticked meter
        QVERIFY(ui->HDLCAddress880Edit1->isEnabled());
        QCOMPARE(ui->BaudRateMBCombo->currentText(), QStringLiteral("38400"));
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("007"));
        QCOMPARE(ui->ParityMBCombo->currentText(), QStringLiteral("Nessuna"));
        QCOMPARE(ui->SerialModeCombo->currentText(), QStringLiteral("RS 485"));
        QCOMPARE(ui->BytesSequenceCombo->currentText(), QStringLiteral("2 - 3 - 0 - 1"));
        QCOMPARE(ui->TCPAddressEdit->text(), QStringLiteral("192.168.1.60"));
        QCOMPARE(ui->TCPNetmaskEdit->text(), QStringLiteral("255.255.255.0"));
        QCOMPARE(ui->TCPGatewayEdit->text(), QString());
        QCOMPARE(ui->TCPPortPanel->text(), QStringLiteral("502"));
        QVERIFY(ui->SaveButton->isEnabled());
        QVERIFY(!ui->LampImage->isHidden());
        QCOMPARE(w->Config().Value("LAST_UNKNOWN"), std::string("\xC3\xA8"));
    }

    void savesWhatTheUserEditedAndKeepsEveryOtherLine_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray expected = "# gateway settings\n"
                                    "CONFIG_VERSION=1.7\n"
                                    "FOO=bar\n"
                                    "\n"
                                    "HDLC_ADDR_1=17\n"
                                    "ENABLED_1=-1\n"
                                    "BAUDRATE_1=115200\n"
                                    "METER_PASSWORD_1=a=b\n"
                                    "HDLC_ADDR_2=18\n"
                                    "ENABLED_2=0\n"
                                    "MB_BAUDRATE=38400\n"
                                    "MB_SLAVE_ID=9\n"
                                    "MBTCP_IDLE_TIMEOUT=60\n"
                                    "MB_PARITY=N\n"
                                    "MB_SERIAL_MODE=RS 485\n"
                                    "MB_BYTES_SEQUENCE=2\n"
                                    "MB_MAP_TYPE=0\n"
                                    "text without equals\n"
                                    "MBTCP_IP=192.168.1.60\n"
                                    "MBTCP_GATEWAY=-\n"
                                    "LAST_UNKNOWN=\xE8\n"
                                    "BAUDRATE_2=9600\n"
                                    "BAUDRATE_3=9600\n"
                                    "ENABLED_3=0\n"
                                    "BAUDRATE_4=9600\n"
                                    "ENABLED_4=0\n"
                                    "BAUDRATE_5=9600\n"
                                    "ENABLED_5=0\n"
                                    "MBTCP_MASK=255.255.255.0\n"
                                    "MBTCP_PORT=502\n";
        QTest::newRow("Windows-1252") << SampleCrLf << expected;
        QByteArray utf8 = "\xEF\xBB\xBF" + SampleCrLf;
        utf8.replace("\xE8", "\xC3\xA8");
        QByteArray utf8Expected = "\xEF\xBB\xBF" + expected;
        utf8Expected.replace("\xE8", "\xC3\xA8");
        QTest::newRow("UTF-8 keeps its mark") << utf8 << utf8Expected;
    }

    void savesWhatTheUserEditedAndKeepsEveryOtherLine() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        TFtpGateway gateway;
        gateway.PutFile(bytes);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        // Busy through the upload and the re-read; the message comes only at the end.
        QVERIFY(w->Busy());
        QCOMPARE(w->cursor().shape(), Qt::WaitCursor);
        QVERIFY(!ui->ReadButton->isEnabled());
        QVERIFY(!ui->SaveButton->isEnabled());
        QVERIFY(!ui->IPAddressEdit->isEnabled());
        QVERIFY(!ui->Restore1->isEnabled()); // no copy loaded over a running save
        QVERIFY(FDialogs.empty());
        QTRY_VERIFY_WITH_TIMEOUT(!w->Busy(), 15000);
        QCOMPARE(w->cursor().shape(), Qt::ArrowCursor);
        QVERIFY(ui->Restore1->isEnabled());
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkInformation);
        QCOMPARE(FDialogs[0].FText,
                 QStringLiteral("Configurazione salvata su 127.0.0.1\n\nRiavviare il dispositivo "
                                "per rendere effettive le modifiche"));
        // The server stores CR LF from the wire as LF: a single CR LF per line went out.
        QCOMPARE(gateway.StoredFile(), expected);
        QCOMPARE(gateway.OtherFiles(), QStringList()); // renamed into place
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("9"));
        QVERIFY(ui->SaveButton->isEnabled());
    }

    // Another program (rovan-config, another window) changes the gateway's file between
    // this window's read and its save: the save is refused and the other change stays.
    void aChangeMadeMeanwhileByAnotherProgramIsNeverOverwritten() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        const QByteArray theirs = SampleCrLf + "MB_MAP_TYPE=1\r\n";
        gateway.PutFile(theirs);
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Busy(), 15000);
        QVERIFY2(LastDialog().contains(QStringLiteral("modificato da un altro programma nel "
                                                      "frattempo")),
                 qPrintable(LastDialog()));
        QCOMPARE(gateway.StoredFile(), theirs);
        QCOMPARE(gateway.OtherFiles(), QStringList());
        // Read again (the edit not saved is given up, as the window asks), the window's
        // change goes through.
        FDialogs.clear();
        w->SetAskHook([](const QString&) { return true; });
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Busy(), 15000);
        QVERIFY2(LastDialog().startsWith(QStringLiteral("Configurazione salvata su")),
                 qPrintable(LastDialog()));
    }

    // Read from one gateway, then the port turned to another gateway at the same address:
    // the save goes to the one now named, and what was read from the first is neither
    // kept as the second's copy nor held against the second's file.
    void aPortChangedAfterTheReadNamesAnotherGateway() {
        TFtpGateway first;
        first.PutFile(SampleCrLf);
        TFtpGateway second;
        const QByteArray secondFile = SampleCrLf + "MB_MAP_TYPE=1\r\n";
        second.PutFile(secondFile);
        const QByteArray firstFile = first.StoredFile();
        auto w = MakeWindow(first.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        w->SetFtpPortOverride(second.Port());
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Busy(), 15000);
        QVERIFY2(LastDialog().startsWith(QStringLiteral("Configurazione salvata su")),
                 qPrintable(LastDialog()));
        QVERIFY2(second.StoredFile().contains("MB_SLAVE_ID=9"), second.StoredFile().constData());
        QCOMPARE(first.StoredFile(), firstFile);
        const TSettingsBackups backups(w->BackupFolder());
        for (const auto& copy :
             backups.List("127.0.0.1", static_cast<unsigned>(second.Port()), std::string())) {
            QFile file(QString::fromStdString(copy));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll() != firstFile, copy.c_str());
        }
    }

    void validationStopsTheSaveInOrder() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        const QByteArray before = gateway.StoredFile();
        ui->SlaveIdMBEdit->setText(QStringLiteral("0"));
        ui->TCPAddressEdit->setText(QStringLiteral("192.168.1.255"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QVERIFY(!w->Busy());
        QCOMPARE(LastDialog(), QStringLiteral("Slave ID non valido"));
        // Each refusal puts the cursor into the field to mend, its text selected.
        QCOMPARE(w->focusWidget(), ui->SlaveIdMBEdit);
        QCOMPARE(ui->SlaveIdMBEdit->selectedText(), QStringLiteral("0"));
        ui->SlaveIdMBEdit->setText(QStringLiteral("247"));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QCOMPARE(LastDialog(), QStringLiteral("Indirizzo TCP non valido"));
        QCOMPARE(w->focusWidget(), ui->TCPAddressEdit);
        QTest::mouseClick(ui->Enabled880Check2, Qt::LeftButton);
        QVERIFY(ui->HDLCAddress880Edit2->isEnabled());
        ui->HDLCAddress880Edit2->setText(QStringLiteral("   "));
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QCOMPARE(LastDialog(), QStringLiteral("Indirizzo HDLC 2 non valido"));
        QCOMPARE(w->focusWidget(), ui->HDLCAddress880Edit2);
        QCOMPARE(FDialogs.size(), size_t{3});
        QVERIFY(std::all_of(FDialogs.begin(), FDialogs.end(),
                            [](const TDialog& d) { return d.FKind == TDialogKind::dkError; }));
        QCOMPARE(gateway.StoredFile(), before); // nothing was sent
    }

    void meterCheckBoxesAndMapChoiceDriveTheirControls() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QTest::mouseClick(ui->Enabled880Check1, Qt::LeftButton);
        QVERIFY(!ui->HDLCAddress880Edit1->isEnabled());
        QVERIFY(!ui->Password880Edit1->isEnabled());
        QVERIFY(!ui->BaudRate880Combo1->isEnabled());
        QTest::mouseClick(ui->Enabled880Check1, Qt::LeftButton);
        QVERIFY(ui->HDLCAddress880Edit1->isEnabled());
        ui->RegisterMapComboBox->setCurrentIndex(1);
        QVERIFY(ui->BytesSequenceCombo->isHidden());
        QVERIFY(ui->BytesSequenceComboLabel->isHidden());
        ui->RegisterMapComboBox->setCurrentIndex(0);
        QVERIFY(!ui->BytesSequenceCombo->isHidden());
    }

    void refusesAnotherConfigVersion() {
        TFtpGateway gateway;
        gateway.PutFile("CONFIG_VERSION=1.6\r\nHDLC_ADDR_1=5\r\n");
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QCOMPARE(LastDialog(), QStringLiteral("Questo Dispositivo richiede una versione di "
                                              "programma di configurazione diversa [1.6]"));
        QVERIFY(!w->HasConfig());
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QString()); // fields keep what they showed
        QVERIFY(!ui->SaveButton->isEnabled());
    }

    void transferFailuresSayWhereAndWhy_data() {
        QTest::addColumn<QString>("kind");
        // How each failure comes about is the transfer's (tests/gateway): here, what the
        // window shows and keeps.
        QTest::newRow("wrong password") << QStringLiteral("password");
        QTest::newRow("missing file") << QStringLiteral("missing");
        QTest::newRow("nothing listening") << QStringLiteral("closed");
        QTest::newRow("address with a path") << QStringLiteral("bad-address");
    }

    // The first line stays the program's own; the second names the address and port
    // tried and the reason.
    void transferFailuresSayWhereAndWhy() {
        QFETCH(QString, kind);
        // A first good read: a failing later read must keep these values. The server takes
        // its password from a file, so that it can refuse the same window later.
        QTemporaryDir secrets;
        const QString passwordFile = secrets.path() + QStringLiteral("/password");
        auto setPassword = [&](const QString& pPassword) {
            QFile file(passwordFile);
            return file.open(QIODevice::WriteOnly) && file.write(pPassword.toUtf8()) > 0;
        };
        QVERIFY(setPassword(Password));
        auto good = std::make_unique<TFtpGateway>(
            QStringList{QStringLiteral("--password-file"), passwordFile});
        good->PutFile(SampleCrLf);
        const int goodPort = good->Port();
        auto w = MakeWindow(goodPort);
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY(w->HasConfig());

        std::unique_ptr<TFtpGateway> other;
        int port = goodPort;
        QString password = Password;
        QString address = Address;
        const char* reason = nullptr;
        if (kind == QLatin1String("password")) {
            password = QStringLiteral("wrong");
            reason = ConfigTexts::ReasonLoginRefused;
        } else if (kind == QLatin1String("missing")) {
            other = std::make_unique<TFtpGateway>();
            port = other->Port();
            reason = ConfigTexts::ReasonFileMissing;
        } else if (kind == QLatin1String("closed")) {
            // Bound for a moment, then closed: nothing listens there.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
            reason = ConfigTexts::ReasonRefused;
        } else {
            address = QStringLiteral("127.0.0.1/config");
            reason = ConfigTexts::ReasonInvalidHost;
        }
        auto failing = MakeWindow(port, password);
        auto* fui = failing->Controls();
        failing->DataToControls();
        fui->IPAddressEdit->setText(address);
        QVERIFY(ClickAndWait(*failing, fui->ReadButton, 20000));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkError);
        QCOMPARE(FDialogs[0].FText, QStringLiteral("Impossibile Leggere la configurazione da ") +
                                        address + QLatin1Char('\n') +
                                        Reason(address, port, reason));
        QVERIFY(!failing->HasConfig());
        QVERIFY(fui->ReadButton->isEnabled());

        // The same failure after an accepted read keeps the earlier values and editing: a
        // password that no longer works, a file gone from the gateway, a gateway gone, an
        // address that is no host.
        FDialogs.clear();
        if (kind == QLatin1String("password"))
            QVERIFY(setPassword(QStringLiteral("changed")));
        else if (kind == QLatin1String("missing"))
            QVERIFY(QFile::remove(good->FilePath()));
        else if (kind == QLatin1String("closed"))
            good.reset();
        else
            ui->IPAddressEdit->setText(address);
        QVERIFY(ClickAndWait(*w, ui->ReadButton, 20000));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(LastDialog(), QStringLiteral("Impossibile Leggere la configurazione da ") +
                                   ui->IPAddressEdit->text() + QLatin1Char('\n') +
                                   Reason(ui->IPAddressEdit->text(), goodPort, reason));
        QVERIFY(w->HasConfig());
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QStringLiteral("17"));
        QVERIFY(ui->HDLCAddress880Edit1->isEnabled());
        QVERIFY(ui->SaveButton->isEnabled());
    }

    void saveFailuresShowTheSaveError_data() {
        // One fault per message: the transfer's own tests (tests/gateway) take every fault.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("outcome"); // untouched or read error
        QTest::addColumn<QString>("reason");
        QTest::newRow("store refused")
            << QStringList{QStringLiteral("--read-only")} << QStringLiteral("untouched")
            << QString::fromUtf8(ConfigTexts::ReasonStoreRefused);
        QTest::newRow("re-read fails")
            << QStringList{QStringLiteral("--drop-renamed")} << QStringLiteral("read error")
            << QString::fromUtf8(ConfigTexts::ReasonFileMissing);
        QTest::newRow("without SIZE, gateway keeps half the file and refuses renames")
            << QStringList{QStringLiteral("--no-size"), QStringLiteral("--truncate-stored"),
                           QStringLiteral("--refuse-rename")}
            << QStringLiteral("untouched") << QString::fromUtf8(ConfigTexts::ReasonSizeMismatch);
    }

    void saveFailuresShowTheSaveError() {
        QFETCH(QStringList, options);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        TFtpGateway gateway(options);
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        // The file read is kept before any save, privately.
        const QString backup = NewestBackup(*w);
        QVERIFY(!backup.isEmpty());
        QCOMPARE(FileBytes(backup), SampleCrLf);
        QCOMPARE(Mode(backup), mode_t{0600});
        QCOMPARE(Mode(QFileInfo(backup).path()), mode_t{0700});

        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(ClickAndWait(*w, ui->SaveButton, 30000));
        const qint64 elapsed = timer.elapsed();
        qInfo("save failure \"%s\" reported after %lld ms", QTest::currentDataTag(),
              static_cast<long long>(elapsed));
        QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkError);
        const QString where = QStringLiteral("127.0.0.1:%1: ").arg(gateway.Port()) + reason;
        if (outcome == QLatin1String("read error")) {
            QCOMPARE(FDialogs[0].FText,
                     QStringLiteral("Impossibile Leggere la configurazione da 127.0.0.1\n") +
                         where);
        } else {
            QCOMPARE(FDialogs[0].FText,
                     SaveFailure(QStringLiteral("Il file sul dispositivo non è stato modificato."),
                                 backup, where));
            // However the save broke off, the gateway still holds its old file.
            QCOMPARE(gateway.StoredFile(), SampleCrLf);
        }
        QCOMPARE(gateway.OtherFiles(), QStringList());
        // The user's values stay, ready for another attempt.
        QVERIFY(ui->ReadButton->isEnabled());
        QVERIFY(ui->SaveButton->isEnabled());
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("9"));
        QCOMPARE(w->Config().Value("MB_SLAVE_ID"), std::string("9"));
    }

    void mismatchedReReadKeepsTheTypedValues() {
        TFtpGateway gateway(QStringList{QStringLiteral("--alter-renamed")});
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        const QString backup = NewestBackup(*w);
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        ui->HDLCAddress880Edit1->setText(QStringLiteral("21"));
        QVERIFY(ClickAndWait(*w, ui->SaveButton));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkError);
        QCOMPARE(FDialogs[0].FText,
                 SaveFailure(QStringLiteral("Il file riletto dal dispositivo è diverso da quello "
                                            "inviato nelle chiavi: MB_SLAVE_ID, MANGLED."),
                             backup));
        // The window shows what the user typed, not what the gateway now holds.
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("9"));
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QStringLiteral("21"));
        QCOMPARE(w->Config().Value("MB_SLAVE_ID"), std::string("9"));
        QCOMPARE(w->Config().Value("MANGLED"), std::string());
        QVERIFY(w->HasConfig());
        QVERIFY(ui->SaveButton->isEnabled());
        QVERIFY(gateway.StoredFile().contains("MB_SLAVE_ID=1\n"));
    }

    // Every control character of every field is the settings rules' table; here the way a
    // user meets it: a pasted value, the rule's message, the cursor on the field, and
    // nothing sent to the gateway.
    void aPastedControlCharacterIsRefusedAndNothingSent() {
        const QString text = QStringLiteral("00000001\r\nMB_SLAVE_ID=99");
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        auto* edit = ui->Password880Edit1;
        QGuiApplication::clipboard()->setText(text);
        edit->clear();
        edit->paste();
        QCOMPARE(edit->text(), text);
        QTest::mouseClick(ui->SaveButton, Qt::LeftButton);
        QVERIFY(!w->Busy());
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkError);
        QCOMPARE(FDialogs[0].FText,
                 QStringLiteral("Password 1 contiene un a capo o un carattere di controllo"));
        QCOMPARE(w->focusWidget(), static_cast<QWidget*>(edit));
        QCOMPARE(edit->selectedText(), text);
        QCOMPARE(gateway.StoredFile(), SampleCrLf); // nothing was sent
        QCOMPARE(gateway.OtherFiles(), QStringList());
    }

    void restoresACopyIntoTheWindowAndSavesIt() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        const QString backup = NewestBackup(*w);
        QVERIFY(!backup.isEmpty());

        // The gateway lost its file: an empty one is refused by the version check. The
        // edit made first is given up when asked.
        gateway.PutFile(QByteArray());
        ui->SlaveIdMBEdit->setText(QStringLiteral("5"));
        QStringList asked;
        bool answer = true;
        w->SetAskHook([&](const QString& pQuestion) {
            asked << pQuestion;
            return answer;
        });
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(LastDialog(), QStringLiteral("Questo Dispositivo richiede una versione di "
                                              "programma di configurazione diversa []"));
        QVERIFY(!w->HasConfig());
        QVERIFY(!ui->SaveButton->isEnabled());
        QVERIFY(ui->Restore1->isEnabled());
        FDialogs.clear();

        // A copy of another version, or none chosen, changes nothing.
        QTemporaryDir other;
        const QString wrongVersion = other.path() + QStringLiteral("/old.cfg");
        {
            QFile file(wrongVersion);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("CONFIG_VERSION=1.6\r\nMB_SLAVE_ID=3\r\n");
        }
        QStringList offered;
        QString choice = wrongVersion;
        w->SetChooseBackupHook([&](const QString& pFolder) {
            offered << pFolder;
            return choice;
        });
        ui->Restore1->trigger();
        QCOMPARE(LastDialog(), QStringLiteral("Questo Dispositivo richiede una versione di "
                                              "programma di configurazione diversa [1.6]"));
        choice.clear();
        ui->Restore1->trigger();
        QCOMPARE(FDialogs.size(), size_t{1});
        QVERIFY(!w->HasConfig());
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("5"));
        // The gateway's own folder of copies is offered.
        QCOMPARE(offered.size(), 2);
        QCOMPARE(offered[0], QFileInfo(backup).path());

        // The copy read earlier: its values come into the window, then go through the
        // normal checks and save.
        FDialogs.clear();
        choice = backup;
        ui->Restore1->trigger();
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        QVERIFY(w->HasConfig());
        QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("007"));
        QCOMPARE(ui->HDLCAddress880Edit1->text(), QStringLiteral("17"));
        QCOMPARE(ui->SerialModeCombo->currentText(), QStringLiteral("RS 485"));
        QVERIFY(ui->SaveButton->isEnabled());
        QCOMPARE(gateway.StoredFile(), QByteArray()); // nothing sent yet
        // A line under the form says the copy is loaded, when it was read, and that
        // Salva writes it; a read would lose it, so it is asked about first.
        QVERIFY(!ui->RestoreNote->isHidden());
        const QString when = TRestoreDialog::ReadableTime(backup.toStdString());
        QVERIFY(!when.isEmpty());
        QCOMPARE(ui->RestoreNote->text(), QString::fromUtf8(ConfigTexts::RestoreLoaded).arg(when));
        QVERIFY(w->HasUnsavedEdits());
        answer = false;
        QTest::mouseClick(ui->ReadButton, Qt::LeftButton);
        QCOMPARE(asked.size(), 2);
        QVERIFY(!w->Busy());
        QVERIFY(ClickAndWait(*w, ui->SaveButton));
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FKind, TDialogKind::dkInformation);
        // Saved: the gateway holds it now.
        QVERIFY(ui->RestoreNote->isHidden());
        QVERIFY(!w->HasUnsavedEdits());
        QVERIFY2(gateway.StoredFile().startsWith(SavedSample("7")),
                 gateway.StoredFile().constData());
    }

    // A read replaces every field: edits not yet saved are asked about, and kept when the
    // user says no. Without edits, or with edits undone, nothing is asked.
    void readAsksBeforeDiscardingUnsavedEdits() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QStringList asked;
        bool answer = false;
        w->SetAskHook([&](const QString& pQuestion) {
            asked << pQuestion;
            return answer;
        });
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QCOMPARE(asked, QStringList());

        // Typed and typed back: nothing to lose.
        ui->SlaveIdMBEdit->setText(QStringLiteral("9"));
        ui->SlaveIdMBEdit->setText(QStringLiteral("007"));
        QVERIFY(!w->HasUnsavedEdits());

        struct {
            const char* FName;
            std::function<void()> FEdit;
        } edits[] = {
            {"a field typed", [&] { ui->SlaveIdMBEdit->setText(QStringLiteral("9")); }},
            {"a choice made", [&] { ui->ParityMBCombo->setCurrentIndex(0); }},
            {"a meter ticked", [&] { QTest::mouseClick(ui->Enabled880Check2, Qt::LeftButton); }},
        };
        for (const auto& edit : edits) {
            asked.clear();
            edit.FEdit();
            QVERIFY2(w->HasUnsavedEdits(), edit.FName);
            answer = false;
            QTest::mouseClick(ui->ReadButton, Qt::LeftButton);
            QCOMPARE(asked, QStringList{QString::fromUtf8(ConfigTexts::UnsavedQuestion)
                                            .arg(QStringLiteral("127.0.0.1"))});
            QVERIFY2(!w->Busy(), edit.FName);
            QVERIFY2(w->HasUnsavedEdits(), edit.FName); // kept
            answer = true;
            QVERIFY(ClickAndWait(*w, ui->ReadButton));
            QCOMPARE(asked.size(), 2);
            QVERIFY2(!w->HasUnsavedEdits(), edit.FName); // the gateway's values again
            QCOMPARE(ui->SlaveIdMBEdit->text(), QStringLiteral("007"));
            QCOMPARE(ui->ParityMBCombo->currentText(), QStringLiteral("Nessuna"));
            QVERIFY(!ui->Enabled880Check2->isChecked());
        }
        QVERIFY(FDialogs.empty());
    }

    // The copies of the gateway, newest first, with the time each was read and the
    // gateway it came from, every text whole; in Italian.
    void restoreDialogListsTheCopiesWholeInItalian() {
        const std::string root = FBackups->path().toStdString() + "/backups";
        TSettingsBackups backups(root);
        const std::string identity = "00:1a:2b:3c:4d:5e";
        const struct {
            std::string FFolder;
            const char* FName;
        } copies[] = {
            {backups.HostFolder("127.0.0.1"), "settings_1-20250102T030405.123456Z.cfg"},
            {backups.GatewayFolder("127.0.0.1", 21, identity),
             "settings_1-20251231T235959.000001Z.cfg"},
            {backups.GatewayFolder("127.0.0.1", 21, "00:1a:2b:3c:4d:5f"),
             "settings_1-20260101T000000.000000Z.cfg"}, // another gateway's
        };
        for (const auto& copy : copies) {
            QVERIFY(QDir().mkpath(QString::fromStdString(copy.FFolder)));
            QFile file(QString::fromStdString(copy.FFolder + "/" + copy.FName));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(SampleCrLf);
        }
        TRestoreDialog dialog(
            nullptr, backups.List("127.0.0.1", 21, identity),
            QString::fromStdString(backups.GatewayFolder("127.0.0.1", 21, identity)));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Ripristina la configurazione da una copia"));
        QCOMPARE(dialog.RestoreButton()->text(), QStringLiteral("Ripristina"));
        QCOMPARE(dialog.OtherFileButton()->text(), QStringLiteral("Altro file…"));
        QCOMPARE(dialog.CancelButton()->text(), QStringLiteral("Annulla"));
        QTreeWidget* list = dialog.CopyList();
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("Letta il"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("Dispositivo"));
        QCOMPARE(list->topLevelItemCount(), 2);
        // Newest first; times in local time (UTC for these tests), day first.
        const QStringList rows[] = {
            {QStringLiteral("31/12/2025 23:59:59"),
             QStringLiteral("127.0.0.1:21, MAC 00-1a-2b-3c-4d-5e"),
             QStringLiteral("settings_1-20251231T235959.000001Z.cfg")},
            {QStringLiteral("02/01/2025 03:04:05"), QStringLiteral("127.0.0.1 (porta non nota)"),
             QStringLiteral("settings_1-20250102T030405.123456Z.cfg")},
        };
        int columnsWidth = 0;
        for (int column = 0; column < list->columnCount(); ++column)
            columnsWidth += list->header()->sectionSize(column);
        // Every column within the list's view, no sideways scrolling needed.
        QVERIFY2(
            columnsWidth <= list->viewport()->width(),
            qPrintable(QStringLiteral("%1 > %2").arg(columnsWidth).arg(list->viewport()->width())));
        for (int row = 0; row < 2; ++row) {
            const QTreeWidgetItem* item = list->topLevelItem(row);
            for (int column = 0; column < list->columnCount(); ++column) {
                QCOMPARE(item->text(column), rows[row][column]);
                // Whole: the text's width fits its column, which is shown in full.
                const int needed = list->fontMetrics().horizontalAdvance(item->text(column));
                QVERIFY2(needed <= list->header()->sectionSize(column),
                         qPrintable(item->text(column)));
            }
        }
        list->setCurrentItem(list->topLevelItem(1));
        QTest::mouseClick(dialog.RestoreButton(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.Chosen(),
                 QString::fromStdString(copies[0].FFolder + "/" + copies[0].FName));

        // No copy: nothing to restore but another file.
        TRestoreDialog empty(nullptr, {}, QString::fromStdString(root));
        QVERIFY(!empty.RestoreButton()->isEnabled());
        QVERIFY(empty.OtherFileButton()->isEnabled());
    }

    // The FTP login and port from the program's Impostazioni: kept in the owner-only
    // settings file, used by the next transfer, the password never shown back.
    void ftpSettingsAreKeptAndUsedAndThePasswordNeverShown() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        TProgramSettings start;
        start.FtpPort = 21;
        QVERIFY(SaveProgramSettings(QStringLiteral("Config_ROVAN"), start, true));
        auto w = MakeWindow(21, QStringLiteral("wrong"));
        auto* ui = w->Controls();

        struct TChange {
            QString FUser;
            QString FPassword; // empty: left as it was
            int FPort;
        };
        auto change = [&](const TChange& pChange) {
            bool shownEmpty = false;
            w->SetSettingsDialogHook([&](TFtpSettingsDialog& pDialog) {
                shownEmpty = pDialog.PasswordEdit()->text().isEmpty() &&
                             pDialog.PasswordEdit()->echoMode() == QLineEdit::Password &&
                             pDialog.UserEdit()->text() == w->Settings().FtpUser &&
                             pDialog.PortSpin()->value() == w->Settings().FtpPort;
                pDialog.UserEdit()->setText(pChange.FUser);
                pDialog.PasswordEdit()->setText(pChange.FPassword);
                pDialog.PortSpin()->setValue(pChange.FPort);
                return true;
            });
            ui->Settings1->trigger();
            return shownEmpty;
        };
        // The gateway's port and the right password: the read works.
        QVERIFY(change({User, Password, gateway.Port()}));
        TProgramSettings kept = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
        QCOMPARE(kept.FtpUser, User);
        QCOMPARE(kept.FtpPassword, Password);
        QCOMPARE(kept.FtpPort, gateway.Port());
        QCOMPARE(Mode(ProgramSettingsPath(QStringLiteral("Config_ROVAN"))), mode_t{0600});
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        QVERIFY(w->HasConfig());

        // An empty password field keeps the password; the new user name is refused by the
        // gateway, which the next read says.
        QVERIFY(change({QStringLiteral("Altro"), QString(), gateway.Port()}));
        kept = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
        QCOMPARE(kept.FtpUser, QStringLiteral("Altro"));
        QCOMPARE(kept.FtpPassword, Password);
        QVERIFY(ClickAndWait(*w, ui->ReadButton));
        QCOMPARE(LastDialog(),
                 QStringLiteral("Impossibile Leggere la configurazione da 127.0.0.1\n") +
                     Reason(Address, gateway.Port(), ConfigTexts::ReasonLoginRefused));

        // A cancelled dialog changes nothing.
        w->SetSettingsDialogHook([](TFtpSettingsDialog& pDialog) {
            pDialog.UserEdit()->setText(QStringLiteral("ignored"));
            return false;
        });
        ui->Settings1->trigger();
        QCOMPARE(w->Settings().FtpUser, QStringLiteral("Altro"));
        QCOMPARE(LoadProgramSettings(QStringLiteral("Config_ROVAN"), true).FtpUser,
                 QStringLiteral("Altro"));
        // The dialog speaks Italian and will not take an empty user name.
        TFtpSettingsDialog dialog(nullptr, w->Settings());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Impostazioni FTP"));
        QCOMPARE(dialog.PasswordEdit()->placeholderText(), QStringLiteral("invariata"));
        dialog.UserEdit()->setText(QStringLiteral("  "));
        QVERIFY(!dialog.OkButton()->isEnabled());
    }

    // A copy of another gateway at the address (another port), chosen by hand, is loaded
    // only when the user says so to a question naming both gateways.
    void anotherGatewaysCopyIsAskedAbout() {
        auto w = MakeWindow(21);
        const std::string folder =
            FBackups->path().toStdString() + "/backups/" +
            TSettingsBackups::GatewayFolderName(Address.toStdString(), 2121, {});
        QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
        const QString copy =
            QString::fromStdString(folder + "/settings_1-20250102T030405.123456Z.cfg");
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(SampleCrLf);
        file.close();
        w->SetChooseBackupHook([&](const QString&) { return copy; });
        QStringList questions;
        bool answer = false;
        w->SetAskHook([&](const QString& pQuestion) {
            questions << pQuestion;
            return answer;
        });
        w->Controls()->Restore1->trigger();
        QCOMPARE(questions.size(), 1);
        QVERIFY2(questions[0].contains(Address + QStringLiteral(":2121")),
                 qPrintable(questions[0]));
        QVERIFY2(questions[0].contains(Address + QStringLiteral(":21?")), qPrintable(questions[0]));
        QVERIFY(!w->HasConfig());
        answer = true;
        w->Controls()->Restore1->trigger();
        QCOMPARE(questions.size(), 2);
        QVERIFY(w->HasConfig());
    }

    // A port given for one run (--ftp-port) is used by its transfers and never kept:
    // Impostazioni shows and saves the stored port, and says that an override is in force.
    void aPortForOneRunIsNeverKept() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        TProgramSettings start;
        start.FtpPort = 21;
        QVERIFY(SaveProgramSettings(QStringLiteral("Config_ROVAN"), start, true));
        auto w = MakeWindow(21);
        w->SetFtpPortOverride(gateway.Port());
        QCOMPARE(w->Settings().FtpPort, gateway.Port());
        QVERIFY(ClickAndWait(*w, w->Controls()->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        QVERIFY(w->HasConfig());
        int shownPort = 0;
        QString note;
        w->SetSettingsDialogHook([&](TFtpSettingsDialog& pDialog) {
            shownPort = pDialog.PortSpin()->value();
            note = pDialog.NoteLabel()->isVisibleTo(&pDialog) ? pDialog.NoteLabel()->text()
                                                              : QString();
            pDialog.UserEdit()->setText(QStringLiteral("Altro"));
            return true;
        });
        w->Controls()->Settings1->trigger();
        QCOMPARE(shownPort, 21);
        QVERIFY2(note.contains(QString::number(gateway.Port())), qPrintable(note));
        const TProgramSettings kept = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
        QCOMPARE(kept.FtpPort, 21);
        QCOMPARE(kept.FtpUser, QStringLiteral("Altro"));
        // This run goes on with its own port.
        QCOMPARE(w->Settings().FtpPort, gateway.Port());
    }

    void closingWhileATransferWaitsDoesNotHang_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("read from a server that never answers") << false;
        QTest::newRow("save into an upload that stalls") << true;
    }

    void closingWhileATransferWaitsDoesNotHang() {
        QFETCH(bool, save);
        // Connections are accepted by the kernel, but no banner ever comes.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        silent.pauseAccepting();
        TFtpGateway stalled(QStringList{QStringLiteral("--stall-stor")});
        stalled.PutFile(SampleCrLf);
        auto w = MakeWindow(save ? stalled.Port() : silent.serverPort());
        if (save) {
            QVERIFY(ClickAndWait(*w, w->Controls()->ReadButton));
            QTest::mouseClick(w->Controls()->SaveButton, Qt::LeftButton);
        } else {
            QTest::mouseClick(w->Controls()->ReadButton, Qt::LeftButton);
        }
        QVERIFY(w->Busy());
        QTest::qWait(300); // well into the wait on the gateway
        QVERIFY(w->Busy());
        // The close wakes the transfer and joins its thread, far sooner than the
        // time-outs (4 s) would end it.
        QElapsedTimer timer;
        timer.start();
        w.reset();
        const qint64 elapsed = timer.elapsed();
        qInfo("window closed %lld ms into the wait", static_cast<long long>(elapsed));
        QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
        QTest::qWait(100);
        QVERIFY(FDialogs.empty());
        QCOMPARE(stalled.StoredFile(), SampleCrLf);
    }

    // On the screen the test runs on (ctest runs this at 1366 x 768 and at 1600 x 900 with
    // QT_SCALE_FACTOR=2), less what a desktop like GNOME's takes: a 32-pixel top bar and
    // a 37-pixel title bar, both in the screen's units. The window fits the rest, and every
    // control of the form can be brought into view.
    void fitsTheScreenWithEveryControlReachable() {
        TFtpGateway gateway;
        gateway.PutFile(SampleCrLf);
        auto w = MakeWindow(gateway.Port());
        QVERIFY(ClickAndWait(*w, w->Controls()->ReadButton));
        QVERIFY2(FDialogs.empty(), qPrintable(LastDialog()));
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect screen = w->screen()->availableGeometry();
        const QRect desktop = screen.adjusted(0, 32, 0, 0);
        const QMargins frame(0, 37, 0, 0);
        w->FitToScreen(desktop, frame);
        QTest::qWait(20);
        // Where the window would be with that title bar: the frame starts at its position.
        const QRect outer(w->frameGeometry().topLeft(), w->size().grownBy(frame));
        qInfo("screen %dx%d at scale %s: window %dx%d", screen.width(), screen.height(),
              qgetenv("QT_SCALE_FACTOR").constData(), w->width(), w->height());
        QVERIFY2(desktop.contains(outer), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                         .arg(outer.x())
                                                         .arg(outer.y())
                                                         .arg(outer.width())
                                                         .arg(outer.height())));
        // The menu bar is whole.
        QVERIFY(w->rect().contains(
            QRect(w->menuBar()->mapTo(w.get(), QPoint(0, 0)), w->menuBar()->size())));
        QScrollArea* scroll = w->FormScroll();
        const QRect viewport(scroll->viewport()->mapTo(w.get(), QPoint(0, 0)),
                             scroll->viewport()->size());
        QVERIFY(w->rect().contains(viewport));
        const bool roomy = desktop.height() - frame.top() >= 388 + w->menuBar()->height() &&
                           desktop.width() >= 672;
        const auto controls =
            scroll->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(controls.size() > 40);
        for (QWidget* control : controls) {
            if (control->isHidden())
                continue;
            scroll->ensureWidgetVisible(control, 0, 0);
            const QRect shown(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown), qPrintable(control->objectName()));
            // With room for the whole form, nothing needs scrolling.
            if (roomy)
                QCOMPARE(scroll->verticalScrollBar()->value() +
                             scroll->horizontalScrollBar()->value(),
                         0);
        }
        // The row that once went missing at twice the scale.
        QVERIFY(!w->Controls()->BytesSequenceCombo->isHidden());
        QVERIFY(!w->Controls()->BytesSequenceComboLabel->isHidden());
    }

    void aboutBoxShowsVersionOsAndMemory() {
        TAboutBox box(nullptr, QStringLiteral("Configurazione ROVAN - Versione "),
                      QStringLiteral("Copyright line"), QStringLiteral("help@example.com"));
        auto* ui = box.Controls();
        QCOMPARE(box.windowTitle(), QStringLiteral("About"));
        QCOMPARE(ui->memoCopyright->text(),
                 QStringLiteral("Configurazione ROVAN - Versione %1\nCopyright line")
                     .arg(QString::fromStdString(GetVersionStrForTest())));
        QCOMPARE(ui->lblSendEmail->text(), QStringLiteral("help@example.com"));
        QCOMPARE(box.MailtoUrl(), QStringLiteral("mailto:help@example.com"));
        QCOMPARE(ui->lblSendEmail->toolTip(),
                 QStringLiteral("Invia una email al supporto tecnico"));
        QVERIFY(ui->PhysMem->text().endsWith(QStringLiteral(" KB")));
        QVERIFY(ui->PhysMem->text().size() > 4);
        // The memory of the machine, whatever its system.
        QCOMPARE(ui->lblAvailableMemory->text(), QStringLiteral("Available Memory"));
        QVERIFY(ui->OKButton->isDefault());
        QCOMPARE(box.size(), QSize(456, 296));
        // OK closes the box with the result OK.
        QTimer::singleShot(0, &box, [&] { QTest::mouseClick(ui->OKButton, Qt::LeftButton); });
        QCOMPARE(box.exec(), int(QDialog::Accepted));
    }

private:
    static std::string GetVersionStrForTest();
};

#include "common/Commons.h"

std::string ConfigWindowTest::GetVersionStrForTest() {
    return GetVersionStr("");
}

int main(int argc, char** argv) {
    // Local copies go to the tests' own folders (each window is given one); this keeps
    // anything else away from the user's state folder too.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    // The program's own settings file too.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Times of local copies read the same on every machine.
    qputenv("TZ", "UTC");
    tzset();
    TRovanApplication application(argc, argv);
    ConfigWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConfigWindowTest.moc"
