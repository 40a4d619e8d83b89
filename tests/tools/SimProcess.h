// rovan-gateway-sim started by a test as a child process, with what its READY line says.
#pragma once

#include "tools/gateway_sim/ChildProcess.h"

#include <cstdint>
#include <string>
#include <vector>

// How a program run to its end went.
struct TRun {
    int FStatus = -1; // exit status, -1 when it did not end normally
    std::string FOut;
    std::string FErr;
};

// Runs a program (its path first) to its end with no input, within pTimeoutMs.
TRun RunProgram(const std::vector<std::string>& pArgs, int pTimeoutMs = 30000);

// A program's output as its lines, without their line ends.
std::vector<std::string> Lines(const std::string& pText);

// A value of "key=value" among the blank-separated fields of a line.
std::string LineField(const std::string& pLine, const std::string& pKey);

// A loopback port that was free a moment ago (0 if none could be had): nothing listens
// there, so a connection is refused, and a program that cannot be told to take port 0 may
// take it.
uint16_t FreeLoopbackPort();

struct TSimProcess {
    TChildProcess FChild;
    std::string FModbusPort;
    int FFtpPort = 0;
    pid_t FFtpPid = 0;
    std::string FWorkDir;
    std::string FSerialLink; // the serial server's link; empty without one

    TSimProcess() = default;
    // Stops the program and removes the link's folder.
    ~TSimProcess();
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;

    // Starts the program with the arguments (the program path first) and reads its
    // READY and SETTINGS lines; false with pError when they do not come within 20 s.
    // Unless the arguments say otherwise, the serial server's link goes into a folder of
    // this test's own, so that tests running side by side never share a name.
    bool Start(std::vector<std::string> pArgs, std::string& pError);

private:
    std::string FLinkDir;
};
