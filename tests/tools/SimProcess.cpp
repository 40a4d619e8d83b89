/*
 * Starts the programs under test as child processes and turns what they print into values. A
 * simulator stays running: its start blocks until the READY and SETTINGS lines have come, in that
 * order, and the ports, pid and paths are taken from the first. Any other program is read to its
 * end and handed back as exit status and text.
 */
#include "tests/tools/SimProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 makes the kernel choose; getsockname writes its choice back into address.
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

std::vector<std::string> Lines(const std::string& pText) {
    std::vector<std::string> lines;
    std::istringstream in(pText);
    // "a\nb\n" gives two lines, not three, and empty text gives none.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string LineField(const std::string& pLine, const std::string& pKey) {
    std::istringstream fields(pLine);
    std::string field;
    // The key must open the field: "ftp_port" matches "ftp_port=2121" and yields "2121". The first
    // match wins.
    while (fields >> field)
        if (field.rfind(pKey + "=", 0) == 0)
            return field.substr(pKey.size() + 1);
    return {};
}

TSimProcess::~TSimProcess() {
    // The program ends before the folder holding its link is removed.
    if (FChild.Running())
        FChild.Terminate(5000);
    if (!FLinkDir.empty()) {
        std::error_code error;
        fs::remove_all(FLinkDir, error);
    }
}

bool TSimProcess::Start(std::vector<std::string> pArgs, std::string& pError) {
    bool linkGiven = false;
    for (const auto& arg : pArgs)
        linkGiven = linkGiven || arg == "--serial-link" || arg == "--no-serial";
    if (!linkGiven) {
        std::string pattern = (fs::temp_directory_path() / "rovan-sim-tty.XXXXXX").string();
        // mkdtemp fills in the X's in place, so pattern then holds the real folder name.
        if (!::mkdtemp(pattern.data())) {
            pError = "cannot create a folder for the serial link";
            return false;
        }
        FLinkDir = pattern;
        pArgs.push_back("--serial-link");
        pArgs.push_back(FLinkDir + "/ttyROVAN");
    }
    FChild.Start(pArgs);
    std::string line;
    if (!FChild.ReadLine(line, 20000) || line.rfind("READY ", 0) != 0) {
        pError = "no READY line: " + line;
        return false;
    }
    FModbusPort = LineField(line, "modbus_tcp_port");
    // A missing field reads as empty, which atoi turns into 0.
    FFtpPort = std::atoi(LineField(line, "ftp_port").c_str());
    FFtpPid = std::atoi(LineField(line, "ftp_pid").c_str());
    FWorkDir = LineField(line, "workdir");
    FSerialLink = LineField(line, "serial_link");
    if (!FChild.ReadLine(line, 5000) || line.rfind("SETTINGS ", 0) != 0) {
        pError = "no SETTINGS line: " + line;
        return false;
    }
    return true;
}

TRun RunProgram(const std::vector<std::string>& pArgs, int pTimeoutMs) {
    TRun run;
    TChildProcess child;
    child.Start(pArgs, true);
    child.CloseStdin();
    const bool ended = child.ReadAll(run.FOut, run.FErr, pTimeoutMs);
    int status = 0;
    // A time-out or death by signal leaves FStatus at -1.
    if (ended && child.Wait(5000, status) && WIFEXITED(status))
        run.FStatus = WEXITSTATUS(status);
    return run;
}
