#include "Test_ROVAN/main.h"

#include "Test_ROVAN/ScanDialog.h"
#include "Test_ROVAN/TrafficWindow.h"
#include "Test_ROVAN/TrendWindow.h"
#include "common/Commons.h"
#include "common/DataFiles.h"
#include "common/ModbusProtocol.h"
#include "desktop/ElidedTipDelegate.h"
#include "desktop/FormAbout.h"
#include "desktop/RovanApplication.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/poll/MeterReader.h"
#include "gateway/poll/SerialPorts.h"
#include "gateway/registers/GatewayTexts.h"
#include "gateway/registers/GridLayout.h"
#include "gateway/registers/PollRecord.h"
#include "serial_link/SerialLinkErrors.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/qt/QtMainThreadDispatcher.h"
#include "ui_main.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCompleter>
#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QTime>
#include <QTimer>

#include <numeric>
#include <stdexcept>
#include <string>

namespace {

const QString TitleText = QStringLiteral("Test ROVAN - Versione ");

QString Text(const std::string& pText) {
    return QString::fromStdString(pText);
}

// The conversion of a text to an integer, failing with the standard conversion message
// that the error report shows.
int32_t ToInteger(const QString& pText) {
    int32_t value = 0;
    if (!TryReadInteger(pText.toStdString(), value))
        throw std::invalid_argument("'" + pText.toStdString() + "' is not a valid integer value");
    return value;
}

// The running bar fills in this many steps, one every so many milliseconds: three a second
// show that polling runs, and each step is a repaint that costs about as much as a poll's
// work on the grid.
constexpr int MarqueeSteps = 12;
constexpr int MarqueeStepMs = 300;

// The form's designed size, without the menu bar: the controls sit where the form file
// puts them, and what is more goes to the grid.
constexpr int FormWidth = 790;
constexpr int FormHeight = 618;

// Values a failed poll could not refresh: a colour and a slant of their own, so that a
// screenshot tells them from fresh ones as well as the screen does.
const QColor StaleValueColour(0xC7, 0x7C, 0x02);

// The window waits this long for each reply of the gateway over TCP.
constexpr uint32_t TcpReplyTimeOutMs = 15000;

QString Clock() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// A TCP port: a whole number from 1 to 65535.
bool TryReadPort(const QString& pText, uint16_t& pPort) {
    int32_t value = 0;
    if (!TryReadInteger(pText.toStdString(), value) || value < 1 || value > 65535)
        return false;
    pPort = static_cast<uint16_t>(value);
    return true;
}

uint16_t ToWord(const QString& pText) {
    const int32_t value = ToInteger(pText);
    if (value < 0 || value > 65535)
        throw std::out_of_range("'" + pText.toStdString() + "' is not a valid integer value");
    return static_cast<uint16_t>(value);
}

} // namespace

TForm1::TForm1(const TProgramSettings& pSettings, QWidget* pParent)
    : QMainWindow(pParent), FUi(std::make_unique<Ui::TForm1>()), FSettings(pSettings),
      FPollTimer(new QTimer(this)), FSerialPollTimer(new QTimer(this)), FMarquee(new QTimer(this)),
      FDispatcher(std::make_unique<TQtMainThreadDispatcher>()),
      FTcpPoll(std::make_unique<TTcpPollWorker>(*FDispatcher, TcpReplyTimeOutMs)),
      FModbusConnection1(std::make_unique<TModbusConnection>(*FDispatcher)) {
    // Before the controls exist: with the application's style sheet, a change of the
    // window's flags (as any move of a built tree of widgets to another parent) styles
    // every control again, a good part of the start-up.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    FUi->setupUi(this);
    SetupForm();
    SetupGrid();
    SetupMarquee();
    SetupSerialPortField();
    SetupSerialLink();
    SetupPollKeys();
    ConnectHandlers();
    SetupRememberedFields();
    FormCreate();
}

void TForm1::SetupForm() {
    // The form keeps its designed layout and grows from it; on a smaller screen (or at a
    // large scale) the window shrinks below it and the form scrolls, so that every control
    // stays within reach. The form file builds it inside its scroll area already.
    FDesignSize = QSize(FormWidth, FormHeight);
    FScroll = FUi->FormScroll;
    QWidget* form = FUi->centralwidget;
    form->setMinimumSize(FDesignSize);
    form->installEventFilter(this);
    // The form covers the scroll area, its viewport and the window beneath it, which the
    // style sheet fills with the same colour: opaque, a part of it drawn again (the running
    // bar's steps, a cell) is drawn alone instead of on three more backgrounds.
    form->setAutoFillBackground(true);
    setMinimumSize(320, 240);
    QSize initial(FormWidth, FormHeight + FUi->MainMenu1->sizeHint().height());
    if (const QScreen* display = screen())
        // The frame and title bar take a little of the screen too.
        initial = initial.boundedTo(display->availableGeometry().size() - QSize(16, 48));
    resize(initial);
    // The unused file commands and their separators stay hidden.
    for (QAction* action : FUi->File1->actions())
        if (action->isSeparator())
            action->setVisible(false);
    // What follows the window's size, from where the form file puts it.
    FAnchors.Add(FUi->MBGrid, TAnchoredLayout::akGrowWidth | TAnchoredLayout::akGrowHeight);
    FAnchors.Add(FUi->StatusLine, TAnchoredLayout::akGrowWidth | TAnchoredLayout::akFollowBottom);
    FAnchors.Add(FUi->GroupBoxTCP, TAnchoredLayout::akFollowBottom);
    FAnchors.Add(FUi->GroupBoxSerial, TAnchoredLayout::akFollowBottom);
    FAnchors.Add(FUi->ProgressBar1, TAnchoredLayout::akFollowRight);
    FAnchors.Add(FUi->ErrorPanel, TAnchoredLayout::akGrowWidth | TAnchoredLayout::akFollowBottom);
}

