// A save's account for whoever looks after the gateway, in the program's log (the user
// sees only the outcome): what was replaced and how, what could not be read back, what
// was left behind.
#pragma once

#include "gateway/settings/SettingsTransfer.h"

#include <string>

void LogSave(const std::string& pHost, const std::string& pFile,
             const TSettingsSaveOutcome& pOutcome);
