// The application object of both programs: the visual style, the modal message boxes
// and the standard error report for errors that escape an event handler.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

class QCommandLineParser;
class QWidget;

enum class TDialogKind { dkError, dkInformation };

class TRovanApplication : public QApplication {
public:
    TRovanApplication(int& argc, char** argv);

    // Selects the visual style "Carbon" carried as a resource. False (the default look
    // stays) when it cannot be applied.
    bool ApplyCarbonStyle();

    // Shows a modal message box with one OK button; with a hook installed the hook gets
    // the box instead (tests use this so that no box is left blocking).
    using TDialogHook = std::function<void(TDialogKind, const QString& pText)>;
    void SetDialogHook(TDialogHook pHook) { FDialogHook = std::move(pHook); }
    void ShowDialog(QWidget* pParent, TDialogKind pKind, const QString& pText);

    // The standard error report: the error's message in an error box.
    void ReportException(QWidget* pParent, const std::exception& pError);

    static TRovanApplication* Instance();

private:
    TDialogHook FDialogHook;
};

// Shows an error or information box through the application (a plain message box when
// the application is not a TRovanApplication).
void ShowErrorDialog(QWidget* pParent, const QString& pText);
void ShowInfoDialog(QWidget* pParent, const QString& pText);

// Runs an event handler and reports whatever it throws in the standard error report,
// so that no exception ever reaches the event loop.
template <typename F> void RunGuarded(QWidget* pParent, F&& pHandler) {
    try {
        pHandler();
    } catch (const std::exception& e) {
        if (auto* app = TRovanApplication::Instance())
            app->ReportException(pParent, e);
        else
            ShowErrorDialog(pParent, QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorDialog(pParent, QStringLiteral("Unknown error"));
    }
}

// Connects a control's signal to a window's event handler, run under RunGuarded: the
// one way both windows wire their controls.
template <typename TSender, typename TSignal, typename TWindow>
void ConnectGuarded(TSender* pSender, TSignal pSignal, TWindow* pWindow,
                    void (TWindow::*pHandler)()) {
    QObject::connect(pSender, pSignal, pWindow,
                     [pWindow, pHandler] { RunGuarded(pWindow, [&] { (pWindow->*pHandler)(); }); });
}

// Reads a program's command line as every program of the set does: --help and --version
// (the version the About box shows) print to the standard output and end with status 0;
// a wrong option prints the reason and the usage to the error output and ends with
// status 2. -1 when the program goes on, else the status to end with.
int ParseProgramOptions(QCommandLineParser& pOptions, const QStringList& pArguments);

// The same before the application object exists, under a core application of pName that
// needs no window system: a program answers --help and --version, and refuses a wrong
// option, on a machine without a display. The parser keeps what it read.
int ParseProgramOptionsEarly(int& pArgc, char** pArgv, const QString& pName,
                             QCommandLineParser& pOptions);

// A wrong value of an option: the reason and the usage on the error output; returns 2.
int ProgramOptionError(const QCommandLineParser& pOptions, const QString& pMessage);