void TForm1::SetupGrid() {
    FUi->MBGrid->verticalHeader()->setVisible(false);
    FUi->MBGrid->verticalHeader()->setDefaultSectionSize(15 + 4);
    FValueColumnWidth = GridColumns[GridValueColumn].FWidth;
    // The columns start at their designed widths; the user may widen them.
    FUi->MBGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    FUi->MBGrid->horizontalHeader()->setHighlightSections(false);
    FUi->MBGrid->setItemDelegate(new TElidedTipDelegate(FUi->MBGrid));
}

void TForm1::SetupMarquee() {
    // The running bar while polling: a few steps a second of our own rather than the
    // style's busy animation, which repaints it at the screen's rate.
    FUi->ProgressBar1->setRange(0, MarqueeSteps);
    FMarquee->setInterval(MarqueeStepMs);
    connect(FMarquee, &QTimer::timeout, this, [this] {
        auto* bar = FUi->ProgressBar1;
        bar->setValue(bar->value() >= MarqueeSteps ? 0 : bar->value() + 1);
    });
}

void TForm1::SetupSerialPortField() {
    // A long device path shows its end, the whole of it in the tooltip.
    connect(FUi->SerialPortEdit, &QLineEdit::textChanged, this, [this](const QString& pText) {
        FUi->SerialPortEdit->setToolTip(pText);
        if (!FUi->SerialPortEdit->hasFocus())
            FUi->SerialPortEdit->setCursorPosition(static_cast<int>(pText.size()));
    });
    connect(FUi->SerialPortEdit, &QLineEdit::editingFinished, this, [this] {
        FUi->SerialPortEdit->setCursorPosition(
            static_cast<int>(FUi->SerialPortEdit->text().size()));
    });
    // The serial ports of this machine as completions of the port field, and in the
    // chooser beside it (read again each time it opens); a typed path stays possible.
    QStringList ports;
    for (const auto& port : ListSerialPorts())
        ports << QString::fromStdString(port);
    auto* completer = new QCompleter(ports, this);
    completer->setCaseSensitivity(Qt::CaseSensitive);
    FUi->SerialPortEdit->setCompleter(completer);
    auto* portsMenu = new QMenu(FUi->SerialPortsButton);
    FUi->SerialPortsButton->setMenu(portsMenu);
    connect(portsMenu, &QMenu::aboutToShow, this, &TForm1::FillSerialPortsMenu);
}

void TForm1::SetupSerialLink() {
    SetupPollClient(mctPLC());
    // Errors of the serial link's worker and of its event handlers: the standard report,
    // except a device that has gone, which ends serial polling with its reason.
    FDispatcher->SetErrorHandler([this](TModbusConnection*, std::exception_ptr pError) {
        if (IsDeviceDisconnected(pError)) {
            RunGuarded(this,
                       [&] { SerialDeviceLost(QString::fromStdString(ErrorMessage(pError))); });
            return;
        }
        RunGuarded(this, [&] { std::rethrow_exception(pError); });
    });
    FModbusClient1.SetConnection(FModbusConnection1.get());
    FModbusClient1.OnHoldingRegistersRead = [this](TModbusClient* pSender,
                                                   const TTransactionInfo& pInfo, uint16_t pStart,
                                                   uint16_t pCount, const TRegValues& pValues) {
        ModbusClient1HoldingRegistersRead(pSender, pInfo, pStart, pCount, pValues);
    };
}

void TForm1::SetupPollKeys() {
    // Start and Stop from the keyboard: F5 for Modbus TCP, F6 for Modbus RTU.
    const std::pair<QPushButton*, Qt::Key> pollKeys[] = {{FUi->PollButton, Qt::Key_F5},
                                                         {FUi->SerialPollButton, Qt::Key_F6}};
    for (const auto& [button, key] : pollKeys) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, button, [button = button] {
            if (button->isEnabled())
                button->click();
        });
        button->setToolTip(QStringLiteral("Start / Stop Poll (%1)")
                               .arg(QKeySequence(key).toString(QKeySequence::NativeText)));
    }
}

void TForm1::ConnectHandlers() {
    auto on = [this](auto* pSender, auto pSignal, void (TForm1::*pHandler)()) {
        ConnectGuarded(pSender, pSignal, this, pHandler);
    };
    on(FUi->MkmbModeCheckBox, &QCheckBox::clicked, &TForm1::Float32CheckBoxClick);
    on(FUi->Float32CheckBox, &QCheckBox::clicked, &TForm1::Float32CheckBoxClick);
    on(FUi->MeterInstanceCombo, &QComboBox::activated, &TForm1::MeterInstanceComboChange);
    on(FUi->BytesSequenceCombo, &QComboBox::activated, &TForm1::BytesSequenceComboChange);
    on(FUi->PollButton, &QPushButton::clicked, &TForm1::PollButtonClick);
    on(FUi->Button1, &QPushButton::clicked, &TForm1::Button1Click);
    on(FUi->About1, &QAction::triggered, &TForm1::About1Click);
    on(FUi->Exit1, &QAction::triggered, &TForm1::Exit1Click);
    on(FPollTimer, &QTimer::timeout, &TForm1::PollTimerTimer);
    on(FUi->SerialPollButton, &QPushButton::clicked, &TForm1::SerialPollButtonClick);
    on(FUi->SerialBytesSequenceCombo, &QComboBox::activated,
       &TForm1::SerialBytesSequenceComboChange);
    on(FSerialPollTimer, &QTimer::timeout, &TForm1::SerialPollTimerTimer);
    on(FUi->Trend1, &QAction::triggered, &TForm1::Trend1Click);
    on(FUi->CopyRows1, &QAction::triggered, &TForm1::CopyRows1Click);
    on(FUi->SaveGridCsv1, &QAction::triggered, &TForm1::SaveGridCsv1Click);
    connect(FUi->MBGrid, &QTableWidget::cellDoubleClicked, this,
            [this](int pRow, int) { RunGuarded(this, [&] { MBGridDblClick(pRow); }); });
    // The traffic window and the bus scan live in files of their own.
    connect(FUi->Traffic1, &QAction::triggered, this,
            [this] { ShowTrafficWindow(this, *FTcpPoll, *FModbusConnection1, FModbusClient1); });
    connect(FUi->Scan1, &QAction::triggered, this, [this] {
        ShowScanDialog(this, {FUi->edtIPAddress, FUi->PortEdit, FUi->SerialPortEdit,
                              FUi->BaudRateCombo, FUi->ParityCombo, FUi->SerialSlaveAddressEdit});
    });
}

