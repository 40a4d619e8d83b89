#include "Config_ROVAN/main.h"

#include "Config_ROVAN/FtpLogin.h"
#include "Config_ROVAN/FtpSettingsDialog.h"
#include "Config_ROVAN/RestoreDialog.h"
#include "Config_ROVAN/SaveLog.h"
#include "common/Commons.h"
#include "desktop/FormAbout.h"
#include "desktop/RovanApplication.h"
#include "desktop/WindowFit.h"
#include "gateway/settings/ConfigTexts.h"
#include "gateway/settings/SettingsBackups.h"
#include "ui_main.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QtGlobal>

#include <algorithm>
#include <array>

namespace {

const QString TitleText = QStringLiteral("Configurazione ROVAN - Versione ");
// The name the program's settings are kept under.
const QString ProgramName = QStringLiteral("Config_ROVAN");
// The client area the form is laid out for.
constexpr QSize FormSize(672, 388);
// How small the window may get on a tiny screen: the top row still shows.
constexpr QSize SmallestWindow(320, 120);
const QString ReadErrorText = QStringLiteral("Impossibile Leggere la configurazione da ");
const QString SaveErrorText = QStringLiteral("Impossibile Salvare la configurazione su ");
const QString SavedText = QStringLiteral("Configurazione salvata su ");
const QString RestartText =
    QStringLiteral("Riavviare il dispositivo per rendere effettive le modifiche");

// A small lamp beside the idle time-out field, drawn rather than shipped.
QPixmap LampPicture() {
    QPixmap picture(24, 24);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xF5, 0xC5, 0x18));
    painter.drawEllipse(QRectF(5, 2, 14, 14));
    painter.setBrush(QColor(0xAE, 0xB4, 0xBB));
    painter.drawRoundedRect(QRectF(8.5, 16, 7, 5), 1.5, 1.5);
    return picture;
}

// The three overloads convert through UTF-8 in both directions, so accented letters survive the
// trip between the widgets and the settings file.
QString Text(const std::string& pText) {
    return QString::fromStdString(pText);
}

std::string Text(const QString& pText) {
    return pText.toStdString();
}

QString Text(const char* pText) {
    return QString::fromUtf8(pText);
}

} // namespace

TForm1::TForm1(const TProgramSettings& pSettings, QWidget* pParent)
    : QMainWindow(pParent), FUi(std::make_unique<Ui::TForm1>()), FSettings(pSettings),
      FBackupRoot(TSettingsBackups::DefaultRootFolder()) {
    FUi->setupUi(this);
    // The form is laid out to the pixel; on a screen too small for it (a laptop at twice
    // the scale, say) it scrolls inside a smaller window rather than leaving rows off the
    // screen.
    QWidget* form = takeCentralWidget();
    // The scroll area leaves its widget's size alone by default, so this fixed size keeps the
    // pixel layout intact while the window around it shrinks.
    form->setFixedSize(FormSize);
    FFormScroll = new QScrollArea(this);
    FFormScroll->setObjectName(QStringLiteral("FormScroll"));
    FFormScroll->setFrameShape(QFrame::NoFrame);
    // The scroll area becomes the form's owner. The widgets are only reparented, so the pointers
    // in FUi stay valid.
    FFormScroll->setWidget(form);
    setCentralWidget(FFormScroll);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    FUi->LampImage->setPixmap(LampPicture());
    // Opens in the middle of the screen it starts on. The frame is not known before the
    // window is shown: a title bar of the style's height stands in for it until then.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The margins run left, top, right, bottom, so just the title bar is allowed for here;
        // showEvent measures the real frame.
        const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight);
        FitToScreen(screen->availableGeometry(), QMargins(0, title, 0, 0));
    }

    // The handlers take no arguments: a signal's checked state or index is dropped, and the
    // handler reads the widget itself.
    auto on = [this](auto* pSender, auto pSignal, void (TForm1::*pHandler)()) {
        ConnectGuarded(pSender, pSignal, this, pHandler);
    };
    on(FUi->ReadButton, &QPushButton::clicked, &TForm1::ReadButtonClick);
    on(FUi->SaveButton, &QPushButton::clicked, &TForm1::SaveButtonClick);
    on(FUi->Exit1, &QAction::triggered, &TForm1::Exit1Click);
    on(FUi->About1, &QAction::triggered, &TForm1::About1Click);
    on(FUi->Restore1, &QAction::triggered, &TForm1::Restore1Click);
    on(FUi->Settings1, &QAction::triggered, &TForm1::Settings1Click);
    on(FUi->RegisterMapComboBox, &QComboBox::currentIndexChanged,
       &TForm1::RegisterMapComboBoxChange);
    // clicked, unlike toggled, is not sent when code calls setChecked. Filling the form therefore
    // does not run the handler, and whoever calls DataToControls must call EvalEnablings
    // afterwards.
    for (auto* check : {FUi->Enabled880Check1, FUi->Enabled880Check2, FUi->Enabled880Check3,
                        FUi->Enabled880Check4, FUi->Enabled880Check5})
        on(check, &QCheckBox::clicked, &TForm1::CommonCheckClick);
    FormCreate();
}

