// Test_ROVAN's window: the register map in a grid, polled over Modbus TCP or serial
// Modbus RTU, with communication errors in a red panel.
#pragma once

#include "Test_ROVAN/TrendHistory.h"
#include "desktop/AnchoredLayout.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RememberedFields.h"
#include "gateway/poll/MeterReader.h"
#include "gateway/poll/TcpPollWorker.h"
#include "gateway/registers/GridLayout.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"
#include "modbus_tcp/ModbusTcpClient.h"
#include "serial_link/ModbusClient.h"
#include "serial_link/ModbusConnection.h"

#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>

#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TForm1;
}
class QTimer;
class TQtMainThreadDispatcher;
class TTrendWindow;

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(const TProgramSettings& pSettings, QWidget* pParent = nullptr);
    ~TForm1() override;

    Ui::TForm1* Controls() const { return FUi.get(); }
    QTimer* PollTimer() const { return FPollTimer; }
    QTimer* SerialPollTimer() const { return FSerialPollTimer; }
    // The TCP client lives with the poll thread: touch it only while TcpPollIdle().
    TModbusTcpClient& mctPLC() { return FTcpPoll->Client(); }
    // A TCP poll is in flight or queued behind the one in flight.
    bool TcpPollPending() const { return FTcpPoll->Busy() || FTcpPollQueued; }
    // Nothing pending, and the poll thread has finished with the client.
    bool TcpPollIdle() const { return !TcpPollPending() && FTcpPoll->Idle(); }
    TModbusConnection& ModbusConnection1() { return *FModbusConnection1; }
    TModbusClient& ModbusClient1() { return FModbusClient1; }
    const std::vector<TConfigRecord>& Regs() const { return FRegs; }
    int32_t MBRegCount() const { return FMBRegCount; }
    uint16_t BaseAddress() const { return FBaseAddress; }

    // Start-up and the map.
    void LoadConfig(EMapType pMapType, const QString& pFileName);
    void CalcAddress();
    void SetupNormalMode();
    void SetupMKMBMode();
    void UpdateGridStruct();
    void UpdateGridData(bool pDataAvail);
    QString DataTypeName(ERegisterType pDataType) const;
    void EvalEnablings();
    void UpdatePollUI();

    // Event handlers.
    void Float32CheckBoxClick();
    void MeterInstanceComboChange();
    void About1Click();
    void Exit1Click();
    void PollButtonClick();
    void PollTimerTimer();
    void BytesSequenceComboChange();
    void Button1Click();

    // Serial polling.
    void SerialPollButtonClick();
    void SerialPollTimerTimer();
    void SerialBytesSequenceComboChange();
    void PollSerialUpdate();
    bool CollectDataSerial();
    // The serial device has gone: its reason in the panel, and serial polling stops (the
    // link closes the port itself).
    void SerialDeviceLost(const QString& pReason);
    void ModbusClient1HoldingRegistersRead(TModbusClient* Sender, const TTransactionInfo& Info,
                                           uint16_t StartReg, uint16_t RegCount,
                                           const TRegValues& RegValues);

    // TCP polling. The poll runs on its own thread: CollectDataTCP hands it over (false
    // when it cannot start) and TcpPollDone takes its result on the main thread. A tick or
    // a change while a poll is in flight is served right after it, once.
    void PollTCPUpdate();
    bool CollectDataTCP();
    void mctPLCResponseError(uint8_t FunctionCode, uint8_t ErrorCode);

    // The status line under the grid: the last poll, or why it or a click failed.
    QString StatusText() const;

    // The grid for a spreadsheet, exact values in the value column: the selected rows
    // tab-separated (what Ctrl+C copies), or every row as CSV (Salva griglia come CSV).
    QString SelectedRowsText() const;
    QString GridCsv() const;
    void CopyRows1Click();
    void SaveGridCsv1Click();
    // Where Salva griglia asks for the file name; the file dialog by default.
    using TFileChooser = std::function<QString(const QString& pTitle, const QString& pFilter)>;
    void SetFileChooser(TFileChooser pChooser) { FChooseFile = std::move(pChooser); }

    // The fields a technician sets (address, port, intervals, serial line, sequences,
    // meter) are kept between runs in the program's settings under pProgramName: read now,
    // written when the window closes. Without this call the window keeps no state.
    void RememberFields(const QString& pProgramName);
    void SaveFields() const;
    // The serial ports present, as the port chooser lists them.
    void FillSerialPortsMenu();

    // Refused or lost TCP connections polled again since the last good poll while
    // "Riprendi dopo un'interruzione" is ticked.
    int FailedReconnects() const { return FFailedReconnects; }

    // Trends: the menu entry opens the trend window with the selected rows, a double
    // click on a row adds it or takes it away again; every poll adds a point to each.
    void Trend1Click();
    void MBGridDblClick(int pRow);
    // Starts or stops following a grid row; false for a row that cannot be plotted.
    bool ToggleTrendRow(int pRow);
    const TTrendHistory& TrendHistory() const { return FTrendHistory; }
    TTrendWindow* TrendWindow() const { return FTrendWindow; }

    // Where a map file is looked for: the current directory first, then beside the
    // program (build tree) and in ../share/rovan (install tree).
    static QString FindMapFile(const QString& pFileName);

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void closeEvent(QCloseEvent* pEvent) override;