void TForm1::SetupRememberedFields() {
    // The fields a technician sets, in the order they come back.
    FFields.AddText("Indirizzo", FUi->edtIPAddress);
    FFields.AddText("Porta", FUi->PortEdit);
    FFields.AddText("Intervallo", FUi->PollIntervalEdit);
    FFields.AddTick("ConnessioneAperta", FUi->chkLeaveConnectionOpen);
    FFields.AddTick("Riprendi", FUi->chkResumeAfterDrop);
    FFields.AddChoice("SequenzaBytes", FUi->BytesSequenceCombo);
    FFields.AddText("PortaSeriale", FUi->SerialPortEdit);
    FFields.AddText("IntervalloSeriale", FUi->SerialPollIntervalEdit);
    FFields.AddChoice("BaudRate", FUi->BaudRateCombo);
    FFields.AddChoice("Parita", FUi->ParityCombo);
    FFields.AddText("IndirizzoSlave", FUi->SerialSlaveAddressEdit);
    FFields.AddChoice("SequenzaBytesSeriale", FUi->SerialBytesSequenceCombo);
    FFields.AddChoice("Contatore", FUi->MeterInstanceCombo);
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
    setWindowTitle(
        QStringLiteral("%1 (%2)").arg(QStringLiteral("Test ROVAN"), Text(GetVersionStr(""))));
    SetupNormalMode();
    UpdatePollUI();
    EvalEnablings();
    for (const auto& [text, rate] : SerialPollRates)
        FUi->BaudRateCombo->addItem(QString::fromLatin1(text), QVariant::fromValue(int(rate)));
    FUi->BaudRateCombo->setCurrentIndex(
        FUi->BaudRateCombo->findText(QString::fromLatin1(DefaultSerialPollRate)));
    for (const auto& [text, parity] : SerialPollParities)
        FUi->ParityCombo->addItem(QString::fromLatin1(text), QVariant::fromValue(int(parity)));
    FUi->ParityCombo->setCurrentIndex(
        FUi->ParityCombo->findText(QString::fromLatin1(DefaultSerialPollParity)));
}

QString TForm1::FindMapFile(const QString& pFileName) {
    // Not found anywhere: the current directory's name gives the file error.
    return QString::fromStdString(FindDataFile(pFileName.toStdString(), true));
}

uint32_t TForm1::CurrentBaseAddress() const {
    return ::BaseAddress(FUi->Float32CheckBox->isChecked(),
                         FUi->MeterInstanceCombo->currentIndex());
}

EByteSequence TForm1::CurrentSerialByteSequence() const {
    if (FUi->MkmbModeCheckBox->isChecked())
        return BS_0_1_2_3;
    return static_cast<EByteSequence>(FUi->SerialBytesSequenceCombo->currentIndex());
}

EByteSequence TForm1::CurrentByteSequence() const {
    if (FUi->MkmbModeCheckBox->isChecked())
        return BS_0_1_2_3;
    return static_cast<EByteSequence>(FUi->BytesSequenceCombo->currentIndex());
}

void TForm1::LoadConfig(EMapType pMapType, const QString& pFileName) {
    ++FMapGeneration;
    // Rows of another map are other registers: the trend starts empty.
    FTrendHistory.Clear();
    UpdateTrendSeries();
    FValuesStale = false;
    FRegs.clear();
    FMBRegCount = 0;
    TRegisterMap map;
    std::string error;
    const auto result =
        LoadRegisterMapFile(FindMapFile(pFileName).toStdString(), pMapType, CurrentBaseAddress(),
                            FUi->Float32CheckBox->isChecked(), map, error);
    switch (result) {
    case TMapLoadResult::mlLoaded:
        FRegs = std::move(map.FRegs);
        FMBRegCount = map.FMBRegCount;
        break;
    case TMapLoadResult::mlInvalid:
        ShowErrorDialog(this, QString::fromUtf8(InvalidMapMessage.data(),
                                                static_cast<qsizetype>(InvalidMapMessage.size())));
        break;
    case TMapLoadResult::mlUnreadable:
        // The file error in the standard error report; the map stays empty.
        if (auto* app = TRovanApplication::Instance())
            app->ReportException(this, std::runtime_error(error));
        else
            ShowErrorDialog(this, Text(error));
        break;
    }
}

void TForm1::CalcAddress() {
    ::CalcAddress(FRegs, CurrentBaseAddress(), FUi->Float32CheckBox->isChecked());
}

void TForm1::SetupNormalMode() {
    FUi->Float32CheckBox->setVisible(true);
    LoadConfig(mpNormal, QString::fromLatin1(MapFileName(mpNormal)));
    FUi->Label12->setVisible(true);
    FUi->SerialBytesSequenceCombo->setVisible(true);
    FUi->Label11->setVisible(true);
    FUi->BytesSequenceCombo->setVisible(true);
    UpdateGridStruct();
    UpdateGridData(false);
}

