// Config_ROVAN's window: the gateway's address, the read and save buttons and every
// setting of the gateway's settings file, transferred by FTP on a worker thread of the
// window's own.
#pragma once

#include "desktop/MainThreadHandOff.h"
#include "desktop/ProgramSettings.h"
#include "gateway/settings/GatewaySettings.h"
#include "gateway/settings/SettingsFile.h"
#include "gateway/settings/SettingsTransfer.h"

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Ui {
class TForm1;
}
class QCheckBox;
class QComboBox;
class QLineEdit;
class QScrollArea;
class TFtpSettingsDialog;

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(const TProgramSettings& pSettings, QWidget* pParent = nullptr);
    ~TForm1() override;

    Ui::TForm1* Controls() const { return FUi.get(); }
    bool HasConfig() const { return FHasConfig; }
    bool Busy() const { return FBusy; }
    const TSettingsFile& Config() const { return FConfig; }

    // Fills every field from the working copy.
    void DataToControls();
    // Checks the fields in their fixed order and stores them into the working copy.
    bool ControlsToData(QString& pError);
    // An accepted settings file is in the working copy.
    bool CheckConfig();
    void EvalEnablings();
    void UpdateUI();
    void SetBusy(bool pBusy);

    // Chooses a local copy to restore, given the folder of the current gateway's copies;
    // an empty result cancels. Without a hook a file dialog asks the user.
    using TChooseBackupHook = std::function<QString(const QString& pFolder)>;
    void SetChooseBackupHook(TChooseBackupHook pHook) { FChooseBackup = std::move(pHook); }
    // Asks whether to go on (the question as its text); true to go on. Without a hook a
    // message box asks the user.
    using TAskHook = std::function<bool(const QString& pQuestion)>;
    void SetAskHook(TAskHook pHook) { FAsk = std::move(pHook); }
    // Runs the FTP settings dialog; true when the user confirmed it. Without a hook the
    // dialog runs modally.
    using TSettingsDialogHook = std::function<bool(TFtpSettingsDialog& pDialog)>;
    void SetSettingsDialogHook(TSettingsDialogHook pHook) { FRunSettings = std::move(pHook); }
    // The FTP port for this run only (--ftp-port): the transfers use it, the program's
    // settings keep theirs, and Impostazioni shows and saves the stored one.
    void SetFtpPortOverride(int pPort);
    const TProgramSettings& Settings() const { return FSettings; }
    // The fields differ from what the gateway holds as far as the window knows: edited
    // since the last read or save, or a local copy loaded and not yet saved.
    bool HasUnsavedEdits() const;
    // Where the local copies of the files read from gateways are kept.
    const std::string& BackupFolder() const { return FBackupRoot; }
    void SetBackupFolder(std::string pFolder) { FBackupRoot = std::move(pFolder); }

    // The form keeps its designed size (672 x 388); the window takes that and the menu bar
    // where the screen has room, and otherwise shrinks to the screen's free area less
    // its frame (pFrame: title bar and borders), with the form scrolling inside it.
    void FitToScreen(const QRect& pAvailable, const QMargins& pFrame);
    // The area around the form that scrolls where the window is smaller than it.
    QScrollArea* FormScroll() const { return FFormScroll; }

    // Event handlers.
    void CommonCheckClick();
    void RegisterMapComboBoxChange();
    void ReadButtonClick();
    void SaveButtonClick();
    void Exit1Click();
    void About1Click();
    // Loads a local copy of a gateway's file into the window, to be saved from there.
    void Restore1Click();
    // The FTP user, password and port, kept with the program's settings.
    void Settings1Click();

    // Transfers: each starts the worker thread and returns at once.
    void GetConfigFile();
    void PutConfigFile(const TSettingsFile& pList);

    // Completion handlers, run on the UI thread.
    void OnConfigReadDone();
    void OnConfigReadFailed();
    void OnConfigSaveDone();
    void OnConfigSaveFailed();

protected:
    void showEvent(QShowEvent* pEvent) override;

private:
    // The controls of one MT880 row.
    struct TMeterRow {
        QCheckBox* FCheck;
        QLineEdit* FAddress;
        QLineEdit* FPassword;
        QComboBox* FBaudRate;
    };
    std::array<TMeterRow, MeterCount> MeterRows() const;
    // The control that holds a field of the settings (none for the port display).
    QWidget* FieldWidget(const TFieldRef& pField) const;

    void FormCreate();
    TGatewayFields FieldsFromControls() const;
    // The address field's text with the blanks around it removed, for the FTP session.
    std::string FtpHost() const;
    // Whether the address and port the window now names are those of the gateway last read.
    bool NamesReadGateway() const;
    // pQuestion with pGoText on the button that goes ahead and Annulla as the default one.
    bool Ask(const QString& pQuestion, const QString& pGoText);
    // "Impossibile Salvare la configurazione su <address>" and what became of the
    // gateway's file: pState, then where the local copy taken before the save is.
    QString SaveFailureText(const QString& pState) const;
    // Runs pTransfer on the worker thread against the gateway named by the address field;
    // the function it returns renders the outcome on the UI thread.
    void StartTransfer(std::function<std::function<void()>(TSettingsTransfer&)> pTransfer);

    std::unique_ptr<Ui::TForm1> FUi;
    QScrollArea* FFormScroll = nullptr;
    // Fitted once more at the first show, when the window system knows the frame.
    bool FShown = false;
    TProgramSettings FSettings;
    // Outcomes come back to the UI thread through here; a window that closes drops
    // those not yet rendered.
    TMainThreadHandOff FHandOff;
    // The transfer running or last run, and its thread. A close cancels the transfer
    // and joins the thread: the cancel wakes any wait on the gateway at once.
    std::unique_ptr<TSettingsTransfer> FTransfer;
    std::thread FWorker;
    TSettingsFile FConfig;
    bool FHasConfig = false;
    bool FBusy = false;
    // The field of the last refused save, for the focus.
    QWidget* FRefusedField = nullptr;
    bool FWasSaving = false;
    // The last download, until it has been accepted into the working copy: a save's
    // re-read comes here only when it matches what was uploaded.
    TSettingsFile FDownloaded;
    // How the last save went, for its message.
    TSettingsSaveOutcome FSaveOutcome;
    // "<address>:<port>: <reason>" of the last failed transfer, the line under a failure
    // message's first line.
    QString FFailureLine;
    std::string FBackupRoot;
    TChooseBackupHook FChooseBackup;
    TAskHook FAsk;
    TSettingsDialogHook FRunSettings;
    // The port of the program's settings while an override is in force (0: none).
    int FStoredFtpPort = 0;
    // The fields as the last read, save or restore left them, to tell edits.
    TGatewayFields FShownFields;
    // A local copy is in the window and not yet on the gateway.
    bool FCopyLoaded = false;
    // The gateway last read: its address, its FTP port and its identity for its local copies.
    std::string FReadHost;
    unsigned FReadPort = 0;
    std::string FReadIdentity;
    // The file as this window last read it from that gateway (or re-read it after a save).
    std::optional<std::string> FReadBytes;
};
