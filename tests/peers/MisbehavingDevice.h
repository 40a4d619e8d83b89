// Serial devices that misbehave as devices in the field do, on the master end of a pty
// pair, each on a thread of its own until destroyed: one whose adapter is pulled in the
// middle of a reply, one that sends noise without a pause. Every wait is bounded.
#pragma once

#include "PtyPair.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A serial device on the master end of a pty that misbehaves on a thread of its own
// until it is destroyed: every wait is bounded, so it always ends.
class TMisbehavingDevice {
public:
    enum TKind { dkVanishesMidReply, dkNeverQuiet };

    explicit TMisbehavingDevice(TKind pKind)
        : FThread([this, pKind] { pKind == dkVanishesMidReply ? Vanish() : Babble(); }) {}
    ~TMisbehavingDevice() {
        FStop = true;
        FThread.join();
    }
    const std::string& Port() const { return FLine.SlaveName(); }

private:
    // Reads the query, sends the first bytes of a reply, then the adapter is pulled.
    void Vanish() {
        pollfd item{FLine.Master(), POLLIN, 0};
        for (int i = 0; i < 500 && !FStop; ++i) {
            if (::poll(&item, 1, 10) == 1) {
                uint8_t query[300];
                [[maybe_unused]] const ssize_t count = ::read(FLine.Master(), query, sizeof query);
                const uint8_t partial[] = {0x01, 0x03, 0x14, 0x00};
                [[maybe_unused]] const ssize_t sent =
                    ::write(FLine.Master(), partial, sizeof partial);
                ::usleep(5000);
                break;
            }
        }
        FLine.CloseMaster();
    }
    // Noise without a pause, for as long as the test lasts.
    void Babble() {
        const std::vector<uint8_t> noise(64, 0x55);
        while (!FStop) {
            pollfd item{FLine.Master(), POLLOUT, 0};
            if (::poll(&item, 1, 10) == 1) [[maybe_unused]]
                const ssize_t sent = ::write(FLine.Master(), noise.data(), noise.size());
            ::usleep(1000);
        }
    }

    TPtyPair FLine;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
