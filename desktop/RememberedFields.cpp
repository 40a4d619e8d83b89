/*
 * Carries the contents of registered input fields from one run to the next, in the same file as
 * the program's settings. Fields are added first, then Restore fills them and notes the program
 * name, which Save needs to find the file. The kind stored with each widget decides how both read
 * and write it.
 */
#include "desktop/RememberedFields.h"

#include "desktop/ProgramSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>

void TRememberedFields::AddText(const char* pKey, QLineEdit* pEdit) {
    FFields.push_back({pKey, pEdit, fkText});
}

void TRememberedFields::AddChoice(const char* pKey, QComboBox* pCombo) {
    FFields.push_back({pKey, pCombo, fkChoice});
}

void TRememberedFields::AddTick(const char* pKey, QCheckBox* pBox) {
    FFields.push_back({pKey, pBox, fkTick});
}

void TRememberedFields::Restore(const QString& pProgramName) {
    // Set before the early return, so that Save works after a first start too.
    FProgramName = pProgramName;
    const QString path = ProgramSettingsPath(pProgramName);
    if (!QFileInfo::exists(path))
        return; // The first start: the designed defaults.
    const QSettings file(path, QSettings::IniFormat);
    for (const auto& [key, widget, kind] : FFields) {
        const QVariant value = file.value(FGroup + QLatin1Char('/') + QLatin1String(key));
        switch (kind) {
        case fkText:
            // A key the file lacks leaves the field as it is.
            if (value.isValid())
                static_cast<QLineEdit*>(widget)->setText(value.toString());
            break;
        case fkChoice: {
            auto* combo = static_cast<QComboBox*>(widget);
            // findText gives -1 for a text the list does not offer; the current choice then stays.
            if (const int index = combo->findText(value.toString()); index >= 0)
                combo->setCurrentIndex(index);
            break;
        }
        case fkTick:
            if (value.isValid())
                static_cast<QCheckBox*>(widget)->setChecked(value.toBool());
            break;
        }
    }
}

void TRememberedFields::Save() const {
    // Without a Restore there is no name and so no file to write.
    if (FProgramName.isEmpty())
        return;
    const QString path = ProgramSettingsPath(FProgramName);
    QSettings file(path, QSettings::IniFormat);
    for (const auto& [key, widget, kind] : FFields) {
        const QString name = FGroup + QLatin1Char('/') + QLatin1String(key);
        switch (kind) {
        case fkText:
            file.setValue(name, static_cast<QLineEdit*>(widget)->text());
            break;
        case fkChoice:
            // Saved as text, not as index, so Restore still finds the entry when the order of the
            // list changes.
            file.setValue(name, static_cast<QComboBox*>(widget)->currentText());
            break;
        case fkTick:
            file.setValue(name, static_cast<QCheckBox*>(widget)->isChecked());
            break;
        }
    }
    file.sync();
    // The settings file stays the owner's alone, as the program keeps it.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
