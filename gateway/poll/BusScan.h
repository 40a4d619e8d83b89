// Finding gateways: which slave addresses answer on a serial line (at one rate and parity,
// or at each of a list), or which unit ids answer at a Modbus TCP host and port. Each probe
// is one read of the firmware register with a short time-out; a device that answers with
// an exception has answered too, but for the gateway's own 10 and 11 over TCP, which say
// that no device answers behind it. Broadcast (0) is never probed: nobody answers it.
//
// A scan runs on the caller's thread and may be cancelled from any other: the cancel ends
// a probe's wait at once and the scan before its next probe.
#pragma once

#include "gateway/poll/GatewayPoll.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct TScanSettings {
    bool FSerial = false;
    // Over TCP.
    std::string FHost;
    uint16_t FPort = 502;
    // Over serial: the port and each rate and parity to try (the first pair first).
    std::string FSerialPort;
    std::vector<TBaudRate> FRates{br115200};
    std::vector<TParityScheme> FParities{psNone};
    // The addresses tried, both included; 0 is skipped.
    uint8_t FFirst = 1;
    uint8_t FLast = MaxSlaveAddress;
    // The wait for each answer; 0: DefaultScanTimeOutMs of the transport.
    uint32_t FTimeOutMs = 0;
    // The register read: the firmware version at the head of meter 1's block.
    uint16_t FRegister = 0;
    // The probes' traffic, on the scanning thread; none: nothing is copied.
    TTrafficObserver FTraffic;
};

inline constexpr uint32_t DefaultSerialScanTimeOutMs = 200;
inline constexpr uint32_t DefaultTcpScanTimeOutMs = 500;

// One device that answered.
struct TScanFound {
    uint8_t FAddress = 0;
    // Serial only.
    TBaudRate FRate = br115200;
    TParityScheme FParity = psNone;
    // An exception answer (FExceptionCode) instead of the register.
    bool FException = false;
    uint8_t FExceptionCode = 0;
    // Over TCP, exception 10 or 11: the gateway answered for this unit id that no device
    // is behind it. Such an answer is listed, never counted as a device found.
    bool FNoDevice = false;
    uint16_t FFirmware = 0;
    double FAnswerMs = 0;
};

struct TScanProgress {
    size_t FDone = 0;
    size_t FTotal = 0;
    // The probe just made.
    uint8_t FAddress = 0;
    TBaudRate FRate = br115200;
    TParityScheme FParity = psNone;
};

enum EScanEnd : uint8_t {
    snCompleted, // every probe made
    snCancelled, // stopped by Cancel
    snFailed,    // the port or the host could not be used (FError)
};

struct TScanReport {
    EScanEnd FEnd = snCompleted;
    // The devices that answered.
    std::vector<TScanFound> FFound;
    // The unit ids the gateway answered for with no device behind them (FNoDevice).
    std::vector<TScanFound> FNoDevice;
    size_t FProbes = 0;
    std::string FError;
};

// Probes a scan makes: addresses times rate and parity pairs (one pair over TCP).
size_t ScanProbeCount(const TScanSettings& pSettings);
// The longest a probe that gets no answer takes, for an estimate of the whole scan.
std::chrono::milliseconds ScanProbeTime(const TScanSettings& pSettings);

class TBusScan {
public:
    // Runs on the scanning thread after every probe: the progress, and what answered (or
    // nothing).
    using TProgressEvent = std::function<void(const TScanProgress&, const TScanFound*)>;

    explicit TBusScan(TScanSettings pSettings) : FSettings(std::move(pSettings)) {}

    // Runs the whole scan on the calling thread.
    TScanReport Run(const TProgressEvent& pProgress = {});
    // Any thread: the probe under way stops waiting and the scan ends.
    void Cancel();
    bool Cancelled() const { return FCancel.load(); }

private:
    TScanReport RunSerial(const TProgressEvent& pProgress);
    TScanReport RunTcp(const TProgressEvent& pProgress);

    TScanSettings FSettings;
    std::atomic<bool> FCancel{false};
    // The transport of the probes under way, for Cancel.
    std::mutex FLock;
    TModbusTcpClient* FTcpClient = nullptr;
    TSerialPollTransport* FSerialTransport = nullptr;
};
