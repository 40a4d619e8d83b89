// Cerca...: finds the gateways that answer, over Modbus TCP (unit ids at an address and
// port) or serial Modbus RTU (slave addresses at a rate and parity, or at every one of the
// lists), with a progress bar, the time still to go, Annulla, the devices found in a table
// and one click to put a found device's settings into the test window's fields.
//
// The scan runs on a thread of its own; its progress comes back through a dispatcher of
// the dialog's. Annulla (or closing the dialog) ends it before its next probe; a TCP
// probe's wait ends at once.
#pragma once

#include "gateway/poll/BusScan.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <thread>
#include <vector>

namespace Ui {
class TScanDialog;
}
class QComboBox;
class QLineEdit;
class TQtMainThreadDispatcher;

// The test window's fields the dialog starts from and fills: address and port for TCP,
// serial port, rate, parity and slave address for serial.
struct TScanFields {
    QLineEdit* FHost = nullptr;
    QLineEdit* FPort = nullptr;
    QLineEdit* FSerialPort = nullptr;
    QComboBox* FRate = nullptr;
    QComboBox* FParity = nullptr;
    QLineEdit* FSlave = nullptr;
};

class TScanDialog : public QDialog {
    Q_OBJECT

public:
    TScanDialog(const TScanFields& pFields, QWidget* pParent);
    // Cancels a scan still running and waits for its probe to end (well under a second).
    ~TScanDialog() override;

    Ui::TScanDialog* Controls() const { return FUi.get(); }
    // Takes the fields' current values as the dialog's starting point.
    void LoadFields();
    bool Running() const { return FScan != nullptr; }
    // The devices found by the last scan, in the table's order.
    const std::vector<TScanFound>& Found() const { return FFound; }
    // How the last scan ended (valid once it is no longer Running).
    EScanEnd LastEnd() const { return FLastEnd; }

    void StartClick();
    void CancelClick();
    // Puts the selected device's settings into the test window's fields.
    void UseClick();

private:
    void Progress(const TScanProgress& pProgress);
    void Finished(const TScanReport& pReport);
    void AddFound(const TScanFound& pFound);
    QString Estimate(size_t pProbesLeft) const;

    std::unique_ptr<Ui::TScanDialog> FUi;
    TScanFields FFields;
    // Made before the thread and gone after it: what the thread posts is dropped with it.
    std::unique_ptr<TQtMainThreadDispatcher> FDispatcher;
    TScanSettings FSettings;
    std::unique_ptr<TBusScan> FScan;
    std::thread FThread;
    std::vector<TScanFound> FFound;
    EScanEnd FLastEnd = snCompleted;
};

// Opens pOwner's Cerca... dialog (made the first time, a child of pOwner), its fields
// taken from pFields.
TScanDialog* ShowScanDialog(QWidget* pOwner, const TScanFields& pFields);
