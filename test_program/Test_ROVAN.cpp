// Test_ROVAN: polls the ROVAN gateway's registers and shows every decoded value.
#include "ProgramSettings.h"
#include "RovanApplication.h"
#include "main.h"

int main(int argc, char** argv) {
    TRovanApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Test_ROVAN"));
    // Without the style the default look stays.
    application.ApplyCarbonStyle();
    TForm1 form(LoadProgramSettings(QStringLiteral("Test_ROVAN"), false));
    form.show();
    return application.exec();
}
