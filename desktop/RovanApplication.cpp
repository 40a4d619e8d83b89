/*
 * Gives the programs their look, their message boxes and their command line answers. Error reports
 * and both dialog helpers end in ShowDialog when the running application is a TRovanApplication,
 * so one installed hook catches them; otherwise a plain message box appears. Command line parsing
 * returns a status instead of exiting, and works on given arguments or, in the early form, under a
 * short-lived core application.
 */
#include "desktop/RovanApplication.h"

#include "common/Commons.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>

TRovanApplication::TRovanApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // A file size limit (ulimit -f) makes a write fail with EFBIG, reported as any failed
    // write, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // The style sheet lives in this static library: register its resources explicitly.
    Q_INIT_RESOURCE(rovan);
}

TRovanApplication* TRovanApplication::Instance() {
    // Null both when no application object exists and when it is of another class, such as a plain
    // QCoreApplication; callers must test it.
    return dynamic_cast<TRovanApplication*>(QCoreApplication::instance());
}

// The sheet is read and checked before anything is changed, so false leaves the look untouched. A
// missing Fusion style is no failure: palette and sheet are still applied. The application takes
// ownership of the style object.
bool TRovanApplication::ApplyCarbonStyle() {
    QFile sheet(QStringLiteral(":/rovan/Carbon.qss"));
    if (!sheet.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QString text = QString::fromUtf8(sheet.readAll());
    if (text.isEmpty())
        return false;
    // Fusion draws every control from the palette and style sheet alike on every desktop.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        setStyle(fusion);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2B, 0x2E, 0x33));
    palette.setColor(QPalette::WindowText, QColor(0xE6, 0xE8, 0xEB));
    palette.setColor(QPalette::Base, QColor(0x1E, 0x20, 0x24));
    palette.setColor(QPalette::AlternateBase, QColor(0x25, 0x28, 0x2D));
    palette.setColor(QPalette::Text, QColor(0xE6, 0xE8, 0xEB));
    palette.setColor(QPalette::Button, QColor(0x3A, 0x3F, 0x46));
    palette.setColor(QPalette::ButtonText, QColor(0xE6, 0xE8, 0xEB));
    palette.setColor(QPalette::Highlight, QColor(0x25, 0x63, 0xC9));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3F, 0x46));
    palette.setColor(QPalette::ToolTipText, QColor(0xE6, 0xE8, 0xEB));
    // The calls above set a colour for every colour group, so these overrides for disabled
    // controls must come after them or be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x86, 0x8D, 0x96));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x86, 0x8D, 0x96));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x86, 0x8D, 0x96));
    setPalette(palette);
    setStyleSheet(text);
    return true;
}

void TRovanApplication::ShowDialog(QWidget* pParent, TDialogKind pKind, const QString& pText) {
    if (FDialogHook) {
        FDialogHook(pKind, pText);
        return;
    }
    QMessageBox box(
        pKind == TDialogKind::dkError ? QMessageBox::Critical : QMessageBox::Information,
        pKind == TDialogKind::dkError ? QStringLiteral("Errore") : QStringLiteral("Informazione"),
        pText, QMessageBox::Ok, pParent);
    // Runs a nested event loop: the call returns once the box is closed, and other events may be
    // handled meanwhile.
    box.exec();
}

void TRovanApplication::ReportException(QWidget* pParent, const std::exception& pError) {
    ShowDialog(pParent, TDialogKind::dkError, QString::fromUtf8(pError.what()));
}

namespace {

// The fallback needs no TRovanApplication, but it also knows no hook, so its box blocks until
// closed.
void Show(QWidget* pParent, TDialogKind pKind, const QString& pText) {
    if (auto* app = TRovanApplication::Instance()) {
        app->ShowDialog(pParent, pKind, pText);
        return;
    }
    if (pKind == TDialogKind::dkError)
        QMessageBox::critical(pParent, QStringLiteral("Errore"), pText);
    else
        QMessageBox::information(pParent, QStringLiteral("Informazione"), pText);
}

} // namespace

void ShowErrorDialog(QWidget* pParent, const QString& pText) {
    Show(pParent, TDialogKind::dkError, pText);
}

void ShowInfoDialog(QWidget* pParent, const QString& pText) {
    Show(pParent, TDialogKind::dkInformation, pText);
}

// Needs a living application object for the file path. The message is passed as an argument, not
// as the format, so a percent sign typed by the user prints as it is.
int ProgramOptionError(const QCommandLineParser& pOptions, const QString& pMessage) {
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(program), qPrintable(pMessage),
                 qPrintable(pOptions.helpText()));
    return 2;
}

int ParseProgramOptionsEarly(int& pArgc, char** pArgv, const QString& pName,
                             QCommandLineParser& pOptions) {
    // Destroyed on return, which leaves room for the real application object, as Qt allows one at
    // a time. Parsing must happen while it lives, because the program's name is read through it.
    QCoreApplication reading(pArgc, pArgv);
    reading.setApplicationName(pName);
    return ParseProgramOptions(pOptions, reading.arguments());
}

// Adds the help and version options itself, so call it once for a given parser.
int ParseProgramOptions(QCommandLineParser& pOptions, const QStringList& pArguments) {
    const QCommandLineOption help = pOptions.addHelpOption();
    const QCommandLineOption version = pOptions.addVersionOption();
    if (!pOptions.parse(pArguments))
        return ProgramOptionError(pOptions, pOptions.errorText());
    // Qt adds --help-all beside --help: the same text here.
    const bool helpAsked = pOptions.isSet(help) || pOptions.isSet(QStringLiteral("help-all"));
    // Help wins over version, and both come before the check for stray arguments: "--help extra"
    // prints the help and gives 0, while "extra" alone gives 2. An unknown option beside --help
    // has already ended in 2 above.
    if (helpAsked || pOptions.isSet(version)) {
        const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        const QString text = helpAsked ? pOptions.helpText()
                                       : program + QLatin1Char(' ') +
                                             QString::fromStdString(GetVersionStr("")) +
                                             QLatin1Char('\n');
        std::fputs(qPrintable(text), stdout);
        return 0;
    }
    if (!pOptions.positionalArguments().isEmpty())
        return ProgramOptionError(pOptions, QStringLiteral("unexpected argument ") +
                                                pOptions.positionalArguments().constFirst());
    return -1;
}
