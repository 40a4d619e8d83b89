/*
 * Runs a search for answering gateways from a dialog and copies the chosen result back into the
 * fields it started from. StartClick checks the inputs and hands a settings copy to a worker
 * thread; the thread touches no widget but posts each step through FDispatcher, where Progress and
 * AddFound show it. FScan doubles as the running flag: it is set on a start and cleared in
 * Finished, after the join. FSettings describes the last accepted start, and row n of the table
 * belongs to FFound[n], so UseClick depends on both staying in step.
 */
#include "Test_ROVAN/ScanDialog.h"

#include "desktop/RovanApplication.h"
#include "gateway/registers/GatewayTexts.h"
#include "serial_link/qt/QtMainThreadDispatcher.h"
#include "ui_ScanDialog.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>

#include <optional>

namespace {

// The lists' "every one of them" entry.
constexpr int AllChoices = -1;

// Rounds up to whole seconds, so a short rest never reads as 0 s: 1 ms gives 1 s, and 125400 ms
// gives 126 s, shown as "2 min 6 s". Only 0 itself gives "0 s".
QString Seconds(int64_t pMs) {
    const int64_t seconds = (pMs + 999) / 1000;
    return seconds >= 60 ? QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60)
                         : QStringLiteral("%1 s").arg(seconds);
}

} // namespace

TScanDialog::TScanDialog(const TScanFields& pFields, QWidget* pParent)
    : QDialog(pParent), FUi(std::make_unique<Ui::TScanDialog>()), FFields(pFields),
      FDispatcher(std::make_unique<TQtMainThreadDispatcher>()) {
    FUi->setupUi(this);
    // The entry for all rates goes in first, so it has index 0, the one LoadFields falls back to.
    // Its data of -1 is what StartClick compares with AllChoices; the other entries carry their
    // enum or number as data.
    FUi->RateCombo->addItem(QStringLiteral("Tutte"), AllChoices);
    for (const auto& [text, rate] : SerialPollRates)
        FUi->RateCombo->addItem(QString::fromLatin1(text), static_cast<int>(rate));
    FUi->ParityCombo->addItem(QStringLiteral("Tutte"), AllChoices);
    for (const auto& [text, parity] : SerialPollParities)
        FUi->ParityCombo->addItem(QString::fromLatin1(text), static_cast<int>(parity));
    FUi->ResultGrid->verticalHeader()->setVisible(false);
    FUi->ResultGrid->horizontalHeader()->setStretchLastSection(true);
    // Matches the inputs to the chosen link. Index 1 of the combo means serial, the same test
    // StartClick makes, so the order of its entries matters.
    auto serialShown = [this] {
        const bool serial = FUi->LinkCombo->currentIndex() == 1;
        const std::initializer_list<QWidget*> tcp{FUi->HostEdit, FUi->HostLabel, FUi->PortEdit,
                                                  FUi->PortLabel};
        const std::initializer_list<QWidget*> line{FUi->SerialPortEdit, FUi->SerialPortLabel,
                                                   FUi->RateCombo,      FUi->RateLabel,
                                                   FUi->ParityCombo,    FUi->ParityLabel};
        for (QWidget* widget : tcp)
            widget->setEnabled(!serial);
        for (QWidget* widget : line)
            widget->setEnabled(serial);
        // Lowering the maximum also pulls down a larger value already in the box; going back to
        // TCP raises the limit but does not bring the old value back.
        FUi->LastSpin->setMaximum(serial ? MaxSlaveAddress : 255);
        // The wait that suits the link, unless the user chose another.
        const int wait = FUi->TimeOutSpin->value();
        if (serial && wait == static_cast<int>(DefaultTcpScanTimeOutMs))
            FUi->TimeOutSpin->setValue(static_cast<int>(DefaultSerialScanTimeOutMs));
        else if (!serial && wait == static_cast<int>(DefaultSerialScanTimeOutMs))
            FUi->TimeOutSpin->setValue(static_cast<int>(DefaultTcpScanTimeOutMs));
    };
    connect(FUi->LinkCombo, &QComboBox::currentIndexChanged, this, serialShown);
    connect(FUi->StartButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { StartClick(); }); });
    connect(FUi->CancelButton, &QPushButton::clicked, this, [this] { CancelClick(); });
    connect(FUi->UseButton, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { UseClick(); }); });
    connect(FUi->CloseButton, &QPushButton::clicked, this, &QDialog::close);
    // Closed or left with Esc: a scan left running would go on probing for nobody.
    connect(this, &QDialog::finished, this, [this] { CancelClick(); });
    // Covers selections made by code too: the selectRow in Finished enables the button through
    // this same signal.
    connect(FUi->ResultGrid, &QTableWidget::itemSelectionChanged, this,
            [this] { FUi->UseButton->setEnabled(!FUi->ResultGrid->selectedItems().isEmpty()); });
    LoadFields();
    // LoadFields leaves the link combo alone, so no change signal has set the enabled state yet;
    // this call does it for the initial link.
    serialShown();
}

