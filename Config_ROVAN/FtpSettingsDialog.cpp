/*
 * Edits the FTP user, password and port on a form and hands them back as a changed copy of the
 * settings. The constructor fills the fields and ties OK to the user name; after the dialog is
 * accepted the caller asks Applied() for the result. Nothing is stored here: keeping the settings
 * is the caller's work.
 */
#include "Config_ROVAN/FtpSettingsDialog.h"

#include "gateway/settings/ConfigTexts.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {

QString Text(const char* pText) {
    return QString::fromUtf8(pText);
}

} // namespace

TFtpSettingsDialog::TFtpSettingsDialog(QWidget* pParent, const TProgramSettings& pSettings)
    : QDialog(pParent) {
    setWindowTitle(Text(ConfigTexts::SettingsTitle));
    auto* form = new QFormLayout(this);
    FUser = new QLineEdit(pSettings.FtpUser, this);
    FUser->setObjectName(QStringLiteral("UserEdit"));
    FPassword = new QLineEdit(this);
    FPassword->setObjectName(QStringLiteral("PasswordEdit"));
    FPassword->setEchoMode(QLineEdit::Password);
    FPassword->setPlaceholderText(Text(ConfigTexts::SettingsPasswordUnchanged));
    FPort = new QSpinBox(this);
    FPort->setObjectName(QStringLiteral("PortSpin"));
    FPort->setRange(1, 65535);
    FPort->setValue(pSettings.FtpPort);
    form->addRow(Text(ConfigTexts::SettingsUser), FUser);
    form->addRow(Text(ConfigTexts::SettingsPassword), FPassword);
    form->addRow(Text(ConfigTexts::SettingsPort), FPort);
    FNote = new QLabel(this);
    FNote->setObjectName(QStringLiteral("NoteLabel"));
    FNote->setWordWrap(true);
    FNote->hide();
    form->addRow(FNote);
    auto* buttons = new QDialogButtonBox(this);
    FOk = buttons->addButton(Text(ConfigTexts::Ok), QDialogButtonBox::AcceptRole);
    QPushButton* cancel =
        buttons->addButton(Text(ConfigTexts::Cancel), QDialogButtonBox::RejectRole);
    FOk->setDefault(true);
    form->addRow(buttons);
    connect(FOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // An empty user name cannot log in: OK waits for one.
    connect(FUser, &QLineEdit::textChanged, this,
            [this](const QString& pText) { FOk->setEnabled(!pText.trimmed().isEmpty()); });
    // textChanged reports only later edits, so the state for the name already in the field is set
    // once by hand.
    FOk->setEnabled(!FUser->text().trimmed().isEmpty());
}

// Starts from the caller's settings, so whatever the dialog does not show, such as the time-outs,
// passes through unchanged.
TProgramSettings TFtpSettingsDialog::Applied(const TProgramSettings& pSettings) const {
    TProgramSettings settings = pSettings;
    settings.FtpUser = FUser->text().trimmed();
    // Unlike the user name, the password is not trimmed: blanks may belong to it, and a password
    // of blanks alone counts as a new one.
    if (!FPassword->text().isEmpty())
        settings.FtpPassword = FPassword->text();
    settings.FtpPort = FPort->value();
    return settings;
}

void TFtpSettingsDialog::SetNote(const QString& pText) {
    FNote->setText(pText);
    FNote->setVisible(!pText.isEmpty());
}
