// Config_ROVAN: reads, edits and writes back the ROVAN gateway's settings over FTP.
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "main.h"

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Config_ROVAN"));
    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    TForm1 form(LoadProgramSettings(QStringLiteral("Config_ROVAN"), true));
    form.show();
    return application.exec();
}