void TForm1::SetupMKMBMode() {
    FUi->Float32CheckBox->setChecked(false);
    FUi->Float32CheckBox->setVisible(false);
    LoadConfig(mpMKMB, QString::fromLatin1(MapFileName(mpMKMB)));
    // In this mode every poll uses the byte sequence 0 - 1 - 2 - 3.
    FUi->Label12->setVisible(false);
    FUi->SerialBytesSequenceCombo->setVisible(false);
    FUi->Label11->setVisible(false);
    FUi->BytesSequenceCombo->setVisible(false);
    UpdateGridStruct();
    UpdateGridData(false);
}

void TForm1::Float32CheckBoxClick() {
    if (FUi->MkmbModeCheckBox->isChecked())
        SetupMKMBMode();
    else
        SetupNormalMode();
}

void TForm1::MeterInstanceComboChange() {
    // Another meter's values are not the continuation of these.
    FTrendHistory.ClearPolls();
    UpdateTrendSeries();
    if (FSerialPollTimer->isActive()) {
        PollSerialUpdate();
    } else if (FPollTimer->isActive()) {
        PollTCPUpdate();
    } else {
        CalcAddress();
        UpdateGridData(false);
    }
}

void TForm1::UpdateGridStruct() {
    auto* grid = FUi->MBGrid;
    grid->clearContents();
    grid->setColumnCount(static_cast<int>(GridColumns.size()));
    grid->setRowCount(static_cast<int>(FRegs.size()));
    FValues.assign(FRegs.size(), TGatewayValue{});
    QStringList headers;
    for (const auto& column : GridColumns)
        headers << QString::fromUtf8(column.FHeader);
    grid->setHorizontalHeaderLabels(headers);
    for (size_t c = 0; c < GridColumns.size(); ++c)
        grid->setColumnWidth(static_cast<int>(c), GridColumns[c].FWidth);
    LayOut();
}

QString TForm1::DataTypeName(ERegisterType pDataType) const {
    // Read at display time: "F" entries follow the check box.
    return Text(::DataTypeName(pDataType, FUi->Float32CheckBox->isChecked()));
}

void TForm1::UpdateGridData(bool pDataAvail) {
    auto* grid = FUi->MBGrid;
    // Values a failed poll could not refresh are marked, their time in the tooltip.
    const bool stale = pDataAvail && FValuesStale;
    FDataShown = pDataAvail;
    QFont staleFont = grid->font();
    staleFont.setItalic(true);
    const QString staleTip = stale ? Text(StaleValueTip(FValuesClock.toStdString())) : QString();
    auto set = [&](int pRow, int pColumn, const std::string& pText, bool pValue) {
        auto* item = grid->item(pRow, pColumn);
        if (!item) {
            item = new QTableWidgetItem;
            grid->setItem(pRow, pColumn, item);
        }
        item->setText(Text(pText));
        if (pValue) {
            item->setData(Qt::ForegroundRole,
                          stale ? QVariant(QBrush(StaleValueColour)) : QVariant());
            item->setData(Qt::FontRole, stale ? QVariant(staleFont) : QVariant());
            item->setToolTip(staleTip);
        }
    };
    // "F" entries are named as the check box says at the time of display.
    const auto rows = GridRows(FRegs, FValues, QLocale().decimalPoint().toStdString(),
                               FUi->Float32CheckBox->isChecked());
    const size_t count = std::min(static_cast<size_t>(grid->rowCount()), rows.size());
    for (size_t r = 0; r < count; ++r)
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const bool value = c == GridValueColumn || c == GridRawColumn;
            set(static_cast<int>(r), static_cast<int>(c),
                value && !pDataAvail ? NotAvailableText : rows[r][c], value);
        }
}

void TForm1::EvalEnablings() {
    const bool tcp = FPollTimer->isActive();
    const bool serial = FSerialPollTimer->isActive();
    const bool idle = !tcp && !serial;
    for (QWidget* w : std::initializer_list<QWidget*>{FUi->MkmbModeCheckBox,
                                                      FUi->edtIPAddress,
                                                      FUi->Label2,
                                                      FUi->PortEdit,
                                                      FUi->Label3,
                                                      FUi->chkLeaveConnectionOpen,
                                                      FUi->PollIntervalEdit,
                                                      FUi->Label1,
                                                      FUi->Label4,
                                                      FUi->Label5,
                                                      FUi->SerialPortEdit,
                                                      FUi->SerialPollIntervalEdit,
                                                      FUi->BaudRateCombo,
                                                      FUi->Label8,
                                                      FUi->ParityCombo,
                                                      FUi->Label9,
                                                      FUi->SerialSlaveAddressEdit,
                                                      FUi->Label10,
                                                      FUi->SerialPortsButton,
                                                      FUi->chkResumeAfterDrop})
        w->setEnabled(idle);
    FUi->PollButton->setEnabled(!serial);
    FUi->SerialPollButton->setEnabled(!tcp);
    FUi->BytesSequenceCombo->setEnabled(tcp);
    FUi->Label11->setEnabled(tcp);
    FUi->SerialBytesSequenceCombo->setEnabled(serial);
    FUi->Label12->setEnabled(serial);
    FUi->Float32CheckBox->setEnabled(true);
    FUi->MeterInstanceCombo->setEnabled(true);
    FUi->Label13->setEnabled(true);
}

