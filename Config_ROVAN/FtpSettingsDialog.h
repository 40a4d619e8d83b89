// Config_ROVAN's "Impostazioni": the gateway's FTP login and port, kept with the
// program's settings. The password is never shown back: its field starts empty, and
// left empty it keeps the password as it was.
#pragma once

#include "desktop/ProgramSettings.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class TFtpSettingsDialog : public QDialog {
    Q_OBJECT

public:
    TFtpSettingsDialog(QWidget* pParent, const TProgramSettings& pSettings);

    // The settings with the dialog's values.
    TProgramSettings Applied(const TProgramSettings& pSettings) const;

    // A line under the fields (none: hidden): that a command-line override is in force.
    void SetNote(const QString& pText);
    QLabel* NoteLabel() const { return FNote; }

    QLineEdit* UserEdit() const { return FUser; }
    QLineEdit* PasswordEdit() const { return FPassword; }
    QSpinBox* PortSpin() const { return FPort; }
    QPushButton* OkButton() const { return FOk; }

private:
    QLineEdit* FUser = nullptr;
    QLineEdit* FPassword = nullptr;
    QSpinBox* FPort = nullptr;
    QPushButton* FOk = nullptr;
    QLabel* FNote = nullptr;
};
