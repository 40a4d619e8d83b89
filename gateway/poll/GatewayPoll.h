// One poll of the gateway's holding registers, over Modbus TCP or serial Modbus RTU: the
// transports under the reader (MeterReader.h). Both give the same result (PollOutcome.h);
// the window drives the TCP poll on its thread and the serial client through its own
// handlers (their names are the ones users of the program know), the tools use the
// transports below.
#pragma once

#include "gateway/poll/TrafficLog.h"
#include "gateway/registers/PollOutcome.h"
#include "modbus_tcp/ModbusTcpClient.h"
#include "serial_link/MainThreadDispatcher.h"
#include "serial_link/ModbusClient.h"
#include "serial_link/ModbusConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A request reads at most this many registers, one fewer than the protocol allows.
constexpr uint16_t MaxRegistersPerRequest = 124;

// ---- Modbus TCP ----

// Reads pCount registers from pBaseAddress in blocks of at most 124. The client's host
// and port are set by the caller. With pLeaveOpen the connection is kept between polls;
// a later poll (pFirstTime false) that finds it gone shows ConnectionLostText and stops.
// pFirstTime is cleared once the poll has begun. An exception reply or a missing answer
// ends the poll early but lets polling go on; the client reports exceptions through its
// OnResponseError.
TPollResult PollRegistersTCP(TModbusTcpClient& pClient, uint16_t pBaseAddress, uint16_t pCount,
                             bool pLeaveOpen, bool& pFirstTime);

// A host the client can try: an IPv4 address read strictly, or a host name
// ("999.1.1.1" and "010.0.0.1" are refused before any lookup).
bool IsUsableHost(const std::string& pHost);

// The client as the test program sets it up: no connect time-out of its own (bounded
// by the 15 s reply time-out), IPv4, no automatic connect, register numbers unchanged,
// unit 0, 100 ms wait slices.
void SetupPollClient(TModbusTcpClient& pClient);

// ---- serial Modbus RTU ----

struct TSerialRateChoice {
    const char* FText;
    TBaudRate FRate;
};
inline constexpr TSerialRateChoice SerialPollRates[] = {{"9600", br9600},
                                                        {"19200", br19200},
                                                        {"38400", br38400},
                                                        {"57600", br57600},
                                                        {"115200", br115200}};
inline constexpr const char* DefaultSerialPollRate = "115200";

struct TSerialParityChoice {
    const char* FText;
    TParityScheme FParity;
};
inline constexpr TSerialParityChoice SerialPollParities[] = {
    {"Even", psEven}, {"Odd", psOdd}, {"None", psNone}};
inline constexpr const char* DefaultSerialPollParity = "None";

// "38400", "Even": the texts of the lists above; "?" for a rate or parity not in them.
const char* RateText(TBaudRate pRate);
const char* ParityText(TParityScheme pParity);

// A parity by its name in any case: "none", "Even", "ODD"; false for anything else.
bool ReadParity(std::string_view pText, TParityScheme& pParity);

// Sets what every serial poll sets: the port, its rate and parity, one stop bit, and the
// gateway's slave address. Everything else keeps the connection's defaults.
void ConfigureSerialPoll(TModbusConnection& pConnection, TModbusClient& pClient,
                         const std::string& pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress);

// The result of a serial read of holding registers, as its reply handler receives it:
// the registers of a normal reply, else the outcome of what came instead (with the raw
// exception code).
TPollResult SerialReplyResult(const TTransactionInfo& pInfo, const TRegValues& pValues);

// The result of a serial port that could not be opened or set up: pError's text, and the
// system's error code where the link nested one inside it (0 when none).
TPollResult SerialPortFailedResult(const std::string& pPort, const std::exception& pError);

// ---- transports for the tools ----

// Settings of a transport beyond those it was made with, for the polls from now on; what
// is not given keeps its setting.
struct TTransportOptions {
    // How long a reply is awaited, in ms (over TCP the connection too).
    std::optional<uint32_t> FReplyTimeOutMs;
    // Serial: how many times a request is sent before it counts as unanswered.
    std::optional<uint32_t> FMaxRetries;
    // Serial: a reply ends as soon as its announced length has arrived with a good CRC,
    // instead of at the silence after it (the link's opt-in framing; off as the window
    // has it). A TCP reply always ends by its length.
    std::optional<bool> FEndReplyByLength;
};