void TForm1::UpdatePollUI() {
    FUi->PollButton->setText(FPollTimer->isActive() ? QStringLiteral("Stop Poll")
                                                    : QStringLiteral("Start Poll"));
    FUi->SerialPollButton->setText(FSerialPollTimer->isActive() ? QStringLiteral("Stop Poll")
                                                                : QStringLiteral("Start Poll"));
    const bool polling = FPollTimer->isActive() || FSerialPollTimer->isActive();
    FUi->ProgressBar1->setVisible(polling);
    if (polling && !FMarquee->isActive())
        FMarquee->start();
    else if (!polling)
        FMarquee->stop();
}

void TForm1::About1Click() {
    TAboutBox::ExecuteModal(this, TitleText, FSettings.Copyright, FSettings.SupportEmail);
}

void TForm1::Exit1Click() {
    close();
    QApplication::quit();
}

void TForm1::ShowError(const QString& pText) {
    FUi->ErrorPanel->setText(pText);
    FUi->ErrorPanel->setVisible(true);
}

void TForm1::ShowStatus(const QString& pText, bool pFailure) {
    FUi->StatusLine->setText(pText);
    FUi->StatusLine->setToolTip(pText);
    // The style sheet colours a failure: it is read again when the property changes, and
    // only then (every poll sets the line, a new styling each time would cost more than
    // the poll's other work on the window).
    const QVariant failure = FUi->StatusLine->property("failure");
    if (failure.isValid() && failure.toBool() == pFailure)
        return;
    FUi->StatusLine->setProperty("failure", pFailure);
    FUi->StatusLine->style()->unpolish(FUi->StatusLine);
    FUi->StatusLine->style()->polish(FUi->StatusLine);
}

QString TForm1::StatusText() const {
    return FUi->StatusLine->text();
}

void TForm1::PollSucceeded(std::chrono::steady_clock::time_point pStarted, size_t pRegisters) {
    using namespace std::chrono;
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - pStarted).count();
    FValuesClock = Clock();
    ShowStatus(Text(PollDoneStatus(FValuesClock.toStdString(), elapsed, pRegisters)), false);
}

void TForm1::PollFailed(const std::string& pReason) {
    ShowStatus(Text(PollFailedStatus(Clock().toStdString(), pReason)), true);
}

void TForm1::RefuseField(const QWidget* pLabel, const QString& pText, const char* pRule) {
    const auto* label = qobject_cast<const QLabel*>(pLabel);
    const std::string field = label ? label->text().toStdString() : std::string();
    ShowStatus(Text(InvalidFieldStatus(field, pText.toStdString(), pRule)), true);
}

void TForm1::PollButtonClick() {
    if (!FPollTimer->isActive()) {
        FUi->ErrorPanel->setVisible(false);
        int32_t seconds = 0;
        // An interval that is not a whole number of seconds from 1 to a day, an address
        // that cannot be one, or a port that is not a number from 1 to 65535: the click is
        // refused, the reason in the status line.
        const QString interval = FUi->PollIntervalEdit->text();
        if (!TryReadInteger(interval.toStdString(), seconds) || seconds < 1 || seconds > 86400) {
            RefuseField(FUi->Label1, interval, IntervalRule);
            return;
        }
        if (!IsUsableHost(FUi->edtIPAddress->text().toStdString())) {
            RefuseField(FUi->Label2, FUi->edtIPAddress->text(), HostRule);
            return;
        }
        uint16_t port = 0;
        if (!TryReadPort(FUi->PortEdit->text(), port)) {
            RefuseField(FUi->Label3, FUi->PortEdit->text(), PortRule);
            return;
        }
        FPollTimer->setInterval(seconds * 1000);
        FPollTimer->start();
    } else {
        FPollTimer->stop();
        StopTcpPoll();
    }
    UpdatePollUI();
    EvalEnablings();
    if (FPollTimer->isActive()) {
        UpdateGridData(false);
        FFailedReconnects = 0;
        FFirstTimeConnection = true;
        PollTCPUpdate();
    }
}

void TForm1::StopTcpPoll() {
    FTcpPollQueued = false;
    if (FTcpPoll->Busy()) {
        FTcpPoll->Cancel();
        ShowStatus(QString::fromUtf8(PollStoppedStatus), false);
    }
}

void TForm1::PollTimerTimer() {
    PollTCPUpdate();
}

void TForm1::BytesSequenceComboChange() {
    PollTCPUpdate();
}

void TForm1::PollTCPUpdate() {
    if (FTcpPoll->Busy()) {
        FTcpPollQueued = true;
        return;
    }
    if (!CollectDataTCP()) {
        UpdateGridData(false);
        FPollTimer->stop();
        UpdatePollUI();
        EvalEnablings();
    }
}

bool TForm1::CollectDataTCP() {
    TTcpPollWorker::TRequest request;
    request.FHost = FUi->edtIPAddress->text().toStdString();
    // Checked at the start; the field cannot change while polling runs.
    if (!TryReadPort(FUi->PortEdit->text(), request.FPort)) {
        RefuseField(FUi->Label3, FUi->PortEdit->text(), PortRule);
        return false;
    }
    request.FCount = static_cast<uint16_t>(FMBRegCount & 0xFFFF);
    request.FBaseAddress = static_cast<uint16_t>(CurrentBaseAddress());
    request.FLeaveOpen = FUi->chkLeaveConnectionOpen->isChecked();
    request.FFirstTime = FFirstTimeConnection;
    FFirstTimeConnection = false;
    const TPollContext context = MakePollContext(request.FBaseAddress, CurrentByteSequence(),
                                                 std::chrono::steady_clock::now());
    return FTcpPoll->Start(std::move(request), [this, context](const TPollResult& pResult) {
        RunGuarded(this, [&] { TcpPollDone(pResult, context); });
    });
}

void TForm1::TcpPollDone(const TPollResult& pResult, const TPollContext& pContext) {
    PollDone(pResult, pContext);
    if (FTcpPollQueued && FPollTimer->isActive()) {
        FTcpPollQueued = false;
        PollTCPUpdate();
    }
}