// Groups the widgets by meter so that loops can treat the rows alike. Position 0 is meter 1, and
// the order must match TGatewayFields::Meters, because both are walked with the same index. The
// rows hold plain pointers and own nothing.
std::array<TForm1::TMeterRow, MeterCount> TForm1::MeterRows() const {
    return {{{FUi->Enabled880Check1, FUi->HDLCAddress880Edit1, FUi->Password880Edit1,
              FUi->BaudRate880Combo1},
             {FUi->Enabled880Check2, FUi->HDLCAddress880Edit2, FUi->Password880Edit2,
              FUi->BaudRate880Combo2},
             {FUi->Enabled880Check3, FUi->HDLCAddress880Edit3, FUi->Password880Edit3,
              FUi->BaudRate880Combo3},
             {FUi->Enabled880Check4, FUi->HDLCAddress880Edit4, FUi->Password880Edit4,
              FUi->BaudRate880Combo4},
             {FUi->Enabled880Check5, FUi->HDLCAddress880Edit5, FUi->Password880Edit5,
              FUi->BaudRate880Combo5}}};
}

void TForm1::FitToScreen(const QRect& pAvailable, const QMargins& pFrame) {
    const QSize design(FormSize.width(), FormSize.height() + FUi->MainMenu1->sizeHint().height());
    const TWindowPlace place = FitWindow(design, SmallestWindow, pAvailable, pFrame);
    setMinimumSize(SmallestWindow);
    setMaximumSize(design);
    resize(place.FSize);
    move(place.FTopLeft);
}

void TForm1::showEvent(QShowEvent* pEvent) {
    QMainWindow::showEvent(pEvent);
    // Fitting happens at the first show alone, so hiding and showing the window later does not
    // undo where the user put it.
    if (FShown)
        return;
    FShown = true;
    // Now the window system has put a frame around the window: fit again where the frame
    // makes the window taller than the screen's free area.
    const QScreen* screen = this->screen();
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    // Equal rectangles mean there is no frame to allow for, so the constructor's placement stands.
    if (!screen || frame == inner)
        return;
    const QRect available = screen->availableGeometry();
    // A window that already fits is not moved. Otherwise the frame's thickness is the gap between
    // the two rectangles: a frame starting at 0 and contents at 30 give a top margin of 30.
    if (!available.contains(frame))
        FitToScreen(available,
                    QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                             frame.right() - inner.right(), frame.bottom() - inner.bottom()));
}

TForm1::~TForm1() {
    // An outcome on its way is dropped; a transfer waiting on the gateway is woken and
    // ends without rendering anything.
    FHandOff.Shutdown();
    // Cancelling comes before the join, which would otherwise last as long as the gateway keeps
    // the transfer waiting.
    if (FTransfer)
        FTransfer->Cancel();
    // The worker uses this window and a raw pointer to FTransfer, so it must end before the
    // members are destroyed. Destroying a thread that is still joinable would also terminate the
    // program.
    if (FWorker.joinable())
        FWorker.join();
}