// The worker holds a raw pointer to the scan and captures this, so it has to end before any member
// goes. The cancel comes first to keep the join short, and the join cannot be left out: destroying
// a joinable std::thread terminates the program.
TScanDialog::~TScanDialog() {
    if (FScan)
        FScan->Cancel();
    if (FThread.joinable())
        FThread.join();
}

// Null pointers in FFields are skipped and leave the dialog's own value. A rate or parity text the
// lists lack makes findText return -1, which max turns into index 0, "Tutte".
void TScanDialog::LoadFields() {
    if (FFields.FHost)
        FUi->HostEdit->setText(FFields.FHost->text());
    if (FFields.FPort)
        FUi->PortEdit->setText(FFields.FPort->text());
    if (FFields.FSerialPort)
        FUi->SerialPortEdit->setText(FFields.FSerialPort->text());
    if (FFields.FRate)
        FUi->RateCombo->setCurrentIndex(
            std::max(0, FUi->RateCombo->findText(FFields.FRate->currentText())));
    if (FFields.FParity)
        FUi->ParityCombo->setCurrentIndex(
            std::max(0, FUi->ParityCombo->findText(FFields.FParity->currentText())));
}

// Multiplies the probes left by the time of one probe under FSettings, so FSettings must already
// hold the new scan's values. With 250 ms a probe, 10 probes make 2500 ms, shown as "3 s".
QString TScanDialog::Estimate(size_t pProbesLeft) const {
    return Seconds(static_cast<int64_t>(pProbesLeft) * ScanProbeTime(FSettings).count());
}

