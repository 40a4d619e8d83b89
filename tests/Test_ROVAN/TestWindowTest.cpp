// Test_ROVAN's window driven like a user would, polling a libmodbus TCP gateway.
#include "Test_ROVAN/TrendExport.h"
#include "Test_ROVAN/TrendWindow.h"
#include "Test_ROVAN/main.h"
#include "common/Commons.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "gateway/registers/GridLayout.h"
#include "serial_link/SerialTypes.h"
#include "tests/peers/GatewayPeer.h"
#include "tests/peers/MisbehavingDevice.h"
#include "tests/peers/PtyPair.h"
#include "tests/peers/RtuPeer.h"
#include "ui_TrendWindow.h"
#include "ui_main.h"

#include <QChart>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineSeries>
#include <QLocale>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QValueAxis>
#include <QXYSeries>

#include <modbus.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const QByteArray EveryTypeMap = "1-0:32.7.0|f|Tensione L1 (V)\r\n"
                                "1-0:1.7.0|I|Potenza attiva (W)\r\n"
                                "1-0:1.8.0|F|Energia attiva (kWh)\r\n"
                                "0-0:96.14.0|i|Tariffa\r\n"
                                "0-0:1.0.0|D|Data\r\n"
                                "0-0:1.0.0|T|Ora\r\n"
                                "0-0:1.0.0|t|Ora (3 registri)\r\n"
                                "0-0:1.0.0|d|Data (3 registri)\r\n"
                                "1-0:1.6.0|u|Massima domanda\r\n";

// Transmitted byte for each value byte (least significant first), per sequence, written
// out here from the byte-sequence table rather than taken from the program.
const std::array<std::vector<int>, 4> Order2{{{1, 0}, {0, 1}, {0, 1}, {1, 0}}};
const std::array<std::vector<int>, 4> Order4{
    {{1, 0, 3, 2}, {0, 1, 2, 3}, {2, 3, 0, 1}, {3, 2, 1, 0}}};
const std::array<std::vector<int>, 4> Order8{{{1, 0, 3, 2, 5, 4, 7, 6},
                                              {0, 1, 2, 3, 4, 5, 6, 7},
                                              {6, 7, 4, 5, 2, 3, 0, 1},
                                              {7, 6, 5, 4, 3, 2, 1, 0}}};

// Registers and the raw text that carry a value of pSize bytes under sequence pSeq.
struct TEncoded {
    std::vector<uint16_t> FRegisters;
    QString FRaw;
};

template <typename T> TEncoded Encode(T pValue, int pSeq) {
    uint8_t value[sizeof(T)];
    std::memcpy(value, &pValue, sizeof(T)); // little-endian machine
    const auto& order = sizeof(T) == 2   ? Order2[pSeq]
                        : sizeof(T) == 4 ? Order4[pSeq]
                                         : Order8[pSeq];
    uint8_t t[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        t[order[i]] = value[i];
    TEncoded e;
    for (size_t k = 0; k < sizeof(T) / 2; ++k)
        e.FRegisters.push_back(static_cast<uint16_t>(t[2 * k] << 8 | t[2 * k + 1]));
    for (size_t i = sizeof(T); i-- > 0;)
        e.FRaw += QStringLiteral("%1").arg(t[i], 2, 16, QLatin1Char('0')).toUpper();
    return e;
}

struct TRowValue {
    QString FValue;
    QString FRaw;
};

// Lays the every-type map's values into the image at pBase and returns what each grid
// row must show. pVariant changes every value, so that two images differ everywhere.
template <typename TSink>
std::vector<TRowValue> WriteImage(TSink& pPeer, uint16_t pBase, int pSeq, bool pFloat32,
                                  int pVariant, bool pFirmware = true) {
    std::vector<uint16_t> regs;
    std::vector<TRowValue> rows;
    auto add = [&](const TEncoded& e, const QString& pText) {
        regs.insert(regs.end(), e.FRegisters.begin(), e.FRegisters.end());
        rows.push_back({pText, e.FRaw});
    };
    if (pFirmware)
        add(Encode<uint16_t>(uint16_t(0x0107 + pVariant), pSeq),
            QString::number(0x0107 + pVariant));
    add(Encode<float>(230.5f + pVariant, pSeq), QStringLiteral("%1,5").arg(230 + pVariant));
    add(Encode<int32_t>(-1234567 - pVariant, pSeq), QString::number(-1234567 - pVariant));
    if (pFloat32)
        add(Encode<float>(12345.678f + pVariant, pSeq),
            QStringLiteral("%1,68").arg(12345 + pVariant));
    else
        add(Encode<double>(12345.678 + pVariant, pSeq),
            QStringLiteral("%1,68").arg(12345 + pVariant));
    add(Encode<uint16_t>(uint16_t(2 + pVariant), pSeq), QString::number(2 + pVariant));
    add(Encode<int32_t>(20240131 + pVariant, pSeq),
        QStringLiteral("%1/01/2024").arg(31 + pVariant));
    add(Encode<int32_t>(93005 + pVariant, pSeq),
        QStringLiteral("09:30:%1").arg(5 + pVariant, 2, 10, QLatin1Char('0')));
    TEncoded t3, d3;
    for (uint16_t w : {uint16_t(9), uint16_t(30), uint16_t(5 + pVariant)}) {
        auto e = Encode<uint16_t>(w, pSeq);
        t3.FRegisters.push_back(e.FRegisters[0]);
        t3.FRaw = e.FRaw + t3.FRaw;
    }
    add(t3, QStringLiteral("09:30:%1").arg(5 + pVariant, 2, 10, QLatin1Char('0')));
    for (uint16_t w : {uint16_t(2024), uint16_t(1), uint16_t(31 + pVariant)}) {
        auto e = Encode<uint16_t>(w, pSeq);
        d3.FRegisters.push_back(e.FRegisters[0]);
        d3.FRaw = e.FRaw + d3.FRaw;
    }
    add(d3, QStringLiteral("%1/01/2024").arg(31 + pVariant));
    regs.insert(regs.end(), 6, 0x5555);
    rows.push_back({QString(), QString()});
    pPeer.SetRegisters(pBase, regs);
    return rows;
}

struct TDialog {
    TDialogKind FKind;
    QString FText;
};

// The gateway's serial side: a libmodbus RTU server on the master end of a pty pair;
// the window opens the slave end by name. It can answer with an exception or not at all.
class TRtuGateway {
public:
    explicit TRtuGateway(uint8_t pAddress = 1) : FPeer(FLine.Master(), pAddress, 0, 0, 5000, 0) {
        FPeer.Start([this](modbus_t* pContext, const uint8_t* pQuery, int pLength,
                           modbus_mapping_t* pImage) {
            if (FSilent)
                return;
            if (FException != 0)
                modbus_reply_exception(pContext, pQuery, FException);
            else
                modbus_reply(pContext, pQuery, pLength, pImage);
        });
    }
    QString Port() const { return QString::fromStdString(FLine.SlaveName()); }
    void SetRegisters(uint16_t pAddress, const std::vector<uint16_t>& pValues) {
        FPeer.ChangeImage([&](modbus_mapping_t* pImage) {
            for (size_t i = 0; i < pValues.size(); ++i)
                pImage->tab_registers[pAddress + i] = pValues[i];
        });
    }
    void SetException(uint8_t pCode) { FException = pCode; }
    void SetSilent(bool pSilent) { FSilent = pSilent; }

private:
    std::atomic<uint8_t> FException{0};
    std::atomic<bool> FSilent{false};
    TPtyPair FLine;
    // Last, so that it stops serving before the rest goes.
    TRtuPeer FPeer;
};

} // namespace

class TestWindowTest : public QObject {
    Q_OBJECT

private:
    std::vector<TDialog> FDialogs;
    std::unique_ptr<QTemporaryDir> FDir;

