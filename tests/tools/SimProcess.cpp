#include "SimProcess.h"

#include <cstdlib>
#include <sstream>

std::string LineField(const std::string& pLine, const std::string& pKey) {
    std::istringstream fields(pLine);
    std::string field;
    while (fields >> field)
        if (field.rfind(pKey + "=", 0) == 0)
            return field.substr(pKey.size() + 1);
    return {};
}

bool TSimProcess::Start(const std::vector<std::string>& pArgs, std::string& pError) {
    FChild.Start(pArgs);
    std::string line;
    if (!FChild.ReadLine(line, 20000) || line.rfind("READY ", 0) != 0) {
        pError = "no READY line: " + line;
        return false;
    }
    FModbusPort = LineField(line, "modbus_tcp_port");
    FFtpPort = std::atoi(LineField(line, "ftp_port").c_str());
    FFtpPid = std::atoi(LineField(line, "ftp_pid").c_str());
    FWorkDir = LineField(line, "workdir");
    if (!FChild.ReadLine(line, 5000) || line.rfind("SETTINGS ", 0) != 0) {
        pError = "no SETTINGS line: " + line;
        return false;
    }
    return true;
}