// Puts the window in its starting state: no settings loaded, so the editing fields are disabled
// while Read, Restore and the address field work. EvalEnablings comes last because it reads the
// flags set before it.
void TForm1::FormCreate() {
    setWindowTitle(QStringLiteral("%1 (%2)").arg(QStringLiteral("Configurazione ROVAN"),
                                                 Text(GetVersionStr(""))));
    SetBusy(false);
    FHasConfig = false;
    FConfig.Clear();
    EvalEnablings();
}

// Copies the working copy into the widgets. It does not decide what is enabled or visible; callers
// follow it with EvalEnablings and UpdateUI.
void TForm1::DataToControls() {
    TGatewayFields fields;
    ReadGatewayFields(FConfig, fields);
    const auto meters = MeterRows();
    for (size_t i = 0; i < meters.size(); ++i) {
        const auto& row = meters[i];
        const auto& meter = fields.Meters[i];
        row.FAddress->setText(Text(meter.HDLCAddress));
        row.FCheck->setChecked(meter.Enabled);
        row.FBaudRate->setCurrentIndex(meter.BaudRateIndex);
        row.FPassword->setText(Text(meter.Password));
    }
    FUi->BaudRateMBCombo->setCurrentIndex(fields.MBBaudRateIndex);
    FUi->SlaveIdMBEdit->setText(Text(fields.SlaveId));
    FUi->IdleTimeoutEdit->setText(Text(fields.IdleTimeout));
    FUi->ParityMBCombo->setCurrentIndex(fields.ParityIndex);
    FUi->SerialModeCombo->setCurrentIndex(fields.SerialModeIndex);
    FUi->BytesSequenceCombo->setCurrentIndex(fields.BytesSequenceIndex);
    FUi->RegisterMapComboBox->setCurrentIndex(fields.RegisterMapIndex);
    FUi->TCPAddressEdit->setText(Text(fields.TCPAddress));
    FUi->TCPNetmaskEdit->setText(Text(fields.TCPNetmask));
    FUi->TCPGatewayEdit->setText(Text(fields.TCPGateway));
    FUi->TCPPortPanel->setText(Text(fields.TCPPort));
    // The snapshot is taken from the widgets, not from the fields just read, because a widget may
    // hold a value differently. An index the combo box does not have reads back as -1, and
    // comparing that with the original would look like an edit.
    FShownFields = FieldsFromControls();
}

// A restored copy counts as unsaved even when untouched, since it was not read from the gateway.
// Otherwise the widgets are compared with the snapshot, so changing a value and then changing it
// back leaves no unsaved edit. Without loaded settings there is nothing to lose.
bool TForm1::HasUnsavedEdits() const {
    return FHasConfig && (FCopyLoaded || !(FieldsFromControls() == FShownFields));
}

// Collects the values as they stand, including those of disabled or hidden widgets. Text is taken
// unchecked, as StoreGatewayFields is what accepts or refuses it.
TGatewayFields TForm1::FieldsFromControls() const {
    TGatewayFields fields;
    const auto meters = MeterRows();
    for (size_t i = 0; i < meters.size(); ++i) {
        const auto& row = meters[i];
        auto& meter = fields.Meters[i];
        meter.HDLCAddress = Text(row.FAddress->text());
        meter.Enabled = row.FCheck->isChecked();
        meter.BaudRateIndex = row.FBaudRate->currentIndex();
        meter.Password = Text(row.FPassword->text());
    }
    fields.MBBaudRateIndex = FUi->BaudRateMBCombo->currentIndex();
    fields.SlaveId = Text(FUi->SlaveIdMBEdit->text());
    fields.IdleTimeout = Text(FUi->IdleTimeoutEdit->text());
    fields.ParityIndex = FUi->ParityMBCombo->currentIndex();
    fields.SerialModeIndex = FUi->SerialModeCombo->currentIndex();
    fields.BytesSequenceIndex = FUi->BytesSequenceCombo->currentIndex();
    fields.RegisterMapIndex = FUi->RegisterMapComboBox->currentIndex();
    fields.TCPAddress = Text(FUi->TCPAddressEdit->text());
    fields.TCPNetmask = Text(FUi->TCPNetmaskEdit->text());
    fields.TCPGateway = Text(FUi->TCPGatewayEdit->text());
    fields.TCPPort = Text(FUi->TCPPortPanel->text());
    return fields;
}