    void WriteMap(const char* pName, const QByteArray& pBytes) {
        QFile file(FDir->path() + QLatin1Char('/') + QLatin1String(pName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pBytes);
    }

    std::unique_ptr<TForm1> MakeWindow(uint16_t pPort) {
        auto w = std::make_unique<TForm1>(TProgramSettings());
        w->show();
        w->Controls()->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
        w->Controls()->PortEdit->setText(QString::number(pPort));
        return w;
    }

    static QString Cell(TForm1& pWindow, int pRow, int pColumn) {
        auto* item = pWindow.Controls()->MBGrid->item(pRow, pColumn);
        return item ? item->text() : QStringLiteral("<no item>");
    }

    static void CheckRows(TForm1& pWindow, const std::vector<TRowValue>& pRows) {
        QCOMPARE(pWindow.Controls()->MBGrid->rowCount(), int(pRows.size()));
        for (size_t i = 0; i < pRows.size(); ++i) {
            QCOMPARE(Cell(pWindow, int(i), 3), pRows[i].FValue);
            QCOMPARE(Cell(pWindow, int(i), 4), pRows[i].FRaw);
        }
    }

    // TCP polls run on the window's poll thread: waits for the one in flight and the one
    // queued behind it, while the event loop turns.
    // A double click on a row's value, as the technician gives it.
    static void DoubleClickRow(TForm1& pWindow, int pRow) {
        auto* grid = pWindow.Controls()->MBGrid;
        grid->scrollToItem(grid->item(pRow, static_cast<int>(GridValueColumn)));
        const QRect cell = grid->visualRect(grid->model()->index(pRow, 3));
        QVERIFY(cell.isValid());
        // A double click is a click and a second press within the double-click time: the
        // view takes the second press as the double click of the cell the first one hit.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    // A value cell drawn unlike a fresh one: its colour far (in every screenshot) from the
    // grid's text colour, and in italics.
    static bool LooksStale(TForm1& pWindow, int pRow, int pColumn) {
        auto* item = pWindow.Controls()->MBGrid->item(pRow, pColumn);
        if (!item)
            return false;
        const QVariant brush = item->data(Qt::ForegroundRole);
        const QVariant font = item->data(Qt::FontRole);
        if (!brush.isValid() || !font.isValid() || !font.value<QFont>().italic())
            return false;
        const QColor stale = brush.value<QBrush>().color();
        const QColor fresh = pWindow.Controls()->MBGrid->palette().color(QPalette::Text);
        const int distance = std::abs(stale.red() - fresh.red()) +
                             std::abs(stale.green() - fresh.green()) +
                             std::abs(stale.blue() - fresh.blue());
        return distance >= 150;
    }

    static void WaitForPoll(TForm1& pWindow) {
        QTRY_VERIFY_WITH_TIMEOUT(pWindow.TcpPollIdle(), 20000);
    }

    static QStringList Column(TForm1& pWindow, int pColumn) {
        QStringList list;
        for (int r = 0; r < pWindow.Controls()->MBGrid->rowCount(); ++r)
            list << Cell(pWindow, r, pColumn);
        return list;
    }

    // Picks an entry of a list as a user does, so that its change handler runs.
    static void Pick(QComboBox* pCombo, int pIndex) {
        QVERIFY(pCombo->isEnabled());
        pCombo->setFocus();
        for (int step = 0; step < 10 && pCombo->currentIndex() < pIndex; ++step)
            QTest::keyClick(pCombo, Qt::Key_Down);
        for (int step = 0; step < 10 && pCombo->currentIndex() > pIndex; ++step)
            QTest::keyClick(pCombo, Qt::Key_Up);
        QCOMPARE(pCombo->currentIndex(), pIndex);
    }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy)); }

    void init() {
        FDialogs.clear();
        TRovanApplication::Instance()->SetDialogHook(
            [this](TDialogKind pKind, const QString& pText) {
                FDialogs.push_back({pKind, pText});
            });
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(FDir->path()));
        WriteMap("map.cfg", EveryTypeMap);
        WriteMap("mkmbmap.cfg", "x|F|a\r\ny|i|b\r\n");
    }

    void startsWithTheMapAndTheDefaults() {
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        QCOMPARE(w->windowTitle(),
                 QStringLiteral("Test ROVAN (%1)").arg(QString::fromStdString(GetVersionStr(""))));
        QCOMPARE(ui->MBGrid->columnCount(), 6);
        const QStringList headers{"Indirizzo",       "Tipo",       "OBIS", "Valore",
                                  "Valore Registri", "Descrizione"};
        const int widths[] = {50, 60, 100, 80, 140, 300};
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(ui->MBGrid->horizontalHeaderItem(c)->text(), headers[c]);
            QCOMPARE(ui->MBGrid->columnWidth(c), widths[c]);
        }
        QCOMPARE(Column(*w, 0),
                 (QStringList{"0", "1", "3", "5", "9", "10", "12", "14", "17", "20"}));
        QCOMPARE(Column(*w, 1), (QStringList{"INT16", "FLOAT32", "INT32", "FLOAT64", "INT16",
                                             "INT32", "INT32", "TIME24", "DATE24", "TS96"}));
        QCOMPARE(Cell(*w, 0, 5), QStringLiteral("Versione Firmware ROVAN"));
        QCOMPARE(Cell(*w, 1, 2), QStringLiteral("1-0:32.7.0"));
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
        QCOMPARE(Column(*w, 4), QStringList(10, QStringLiteral("<N/A>")));
        QCOMPARE(w->MBRegCount(), 26);
        QCOMPARE(ui->BaudRateCombo->count(), 5);
        QCOMPARE(ui->BaudRateCombo->currentText(), QStringLiteral("115200"));
        QCOMPARE(ui->BaudRateCombo->currentData().toInt(), int(br115200));
        QCOMPARE(ui->BaudRateCombo->itemData(0).toInt(), int(br9600));
        QCOMPARE(ui->ParityCombo->currentText(), QStringLiteral("None"));
        QCOMPARE(ui->ParityCombo->currentData().toInt(), int(psNone));
        QCOMPARE(ui->ParityCombo->itemData(0).toInt(), int(psEven));
        QCOMPARE(ui->PortEdit->text(), QStringLiteral("502"));
        QCOMPARE(ui->PollIntervalEdit->text(), QStringLiteral("2"));
        QCOMPARE(ui->BytesSequenceCombo->currentText(), QStringLiteral("1 - 0 - 3 - 2"));
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Start Poll"));
        QVERIFY(!ui->BytesSequenceCombo->isEnabled()); // only while TCP polling runs
        QVERIFY(ui->PollButton->isEnabled());
        QVERIFY(ui->ErrorPanel->isHidden());
        QVERIFY(ui->ProgressBar1->isHidden());
        QVERIFY(ui->GroupBox3->isHidden());
        QCOMPARE(w->mctPLC().Port(), uint16_t(5020));
        QCOMPARE(w->mctPLC().UnitID(), uint8_t(0));
        QCOMPARE(w->mctPLC().BaseRegister(), uint16_t(0));
        QVERIFY(!w->mctPLC().AutoConnect());
        QVERIFY(FDialogs.empty());
    }

    void meterAndFloatBoxMoveTheAddresses() {
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        Pick(ui->MeterInstanceCombo, 2);
        QCOMPARE(Column(*w, 0).mid(0, 4), (QStringList{"2000", "2001", "2003", "2005"}));
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("<N/A>"));
        QTest::mouseClick(ui->Float32CheckBox, Qt::LeftButton);
        QCOMPARE(Column(*w, 0), (QStringList{"2200", "2201", "2203", "2205", "2207", "2208", "2210",
                                             "2212", "2215", "2218"}));
        QCOMPARE(Cell(*w, 3, 1), QStringLiteral("FLOAT32"));
        QCOMPARE(w->MBRegCount(), 24);
    }

    void mkmbModeLoadsItsMapAndHidesTheSequences() {
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        QTest::mouseClick(ui->Float32CheckBox, Qt::LeftButton);
        QTest::mouseClick(ui->MkmbModeCheckBox, Qt::LeftButton);
        QVERIFY(!ui->Float32CheckBox->isChecked());
        QVERIFY(ui->Float32CheckBox->isHidden());
        QVERIFY(ui->BytesSequenceCombo->isHidden());
        QVERIFY(ui->SerialBytesSequenceCombo->isHidden());
        QCOMPARE(Column(*w, 0), (QStringList{"0", "4"}));
        QCOMPARE(w->MBRegCount(), 5);
        QTest::mouseClick(ui->MkmbModeCheckBox, Qt::LeftButton);
        QVERIFY(!ui->BytesSequenceCombo->isHidden());
        QCOMPARE(w->MBRegCount(), 26);
    }

    void invalidAndMissingMapsLeaveAnEmptyGrid() {
        WriteMap("map.cfg", "x|F|a\r\ny|F\r\n");
        {
            auto w = MakeWindow(502);
            QCOMPARE(FDialogs.size(), size_t{1});
            QCOMPARE(FDialogs[0].FText, QStringLiteral("File di configurazione non valido"));
            QCOMPARE(w->Controls()->MBGrid->rowCount(), 0);
            QCOMPARE(w->MBRegCount(), 0);
            QCOMPARE(w->Controls()->BaudRateCombo->count(), 5);
        }
        FDialogs.clear();
        QFile::remove(FDir->path() + QStringLiteral("/map.cfg"));
        auto w = MakeWindow(502);
        QCOMPARE(FDialogs.size(), size_t{1});
        QVERIFY2(FDialogs[0].FText.contains(QStringLiteral("map.cfg")),
                 qPrintable(FDialogs[0].FText));
        QCOMPARE(w->Controls()->MBGrid->rowCount(), 0);
    }

    void pollsAndDecodesUnderEverySequence() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        auto rows = WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(w->PollTimer()->isActive());
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Stop Poll"));
        QVERIFY(!ui->ProgressBar1->isHidden());
        QVERIFY(!ui->SerialPollButton->isEnabled());
        QVERIFY(!ui->edtIPAddress->isEnabled());
        QVERIFY(!ui->MkmbModeCheckBox->isEnabled());
        QVERIFY(ui->BytesSequenceCombo->isEnabled());
        QVERIFY(ui->Float32CheckBox->isEnabled());
        WaitForPoll(*w);
        CheckRows(*w, rows);
        for (int seq : {1, 2, 3, 0}) {
            rows = WriteImage(gateway, 0, seq, false, seq + 1);
            Pick(ui->BytesSequenceCombo, seq); // polls at once
            WaitForPoll(*w);
            CheckRows(*w, rows);
        }
        // Another meter while polling: polled at once from its block.
        rows = WriteImage(gateway, 3000, 0, false, 7);
        Pick(ui->MeterInstanceCombo, 3);
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 0, 0), QStringLiteral("3000"));
        CheckRows(*w, rows);
        // The 32-bit block: reloaded, then filled at the next tick.
        rows = WriteImage(gateway, 3200, 2, true, 3);
        QTest::mouseClick(ui->Float32CheckBox, Qt::LeftButton);
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("<N/A>"));
        Pick(ui->BytesSequenceCombo, 2);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QCOMPARE(Cell(*w, 3, 1), QStringLiteral("FLOAT32"));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(!w->PollTimer()->isActive());
        QVERIFY(ui->ProgressBar1->isHidden());
        QVERIFY(ui->ErrorPanel->isHidden());
        QVERIFY(FDialogs.empty());
    }

    void timerTicksPollAgain() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        w->Controls()->PollIntervalEdit->setText(QStringLiteral("1"));
        WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
        auto rows = WriteImage(gateway, 0, 0, false, 4);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
        QCOMPARE(w->PollTimer()->interval(), 1000);
    }

    void mkmbModePollsInOrder0123() {
        TGatewayPeer gateway;
        WriteMap("mkmbmap.cfg", EveryTypeMap);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QTest::mouseClick(ui->MkmbModeCheckBox, Qt::LeftButton);
        Pick(ui->MeterInstanceCombo, 1);
        // The list still shows "1 - 0 - 3 - 2", but MKMB values are always 0 - 1 - 2 - 3.
        const auto rows = WriteImage(gateway, 1000, 1, false, 2, false);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 0, 0), QStringLiteral("1000"));
        CheckRows(*w, rows);
        QCOMPARE(gateway.Reads().back(), std::make_pair(uint16_t(1000), uint16_t(25)));
    }

    void exceptionRepliesShowTheirTextAndPollingGoesOn_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("2") << 2 << QStringLiteral("Eccezione Server: Indirizzo Illegale");
        QTest::newRow("10")
            << 10
            << QStringLiteral(
                   "Eccezione Server: Percorso di comunicazione Gateway non disponibile");
        QTest::newRow("11") << 11
                            << QStringLiteral("Eccezione Server: Nessuna risposta dal gateway");
        QTest::newRow("9") << 9 << QStringLiteral("Eccezione Server: Sconosciuta");
    }

    void exceptionRepliesShowTheirTextAndPollingGoesOn() {
        QFETCH(int, code);
        QFETCH(QString, text);
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        auto rows = WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        gateway.SetException(0, uint8_t(code));
        WriteImage(gateway, 0, 0, false, 5);
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QVERIFY(!ui->ErrorPanel->isHidden());
        QCOMPARE(ui->ErrorPanel->text(), text);
        QVERIFY(w->PollTimer()->isActive());
        // The grid keeps the values of the last complete poll.
        CheckRows(*w, rows);
        // The text stays through later good polls, until polling starts again.
        gateway.ClearExceptions();
        Pick(ui->BytesSequenceCombo, 0);
        WaitForPoll(*w);
        QVERIFY(!ui->ErrorPanel->isHidden());
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(ui->ErrorPanel->isHidden());
    }

    void largeMapsAreReadInBlocksOf124() {
        QByteArray map;
        for (int i = 0; i < 150; ++i)
            map += "x|I|two registers\r\n"; // 300 registers, with the firmware entry 301
        WriteMap("map.cfg", map);
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        Pick(w->Controls()->MeterInstanceCombo, 1);
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        const std::vector<std::pair<uint16_t, uint16_t>> expected{
            {1000, 124}, {1124, 124}, {1248, 53}};
        QCOMPARE(gateway.Reads(), expected);
        QCOMPARE(Cell(*w, 150, 0), QStringLiteral("1299"));
        QCOMPARE(Cell(*w, 150, 3), QStringLiteral("0"));
        // An exception on the second block: the third is not asked for, and the grid keeps
        // the last complete poll, not the first block's newer values.
        const QString first = Cell(*w, 1, 3);
        gateway.SetRegisters(1000, {0x1234, 0x5678});
        gateway.ClearReads();
        gateway.SetException(1124, 2);
        Pick(w->Controls()->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QCOMPARE(gateway.Reads(),
                 (std::vector<std::pair<uint16_t, uint16_t>>{{1000, 124}, {1124, 124}}));
        QVERIFY(w->PollTimer()->isActive());
        QCOMPARE(Cell(*w, 1, 3), first);
        QCOMPARE(Cell(*w, 1, 4), QStringLiteral("00000000"));
        // Once every block arrives again, the new values show.
        gateway.ClearExceptions();
        Pick(w->Controls()->BytesSequenceCombo, 0);
        WaitForPoll(*w);
        QVERIFY(Cell(*w, 1, 3) != first);
        QVERIFY(Cell(*w, 1, 4) != QStringLiteral("00000000"));
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
    }

    void anEmptyMapPollsNothingAndSucceeds() {
        WriteMap("mkmbmap.cfg", "");
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        QTest::mouseClick(w->Controls()->MkmbModeCheckBox, Qt::LeftButton);
        QCOMPARE(w->Controls()->MBGrid->rowCount(), 0);
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QVERIFY(w->PollTimer()->isActive());
        QVERIFY(gateway.Reads().empty());
        QVERIFY(w->Controls()->ErrorPanel->isHidden());
    }

    void aRestartedGatewayEndsAPollThatKeptItsConnection() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        auto rows = WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(ui->chkLeaveConnectionOpen, Qt::LeftButton);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QVERIFY(w->mctPLC().Connected());
        gateway.Stop();
        gateway.Start();
        QTest::qWait(100);
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QVERIFY(!w->PollTimer()->isActive());
        QCOMPARE(ui->ErrorPanel->text(), QStringLiteral("Connessione col dispositivo interrotta"));
        QVERIFY(!ui->ErrorPanel->isHidden());
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Start Poll"));
        // Starting again connects anew.
        ui->BytesSequenceCombo->setCurrentIndex(0);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(w->PollTimer()->isActive());
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QVERIFY(ui->ErrorPanel->isHidden());
    }

    void anUnreachablePortStopsPollingWithoutText() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const uint16_t port = probe.serverPort();
        probe.close();
        auto w = MakeWindow(port);
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QVERIFY(!w->PollTimer()->isActive());
        QVERIFY(w->Controls()->ErrorPanel->isHidden());
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
        QVERIFY(w->Controls()->PollButton->isEnabled());
        QVERIFY(w->Controls()->SerialPollButton->isEnabled());
    }

    // A click that cannot start polling is refused with its reason in the status line;
    // nothing polls, no dialog appears (a port that is not a number used to raise one at
    // every tick).
    void aRefusedClickSaysWhichFieldAndWhy_data() {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        const QString interval = QStringLiteral("un numero intero di secondi da 1 a 86400");
        const QString port = QStringLiteral("un numero intero da 1 a 65535");
        QTest::newRow("interval abc") << false << "PollIntervalEdit"
                                      << "abc"
                                      << "Poll Interval \"abc\" non valido: " + interval;
        QTest::newRow("interval 0") << false << "PollIntervalEdit"
                                    << "0"
                                    << "Poll Interval \"0\" non valido: " + interval;
        QTest::newRow("interval 86401") << false << "PollIntervalEdit"
                                        << "86401"
                                        << "Poll Interval \"86401\" non valido: " + interval;
        QTest::newRow("port abc") << false << "PortEdit"
                                  << "abc"
                                  << "Port \"abc\" non valido: " + port;
        QTest::newRow("port 50x") << false << "PortEdit"
                                  << "50x"
                                  << "Port \"50x\" non valido: " + port;
        QTest::newRow("port 0") << false << "PortEdit"
                                << "0"
                                << "Port \"0\" non valido: " + port;
        QTest::newRow("port 65536") << false << "PortEdit"
                                    << "65536"
                                    << "Port \"65536\" non valido: " + port;
        QTest::newRow("address 999.1.1.1")
            << false << "edtIPAddress"
            << "999.1.1.1"
            << QStringLiteral("IP \"999.1.1.1\" non valido: un indirizzo IPv4 (come "
                              "192.168.1.100) o un nome");
        QTest::newRow("address empty")
            << false << "edtIPAddress"
            << ""
            << QStringLiteral("IP \"\" non valido: un indirizzo IPv4 (come 192.168.1.100) o un "
                              "nome");
        QTest::newRow("serial interval x") << true << "SerialPollIntervalEdit"
                                           << "x"
                                           << "Poll Interval \"x\" non valido: " + interval;
        QTest::newRow("slave address x")
            << true << "SerialSlaveAddressEdit"
            << "x" << QStringLiteral("Slave Address \"x\" non valido: un numero intero");
    }

    void aRefusedClickSaysWhichFieldAndWhy() {
        QFETCH(bool, serial);
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, status);
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        auto* edit = w->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        edit->setText(text);
        QTest::mouseClick(serial ? ui->SerialPollButton : ui->PollButton, Qt::LeftButton);
        QVERIFY(!w->PollTimer()->isActive());
        QVERIFY(!w->SerialPollTimer()->isActive());
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Start Poll"));
        QCOMPARE(ui->SerialPollButton->text(), QStringLiteral("Start Poll"));
        QCOMPARE(w->StatusText(), status);
        QVERIFY(ui->ErrorPanel->isHidden());
        QVERIFY(FDialogs.empty());
        QTest::qWait(50);
        QVERIFY(w->TcpPollIdle());
        QVERIFY(gateway.Reads().empty());
    }

    // Failures the error panel leaves silent have their reason in the status line, with
    // the gateway's address.
    void aFailedConnectionSaysWhy() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const uint16_t closed = probe.serverPort();
        probe.close();
        {
            auto w = MakeWindow(closed);
            QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
            WaitForPoll(*w);
            QVERIFY(!w->PollTimer()->isActive());
            QVERIFY(w->Controls()->ErrorPanel->isHidden());
            QVERIFY2(w->StatusText().endsWith(
                         QStringLiteral(" non riuscita: 127.0.0.1:%1: connessione rifiutata "
                                        "(nessun servizio su questa porta)")
                             .arg(closed)),
                     qPrintable(w->StatusText()));
        }
        TGatewayPeer gateway;
        gateway.SetResetting(true);
        auto w = MakeWindow(gateway.Port());
        QTest::mouseClick(w->Controls()->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QVERIFY(!w->PollTimer()->isActive());
        QVERIFY(w->Controls()->ErrorPanel->isHidden());
        QVERIFY2(w->StatusText().endsWith(
                     QStringLiteral("127.0.0.1:%1: connessione interrotta dal dispositivo")
                         .arg(gateway.Port())),
                 qPrintable(w->StatusText()));
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
    }

    // A gateway that stops answering: polling goes on, the status line says so, and the
    // values on screen are marked as those of the last good poll until one succeeds.
    void aSilentGatewayMarksTheValuesAsOld() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        w->mctPLC().SetTimeOut(300);
        const auto rows = WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QVERIFY2(w->StatusText().startsWith(QStringLiteral("Ultima lettura ")),
                 qPrintable(w->StatusText()));
        QVERIFY2(w->StatusText().endsWith(QStringLiteral(" ms \u00B7 26 registri")),
                 qPrintable(w->StatusText()));
        // Marked: a colour far from the fresh values' and a slant, not merely a shade.
        auto dimmed = [&](int pRow) { return LooksStale(*w, pRow, 3); };
        QVERIFY(!dimmed(1));
        gateway.SetSilent(true);
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QVERIFY(w->PollTimer()->isActive());
        QVERIFY(ui->ErrorPanel->isHidden());
        QVERIFY2(w->StatusText().endsWith(
                     QStringLiteral(" non riuscita: nessuna risposta da 127.0.0.1:%1 entro 1 s")
                         .arg(gateway.Port())),
                 qPrintable(w->StatusText()));
        CheckRows(*w, rows);
        QVERIFY(dimmed(1));
        QVERIFY(dimmed(4));
        QVERIFY(ui->MBGrid->item(1, 4)->data(Qt::ForegroundRole).isValid());
        QVERIFY(!ui->MBGrid->item(1, 5)->data(Qt::ForegroundRole).isValid());
        QVERIFY(ui->MBGrid->item(1, 3)->toolTip().startsWith(
            QStringLiteral("Valore della lettura delle ")));
        gateway.SetSilent(false);
        Pick(ui->BytesSequenceCombo, 0);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QVERIFY(!dimmed(1));
        QVERIFY(ui->MBGrid->item(1, 3)->toolTip().isEmpty());
        QVERIFY(w->StatusText().startsWith(QStringLiteral("Ultima lettura ")));
    }

    // Stop during a poll of a gateway that never answers: the window keeps turning while
    // the read waits, and Stop (or the close) ends the poll at once, not at its time-out.
    void stopEndsASilentPollAtOnce_data() {
        QTest::addColumn<bool>("leaveOpen");
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("stop") << false << false;
        QTest::newRow("stop, connection kept open") << true << false;
        QTest::newRow("close the window") << false << true;
    }

    void stopEndsASilentPollAtOnce() {
        QFETCH(bool, leaveOpen);
        QFETCH(bool, closeWindow);
        TGatewayPeer gateway;
        gateway.SetSilent(true);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        ui->chkLeaveConnectionOpen->setChecked(leaveOpen);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(gateway.Reads().size(), size_t{1}, 5000);
        // The read waits (15 s); meanwhile a timer of the window's thread keeps firing and
        // the window has already switched to polling.
        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        QTest::qWait(300);
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QVERIFY(w->TcpPollPending());
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Stop Poll"));
        QVERIFY(!ui->ProgressBar1->isHidden());
        QElapsedTimer clock;
        clock.start();
        if (closeWindow) {
            w.reset();
            qInfo("window closed %lld ms after the request",
                  static_cast<long long>(clock.elapsed()));
            QVERIFY2(clock.elapsed() < 1000, "the close does not wait for the gateway");
            return;
        }
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QCOMPARE(ui->PollButton->text(), QStringLiteral("Start Poll"));
        QVERIFY(!w->TcpPollPending());
        QTRY_VERIFY_WITH_TIMEOUT(w->TcpPollIdle(), 1000);
        qInfo("the poll thread let go %lld ms after Stop", static_cast<long long>(clock.elapsed()));
        QVERIFY2(clock.elapsed() < 1000, "Stop does not wait for the gateway");
        QCOMPARE(w->StatusText(), QStringLiteral("Polling fermato"));
        QVERIFY(ui->ErrorPanel->isHidden());
        // A cancelled connection is never used again, kept open or not.
        QVERIFY(!w->mctPLC().Connected());
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
        // Nothing of the dropped poll arrives later.
        QTest::qWait(100);
        QCOMPARE(w->StatusText(), QStringLiteral("Polling fermato"));
    }

    // A poll slower than the interval: ticks and changes during it are served once, right
    // after it, and two polls never run at the same time.
    void pollsNeverOverlap() {
        TGatewayPeer gateway;
        gateway.SetReplyDelay(std::chrono::milliseconds(1500));
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        ui->PollIntervalEdit->setText(QStringLiteral("1"));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(gateway.Reads().size(), size_t{1}, 5000);
        // Changes pile up while the first poll waits: one poll serves them all.
        Pick(ui->BytesSequenceCombo, 1);
        Pick(ui->BytesSequenceCombo, 2);
        Pick(ui->MeterInstanceCombo, 1);
        QTRY_COMPARE_WITH_TIMEOUT(gateway.Reads().size(), size_t{3}, 10000);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QCOMPARE(gateway.Overlaps(), 0);
        const auto reads = gateway.Reads();
        QCOMPARE(reads.size(), size_t{3});
        QCOMPARE(reads[0].first, uint16_t(0));
        // The queued poll read the meter chosen last.
        QCOMPARE(reads[1].first, uint16_t(1000));
    }

    void serialPollShowsTheSameValuesAsTcp() {
        TRtuGateway gateway;
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(gateway.Port());
        auto rows = WriteImage(gateway, 1000, 0, false, 0);
        Pick(ui->MeterInstanceCombo, 1);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(w->SerialPollTimer()->isActive());
        QCOMPARE(ui->SerialPollButton->text(), QStringLiteral("Stop Poll"));
        QVERIFY(!ui->PollButton->isEnabled());
        QVERIFY(ui->SerialBytesSequenceCombo->isEnabled());
        QVERIFY(!ui->SerialPortEdit->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
        CheckRows(*w, rows);
        QCOMPARE(Cell(*w, 0, 0), QStringLiteral("1000"));
        for (int seq : {3, 1, 2}) {
            rows = WriteImage(gateway, 1000, seq, false, seq + 1);
            Pick(ui->SerialBytesSequenceCombo, seq); // polls at once
            QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
            CheckRows(*w, rows);
        }
        // The port is closed again by the reply handler.
        QTRY_VERIFY_WITH_TIMEOUT(!w->ModbusConnection1().Active(), 2000);
        QVERIFY(ui->ErrorPanel->isHidden());
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
        QVERIFY(FDialogs.empty());
    }

private:
    // What the grid shows of a poll, cell by cell: every column's text, and whether each
    // value cell is marked as old; the status line with its clock and time taken masked.
    struct TShownPoll {
        QList<QStringList> FCells;
        QList<bool> FStale;
        QString FStatus;
        bool operator==(const TShownPoll&) const = default;
    };
    static TShownPoll Shown(TForm1& pWindow) {
        TShownPoll shown;
        auto* grid = pWindow.Controls()->MBGrid;
        for (int r = 0; r < grid->rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < grid->columnCount(); ++c)
                row << Cell(pWindow, r, c);
            shown.FCells << row;
            shown.FStale << (LooksStale(pWindow, r, 3) || LooksStale(pWindow, r, 4));
        }
        shown.FStatus = pWindow.StatusText();
        shown.FStatus.replace(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d")),
                              QStringLiteral("hh:mm:ss"));
        shown.FStatus.replace(QRegularExpression(QStringLiteral("\\d+ ms")),
                              QStringLiteral("N ms"));
        return shown;
    }

