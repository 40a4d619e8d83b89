// A program started by ours with its standard input and output (and, on request, its
// error output) on pipes: line reads with a time-out, and a bounded stop by pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TChildProcess {
public:
    TChildProcess() = default;
    // Stops the program if it still runs (Terminate with a short grace).
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts pArgs[0] (a path, not looked up in PATH) with the arguments, with every
    // signal unblocked and at its default action. The error output goes to ours unless
    // pCaptureStderr. With pOwnProcessGroup a Ctrl-C on the terminal does not reach it, so
    // that its parent alone decides when it stops. Throws std::runtime_error.
    void Start(const std::vector<std::string>& pArgs, bool pCaptureStderr = false,
               bool pOwnProcessGroup = false);

    pid_t Pid() const { return FPid; }
    bool Running() const { return FPid > 0; }
    int StdoutFd() const { return FStdout; }

    // One line of standard output without its line end. False on time-out, or when
    // the output ended with no complete line left (a last unterminated piece is a line).
    bool ReadLine(std::string& pLine, int pTimeoutMs);
    // Takes whatever output has arrived into the line buffer without waiting; false when
    // the output has ended.
    bool Pump();
    // Reads both outputs to their end, within pTimeoutMs; false on time-out.
    bool ReadAll(std::string& pStdout, std::string& pStderr, int pTimeoutMs);

    // Writes to its standard input; false when it cannot take the whole text.
    bool WriteStdin(const std::string& pText);
    // Ends our side of its standard input.
    void CloseStdin();
    // Waits up to pTimeoutMs for the exit; true with the wait status.
    bool Wait(int pTimeoutMs, int& pStatus);
    // SIGTERM, up to pGraceMs for the exit, then SIGKILL; returns the wait status.
    int Terminate(int pGraceMs);

private:
    void CloseFd(int& pFd);

    pid_t FPid = -1;
    int FStdin = -1;
    int FStdout = -1;
    int FStderr = -1;
    bool FStdoutEnded = false;
    std::string FBuffer;
};