// Stores the widgets' values in FConfig and returns false if one is refused, with the reason in
// pError and its widget in FRefusedField. A success resets that pointer, so an old refusal cannot
// attract the focus later.
bool TForm1::ControlsToData(QString& pError) {
    std::string error;
    TFieldRef refused;
    const bool ok = StoreGatewayFields(FieldsFromControls(), FConfig, error, &refused);
    pError = Text(error);
    FRefusedField = ok ? nullptr : FieldWidget(refused);
    return ok;
}

QWidget* TForm1::FieldWidget(const TFieldRef& pField) const {
    const auto meters = MeterRows();
    const bool meter = pField.FMeter >= 1 && pField.FMeter <= MeterCount;
    // FMeter counts from 1: meter 3 is row 2. A number out of range takes row 0 merely to keep the
    // index valid, and the meter cases below then return null.
    const auto& row = meters[static_cast<size_t>(meter ? pField.FMeter - 1 : 0)];
    switch (pField.FField) {
    case gfHDLCAddress:
        return meter ? row.FAddress : nullptr;
    case gfPassword:
        return meter ? row.FPassword : nullptr;
    case gfSlaveId:
        return FUi->SlaveIdMBEdit;
    case gfIdleTimeout:
        return FUi->IdleTimeoutEdit;
    case gfTCPAddress:
        return FUi->TCPAddressEdit;
    case gfTCPNetmask:
        return FUi->TCPNetmaskEdit;
    case gfTCPGateway:
        return FUi->TCPGatewayEdit;
    // The port is a display the user cannot edit, so there is no field to send the cursor to.
    case gfTCPPort:
    case gfNone:
        break;
    }
    return nullptr;
}

// The message is dropped here; OnConfigReadDone repeats the check when it needs the text.
bool TForm1::CheckConfig() {
    std::string message;
    return FHasConfig && CheckConfigVersion(FConfig, message);
}

// Works out what is enabled from FHasConfig, FBusy and the meters' check boxes, and keeps no state
// of its own. Call it after changing any of them. Locking the fields during a transfer also keeps
// the address on screen the same as the one in use, which the outcome messages rely on.
void TForm1::EvalEnablings() {
    const bool editable = FHasConfig && !FBusy;
    FUi->ReadButton->setEnabled(!FBusy);
    FUi->Restore1->setEnabled(!FBusy);
    FUi->IPAddressEdit->setEnabled(!FBusy);
    FUi->IPAddressEditLabel->setEnabled(!FBusy);
    for (QWidget* w :
         std::initializer_list<QWidget*>{FUi->SaveButton,           FUi->ModbusTitle,
                                         FUi->ModbusTcpTitle,       FUi->MT880Title,
                                         FUi->SlaveIdMBEdit,        FUi->SlaveIdMBEditLabel,
                                         FUi->ParityMBCombo,        FUi->ParityMBComboLabel,
                                         FUi->BaudRateMBCombo,      FUi->BaudRateMBComboLabel,
                                         FUi->SerialModeCombo,      FUi->SerialModeComboLabel,
                                         FUi->RegisterMapComboBox,  FUi->RegisterMapComboBoxLabel,
                                         FUi->BytesSequenceCombo,   FUi->BytesSequenceComboLabel,
                                         FUi->TCPAddressEdit,       FUi->TCPAddressEditLabel,
                                         FUi->TCPNetmaskEdit,       FUi->TCPNetmaskEditLabel,
                                         FUi->TCPGatewayEdit,       FUi->TCPGatewayEditLabel,
                                         FUi->TCPPortPanelLabel,    FUi->IdleTimeoutEdit,
                                         FUi->IdleTimeoutEditLabel, FUi->HDLCHeaderLabel,
                                         FUi->PasswordHeaderLabel,  FUi->BaudRateHeaderLabel,
                                         FUi->Enabled880Check1,     FUi->Enabled880Check2,
                                         FUi->Enabled880Check3,     FUi->Enabled880Check4,
                                         FUi->Enabled880Check5})
        w->setEnabled(editable);
    FUi->LampImage->setVisible(editable);
    const auto meters = MeterRows();
    for (const auto& row : meters) {
        // A meter's fields need both conditions: a ticked box during a transfer, or before
        // settings are loaded, still leaves them disabled.
        const bool on = editable && row.FCheck->isChecked();
        row.FAddress->setEnabled(on);
        row.FPassword->setEnabled(on);
        row.FBaudRate->setEnabled(on);
    }
    // The port display cannot be edited, so it is never disabled.
    FUi->TCPPortPanel->setEnabled(true);
}

