// Line settings, framing and role of a serial Modbus connection. The ordinals of
// these enumerations index the conversion tables below, so their order is fixed.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

enum TBaudRate : uint8_t {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000,
    brCustom
};

enum TConnectionMode : uint8_t { cmClient, cmServer, cmMonitor };

// What the worker thread of a connection is doing, for tests and tools that must not race
// with it: none (closed), busy, idle (waiting for work in client mode, for the first
// character of a frame in server and monitor modes), or waiting for a synchronous call
// on the main thread.
enum TWorkerState : uint8_t { wsNone, wsBusy, wsIdle, wsWaitingForMainThread };

enum TDataBits : uint8_t { db7, db8 };

enum TFlowControl : uint8_t { fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr };

// A set of flow-control schemes, for checks of the form "the flow control is one of".
class TFlowControls {
public:
    constexpr TFlowControls() = default;
    constexpr TFlowControls(std::initializer_list<TFlowControl> AItems) {
        for (TFlowControl item : AItems)
            FBits = static_cast<uint8_t>(FBits | (1u << item));
    }
    constexpr bool Contains(TFlowControl AItem) const { return (FBits & (1u << AItem)) != 0; }

private:
    uint8_t FBits = 0;
};

enum TParityScheme : uint8_t { psNone, psOdd, psEven };

enum TStopBits : uint8_t { sb1, sb2 };

enum TTransmissionMode : uint8_t { tmRTU, tmASCII };

// Attempts per transaction, 1 to 4294967295.
using TMaxRetries = uint32_t;

// The wait for data that never ends on its own.
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// A port name such as "/dev/ttyUSB0".
using TSerialPort = std::string;

// Bits per second of each standard rate; brCustom takes the connection's custom rate.
inline constexpr std::array<uint32_t, 15> CBaudRates = {110,   300,   600,    1200,   2400,
                                                        4800,  9600,  14400,  19200,  38400,
                                                        56000, 57600, 115200, 128000, 256000};

inline constexpr std::array<uint8_t, 2> CDataBits = {7, 8};

// Stop bits as counted when a character time is computed.
inline constexpr std::array<uint8_t, 2> CStopBitCounts = {1, 2};