void TForm1::PollDone(const TPollResult& pResult, const TPollContext& pContext) {
    const bool serial = pResult.FSerial;
    if (serial) {
        if (pResult.Complete())
            FUi->ErrorPanel->setVisible(false);
        else
            ShowError(Text(pResult.PanelText()));
    } else if (pResult.FOutcome == poException) {
        mctPLCResponseError(Cmd_ReadHoldingRegisters, pResult.FExceptionCode);
    } else if (const std::string panel = pResult.PanelText(); !panel.empty()) {
        ShowError(Text(panel));
    }
    // A result for a map that has been loaded again since cannot be laid over it.
    const bool sameMap = pContext.FMapGeneration == FMapGeneration;
    // Opted in: a refused or lost TCP connection is tried again at the next tick instead
    // of ending polling; a Stop still ends it.
    const bool resume = !serial && !pResult.Continue() && pResult.FOutcome != poCancelled &&
                        FUi->chkResumeAfterDrop->isChecked() && FPollTimer->isActive();
    // The reading shows the new values itself: the grid is filled once a poll.
    bool shown = false;
    if (pResult.Complete()) {
        FFailedReconnects = 0;
        PollSucceeded(pContext.FStarted, pResult.FRegisters.size());
        if (sameMap) {
            FValuesStale = false;
            ShowReading(pResult, pContext.FBlock);
            shown = true;
        }
    } else if (resume) {
        ++FFailedReconnects;
        PollFailed(pResult.StatusReason() + "; " +
                   ReconnectingText(FFailedReconnects, FPollTimer->interval() / 1000));
        FValuesStale = true;
    } else {
        PollFailed(pResult.StatusReason());
        FValuesStale = true;
    }
    if (serial) {
        // A failed serial poll shows no values.
        if (!shown)
            UpdateGridData(false);
    } else if (!pResult.Continue() && !resume) {
        UpdateGridData(false);
        FPollTimer->stop();
        FTcpPollQueued = false;
        UpdatePollUI();
        EvalEnablings();
    } else if (sameMap && !shown) {
        UpdateGridData(true);
    }
    FeedTrend(pResult.Complete() && sameMap, pContext.FStarted,
              pResult.Complete() ? std::string(PollSucceededText) : pResult.StatusReason());
}

void TForm1::ShowReading(const TPollResult& pResult, const TMeterBlock& pBlock) {
    FBaseAddress = pBlock.FBaseAddress;
    TMeterReading reading;
    reading.FValues = std::move(FValues);
    DecodeReading(FRegs, pBlock, pResult, reading);
    FValues = std::move(reading.FValues);
    if (!reading.FDecoded)
        FValues.assign(FRegs.size(), TGatewayValue{});
    UpdateGridData(true);
}

TForm1::TPollContext TForm1::MakePollContext(uint16_t pBaseAddress, EByteSequence pSequence,
                                             std::chrono::steady_clock::time_point pStarted) const {
    TPollContext context;
    context.FMapGeneration = FMapGeneration;
    context.FBlock.FBaseAddress = pBaseAddress;
    context.FBlock.FCount = static_cast<uint16_t>(FMBRegCount & 0xFFFF);
    context.FBlock.FSequence = pSequence;
    context.FBlock.FFloat32 = FUi->Float32CheckBox->isChecked();
    context.FStarted = pStarted;
    return context;
}

void TForm1::SerialPollButtonClick() {
    if (!FSerialPollTimer->isActive()) {
        FUi->ErrorPanel->setVisible(false);
        int32_t seconds = 0;
        int32_t address = 0;
        // An interval that is not a whole number of seconds from 1 to a day, or a slave
        // address that is not a whole number: the click is refused, the reason in the
        // status line.
        const QString interval = FUi->SerialPollIntervalEdit->text();
        if (!TryReadInteger(interval.toStdString(), seconds) || seconds < 1 || seconds > 86400) {
            RefuseField(FUi->Label5, interval, IntervalRule);
            return;
        }
        const QString slave = FUi->SerialSlaveAddressEdit->text();
        if (!TryReadInteger(slave.toStdString(), address)) {
            RefuseField(FUi->Label10, slave, SlaveAddressRule);
            return;
        }
        FSerialPollTimer->setInterval(seconds * 1000);
        FSerialPollTimer->start();
    } else {
        FSerialPollTimer->stop();
    }
    UpdatePollUI();
    EvalEnablings();
    if (FSerialPollTimer->isActive()) {
        UpdateGridData(false);
        PollSerialUpdate();
    }
}

void TForm1::SerialPollTimerTimer() {
    PollSerialUpdate();
}

void TForm1::SerialBytesSequenceComboChange() {
    PollSerialUpdate();
}

void TForm1::closeEvent(QCloseEvent* pEvent) {
    SaveFields();
    // The trend window goes with the main window.
    if (FTrendWindow)
        FTrendWindow->close();
    QMainWindow::closeEvent(pEvent);
}

void TForm1::FeedTrend(bool pValues, std::chrono::steady_clock::time_point pStarted,
                       const std::string& pOutcome) {
    using namespace std::chrono;
    const auto& rows = FTrendHistory.Rows();
    if (rows.empty())
        return;
    // The values as decoded, never the grid's rounded text: 4.2 mA stays 0.0042 A.
    std::vector<double> values;
    values.reserve(rows.size());
    for (int row : rows) {
        const auto r = static_cast<size_t>(row);
        const bool number = pValues && row >= 0 && r < FValues.size() && FValues[r].IsNumber();
        values.push_back(number ? FValues[r].Number() : TrendGap);
    }
    const auto now = system_clock::now();
    FTrendHistory.AppendPoll(duration_cast<milliseconds>(now.time_since_epoch()).count(),
                             duration<double, std::milli>(steady_clock::now() - pStarted).count(),
                             pOutcome, values);
    if (FTrendWindow)
        FTrendWindow->PollAdded();
}

