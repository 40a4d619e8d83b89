// Renders the windows of both programs to PNG files offscreen, so that their look can
// be reviewed without a desktop: rovan_screenshots OUTPUT_FOLDER
#include "Config_ROVAN/main.h"
#include "desktop/FormAbout.h"
#include "desktop/ProgramSettings.h"
#include "desktop/RovanApplication.h"
#include "tests/screenshots/SaveWindow.h"

#include <QDir>
#include <QTest>

#include <cstdio>

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.ApplyCarbonStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);
    bool ok = true;
    TProgramSettings settings;

    TForm1 config(settings);
    ok &= SaveWindow(config, folder, QStringLiteral("config_rovan_empty"));
    // As after a read of the sample settings.
    std::string error;
    TSettingsFile sample;
    sample.SetLines({"CONFIG_VERSION=1.7", "HDLC_ADDR_1=17", "ENABLED_1=-1", "BAUDRATE_1=115200",
                     "METER_PASSWORD_1=1234", "HDLC_ADDR_2=18", "ENABLED_2=-1", "MB_SLAVE_ID=1",
                     "MB_BAUDRATE=19200", "MB_PARITY=E", "MB_SERIAL_MODE=RS 485",
                     "MBTCP_IP=192.168.1.50", "MBTCP_GATEWAY=192.168.1.1",
                     "MBTCP_IDLE_TIMEOUT=60"});
    const_cast<TSettingsFile&>(config.Config()) = sample;
    config.DataToControls();
    ok &= SaveWindow(config, folder, QStringLiteral("config_rovan_loaded_disabled"));

    TAboutBox about(nullptr, QStringLiteral("Configurazione ROVAN - Versione "), settings.Copyright,
                    settings.SupportEmail);
    ok &= SaveWindow(about, folder, QStringLiteral("about_box"));
    return ok ? 0 : 1;
}
