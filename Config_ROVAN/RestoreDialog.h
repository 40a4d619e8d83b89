// Config_ROVAN's choice of a local copy to restore: the gateway's copies, newest first,
// each with the time it was read and the gateway it came from, or any other file.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;

class TRestoreDialog : public QDialog {
    Q_OBJECT

public:
    // pCopies: full paths, oldest first (TSettingsBackups::List); pFolder: where the
    // file chooser for other files opens.
    TRestoreDialog(QWidget* pParent, const std::vector<std::string>& pCopies, QString pFolder);

    // The copy chosen, once the dialog was accepted.
    const QString& Chosen() const { return FChosen; }

    QTreeWidget* CopyList() const { return FList; }
    QPushButton* RestoreButton() const { return FRestore; }
    QPushButton* OtherFileButton() const { return FOtherFile; }
    QPushButton* CancelButton() const { return FCancel; }

    // When a copy was read, as the dialog shows it: local time, "16/12/2026 02:03:04".
    static QString ReadableTime(const std::string& pPath);

private:
    void ChooseSelected();
    void ChooseOtherFile();

    QTreeWidget* FList = nullptr;
    QPushButton* FRestore = nullptr;
    QPushButton* FOtherFile = nullptr;
    QPushButton* FCancel = nullptr;
    QString FFolder;
    QString FChosen;
};
