// The gateway's FTP session as Config_ROVAN's own settings give it (user, password, port,
// time-outs): the window and rovan-config start every transfer from here.
#pragma once

#include "desktop/ProgramSettings.h"
#include "gateway/settings/FtpTransfer.h"

#include <string>

TFtpSessionSettings FtpSessionSettings(const TProgramSettings& pProgram, std::string pHost);