private:
    // What a poll was started with, for the handling of its result.
    struct TPollContext {
        uint64_t FMapGeneration = 0;
        TMeterBlock FBlock;
        std::chrono::steady_clock::time_point FStarted;
    };
    TPollContext MakePollContext(uint16_t pBaseAddress, EByteSequence pSequence,
                                 std::chrono::steady_clock::time_point pStarted) const;
    void TcpPollDone(const TPollResult& pResult, const TPollContext& pContext);
    // The result of a poll over either transport: the panel, the status line, the grid
    // (the reader's values, or the earlier ones marked stale), the trend.
    void PollDone(const TPollResult& pResult, const TPollContext& pContext);
    // The reader's values of a complete poll in the grid.
    void ShowReading(const TPollResult& pResult, const TMeterBlock& pBlock);
    // Adds the poll to the trend: the grid's values when pValues, else a gap.
    void FeedTrend(bool pValues, std::chrono::steady_clock::time_point pStarted,
                   const std::string& pOutcome);
    void UpdateTrendSeries();
    TTrendWindow* ShowTrendWindow();
    // The Modbus address the trend's rows carry: the serial slave, or the TCP unit 0.
    int CurrentTrendAddress() const;
    void StopTcpPoll();
    void ShowStatus(const QString& pText, bool pFailure);
    void PollSucceeded(std::chrono::steady_clock::time_point pStarted, size_t pRegisters);
    void PollFailed(const std::string& pReason);
    // Refuses a click: the field's label, what it holds and the rule, in the status line.
    void RefuseField(const QWidget* pLabel, const QString& pText, const char* pRule);
    // Lays out what grows with the window: the grid and the status line take the extra
    // room, the boxes below them and the error panel keep to the bottom.
    void LayOut();
    // The steps of the constructor: the form, the grid, the running bar, the serial port
    // field, the serial link and the TCP client, the keys, the handlers, the fields kept.
    void SetupForm();
    void SetupGrid();
    void SetupMarquee();
    void SetupSerialPortField();
    void SetupSerialLink();
    void SetupPollKeys();
    void ConnectHandlers();
    void SetupRememberedFields();
    void FormCreate();
    uint32_t CurrentBaseAddress() const;
    EByteSequence CurrentByteSequence() const;
    EByteSequence CurrentSerialByteSequence() const;
    void ShowError(const QString& pText);
    // Rows pRows of the grid for a copy or a file: the exact values, or "<N/A>" as shown.
    std::vector<TGridRow> ExportRows(const std::vector<int>& pRows) const;
    void DiagnosticReadDone(const TTcpPollWorker::TDiagnosticResult& pResult, uint16_t pStart,
                            uint16_t pLength);

    std::unique_ptr<Ui::TForm1> FUi;
    TProgramSettings FSettings;
    QTimer* FPollTimer;
    QTimer* FSerialPollTimer;
    QTimer* FMarquee;
    // Destroyed in reverse order: the TCP poll thread, the serial client, then its
    // connection, then the delivery.
    std::unique_ptr<TQtMainThreadDispatcher> FDispatcher;
    std::unique_ptr<TTcpPollWorker> FTcpPoll;
    std::unique_ptr<TModbusConnection> FModbusConnection1;
    TModbusClient FModbusClient1;

    std::vector<TConfigRecord> FRegs;
    // The decoded values of the last poll, one per map entry.
    std::vector<TGatewayValue> FValues;
    int32_t FMBRegCount = 0;
    uint16_t FBaseAddress = 0;
    bool FFirstTimeConnection = false;

    bool FTcpPollQueued = false;
    // Changes whenever the map is loaded again: a poll started before cannot be decoded.
    uint64_t FMapGeneration = 0;
    std::chrono::steady_clock::time_point FSerialPollStarted;
    // The values on screen come from an earlier poll than the last one, which failed.
    bool FValuesStale = false;
    QString FValuesClock;
    QSize FDesignSize;
    // A day of polls at one a second.
    TTrendHistory FTrendHistory{86400};
    TTrendWindow* FTrendWindow = nullptr;
    TAnchoredLayout FAnchors;
    // The grid's value column grows with the window from its designed width.
    int FValueColumnWidth = 0;
    // The last grid refresh showed values (false: "<N/A>").
    bool FDataShown = false;
    int FFailedReconnects = 0;
    TRememberedFields FFields{QStringLiteral("Finestra")};
    TFileChooser FChooseFile;
    class QScrollArea* FScroll = nullptr;
};