void TForm1::UpdateTrendSeries() {
    std::vector<TTrendWindow::TSeriesInfo> series;
    const auto& rows = FTrendHistory.Rows();
    // The plotted rows carry a mark of their line's colour; the others none.
    for (int r = 0; r < FUi->MBGrid->rowCount(); ++r)
        if (auto* item = FUi->MBGrid->item(r, 0))
            item->setData(Qt::DecorationRole, QVariant());
    for (size_t s = 0; s < rows.size(); ++s) {
        const int row = rows[s];
        if (row < 0 || static_cast<size_t>(row) >= FRegs.size())
            continue;
        const auto& reg = FRegs[static_cast<size_t>(row)];
        const QColor colour = TTrendWindow::SeriesColour(s);
        series.push_back({Text(RegisterColumnName(reg)), TrendUnit(reg.desc), colour,
                          LogColumnName(reg, FUi->Float32CheckBox->isChecked())});
        QPixmap mark(8, 8);
        mark.fill(colour);
        auto* item = FUi->MBGrid->item(row, 0);
        if (!item) {
            item = new QTableWidgetItem;
            FUi->MBGrid->setItem(row, 0, item);
        }
        item->setData(Qt::DecorationRole, mark);
    }
    if (FTrendWindow) {
        FTrendWindow->SetSource(CurrentTrendAddress(), FUi->MeterInstanceCombo->currentIndex() + 1);
        FTrendWindow->SetGateway(FSerialPollTimer->isActive()
                                     ? FUi->SerialPortEdit->text()
                                     : FUi->edtIPAddress->text() + QLatin1Char(':') +
                                           FUi->PortEdit->text());
        FTrendWindow->SetSeries(std::move(series));
    }
}

TTrendWindow* TForm1::ShowTrendWindow() {
    if (!FTrendWindow) {
        FTrendWindow = new TTrendWindow(FTrendHistory, this);
        FTrendWindow->resize(900, 560);
        UpdateTrendSeries();
    }
    FTrendWindow->show();
    FTrendWindow->raise();
    FTrendWindow->Redraw();
    return FTrendWindow;
}

bool TForm1::ToggleTrendRow(int pRow) {
    if (pRow < 0 || static_cast<size_t>(pRow) >= FRegs.size() ||
        !IsTrendable(FRegs[static_cast<size_t>(pRow)]))
        return false;
    if (!FTrendHistory.RemoveSeries(pRow))
        FTrendHistory.AddSeries(pRow);
    UpdateTrendSeries();
    return true;
}

void TForm1::Trend1Click() {
    std::vector<int> rows;
    for (const QModelIndex& index : FUi->MBGrid->selectionModel()->selectedIndexes())
        if (std::find(rows.begin(), rows.end(), index.row()) == rows.end())
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    for (int row : rows)
        if (FTrendHistory.SeriesOf(row) < 0)
            ToggleTrendRow(row);
    ShowTrendWindow();
}

int TForm1::CurrentTrendAddress() const {
    int32_t address = 0;
    if (FSerialPollTimer->isActive() &&
        TryReadInteger(FUi->SerialSlaveAddressEdit->text().toStdString(), address))
        return address & 0xFF;
    return 0;
}

void TForm1::MBGridDblClick(int pRow) {
    if (ToggleTrendRow(pRow))
        ShowTrendWindow();
}

void TForm1::resizeEvent(QResizeEvent* pEvent) {
    QMainWindow::resizeEvent(pEvent);
}

bool TForm1::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (FScroll && pWatched == FScroll->widget() && pEvent->type() == QEvent::Resize)
        LayOut();
    return QMainWindow::eventFilter(pWatched, pEvent);
}

void TForm1::LayOut() {
    const QWidget* form = FScroll ? FScroll->widget() : nullptr;
    if (!form)
        return;
    const int dx = std::max(0, form->width() - FDesignSize.width());
    const int dy = std::max(0, form->height() - FDesignSize.height());
    // The value column takes the extra width: it is what the technician reads.
    FUi->MBGrid->setColumnWidth(static_cast<int>(GridValueColumn), FValueColumnWidth + dx);
    FAnchors.Apply(dx, dy);
}

void TForm1::PollSerialUpdate() {
    if (!CollectDataSerial()) {
        UpdateGridData(false);
        FSerialPollTimer->stop();
        UpdatePollUI();
        EvalEnablings();
    }
    // Otherwise the reply handler refreshes the grid.
}

bool TForm1::CollectDataSerial() {
    const uint16_t count = static_cast<uint16_t>(FMBRegCount & 0xFFFF);
    try {
        auto& connection = *FModbusConnection1;
        ConfigureSerialPoll(
            connection, FModbusClient1, FUi->SerialPortEdit->text().toStdString(),
            static_cast<TBaudRate>(FUi->BaudRateCombo->currentData().toInt()),
            static_cast<TParityScheme>(FUi->ParityCombo->currentData().toInt()),
            static_cast<uint8_t>(ToInteger(FUi->SerialSlaveAddressEdit->text()) & 0xFF));
        FBaseAddress = static_cast<uint16_t>(CurrentBaseAddress());
        FSerialPollStarted = std::chrono::steady_clock::now();
        connection.Open();
        FModbusClient1.ReadHoldingRegisters(FBaseAddress, count);
        return true;
    } catch (const std::exception& e) {
        // The link's text in the panel; the system's reason, with what to do, in the status.
        const std::string port = FUi->SerialPortEdit->text().toStdString();
        const TPollResult failure = SerialPortFailedResult(port, e);
        ShowError(QString::fromUtf8(e.what()));
        ShowStatus(Text(failure.FErrno != 0 ? failure.StatusReason()
                                            : SerialPortFailureText(port, e.what())),
                   true);
        return false;
    }
}

