// Fields of a window that come back at the next start: kept in the program's settings file
// (ProgramSettings.h) under a group of their own, read when asked, written when asked
// (the window does it as it closes). Without a program name nothing is kept.
#pragma once

#include <QString>

#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QObject;

class TRememberedFields {
public:
    // pGroup: the group of the keys in the file ("Finestra").
    explicit TRememberedFields(QString pGroup) : FGroup(std::move(pGroup)) {}

    // The fields, in the order they are restored: a text, a choice by its text, a tick.
    void AddText(const char* pKey, QLineEdit* pEdit);
    void AddChoice(const char* pKey, QComboBox* pCombo);
    void AddTick(const char* pKey, QCheckBox* pBox);

    // Fills the fields from pProgramName's file and keeps the name for Save. A field the
    // file has no value for, or a choice the list no longer has, keeps what it shows; at
    // the first start (no file) every field keeps its designed default.
    void Restore(const QString& pProgramName);
    // Writes every field, the file readable by its owner alone. Nothing before Restore.
    void Save() const;

private:
    enum EFieldKind { fkText, fkChoice, fkTick };
    struct TField {
        const char* FKey;
        QObject* FWidget;
        EFieldKind FKind;
    };
    QString FGroup;
    QString FProgramName;
    std::vector<TField> FFields;
};
