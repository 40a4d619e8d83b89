// A pseudo-terminal pair as a serial line for tests and benchmarks: programs open the
// slave end by name, the peer sits on the master end.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

class TPtyPair {
public:
    TPtyPair() {
        char name[256] = {};
        if (::openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        FSlaveName = name;
        // A program the test starts must not hold the line open: closing the master here
        // has to hang the line up.
        ::fcntl(FMaster, F_SETFD, FD_CLOEXEC);
        ::fcntl(FSlave, F_SETFD, FD_CLOEXEC);
        // Raw from the start: a fresh pty echoes and rewrites line ends.
        termios settings{};
        tcgetattr(FSlave, &settings);
        cfmakeraw(&settings);
        tcsetattr(FSlave, TCSANOW, &settings);
    }
    ~TPtyPair() {
        CloseMaster();
        ::close(FSlave);
    }
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;

    int Master() const { return FMaster; }
    // The device goes away: whoever has the slave end open sees the line hang up.
    void CloseMaster() {
        if (FMaster >= 0)
            ::close(FMaster);
        FMaster = -1;
    }
    int Slave() const { return FSlave; }
    const std::string& SlaveName() const { return FSlaveName; }

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FSlaveName;
};