// The byte sequence choice shows just for the first register map. Hiding the combo box does not
// clear it: FieldsFromControls still collects its index.
void TForm1::UpdateUI() {
    const bool standard = FUi->RegisterMapComboBox->currentIndex() == 0;
    FUi->BytesSequenceCombo->setVisible(standard);
    FUi->BytesSequenceComboLabel->setVisible(standard);
}

// Sets the flag and the cursor but leaves the widgets as they are, so EvalEnablings must follow
// for the change to show.
void TForm1::SetBusy(bool pBusy) {
    FBusy = pBusy;
    // The wait cursor over the window while a transfer runs.
    if (pBusy)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

void TForm1::CommonCheckClick() {
    EvalEnablings();
}

void TForm1::RegisterMapComboBoxChange() {
    UpdateUI();
}

void TForm1::ReadButtonClick() {
    // A read replaces every field: edits not yet saved are asked about first.
    if (HasUnsavedEdits()) {
        const QString question =
            Text(ConfigTexts::UnsavedQuestion).arg(FUi->IPAddressEdit->text().trimmed());
        if (!Ask(question, Text(ConfigTexts::UnsavedRead)))
            return;
    }
    FWasSaving = false;
    SetBusy(true);
    EvalEnablings();
    GetConfigFile();
}

void TForm1::SaveButtonClick() {
    QString error;
    // The values are checked before anything is sent: a refusal ends here, with no transfer
    // started and the window not busy.
    if (!ControlsToData(error)) {
        ShowErrorDialog(this, error);
        // The cursor goes where the value must be mended.
        if (QWidget* field = FRefusedField) {
            field->setFocus(Qt::OtherFocusReason);
            // Selecting the whole text lets the user type the new value straight over the refused
            // one.
            if (auto* edit = qobject_cast<QLineEdit*>(field))
                edit->selectAll();
        }
        return;
    }
    FWasSaving = true;
    SetBusy(true);
    EvalEnablings();
    PutConfigFile(FConfig);
}

void TForm1::Exit1Click() {
    close();
    QApplication::quit();
}

void TForm1::About1Click() {
    TAboutBox::ExecuteModal(this, TitleText, FSettings.Copyright, FSettings.SupportEmail);
}

void TForm1::Restore1Click() {
    const std::string host = FtpHost();
    const bool valid = IsValidFtpHost(host);
    // The gateway last read at this address is the one whose copies are offered.
    const std::string identity = NamesReadGateway() ? FReadIdentity : std::string();
    const TSettingsBackups backups(FBackupRoot);
    // Only this gateway's copies (its address and its port), and those kept before ports
    // were told apart, which the list marks: never another gateway's at the address.
    const auto port = static_cast<unsigned>(FSettings.FtpPort);
    const QString folder =
        QString::fromStdString(valid ? backups.GatewayFolder(host, port, identity) : FBackupRoot);
    QString path;
    if (FChooseBackup) {
        path = FChooseBackup(folder);
    } else {
        TRestoreDialog dialog(
            this, valid ? backups.List(host, port, identity) : std::vector<std::string>(), folder);
        if (dialog.exec() == QDialog::Accepted)
            path = dialog.Chosen();
    }
    if (path.isEmpty())
        return;
    // A copy of another gateway (chosen with Altro file…) goes onto this one only when the
    // user says so, both gateways named.
    const std::string from = TSettingsBackups::GatewayOfCopy(Text(path));
    if (from.find(':') != std::string::npos &&
        !TSettingsBackups::IsCopyOf(Text(path), host, port)) {
        const QString question =
            Text(ConfigTexts::OtherGatewayCopyQuestion)
                .arg(Text(from), Text(host) + QLatin1Char(':') + QString::number(port));
        if (!Ask(question, Text(ConfigTexts::OtherGatewayCopyRestore)))
            return;
    }
    std::string message;
    TSettingsFile restored;
    // A copy is only as good as a file read from the gateway: the same version check.
    switch (LoadSettingsCopy(Text(path), restored, message)) {
    case scLoaded:
        break;
    case scUnreadable:
        ShowErrorDialog(this, Text(ConfigTexts::RestoreUnreadable) + QLatin1Char(' ') + path);
        return;
    case scWrongVersion:
        ShowErrorDialog(this, Text(message));
        return;
    }
    // The copy becomes the working copy; it reaches the gateway through the normal
    // checks and save, which the line under the form says.
    FConfig = std::move(restored);
    FHasConfig = true;
    DataToControls();
    FCopyLoaded = true;
    const QString when = TRestoreDialog::ReadableTime(Text(path));
    FUi->RestoreNote->setText(
        Text(ConfigTexts::RestoreLoaded).arg(when.isEmpty() ? QFileInfo(path).fileName() : when));
    FUi->RestoreNote->show();
    EvalEnablings();
    UpdateUI();
}

void TForm1::SetFtpPortOverride(int pPort) {
    if (FStoredFtpPort == 0)
        FStoredFtpPort = FSettings.FtpPort;
    FSettings.FtpPort = pPort;
}

void TForm1::Settings1Click() {
    // The settings as the program keeps them, not this run's override.
    TProgramSettings stored = FSettings;
    if (FStoredFtpPort != 0)
        stored.FtpPort = FStoredFtpPort;
    TFtpSettingsDialog dialog(this, stored);
    if (FStoredFtpPort != 0)
        dialog.SetNote(Text(ConfigTexts::SettingsPortOverride).arg(FSettings.FtpPort));
    const bool confirmed = FRunSettings ? FRunSettings(dialog) : dialog.exec() == QDialog::Accepted;
    if (!confirmed)
        return;
    stored = dialog.Applied(stored);
    // The next transfer uses them whether or not they could be kept; an override stays in
    // force for this run.
    const int override = FStoredFtpPort != 0 ? FSettings.FtpPort : 0;
    FSettings = stored;
    if (override != 0) {
        FStoredFtpPort = stored.FtpPort;
        FSettings.FtpPort = override;
    }
    if (!SaveProgramSettings(ProgramName, stored, true))
        ShowErrorDialog(this, Text(ConfigTexts::SettingsNotSaved) + QLatin1Char(' ') +
                                  ProgramSettingsPath(ProgramName));
}

// Builds the message from the address, the failure line if there is one, a blank line, pState and
// where the backup is. It reads FSaveOutcome and FFailureLine, so both must be set before it is
// called.
QString TForm1::SaveFailureText(const QString& pState) const {
    QString text = SaveErrorText + FUi->IPAddressEdit->text();
    if (!FFailureLine.isEmpty())
        text += QLatin1Char('\n') + FFailureLine;
    text += QStringLiteral("\n\n") + pState + QLatin1Char('\n');
    // An empty path means no backup was made before the save, and the text then says so instead of
    // naming a file.
    if (FSaveOutcome.BackupBefore.empty())
        text += Text(ConfigTexts::NoBackup);
    else
        text += Text(ConfigTexts::BackupAt) + QLatin1Char(' ') +
                QString::fromStdString(FSaveOutcome.BackupBefore) + Text(ConfigTexts::BackupHowTo);
    return text;
}

// Transfers and Restore both take the address from here, so a stray blank around it does not stop
// Restore from matching the address last read.
std::string TForm1::FtpHost() const {
    return TrimBlanks(Text(FUi->IPAddressEdit->text()));
}

bool TForm1::NamesReadGateway() const {
    return FtpHost() == FReadHost && static_cast<unsigned>(FSettings.FtpPort) == FReadPort;
}

bool TForm1::Ask(const QString& pQuestion, const QString& pGoText) {
    if (FAsk)
        return FAsk(pQuestion);
    QMessageBox box(QMessageBox::Question, windowTitle(), pQuestion, QMessageBox::NoButton, this);
    QPushButton* go = box.addButton(pGoText, QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(Text(ConfigTexts::Cancel), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == go;
}

void TForm1::StartTransfer(std::function<std::function<void()>(TSettingsTransfer&)> pTransfer) {
    // The last transfer handed its outcome over before the window could start another:
    // its thread is ending, not waiting on the gateway. (A rendering never starts a
    // transfer: the thread waits for the rendering it handed over to end.)
    if (FWorker.joinable())
        FWorker.join();
    FTransfer =
        std::make_unique<TSettingsTransfer>(FtpSessionSettings(FSettings, FtpHost()), FBackupRoot);
    FWorker = std::thread([this, transfer = FTransfer.get(), run = std::move(pTransfer)] {
        // A window closed meanwhile has cancelled the transfer and drops the rendering.
        FHandOff.Run(run(*transfer));
    });
}

void TForm1::GetConfigFile() {
    StartTransfer([this](TSettingsTransfer& pTransfer) -> std::function<void()> {
        auto outcome = std::make_shared<TSettingsReadOutcome>(pTransfer.Read());
        const std::string reason = ReadFailureReason(*outcome);
        QString line = reason.empty() ? QString() : Text(FailureLine(pTransfer.Session(), reason));
        return [this, outcome, host = pTransfer.Session().Host, port = pTransfer.Session().Port,
                line = std::move(line)] {
            FFailureLine = line;
            if (!outcome->BackupError.empty())
                qWarning("Config_ROVAN: no local copy of the settings read from %s: %s",
                         host.c_str(), outcome->BackupError.c_str());
            for (const auto& leftover : outcome->RemovedLeftovers)
                qInfo("Config_ROVAN: %s left on %s by an earlier save removed", leftover.c_str(),
                      host.c_str());
            // The window is busy until now, so these members are ours to set.
            if (outcome->Result == rsRead) {
                FReadHost = host;
                FReadPort = port;
                FReadIdentity = outcome->Identity;
                FReadBytes = outcome->Bytes;
                FDownloaded = std::move(outcome->File);
                OnConfigReadDone();
            } else {
                OnConfigReadFailed();
            }
        };
    });
}

void TForm1::PutConfigFile(const TSettingsFile& pList) {
    // A save renames over the gateway's file only while it is still what this window read
    // from that gateway; another program's change made meanwhile is never overwritten.
    std::optional<std::string> readBefore;
    if (NamesReadGateway())
        readBefore = FReadBytes;
    StartTransfer([this, list = pList, readBefore = std::move(readBefore)](
                      TSettingsTransfer& pTransfer) -> std::function<void()> {
        auto outcome = std::make_shared<TSettingsSaveOutcome>(
            pTransfer.Save(list, readBefore ? &*readBefore : nullptr));
        const std::string reason = SaveFailureReason(*outcome);
        QString line = reason.empty() ? QString() : Text(FailureLine(pTransfer.Session(), reason));
        return [this, outcome, host = pTransfer.Session().Host,
                file = pTransfer.Session().RemoteFile, line = std::move(line)] {
            FFailureLine = line;
            LogSave(host, file, *outcome);
            if (!outcome->ReReadBytes.empty())
                FReadBytes = outcome->ReReadBytes;
            FSaveOutcome = std::move(*outcome);
            switch (FSaveOutcome.Result) {
            case ssSaved:
                OnConfigSaveDone();
                break;
            case ssReReadFailed:
                // As for any read that fails.
                OnConfigReadFailed();
                break;
            case ssInvalidHost:
            case ssUnwritable:
            case ssUploadFailed:
            case ssReReadDiffers:
            case ssCancelled:
                OnConfigSaveFailed();
                break;
            }
        };
    });
}

// Takes over a file just read, either by the Read button or by the re-read that ends a save.
// FDownloaded must hold the file on entry.
void TForm1::OnConfigReadDone() {
    SetBusy(false);
    FConfig = std::move(FDownloaded);
    // A moved-from object may hold anything valid, so it is cleared explicitly.
    FDownloaded.Clear();
    // Set before the check because CheckConfig returns false without it; a refused version takes
    // it back below.
    FHasConfig = true;
    // What the window shows now is the gateway's file, not a copy waiting to be saved.
    FCopyLoaded = false;
    FUi->RestoreNote->hide();
    if (CheckConfig()) {
        DataToControls();
    } else {
        // A file of the wrong version is not shown: the fields keep their earlier contents but are
        // disabled, so it can be neither edited nor saved.
        FHasConfig = false;
        std::string message;
        CheckConfigVersion(FConfig, message);
        ShowErrorDialog(this, Text(message));
    }
    EvalEnablings();
    UpdateUI();
    if (FWasSaving)
        ShowInfoDialog(this, SavedText + FUi->IPAddressEdit->text() + QStringLiteral("\n\n") +
                                 RestartText);
}

// Leaves FConfig and FHasConfig alone, so settings loaded earlier can still be edited after a
// failed read. A save whose re-read failed ends here too.
void TForm1::OnConfigReadFailed() {
    SetBusy(false);
    EvalEnablings();
    UpdateUI();
    QString text = ReadErrorText + FUi->IPAddressEdit->text();
    if (!FFailureLine.isEmpty())
        text += QLatin1Char('\n') + FFailureLine;
    ShowErrorDialog(this, text);
}

// FWasSaving is still true at this point, which makes OnConfigReadDone finish with the saved
// message and the advice to restart.
void TForm1::OnConfigSaveDone() {
    // The re-read matched what was saved: it becomes the working copy as a read would.
    FDownloaded = std::move(FSaveOutcome.ReRead);
    OnConfigReadDone();
}

void TForm1::OnConfigSaveFailed() {
    SetBusy(false);
    // A re-read that differs from the upload changes nothing in the window: the user's
    // values stay, to be corrected or saved again.
    QString state;
    if (FSaveOutcome.Result == ssReReadDiffers) {
        // The files can differ although no setting is listed as different; a general text is used
        // then, since there are no names to give.
        if (FSaveOutcome.Differing.empty()) {
            state = Text(ConfigTexts::RemoteDiffersElsewhere);
        } else {
            QStringList names;
            for (const auto& key : FSaveOutcome.Differing)
                names << Text(key);
            // With two differing keys A and B the text ends in "A, B.".
            state = Text(ConfigTexts::RemoteDiffers) + QLatin1Char(' ') +
                    names.join(QStringLiteral(", ")) + QLatin1Char('.');
        }
    } else {
        // Every other failure leaves the gateway's file as it was: a save never writes
        // it in place.
        state = Text(ConfigTexts::RemoteUntouched);
    }
    // The fields are usable again before the message appears, so the user can go straight back to
    // them after closing it.
    EvalEnablings();
    UpdateUI();
    ShowErrorDialog(this, SaveFailureText(state));
}