void TForm1::SerialDeviceLost(const QString& pReason) {
    ShowError(pReason);
    PollFailed(pReason.toStdString());
    FeedTrend(false, FSerialPollStarted, pReason.toStdString());
    UpdateGridData(false);
    FSerialPollTimer->stop();
    UpdatePollUI();
    EvalEnablings();
}

void TForm1::ModbusClient1HoldingRegistersRead(TModbusClient*, const TTransactionInfo& Info,
                                               uint16_t, uint16_t, const TRegValues& RegValues) {
    TPollResult result = SerialReplyResult(Info, RegValues);
    result.FHost = FUi->SerialPortEdit->text().toStdString();
    // The same handling as a TCP poll's; a meter without data (its first register 0xFFFF)
    // shows "<N/A>", in the trend as gaps.
    PollDone(result,
             MakePollContext(FBaseAddress, CurrentSerialByteSequence(), FSerialPollStarted));
    // The port stays closed until the next poll; closed once this delivery is over.
    QTimer::singleShot(0, this, [this] { FModbusConnection1->Close(); });
}

void TForm1::mctPLCResponseError(uint8_t, uint8_t ErrorCode) {
    ShowError(Text(ServerExceptionText(ErrorCode)));
}

void TForm1::Button1Click() {
    // The client belongs to the poll thread while a TCP poll runs.
    if (!TcpPollIdle()) {
        ShowStatus(QString::fromUtf8(ClientBusyStatus), true);
        return;
    }
    TTcpPollWorker::TDiagnosticRequest request;
    request.FHost = FUi->edtIPAddress->text().toStdString();
    request.FLength = ToWord(FUi->Edit2->text());
    if (request.FLength > 0)
        request.FStart = ToWord(FUi->Edit1->text());
    // The read runs on the poll thread: the window stays live while the gateway answers
    // (or does not, for up to the client's time-out), and Stop or a close cancels it.
    const uint16_t start = request.FStart;
    const uint16_t length = request.FLength;
    FTcpPoll->StartDiagnostic(std::move(request), [this, start, length](const auto& pResult) {
        RunGuarded(this, [&] { DiagnosticReadDone(pResult, start, length); });
    });
}

void TForm1::DiagnosticReadDone(const TTcpPollWorker::TDiagnosticResult& pResult, uint16_t pStart,
                                uint16_t pLength) {
    if (pResult.FError)
        std::rethrow_exception(pResult.FError);
    if (pLength == 0)
        return;
    if (pResult.FRead) {
        ShowInfoDialog(this, QStringLiteral("Read %1 registers").arg(pLength));
        QString text = QStringLiteral("Register value(s) read:");
        for (size_t i = 0; i < pResult.FValues.size(); ++i)
            text += QStringLiteral("\n     %1: 0x%2")
                        .arg(uint32_t{pStart} + i)
                        .arg(QString::number(pResult.FValues[i], 16)
                                 .toUpper()
                                 .rightJustified(4, QLatin1Char('0')));
        ShowInfoDialog(this, text);
    } else {
        ShowInfoDialog(this, QStringLiteral("PLC read operation failed!"));
    }
}

std::vector<TGridRow> TForm1::ExportRows(const std::vector<int>& pRows) const {
    return ExportGridRows(FRegs, FValues, pRows, FUi->Float32CheckBox->isChecked(), FDataShown);
}

QString TForm1::SelectedRowsText() const {
    std::vector<int> rows;
    for (const QModelIndex& index : FUi->MBGrid->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows.empty() ? QString() : Text(GridText(ExportRows(rows), '\t'));
}

QString TForm1::GridCsv() const {
    std::vector<int> rows(FRegs.size());
    std::iota(rows.begin(), rows.end(), 0);
    return Text(GridText(ExportRows(rows), ','));
}

void TForm1::CopyRows1Click() {
    const QString text = SelectedRowsText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TForm1::SaveGridCsv1Click() {
    const QString title = QStringLiteral("Salva griglia come CSV");
    const QString filter = QStringLiteral("CSV (*.csv)");
    const QString name = FChooseFile ? FChooseFile(title, filter)
                                     : QFileDialog::getSaveFileName(this, title, QString(), filter);
    if (name.isEmpty())
        return;
    // Written whole or not at all: an earlier file of that name stays until the new one is.
    QSaveFile file(name);
    const QByteArray bytes = GridCsv().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        ShowErrorDialog(
            this, QStringLiteral("Impossibile scrivere %1: %2").arg(name, file.errorString()));
}

void TForm1::FillSerialPortsMenu() {
    QMenu* menu = FUi->SerialPortsButton->menu();
    menu->clear();
    const auto ports = ListSerialPorts();
    if (ports.empty())
        menu->addAction(QStringLiteral("Nessuna porta seriale trovata"))->setEnabled(false);
    for (const auto& port : ports) {
        const QString path = QString::fromStdString(port);
        menu->addAction(path, this, [this, path] { FUi->SerialPortEdit->setText(path); });
    }
}

void TForm1::RememberFields(const QString& pProgramName) {
    const int meter = FUi->MeterInstanceCombo->currentIndex();
    FFields.Restore(pProgramName);
    if (FUi->MeterInstanceCombo->currentIndex() != meter) {
        // Another meter: its addresses.
        CalcAddress();
        UpdateGridData(false);
    }
}

void TForm1::SaveFields() const {
    FFields.Save();
}