private slots:
    // The same registers over Modbus TCP and over a serial line give the same grid: one
    // reader and one result path behind both transports.
    void theSameRegistersShowTheSameOverTcpAndSerial_data() {
        QTest::addColumn<int>("meter");
        QTest::addColumn<int>("sequence");
        QTest::addColumn<bool>("float32");
        QTest::newRow("meter 1") << 0 << 0 << false;
        QTest::newRow("meter 3, 3 - 2 - 1 - 0") << 2 << 3 << false;
        QTest::newRow("meter 2, 32-bit copy, 2 - 3 - 0 - 1") << 1 << 2 << true;
    }

    void theSameRegistersShowTheSameOverTcpAndSerial() {
        QFETCH(int, meter);
        QFETCH(int, sequence);
        QFETCH(bool, float32);
        const auto base = static_cast<uint16_t>(BaseAddress(float32, meter));
        TGatewayPeer tcpGateway;
        TRtuGateway serialGateway;
        const auto rows = WriteImage(tcpGateway, base, sequence, float32, 3);
        QCOMPARE(WriteImage(serialGateway, base, sequence, float32, 3).size(), rows.size());
        auto w = MakeWindow(tcpGateway.Port());
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(serialGateway.Port());
        if (float32)
            QTest::mouseClick(ui->Float32CheckBox, Qt::LeftButton);
        Pick(ui->MeterInstanceCombo, meter);
        // The lists are set before polling starts (they are enabled only while it runs).
        ui->BytesSequenceCombo->setCurrentIndex(sequence);
        ui->SerialBytesSequenceCombo->setCurrentIndex(sequence);

        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        const TShownPoll overTcp = Shown(*w);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QVERIFY(!w->PollTimer()->isActive());

        ui->SerialPollIntervalEdit->setText(QStringLiteral("3600"));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        // The click shows "<N/A>" until the reply is in.
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("<N/A>"));
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->ModbusConnection1().Active(), 5000);
        CheckRows(*w, rows);
        const TShownPoll overSerial = Shown(*w);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);

        QVERIFY2(overTcp.FStatus.startsWith(QStringLiteral("Ultima lettura hh:mm:ss")),
                 qPrintable(overTcp.FStatus));
        QVERIFY(!overTcp.FStale.contains(true));
        QCOMPARE(overSerial.FCells, overTcp.FCells);
        QCOMPARE(overSerial.FStale, overTcp.FStale);
        QCOMPARE(overSerial.FStatus, overTcp.FStatus);
    }

    // Values a failed poll could not refresh are marked as old over either transport, and
    // a good poll over the other transport shows them fresh again.
    void aGoodSerialPollAfterAFailedTcpPollShowsFreshValues() {
        TGatewayPeer tcpGateway;
        TRtuGateway serialGateway;
        const auto rows = WriteImage(tcpGateway, 0, 0, false, 0);
        WriteImage(serialGateway, 0, 0, false, 0);
        auto w = MakeWindow(tcpGateway.Port());
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(serialGateway.Port());
        w->mctPLC().SetTimeOut(300);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        tcpGateway.SetSilent(true);
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QVERIFY(LooksStale(*w, 1, 3));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        ui->SerialPollIntervalEdit->setText(QStringLiteral("3600"));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("<N/A>"));
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->ModbusConnection1().Active(), 5000);
        CheckRows(*w, rows);
        QVERIFY(w->StatusText().startsWith(QStringLiteral("Ultima lettura ")));
        QVERIFY(!LooksStale(*w, 1, 3));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
    }

    void serialPollMarksAMeterWithoutDataAndReportsFailures() {
        TRtuGateway gateway;
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(gateway.Port());
        auto rows = WriteImage(gateway, 0, 0, false, 0);
        gateway.SetRegisters(0, {0xFFFF});
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 0, 4), QStringLiteral("FFFF"), 5000);
        QCOMPARE(Column(*w, 3), QStringList(10, QStringLiteral("<N/A>")));
        QCOMPARE(Cell(*w, 1, 4), rows[1].FRaw); // raw texts are shown
        // No answer: the text, every value "<N/A>", polling goes on.
        gateway.SetSilent(true);
        Pick(ui->SerialBytesSequenceCombo, 1);
        QTRY_COMPARE_WITH_TIMEOUT(ui->ErrorPanel->text(), QStringLiteral("Nessuna Risposta"),
                                  10000);
        QVERIFY(!ui->ErrorPanel->isHidden());
        QVERIFY(w->SerialPollTimer()->isActive());
        QCOMPARE(Cell(*w, 0, 3), QStringLiteral("<N/A>"));
        // Exception replies; the gateway's code 11 has no name in the serial library.
        gateway.SetSilent(false);
        gateway.SetException(2);
        Pick(ui->SerialBytesSequenceCombo, 0);
        QTRY_COMPARE_WITH_TIMEOUT(ui->ErrorPanel->text(),
                                  QStringLiteral("Eccezione Server: Indirizzo Illegale"), 10000);
        gateway.SetException(11);
        Pick(ui->SerialBytesSequenceCombo, 1);
        QTRY_COMPARE_WITH_TIMEOUT(ui->ErrorPanel->text(),
                                  QStringLiteral("Eccezione Server: Sconosciuta"), 10000);
        // A good reply hides the panel again.
        gateway.SetException(0);
        rows = WriteImage(gateway, 0, 0, false, 5);
        Pick(ui->SerialBytesSequenceCombo, 0);
        QTRY_VERIFY_WITH_TIMEOUT(ui->ErrorPanel->isHidden(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 1, 3), rows[1].FValue, 5000);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
    }

    void serialPollRefusesAMapOf126Registers() {
        QByteArray map;
        for (int i = 0; i < 125; ++i)
            map += "x|i|one register\r\n"; // 125 plus the firmware entry
        WriteMap("map.cfg", map);
        TRtuGateway gateway;
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(gateway.Port());
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
        QCOMPARE(ui->ErrorPanel->text(),
                 QStringLiteral("Register count must be between 1 and 125"));
        QVERIFY(!ui->ErrorPanel->isHidden());
        QCOMPARE(ui->SerialPollButton->text(), QStringLiteral("Start Poll"));
        // A port that cannot be opened stops polling the same way.
        ui->SerialPortEdit->setText(QStringLiteral("/dev/rovan-no-such-port"));
        WriteMap("map.cfg", EveryTypeMap);
        QTest::mouseClick(ui->Float32CheckBox, Qt::LeftButton);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
        QVERIFY(!ui->ErrorPanel->text().isEmpty());
        QVERIFY2(w->StatusText().startsWith(
                     QStringLiteral("Porta seriale /dev/rovan-no-such-port non disponibile: ")),
                 qPrintable(w->StatusText()));
        QVERIFY(FDialogs.empty());
    }

    // A USB adapter pulled in the middle of a reply: the reason in the panel, polling
    // stopped, and the window closes at once.
    void aSerialDeviceThatVanishesStopsPollingWithItsReason() {
        TMisbehavingDevice device(TMisbehavingDevice::dkVanishesMidReply);
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(QString::fromStdString(device.Port()));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->SerialPollTimer()->isActive(), 5000);
        // The hang-up is seen at once (the device lives 5 ms after the query), not at the
        // link's reply time-out: the margin for a loaded machine stays below the time-out.
        const qint64 stopped = clock.elapsed();
        const qint64 timeOut = w->ModbusConnection1().ReceiveTimeout();
        QVERIFY2(stopped < 5 + 500 && stopped < timeOut,
                 qPrintable(QStringLiteral("polling stopped %1 ms after the click").arg(stopped)));
        QCOMPARE(ui->ErrorPanel->text(), QStringLiteral("Serial device %1 disconnected")
                                             .arg(QString::fromStdString(device.Port())));
        QVERIFY(!ui->ErrorPanel->isHidden());
        QCOMPARE(ui->SerialPollButton->text(), QStringLiteral("Start Poll"));
        QVERIFY(ui->PollButton->isEnabled());
        QVERIFY(FDialogs.empty());
        clock.restart();
        w.reset();
        QVERIFY2(clock.elapsed() < 1000, "the window closes at once");
    }

    // A line that never goes quiet: each poll ends within its time-out, and Stop and the
    // close do not wait for the line.
    void aLineThatNeverGoesQuietLeavesTheWindowInControl() {
        TMisbehavingDevice device(TMisbehavingDevice::dkNeverQuiet);
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(QString::fromStdString(device.Port()));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ui->ErrorPanel->text(), QStringLiteral("Frame non valido"), 5000);
        QVERIFY(w->SerialPollTimer()->isActive());
        QCOMPARE(Cell(*w, 0, 3), QStringLiteral("<N/A>"));
        // The next poll is on the line while the user stops and leaves.
        Pick(ui->SerialBytesSequenceCombo, 1);
        QTRY_VERIFY_WITH_TIMEOUT(w->ModbusConnection1().Active() &&
                                     w->ModbusConnection1().WorkerState() == wsBusy,
                                 1000);
        const qint64 timeOut = w->ModbusConnection1().ReceiveTimeout();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
        w.reset();
        // A close interrupts the reception: it never waits for the reply time-out (1000 ms)
        // that bounds the noise; 300 ms is the margin for a loaded machine.
        QVERIFY2(clock.elapsed() < std::min<qint64>(300, timeOut / 2),
                 qPrintable(QStringLiteral("Stop and the close took %1 ms").arg(clock.elapsed())));
    }

    // The window grows from its designed size; the grid and the status line take the room,
    // the boxes keep to the bottom; columns can be widened and a cut value shows whole in
    // its tooltip; a long serial device path shows its end.
    void theGridTakesTheRoomOfALargerWindow() {
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The form at its designed size (the offscreen screen starts the window smaller).
        const QSize designed(790, 618 + w->menuBar()->height());
        w->resize(designed);
        QTRY_COMPARE(ui->MBGrid->parentWidget()->size(), QSize(790, 618));
        // The window may shrink below it: the form then scrolls.
        QVERIFY(w->minimumSize().width() < 790 && w->minimumSize().height() < 618);
        const QRect grid = ui->MBGrid->geometry();
        const QRect status = ui->StatusLine->geometry();
        const QRect box = ui->GroupBoxTCP->geometry();
        w->resize(designed + QSize(300, 200));
        QTRY_COMPARE(ui->MBGrid->geometry().size(), grid.size() + QSize(300, 200));
        QCOMPARE(ui->MBGrid->geometry().topLeft(), grid.topLeft());
        QCOMPARE(ui->StatusLine->geometry(), status.translated(0, 200).adjusted(0, 0, 300, 0));
        QCOMPARE(ui->GroupBoxTCP->geometry(), box.translated(0, 200));
        QCOMPARE(ui->ErrorPanel->width(), w->width());
        // The value column takes the extra width, the others keep theirs; the user may
        // change them all.
        QCOMPARE(ui->MBGrid->columnWidth(3), 80 + 300);
        QCOMPARE(ui->MBGrid->columnWidth(5), 300);
        QCOMPARE(ui->MBGrid->horizontalHeader()->sectionResizeMode(3), QHeaderView::Interactive);

        // A value wider than its column: the tooltip holds all of it; a short one has none.
        ui->MBGrid->setColumnWidth(3, 80);
        auto* cell = ui->MBGrid->item(1, 3);
        cell->setText(QStringLiteral("-7474428712345,678"));
        auto tipAt = [&](int pRow, int pColumn) {
            // A tooltip goes after a short delay: the next one starts from none.
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
                return QStringLiteral("<a tooltip that does not go>");
            const QRect rect = ui->MBGrid->visualRect(ui->MBGrid->model()->index(pRow, pColumn));
            QHelpEvent help(QEvent::ToolTip, rect.center(),
                            ui->MBGrid->viewport()->mapToGlobal(rect.center()));
            QCoreApplication::sendEvent(ui->MBGrid->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        QCOMPARE(tipAt(1, 3), QStringLiteral("-7474428712345,678"));
        QCOMPARE(tipAt(1, 0), QString());
        ui->MBGrid->setColumnWidth(3, 200);
        QCOMPARE(tipAt(1, 3), QString());
        QToolTip::hideText();

        const QString path = QStringLiteral("/tmp/rovan-sim-tty.LgerDm/a/long/folder/ttyROVAN");
        ui->SerialPortEdit->setText(path);
        QCOMPARE(ui->SerialPortEdit->cursorPosition(), int(path.size()));
        QCOMPARE(ui->SerialPortEdit->toolTip(), path);
    }

    // Trends: rows followed by double clicks, points from every poll (the decoded numbers),
    // gaps where a poll failed, two axes for two units, the rows marked in the grid.
    void trendsFollowThePolledValues() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        const auto rows = WriteImage(gateway, 0, 0, false, 0);
        // The firmware version and a date cannot be plotted.
        QVERIFY(!w->ToggleTrendRow(0));
        QVERIFY(!w->ToggleTrendRow(5));
        DoubleClickRow(*w, 1); // float, volts
        DoubleClickRow(*w, 2); // integer, watts
        auto* trend = w->TrendWindow();
        QVERIFY(trend);
        QVERIFY(trend->isVisible());
        QCOMPARE(w->TrendHistory().Rows(), (std::vector<int>{1, 2}));
        QVERIFY(ui->MBGrid->item(1, 0)->data(Qt::DecorationRole).isValid());
        QVERIFY(!ui->MBGrid->item(3, 0)->data(Qt::DecorationRole).isValid());
        const auto axes = trend->Chart()->axes(Qt::Vertical);
        QCOMPARE(axes.size(), 2);
        QVERIFY(axes[1]->isVisible()); // "(W)" is not "(V)"

        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        const auto& history = w->TrendHistory();
        QCOMPARE(history.Size(), size_t{1});
        QCOMPARE(history.Value(0, 0), 230.5);
        QCOMPARE(history.Value(1, 0), -1234567.0);
        QCOMPARE(history.Outcome(0), std::string("OK"));
        // A failed poll leaves a gap, never a zero.
        gateway.SetException(0, 2);
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QCOMPARE(history.Size(), size_t{2});
        QVERIFY(std::isnan(history.Value(0, 1)));
        QVERIFY(std::isnan(history.Value(1, 1)));
        QCOMPARE(history.Outcome(1), std::string("Eccezione Server: Indirizzo Illegale"));
        gateway.ClearExceptions();
        const auto later = WriteImage(gateway, 0, 0, false, 3);
        Pick(ui->BytesSequenceCombo, 0);
        WaitForPoll(*w);
        CheckRows(*w, later);
        QCOMPARE(history.Value(0, 2), 233.5);
        // The gap splits the line: two runs of one point each.
        const auto lines = trend->LinesOf(0);
        QCOMPARE(lines.size(), size_t{2});
        QCOMPARE(lines[0]->at(0).y(), 230.5);
        QCOMPARE(lines[1]->at(0).y(), 233.5);

        // The view as the poll log writes it; the picture as drawn.
        const QStringList csv =
            QString::fromStdString(trend->VisibleCsv(0, 1)).split(QLatin1Char('\n'));
        QCOMPARE(csv[0], QStringLiteral("time,address,meter,duration_ms,outcome,"
                                        "Tensione L1 (V) [1-0:32.7.0] FLOAT32,"
                                        "Potenza attiva (W) [1-0:1.7.0] INT32"));
        QCOMPARE(csv.size(), 5); // the header, three polls and the last line end
        QVERIFY(csv[1].endsWith(QStringLiteral(",0,1,") + csv[1].section(',', 3, 3) +
                                QStringLiteral(",OK,230.5,-1234567")));
        QVERIFY(csv[2].endsWith(QStringLiteral(",Eccezione Server: Indirizzo Illegale,,")));
        QVERIFY(csv[3].endsWith(QStringLiteral(",OK,233.5,-1234570")));
        // Esporta CSV and Esporta PNG, clicked, the file names given where the dialog asks.
        QTemporaryDir out;
        const QString csvFile = out.path() + QStringLiteral("/trend.csv");
        const QString png = out.path() + QStringLiteral("/trend.png");
        QStringList asked;
        trend->SetFileChooser([&](const QString& pTitle, const QString&) {
            asked << pTitle;
            return pTitle.contains(QStringLiteral("CSV")) ? csvFile : png;
        });
        QTest::mouseClick(trend->Controls()->ExportCsvButton, Qt::LeftButton);
        QTest::mouseClick(trend->Controls()->ExportPngButton, Qt::LeftButton);
        QCOMPARE(asked,
                 (QStringList{QStringLiteral("Esporta CSV"), QStringLiteral("Esporta PNG")}));
        QFile written(csvFile);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll().toStdString(), trend->VisibleCsv(0, 1));
        // The chart as drawn, under its title line and above its legend.
        const QImage picture(png);
        QCOMPARE(picture.width(), trend->Controls()->ChartView->width());
        QVERIFY(picture.height() > trend->Controls()->ChartView->height());
        QVERIFY(FDialogs.empty());

        // Pausa holds the view, a second click follows the polls again.
        QTest::mouseClick(trend->Controls()->PauseButton, Qt::LeftButton);
        QVERIFY(!trend->Live());
        QTest::mouseClick(trend->Controls()->PauseButton, Qt::LeftButton);
        QVERIFY(trend->Live());

        // Zoom, then a new poll: the view stays; reset follows the polls again.
        trend->ZoomTime(0.5, trend->VisibleRange().first);
        QVERIFY(!trend->Live());
        QVERIFY(trend->Controls()->PauseButton->isChecked());
        const auto zoomed = trend->VisibleRange();
        Pick(ui->BytesSequenceCombo, 1);
        WaitForPoll(*w);
        QCOMPARE(trend->VisibleRange(), zoomed);
        QTest::mouseClick(trend->Controls()->ResetZoomButton, Qt::LeftButton);
        QVERIFY(trend->Live());
        QCOMPARE(trend->VisibleRange().second >= history.TimeMs(history.Size() - 1), true);
        // The min/max/mean of what is in view.
        QCOMPARE(trend->Controls()->StatsGrid->item(0, 1)->text(), QStringLiteral("230,50"));

        // A second double click takes the row away; the trend closes with the window.
        DoubleClickRow(*w, 2);
        QCOMPARE(w->TrendHistory().Rows(), (std::vector<int>{1}));
        QVERIFY(!ui->MBGrid->item(2, 0)->data(Qt::DecorationRole).isValid());
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        w->close();
        QVERIFY(!trend->isVisible());
    }

    // The trend plots the decoded value, never the grid's rounded text: 4.2 mA shows as
    // "0" in the grid and stays 0.0042 A in the trend and its export.
    void trendPlotsTheDecodedValueNotTheGridText() {
        TGatewayPeer gateway;
        WriteImage(gateway, 0, 0, false, 0);
        gateway.SetRegisters(1, Encode<float>(0.0042f, 0).FRegisters);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        // Visualizza > Trend dei valori with the row selected by a click on it.
        auto* grid = ui->MBGrid;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                          grid->visualRect(grid->model()->index(1, 3)).center());
        ui->Trend1->trigger();
        QVERIFY(w->TrendWindow());
        QCOMPARE(w->TrendHistory().Rows(), (std::vector<int>{1}));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 1, static_cast<int>(GridValueColumn)), QStringLiteral("0"));
        QCOMPARE(w->TrendHistory().Size(), size_t{1});
        QCOMPARE(w->TrendHistory().Value(0, 0), 0.0042);
        // The chart plots the value itself, not its "0" in the grid.
        auto lastPlotted = [&] {
            for (auto* series : w->TrendWindow()->Chart()->series())
                if (auto* line = qobject_cast<QXYSeries*>(series); line && line->count() > 0)
                    return line->at(line->count() - 1).y();
            return -1.0;
        };
        QTRY_COMPARE(lastPlotted(), 0.0042);
        const std::string csv = TrendCsv(w->TrendHistory(), 0, 1, {"i"}, 0, 1);
        QVERIFY2(csv.ends_with(",OK,0.0042\n"), csv.c_str());
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
    }

    // Serial polls feed the trend as well; a meter without data leaves gaps.
    void trendsFollowSerialPollsToo() {
        TRtuGateway gateway;
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        ui->SerialPortEdit->setText(gateway.Port());
        const auto rows = WriteImage(gateway, 0, 0, false, 0);
        DoubleClickRow(*w, 1);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->TrendHistory().Size(), size_t{1}, 5000);
        QCOMPARE(w->TrendHistory().Value(0, 0), 230.5);
        gateway.SetRegisters(0, {0xFFFF});
        Pick(ui->SerialBytesSequenceCombo, 1);
        QTRY_COMPARE_WITH_TIMEOUT(w->TrendHistory().Size(), size_t{2}, 5000);
        QVERIFY(std::isnan(w->TrendHistory().Value(0, 1)));
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
    }

    void diagnosticReadShowsItsMessages() {
        TGatewayPeer gateway;
        gateway.SetRegisters(10, {0x1234, 0x00AB});
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        w->mctPLC().SetPort(gateway.Port());
        ui->Edit2->setText(QStringLiteral("2"));
        w->Button1Click();
        // The read runs on the poll thread: the window answers meanwhile.
        QVERIFY(FDialogs.empty());
        QTRY_COMPARE_WITH_TIMEOUT(FDialogs.size(), size_t{2}, 5000);
        QCOMPARE(FDialogs[0].FText, QStringLiteral("Read 2 registers"));
        QCOMPARE(FDialogs[1].FText,
                 QStringLiteral("Register value(s) read:\n     10: 0x1234\n     11: 0x00AB"));
        QVERIFY(!w->mctPLC().Connected());
        FDialogs.clear();
        gateway.SetException(10, 2);
        w->Button1Click();
        QTRY_COMPARE_WITH_TIMEOUT(FDialogs.size(), size_t{1}, 5000);
        QCOMPARE(FDialogs.back().FText, QStringLiteral("PLC read operation failed!"));
        FDialogs.clear();
        ui->Edit1->setText(QStringLiteral("ten"));
        // The group is hidden; its button is clicked programmatically.
        QMetaObject::invokeMethod(ui->Button1, "click");
        QCOMPARE(FDialogs.size(), size_t{1});
        QCOMPARE(FDialogs[0].FText, QStringLiteral("'ten' is not a valid integer value"));
        QVERIFY(!w->mctPLC().Connected());
    }

    // An earlier session's values never come back looking live: at Start Poll they give
    // way to "<N/A>", and a failed first poll shows them marked as old until one succeeds.
    void anEarlierSessionsValuesAreMarkedAtStart() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        w->mctPLC().SetTimeOut(300);
        const auto rows = WriteImage(gateway, 0, 0, false, 0);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        gateway.SetSilent(true);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        for (int r = 0; r < ui->MBGrid->rowCount(); ++r)
            QVERIFY(Cell(*w, r, 3) == QStringLiteral("<N/A>") || LooksStale(*w, r, 3));
        WaitForPoll(*w);
        QVERIFY(LooksStale(*w, 1, 3));
        QCOMPARE(Cell(*w, 1, 3), rows[1].FValue);
        gateway.SetSilent(false);
        Pick(ui->BytesSequenceCombo, 1);
        Pick(ui->BytesSequenceCombo, 0);
        WaitForPoll(*w);
        QVERIFY(!LooksStale(*w, 1, 3));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
    }

    // The keyboard: the grid is one Tab stop, F5 starts and stops TCP polling, Esci is
    // Ctrl+Q; Ctrl+C copies the selected rows with their headers and the exact values, and
    // the grid saves as CSV.
    void theGridWorksFromTheKeyboard() {
        TGatewayPeer gateway;
        WriteImage(gateway, 0, 0, false, 0);
        gateway.SetRegisters(1, Encode<float>(0.0042f, 0).FRegisters);
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->activateWindow();
        QCOMPARE(ui->Exit1->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        QCOMPARE(ui->CopyRows1->shortcut(), QKeySequence(QKeySequence::Copy));
        // Into the grid and out again with one Tab.
        ui->MBGrid->setFocus();
        QTRY_VERIFY(ui->MBGrid->hasFocus());
        QTest::keyClick(ui->MBGrid, Qt::Key_Tab);
        QVERIFY(!ui->MBGrid->hasFocus());

        QTest::keyClick(w.get(), Qt::Key_F5);
        QVERIFY(w->PollTimer()->isActive());
        WaitForPoll(*w);
        QCOMPARE(Cell(*w, 1, 3), QStringLiteral("0"));
        // Rows 1 and 3 selected as with Ctrl+click.
        auto* grid = ui->MBGrid;
        grid->clearSelection();
        grid->selectionModel()->select(grid->model()->index(1, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        grid->selectionModel()->select(grid->model()->index(3, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        ui->CopyRows1->trigger();
        const QStringList copied =
            QGuiApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(copied.size(), 3);
        QCOMPARE(copied[0], QStringLiteral("Indirizzo\tTipo\tOBIS\tValore\tValore Registri\t"
                                           "Descrizione"));
        QVERIFY2(copied[1].startsWith(QStringLiteral("1\tFLOAT32\t1-0:32.7.0\t0.0042\t")),
                 qPrintable(copied[1]));
        QVERIFY2(copied[2].startsWith(QStringLiteral("5\tFLOAT64\t1-0:1.8.0\t")),
                 qPrintable(copied[2]));
        // Ctrl+T follows both rows at once.
        ui->Trend1->trigger();
        QCOMPARE(w->TrendHistory().Rows(), (std::vector<int>{1, 3}));

        QTemporaryDir out;
        const QString file = out.path() + QStringLiteral("/grid.csv");
        w->SetFileChooser([&](const QString&, const QString&) { return file; });
        ui->SaveGridCsv1->trigger();
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QString csv = QString::fromUtf8(saved.readAll());
        QCOMPARE(csv, w->GridCsv());
        QVERIFY(csv.startsWith(
            QStringLiteral("Indirizzo,Tipo,OBIS,Valore,Valore Registri,Descrizione\n0,INT16,")));
        QVERIFY2(csv.contains(QStringLiteral("\n1,FLOAT32,1-0:32.7.0,0.0042,")), qPrintable(csv));
        QCOMPARE(csv.count(QLatin1Char('\n')), ui->MBGrid->rowCount() + 1);
        QTest::keyClick(w.get(), Qt::Key_F5);
        QVERIFY(!w->PollTimer()->isActive());
        QVERIFY(FDialogs.empty());
    }

    // The fields come back at the next start; the first start has the defaults.
    void theFieldsAreRememberedBetweenRuns() {
        QTemporaryDir config;
        // The variable as it was, unset when it was, however the test ends.
        struct TRestore {
            bool FWasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
            QByteArray FValue = qgetenv("XDG_CONFIG_HOME");
            ~TRestore() {
                if (FWasSet)
                    qputenv("XDG_CONFIG_HOME", FValue);
                else
                    qunsetenv("XDG_CONFIG_HOME");
            }
        } restore;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString program = QStringLiteral("Test_ROVAN_fields");
        {
            TForm1 first{LoadProgramSettings(program, false)};
            first.RememberFields(program);
            auto* ui = first.Controls();
            QCOMPARE(ui->edtIPAddress->text(), QStringLiteral("192.168.1.50"));
            QCOMPARE(ui->BaudRateCombo->currentText(), QStringLiteral("115200"));
            ui->edtIPAddress->setText(QStringLiteral("127.0.0.1"));
            ui->PortEdit->setText(QStringLiteral("5020"));
            ui->PollIntervalEdit->setText(QStringLiteral("5"));
            ui->SerialPortEdit->setText(QStringLiteral("/dev/serial/by-id/usb-x"));
            ui->BaudRateCombo->setCurrentIndex(ui->BaudRateCombo->findText(QStringLiteral("9600")));
            ui->ParityCombo->setCurrentIndex(ui->ParityCombo->findText(QStringLiteral("Even")));
            ui->SerialSlaveAddressEdit->setText(QStringLiteral("17"));
            ui->BytesSequenceCombo->setCurrentIndex(2);
            ui->chkResumeAfterDrop->setChecked(true);
            ui->MeterInstanceCombo->setCurrentIndex(3);
            first.close();
        }
        TForm1 second{LoadProgramSettings(program, false)};
        second.RememberFields(program);
        auto* ui = second.Controls();
        QCOMPARE(ui->edtIPAddress->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(ui->PortEdit->text(), QStringLiteral("5020"));
        QCOMPARE(ui->PollIntervalEdit->text(), QStringLiteral("5"));
        QCOMPARE(ui->SerialPortEdit->text(), QStringLiteral("/dev/serial/by-id/usb-x"));
        QCOMPARE(ui->BaudRateCombo->currentData().toInt(), int(br9600));
        QCOMPARE(ui->ParityCombo->currentData().toInt(), int(psEven));
        QCOMPARE(ui->SerialSlaveAddressEdit->text(), QStringLiteral("17"));
        QCOMPARE(ui->BytesSequenceCombo->currentIndex(), 2);
        QVERIFY(ui->chkResumeAfterDrop->isChecked());
        QCOMPARE(ui->MeterInstanceCombo->currentIndex(), 3);
        // The grid's addresses are the remembered meter's.
        QCOMPARE(Cell(second, 0, 0), QStringLiteral("3000"));
        QCOMPARE(QFileInfo(ProgramSettingsPath(program)).permissions() & 0x0077, 0);
    }

    // Opted in, a gateway that restarts does not end polling: the refused attempts are
    // counted in the status line, the values marked old, until it answers again.
    void resumesAfterTheGatewayRestarts() {
        TGatewayPeer gateway;
        auto w = MakeWindow(gateway.Port());
        auto* ui = w->Controls();
        const auto rows = WriteImage(gateway, 0, 0, false, 0);
        ui->PollIntervalEdit->setText(QStringLiteral("1"));
        ui->chkResumeAfterDrop->setChecked(true);
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        WaitForPoll(*w);
        CheckRows(*w, rows);
        gateway.Stop();
        QTRY_VERIFY_WITH_TIMEOUT(w->FailedReconnects() >= 2, 10000);
        QVERIFY(w->PollTimer()->isActive());
        QVERIFY2(w->StatusText().contains(QStringLiteral("tentativi falliti: ")),
                 qPrintable(w->StatusText()));
        QVERIFY(LooksStale(*w, 1, 3));
        gateway.Start();
        QTRY_VERIFY_WITH_TIMEOUT(w->FailedReconnects() == 0, 10000);
        WaitForPoll(*w);
        QTRY_VERIFY_WITH_TIMEOUT(!LooksStale(*w, 1, 3), 5000);
        QVERIFY(w->StatusText().startsWith(QStringLiteral("Ultima lettura ")));
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        // Without the box the first refused poll ends polling, as it always did.
        ui->chkResumeAfterDrop->setChecked(false);
        gateway.Stop();
        QTest::mouseClick(ui->PollButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->PollTimer()->isActive(), 10000);
    }

    // A serial port the system will not open: the link's text in the panel, the reason in
    // words in the status line.
    void aMissingSerialPortSaysWhy() {
        auto w = MakeWindow(502);
        auto* ui = w->Controls();
        QTemporaryDir dir;
        const QString missing = dir.path() + QStringLiteral("/ttyUSB7");
        ui->SerialPortEdit->setText(missing);
        QTest::mouseClick(ui->SerialPollButton, Qt::LeftButton);
        QVERIFY(!w->SerialPollTimer()->isActive());
        QCOMPARE(ui->ErrorPanel->text(), QStringLiteral("Could not open serial port"));
        QVERIFY2(w->StatusText().contains(QStringLiteral("Porta seriale %1 non disponibile: il "
                                                         "dispositivo non esiste")
                                              .arg(missing)),
                 qPrintable(w->StatusText()));
    }
};

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    TestWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestWindowTest.moc"
