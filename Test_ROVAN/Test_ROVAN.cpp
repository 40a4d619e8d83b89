// Test_ROVAN: polls the ROVAN gateway's registers and shows every decoded value.
//
// Optional start-up options only pre-fill fields (for trying the program against the
// simulated gateway): --host ADDRESS, --port PORT, --serial-port DEVICE. Without them the
// window starts with its own defaults.
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "main.h"
#include "ui_main.h"

#include <QCommandLineParser>

int main(int argc, char** argv) {
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Test ROVAN"));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Gateway address."),
                                  QStringLiteral("address"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Modbus TCP port."),
                                  QStringLiteral("port"));
    const QCommandLineOption serialPort(QStringLiteral("serial-port"),
                                        QStringLiteral("Serial port device."),
                                        QStringLiteral("device"));
    options.addOptions({host, port, serialPort});
    // Read before any window system is asked for: --help, --version and a wrong option
    // answer on a machine without a display.
    if (const int status =
            ParseProgramOptionsEarly(argc, argv, QStringLiteral("Test_ROVAN"), options);
        status >= 0)
        return status;
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Test_ROVAN"));

    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    TForm1 form(LoadProgramSettings(QStringLiteral("Test_ROVAN"), false));
    // The fields of the last run; the options below still win over them.
    form.RememberFields(QStringLiteral("Test_ROVAN"));
    if (options.isSet(host))
        form.Controls()->edtIPAddress->setText(options.value(host));
    if (options.isSet(port))
        form.Controls()->PortEdit->setText(options.value(port));
    if (options.isSet(serialPort))
        form.Controls()->SerialPortEdit->setText(options.value(serialPort));
    form.show();
    return application.exec();
}
