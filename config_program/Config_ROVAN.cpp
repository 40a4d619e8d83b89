// Config_ROVAN: reads, edits and writes back the ROVAN gateway's settings over FTP.
//
// Optional start-up options only pre-fill settings (for trying the program against the
// simulated gateway): --host ADDRESS fills the address field, --ftp-port PORT replaces
// the FTP port setting for this run. Without them the window starts as it always does.
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "main.h"
#include "ui_main.h"

#include <QCommandLineParser>

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Config_ROVAN"));
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Configurazione ROVAN"));
    options.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Gateway address."),
                                  QStringLiteral("address"));
    const QCommandLineOption ftpPort(QStringLiteral("ftp-port"),
                                     QStringLiteral("FTP port of the gateway."),
                                     QStringLiteral("port"));
    options.addOptions({host, ftpPort});
    options.process(application);

    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    TProgramSettings settings = LoadProgramSettings(QStringLiteral("Config_ROVAN"), true);
    if (options.isSet(ftpPort)) {
        bool ok = false;
        const int port = options.value(ftpPort).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            options.showHelp(2);
        settings.FtpPort = port;
    }
    TForm1 form(settings);
    if (options.isSet(host))
        form.Controls()->IPAddressEdit->setText(options.value(host));
    form.show();
    return application.exec();
}