// Everything is checked in a local copy first: a refused start returns with a message and leaves
// FSettings, the table and the found devices of the previous scan usable. The Running test also
// protects FThread, since assigning to a thread not yet joined would terminate the program.
void TScanDialog::StartClick() {
    if (Running())
        return;
    TScanSettings settings;
    settings.FSerial = FUi->LinkCombo->currentIndex() == 1;
    settings.FFirst = static_cast<uint8_t>(FUi->FirstSpin->value());
    settings.FLast = static_cast<uint8_t>(FUi->LastSpin->value());
    settings.FTimeOutMs = static_cast<uint32_t>(FUi->TimeOutSpin->value());
    // Equal addresses pass and scan just that one.
    if (settings.FFirst > settings.FLast) {
        FUi->EstimateLabel->setText(QStringLiteral("Il primo indirizzo supera l'ultimo"));
        return;
    }
    if (settings.FSerial) {
        settings.FSerialPort = FUi->SerialPortEdit->text().trimmed().toStdString();
        if (settings.FSerialPort.empty()) {
            FUi->EstimateLabel->setText(QStringLiteral("Manca la porta seriale"));
            return;
        }
        // The lists are rebuilt from the combos: "Tutte" matches every entry in list order, a
        // single choice only its own.
        settings.FRates.clear();
        for (const auto& [text, rate] : SerialPollRates)
            if (const int chosen = FUi->RateCombo->currentData().toInt();
                chosen == AllChoices || chosen == static_cast<int>(rate))
                settings.FRates.push_back(rate);
        settings.FParities.clear();
        for (const auto& [text, parity] : SerialPollParities)
            if (const int chosen = FUi->ParityCombo->currentData().toInt();
                chosen == AllChoices || chosen == static_cast<int>(parity))
                settings.FParities.push_back(parity);
    } else {
        settings.FHost = FUi->HostEdit->text().trimmed().toStdString();
        bool numeric = false;
        // Text that is no number leaves numeric false. The range is tested on the int, before the
        // cast to 16 bits, where 70000 would turn into 4464.
        const int port = FUi->PortEdit->text().trimmed().toInt(&numeric);
        if (!IsUsableHost(settings.FHost) || !numeric || port < 1 || port > 65535) {
            FUi->EstimateLabel->setText(
                QStringLiteral("IP o Port non validi: un indirizzo IPv4 o un nome, una porta "
                               "da 1 a 65535"));
            return;
        }
        settings.FPort = static_cast<uint16_t>(port);
    }
    // Has to come before the Estimate call below. UseClick also reads it later, so a result is
    // applied with the settings it was found under, even if the inputs were edited since.
    FSettings = settings;
    // Cleared together with the table to keep row numbers and indices equal.
    FFound.clear();
    FUi->ResultGrid->setRowCount(0);
    FUi->UseButton->setEnabled(false);
    const size_t total = ScanProbeCount(settings);
    FUi->ScanProgress->setRange(0, static_cast<int>(total));
    FUi->ScanProgress->setValue(0);
    FUi->EstimateLabel->setText(
        QStringLiteral("%1 prove · tempo stimato %2").arg(total).arg(Estimate(total)));
    FUi->StartButton->setEnabled(false);
    FUi->CancelButton->setEnabled(true);
    FScan = std::make_unique<TBusScan>(settings);
    // The thread gets the plain pointer; FScan keeps the object alive until Finished or the
    // destructor has joined.
    FThread = std::thread([this, scan = FScan.get()] {
        const TScanReport report =
            scan->Run([this](const TScanProgress& pProgress, const TScanFound* pFound) {
                // The posted call runs later on the window's thread, when pFound may no longer
                // point to anything, so the device is copied. The capture of pProgress is a copy
                // as well.
                std::optional<TScanFound> found;
                if (pFound)
                    found = *pFound;
                FDispatcher->Post([this, pProgress, found] {
                    Progress(pProgress);
                    if (found)
                        AddFound(*found);
                });
            });
        FDispatcher->Post([this, report] { Finished(report); });
    });
}

// Only asks for the end: FScan stays set, so Running() holds and no new start is accepted until
// Finished has run. Without a scan, as when an idle dialog closes, it does nothing.
void TScanDialog::CancelClick() {
    if (!FScan)
        return;
    FScan->Cancel();
    FUi->CancelButton->setEnabled(false);
    FUi->EstimateLabel->setText(QStringLiteral("Annullamento…"));
}

// Steps posted before a cancel took effect can still arrive; they move the bar, but the Cancelled
// test keeps them from overwriting "Annullamento…".
void TScanDialog::Progress(const TScanProgress& pProgress) {
    FUi->ScanProgress->setValue(static_cast<int>(pProgress.FDone));
    if (FScan && !FScan->Cancelled())
        FUi->EstimateLabel->setText(QStringLiteral("%1 di %2 prove · restano circa %3")
                                        .arg(pProgress.FDone)
                                        .arg(pProgress.FTotal)
                                        .arg(Estimate(pProgress.FTotal - pProgress.FDone)));
}

// Appends to FFound and to the table in the same call, which is what lets UseClick find the device
// by its row.
void TScanDialog::AddFound(const TScanFound& pFound) {
    FFound.push_back(pFound);
    const int row = FUi->ResultGrid->rowCount();
    FUi->ResultGrid->insertRow(row);
    QString firmware = pFound.FException ? QStringLiteral("eccezione %1").arg(pFound.FExceptionCode)
                                         : QString::number(pFound.FFirmware);
    // Keeps the answer in brackets behind the no-device text, so exception code 2 ends in
    // "(eccezione 2)".
    if (pFound.FNoDevice)
        firmware = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(GatewayNoDeviceText), firmware);
    // The order is that of the table's columns. Rate and parity mean nothing over TCP and show a
    // dash.
    const QString cells[] = {
        QString::number(pFound.FAddress),
        FSettings.FSerial ? QString::fromLatin1(RateText(pFound.FRate)) : QStringLiteral("–"),
        FSettings.FSerial ? QString::fromLatin1(ParityText(pFound.FParity)) : QStringLiteral("–"),
        firmware, QString::number(pFound.FAnswerMs, 'f', 1)};
    for (int column = 0; column < 5; ++column)
        FUi->ResultGrid->setItem(row, column, new QTableWidgetItem(cells[column]));
}

