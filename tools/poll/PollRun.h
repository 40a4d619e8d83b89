// rovan-poll's run, apart from its command line: the choices checked into what a run
// needs, the polls with their output and log, and the bus scan. The program's main only
// reads the command line and takes the signals; tests run these in their own process,
// with a descriptor of theirs in place of the signals and of the standard output.
#pragma once

#include "common/ModbusProtocol.h"
#include "gateway/poll/GatewayPoll.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"
#include "serial_link/SerialTypes.h"
#include "tools/poll/PollOutput.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// The command line as CLI11 reads it: the texts still unchecked, and whether the options
// whose absence means something of its own were given.
struct TPollCommandLine {
    std::string FHost = "192.168.1.50";
    uint16_t FPort = 502;
    int FMeter = 1;
    bool FFloat32 = false;
    bool FMKMB = false;
    std::string FSequence;
    int FInterval = 2;
    int FCount = 1;
    std::string FFormat = "table";
    bool FLeaveOpen = false;
    uint32_t FTimeout = 15000;
    std::string FDecimalPoint;
    std::string FMapFile;
    std::string FLogFile;
    std::string FSerialPort;
    std::string FBaud = DefaultSerialPollRate;
    std::string FParity = "none";
    // "silence", "length", or empty: length when polling repeatedly, else silence.
    std::string FFraming;
    std::string FSlaves;
    std::string FUnits;
    bool FTrace = false;
    bool FScan = false;
    std::string FScanRange = "1-247";
    bool FScanSweep = false;
    uint32_t FScanTimeout = 0;
    bool FSequenceGiven = false;
    bool FDecimalPointGiven = false;
    bool FScanRangeGiven = false;
    bool FScanTimeoutGiven = false;
};

// What a run polls or scans, and how: checked, every text read.
struct TPollOptions {
    bool FSerial = false;
    std::string FHost;
    uint16_t FPort = 502;
    bool FLeaveOpen = false;
    uint32_t FTimeout = 15000;
    std::string FSerialPort;
    TBaudRate FRate = br115200;
    TParityScheme FParity = psNone;
    // As on the command line: "silence", "length", or empty for the run's own choice.
    std::string FFraming;
    // The TCP unit ids or serial slave addresses polled in turn; never empty.
    std::vector<uint8_t> FAddresses{0};
    int FMeter = 1;
    EMapType FMapType = mpNormal;
    // The MKMB map has no 32-bit copy and one byte sequence: both already applied.
    bool FFloat32 = false;
    EByteSequence FSequence = BS_1_0_3_2;
    int FInterval = 2;
    int FCount = 1;
    TOutputFormat FFormat = ofTable;
    // The table's separator (the locale's unless given), and that of the exact values of
    // CSV and JSON ('.' unless given).
    std::string FDecimalPoint = ".";
    std::string FExactDecimalPoint = ".";
    // Empty: looked for as Test_ROVAN looks for it.
    std::string FMapFile;
    std::string FLogFile;
    bool FTrace = false;
    bool FScan = false;
    uint8_t FScanFirst = 1;
    uint8_t FScanLast = MaxSlaveAddress;
    bool FScanSweep = false;
    uint32_t FScanTimeout = 0;
};

// The command line's checks, in the program's order; false with the reason that the
// usage error gives. The locale is read for its separator only when none was given.
bool CheckPollOptions(const TPollCommandLine& pLine, TPollOptions& pOptions, std::string& pError);

// The polls, pOptions.FCount of each address (0: until stopped), their output on pOutFd,
// the failures and --trace's lines on the error output; returns the exit status.
// pSignalFd is read as a signalfd of SIGINT, SIGTERM and SIGHUP: a SIGHUP reopens the
// log, anything else readable ends the run after the poll in progress.
int RunPoll(const TPollOptions& pOptions, int pSignalFd, int pOutFd = STDOUT_FILENO);

// --scan: the devices that answer, on pOutFd as they do, the counts on the error output;
// returns the exit status. pSignalFd as for RunPoll.
int RunScanFromOptions(const TPollOptions& pOptions, int pSignalFd, int pOutFd = STDOUT_FILENO);
