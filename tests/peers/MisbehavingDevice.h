// Serial devices that misbehave as devices in the field do, on the master end of a pty
// pair, each on a thread of its own until destroyed: one whose adapter is pulled in the
// middle of a reply, one that sends noise without a pause, one that answers every read
// of holding registers correctly and lets a stray byte follow 2 ms after the reply
// (within the line's silence). Every wait is bounded.
#pragma once

#include "serial_link/Checksums.h"
#include "tests/peers/PtyPair.h"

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
    enum TKind { dkVanishesMidReply, dkNeverQuiet, dkStrayByteAfterReply };

    explicit TMisbehavingDevice(TKind pKind)
        : FThread([this, pKind] {
              switch (pKind) {
              case dkVanishesMidReply:
                  Vanish();
                  break;
              case dkNeverQuiet:
                  Babble();
                  break;
              case dkStrayByteAfterReply:
                  AnswerWithAStrayByte();
                  break;
              }
          }) {}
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

    // Answers each 8-byte read of holding registers (function 3) with registers that
    // hold their own index (the first 0x0107), then a stray byte 2 ms later.
    void AnswerWithAStrayByte() {
        std::vector<uint8_t> query;
        while (!FStop) {
            pollfd item{FLine.Master(), POLLIN, 0};
            if (::poll(&item, 1, 10) != 1)
                continue;
            uint8_t bytes[64];
            const ssize_t count = ::read(FLine.Master(), bytes, sizeof bytes);
            if (count <= 0)
                return;
            query.insert(query.end(), bytes, bytes + count);
            if (query.size() < 8)
                continue;
            const uint16_t registers = static_cast<uint16_t>(query[4] << 8 | query[5]);
            std::vector<uint8_t> reply{query[0], 0x03, static_cast<uint8_t>(2 * registers)};
            for (uint16_t r = 0; r < registers; ++r) {
                const uint16_t value = r == 0 ? 0x0107 : r;
                reply.push_back(static_cast<uint8_t>(value >> 8));
                reply.push_back(static_cast<uint8_t>(value));
            }
            const uint16_t crc = ComputeCRC16(reply);
            reply.push_back(static_cast<uint8_t>(crc & 0xFF));
            reply.push_back(static_cast<uint8_t>(crc >> 8));
            query.clear();
            [[maybe_unused]] const ssize_t sent =
                ::write(FLine.Master(), reply.data(), reply.size());
            ::usleep(2000);
            // Not 0x00: a frame followed by a zero byte still passes its CRC check (the CRC
            // register after the low CRC byte is the high byte, and the 0x00 matches).
            const uint8_t stray = 0x55;
            [[maybe_unused]] const ssize_t strayed = ::write(FLine.Master(), &stray, 1);
        }
    }

    TPtyPair FLine;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