class TPollTransport {
public:
    virtual ~TPollTransport() = default;
    // The device the next polls read: the TCP unit id or the serial slave address.
    virtual void SetAddress(uint8_t pAddress) = 0;
    virtual void SetOptions(const TTransportOptions& pOptions) = 0;
    virtual TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) = 0;
    // The rows of the traffic of the next polls go to pObserver, on the polling thread;
    // none: nothing is copied.
    virtual void SetTrafficObserver(TTrafficObserver pObserver) = 0;
};

class TTcpPollTransport final : public TPollTransport {
public:
    // pTimeOutMs bounds each reply (the window waits 15000 ms).
    TTcpPollTransport(const std::string& pHost, uint16_t pPort, bool pLeaveOpen,
                      uint32_t pTimeOutMs);
    void SetAddress(uint8_t pAddress) override { FClient.SetUnitID(pAddress); }
    void SetOptions(const TTransportOptions& pOptions) override;
    // A poll that finds the connection gone or cannot make one reports it; the next poll
    // connects anew.
    TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) override;

    // Where the next poll goes, and whether it keeps its connection open.
    void SetTarget(const std::string& pHost, uint16_t pPort, bool pLeaveOpen);
    // The next poll begins a new run: a kept-open connection is made, not expected.
    void BeginRun() { FFirstTime = true; }
    TModbusTcpClient& Client() { return FClient; }
    void SetTrafficObserver(TTrafficObserver pObserver) override;

private:
    TModbusTcpClient FClient;
    TTrafficRecorder FTraffic{false};
    bool FLeaveOpen;
    bool FFirstTime = true;
    // What the client's events said during the poll.
    std::optional<uint8_t> FExceptionCode;
};

class TSerialPollTransport final : public TPollTransport {
public:
    // The link as the window sets it; every other setting keeps the connection's default
    // (a reply is awaited 1000 ms). With pKeepOpen the port stays open from one poll to
    // the next (a repeated poll then costs no opening and no initial silence); a port
    // that fails is closed and opened again by the next poll.
    TSerialPollTransport(std::string pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress, bool pKeepOpen = false);
    ~TSerialPollTransport() override;
    void SetAddress(uint8_t pAddress) override { FSlaveAddress = pAddress; }
    // They hold from the next poll that opens the port.
    void SetOptions(const TTransportOptions& pOptions) override;
    // Opens the port unless it is open, queues one read and waits for its outcome;
    // without pKeepOpen the port is closed again before it returns, as the window closes
    // it after each reply.
    TPollResult Poll(uint16_t pBaseAddress, uint16_t pCount) override;
    // How long a read may take on this link before it counts as stuck: every attempt the
    // link makes, each with its send and reply time-outs, frame times and delays.
    std::chrono::milliseconds ReplyBound() const;
    // A port kept open is closed: the link's frame events are set only while it is.
    void SetTrafficObserver(TTrafficObserver pObserver) override;
    // A port kept open is closed; the next poll opens it again.
    void Close() { FConnection.Close(); }
    // The link as it stands, to look at (its settings are the options above).
    const TModbusConnection& Connection() const { return FConnection; }
    // Any thread: the poll waiting for its reply stops at once with poCancelled (the port
    // is closed, which ends the link's own wait), and so does every later one until
    // ResumeAfterCancel.
    void Cancel();
    void ResumeAfterCancel() { FCancelled = false; }

private:
    bool FKeepOpen;
    std::string FPort;
    TBaudRate FRate;
    TParityScheme FParity;
    uint8_t FSlaveAddress;
    TPlainMainThreadDispatcher FDispatcher;
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
    std::shared_ptr<TSerialTrafficTap> FTap = TSerialTrafficTap::Install(FConnection);
    std::atomic<bool> FCancelled{false};
};
