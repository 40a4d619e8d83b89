// Config_ROVAN: reads, edits and writes back the ROVAN gateway's settings over FTP.
//
// Optional start-up options only pre-fill settings (for trying the program against the
// simulated gateway): --host ADDRESS fills the address field, --ftp-port PORT replaces
// the FTP port setting for this run. Without them the window starts as it always does.
#include "Config_ROVAN/main.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "ui_main.h"

#include <QCommandLineParser>

#include <sys/prctl.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The program holds the gateway's FTP password and the meters' passwords: no core
    // dump may write them out and no other process of the user may read its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Configurazione ROVAN"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Gateway address."),
                                  QStringLiteral("address"));
    const QCommandLineOption ftpPort(QStringLiteral("ftp-port"),
                                     QStringLiteral("FTP port of the gateway."),
                                     QStringLiteral("port"));
    // For the tests: prints what the kernel reports for this process and ends.
    QCommandLineOption dumpable(QStringLiteral("print-dumpable"),
                                QStringLiteral("Print the process's dumpable flag."));
    dumpable.setFlags(QCommandLineOption::HiddenFromHelp);
    options.addOptions({host, ftpPort, dumpable});
    // Read before any window system is asked for: --help, --version and a wrong option
    // answer on a machine without a display.
    if (const int status =
            ParseProgramOptionsEarly(argc, argv, QStringLiteral("Config_ROVAN"), options);
        status >= 0)
        return status;
    if (options.isSet(dumpable)) {
        std::printf("%d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        return 0;
    }
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Config_ROVAN"));

    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    const TProgramSettings settings = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    int port = 0;
    if (options.isSet(ftpPort)) {
        bool ok = false;
        port = options.value(ftpPort).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return ProgramOptionError(options, QStringLiteral("the FTP port is 1-65535"));
    }
    TForm1 form(settings);
    // For this run only: the program's settings keep their port.
    if (port != 0)
        form.SetFtpPortOverride(port);
    if (options.isSet(host))
        form.Controls()->IPAddressEdit->setText(options.value(host));
    form.show();
    return application.exec();
}