void TScanDialog::Finished(const TScanReport& pReport) {
    // The thread has posted this as its last act: the join returns at once.
    if (FThread.joinable())
        FThread.join();
    // Only after the join, as the thread works on this object. From here on Running() is false and
    // a new start is possible.
    FScan.reset();
    FLastEnd = pReport.FEnd;
    FUi->StartButton->setEnabled(true);
    FUi->CancelButton->setEnabled(false);
    switch (pReport.FEnd) {
    case snCompleted:
        FUi->EstimateLabel->setText(QStringLiteral("Ricerca finita: %1 dispositivi su %2 prove")
                                        .arg(pReport.FFound.size())
                                        .arg(pReport.FProbes));
        break;
    case snCancelled:
        FUi->EstimateLabel->setText(
            QStringLiteral("Ricerca annullata dopo %1 prove: %2 dispositivi")
                .arg(pReport.FProbes)
                .arg(pReport.FFound.size()));
        break;
    case snFailed:
        FUi->EstimateLabel->setText(QString::fromStdString(pReport.FError));
        break;
    }
    // A single device needs no choice, so it is selected at once. FFound is tested too because it
    // counts the rows really in the table.
    if (FFound.size() == 1 && pReport.FFound.size() == 1)
        FUi->ResultGrid->selectRow(0);
}

void TScanDialog::UseClick() {
    const QList<QTableWidgetItem*> selected = FUi->ResultGrid->selectedItems();
    if (selected.isEmpty())
        return;
    // The selection lists cells, and the first one's row decides.
    const int row = selected.front()->row();
    if (row < 0 || static_cast<size_t>(row) >= FFound.size())
        return;
    const TScanFound& found = FFound[static_cast<size_t>(row)];
    // The link of the scan decides, not the combo's present state. Serial fills port, rate, parity
    // and slave address; TCP fills address and port only. Fields not supplied are skipped.
    if (FSettings.FSerial) {
        if (FFields.FSerialPort)
            FFields.FSerialPort->setText(QString::fromStdString(FSettings.FSerialPort));
        if (FFields.FRate)
            FFields.FRate->setCurrentIndex(
                FFields.FRate->findText(QString::fromLatin1(RateText(found.FRate))));
        if (FFields.FParity)
            FFields.FParity->setCurrentIndex(
                FFields.FParity->findText(QString::fromLatin1(ParityText(found.FParity))));
        if (FFields.FSlave)
            FFields.FSlave->setText(QString::number(found.FAddress));
    } else {
        if (FFields.FHost)
            FFields.FHost->setText(QString::fromStdString(FSettings.FHost));
        if (FFields.FPort)
            FFields.FPort->setText(QString::number(FSettings.FPort));
    }
    FUi->EstimateLabel->setText(
        QStringLiteral("Dispositivo %1 impostato nella finestra di test").arg(found.FAddress));
}

// An owner has at most one such dialog made here, reused on later calls. pFields counts only when
// it is made: afterwards the stored pointers are read again, so those widgets must live as long as
// the dialog. During a scan the inputs are not reloaded and go on showing what was started.
TScanDialog* ShowScanDialog(QWidget* pOwner, const TScanFields& pFields) {
    auto* dialog = pOwner->findChild<TScanDialog*>(QString(), Qt::FindDirectChildrenOnly);
    if (!dialog)
        dialog = new TScanDialog(pFields, pOwner);
    else if (!dialog->Running())
        dialog->LoadFields();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}
