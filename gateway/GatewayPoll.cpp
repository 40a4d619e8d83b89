#include "GatewayPoll.h"

#include "GatewayTexts.h"
#include "HostNames.h"
#include "SerialLinkErrors.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

// ---- Modbus TCP ----

bool IsUsableHost(const std::string& pHost) {
    return ClassifyHost(pHost, false) != hkInvalid;
}

void SetupPollClient(TModbusTcpClient& pClient) {
    pClient.SetConnectTimeout(0);
    pClient.SetIPVersion(ivIPv4);
    pClient.SetPort(5020);
    pClient.SetAutoConnect(false);
    pClient.SetBaseRegister(0);
    pClient.SetUnitID(0);
    pClient.SetReadTimeout(100);
}

TPollResult PollRegistersTCP(TModbusTcpClient& pClient, uint16_t pBaseAddress, uint16_t pCount,
                             bool pLeaveOpen, bool& pFirstTime) {
    TPollResult outcome;
    pClient.SetReadTimeout(100);
    try {
        bool connected = false;
        try {
            connected = pClient.Connected();
        } catch (const std::exception&) {
            connected = false;
        }
        if (!pFirstTime && pLeaveOpen && !connected) {
            outcome.FContinue = false;
            outcome.FPanelText = ConnectionLostText;
            return outcome;
        }
        pFirstTime = false;
        if (!connected)
            pClient.Connect();
        try {
            uint16_t remaining = pCount;
            uint16_t address = pBaseAddress;
            outcome.FRegisters.reserve(pCount);
            std::vector<uint16_t> block(MaxRegistersPerRequest);
            while (remaining > 0) {
                const uint16_t size = std::min(remaining, MaxRegistersPerRequest);
                if (!pClient.ReadHoldingRegisters(address, size, std::span(block.data(), size)))
                    break;
                outcome.FRegisters.insert(outcome.FRegisters.end(), block.begin(),
                                          block.begin() + size);
                address = static_cast<uint16_t>(address + size);
                remaining = static_cast<uint16_t>(remaining - size);
            }
            outcome.FComplete = remaining == 0;
        } catch (...) {
            if (!pLeaveOpen)
                pClient.Disconnect();
            throw;
        }
        if (!pLeaveOpen)
            pClient.Disconnect();
    } catch (const EHostNotFound&) {
        outcome.FContinue = false;
        outcome.FComplete = false;
        outcome.FCause = HostNotFoundText(pClient.Host());
    } catch (const ESocketError& e) {
        outcome.FContinue = false;
        outcome.FComplete = false;
        outcome.FCause = SocketFailureText(pClient.Host(), pClient.Port(), e.ErrorCode(), e.what());
    } catch (const std::exception& e) {
        outcome.FContinue = false;
        outcome.FComplete = false;
        outcome.FCause = pClient.Host() + ":" + std::to_string(pClient.Port()) + ": " + e.what();
    }
    if (!outcome.FComplete) {
        outcome.FRegisters.clear();
        // Refused, lost or closed: the window stops polling without a text of its own;
        // no complete answer: it shows nothing new.
        if (outcome.FPanelText.empty())
            outcome.FReason = outcome.FContinue ? NoReplyText : ConnectionLostText;
        if (outcome.FContinue && outcome.FCause.empty())
            outcome.FCause = NoReplyFromText(pClient.Host(), pClient.Port(), pClient.TimeOut());
    }
    return outcome;
}

// ---- serial Modbus RTU ----

void ConfigureSerialPoll(TModbusConnection& pConnection, TModbusClient& pClient,
                         const std::string& pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress) {
    pConnection.SetPort(pPort);
    pConnection.SetBaudRate(pRate);
    pConnection.SetParity(pParity);
    pConnection.SetStopBits(sb1);
    pClient.SetServerAddress(pSlaveAddress);
}

TPollResult SerialReplyResult(const TTransactionInfo& pInfo, const TRegValues& pValues) {
    TPollResult result;
    result.FAvailabilityRule = true;
    result.FComplete = pInfo.Reply == srNormalReply;
    if (result.FComplete)
        result.FRegisters = pValues;
    else
        result.FPanelText = SerialReplyText(pInfo.Reply, pInfo.Exception);
    return result;
}

// ---- transports for the tools ----

TTcpPollTransport::TTcpPollTransport(const std::string& pHost, uint16_t pPort, bool pLeaveOpen,
                                     uint32_t pTimeOutMs)
    : FLeaveOpen(pLeaveOpen) {
    SetupPollClient(FClient);
    FClient.SetHost(pHost);
    FClient.SetPort(pPort);
    FClient.SetTimeOut(pTimeOutMs);
    FClient.OnResponseError = [this](TModbusTcpClient*, uint8_t, uint8_t pCode,
                                     const TModBusResponseBuffer&) {
        if (FExceptionCode == 0)
            FExceptionCode = pCode;
    };
}

void TTcpPollTransport::SetTarget(const std::string& pHost, uint16_t pPort, bool pLeaveOpen) {
    FClient.SetHost(pHost);
    FClient.SetPort(pPort);
    FLeaveOpen = pLeaveOpen;
}

TPollResult TTcpPollTransport::Poll(uint16_t pBaseAddress, uint16_t pCount) {
    FExceptionCode = 0;
    TPollResult result = PollRegistersTCP(FClient, pBaseAddress, pCount, FLeaveOpen, FFirstTime);
    if (!result.FComplete && FExceptionCode != 0) {
        result.FExceptionCode = FExceptionCode;
        result.FPanelText = ServerExceptionText(FExceptionCode);
    }
    // The window stops here; a tool that goes on polling connects again next time.
    if (!result.FContinue)
        FFirstTime = true;
    return result;
}

TSerialPollTransport::TSerialPollTransport(std::string pPort, TBaudRate pRate,
                                           TParityScheme pParity, uint8_t pSlaveAddress,
                                           bool pKeepOpen)
    : FKeepOpen(pKeepOpen), FPort(std::move(pPort)), FRate(pRate), FParity(pParity),
      FSlaveAddress(pSlaveAddress) {
    FClient.SetConnection(&FConnection);
}

TSerialPollTransport::~TSerialPollTransport() {
    FConnection.Close();
}

std::chrono::milliseconds TSerialPollTransport::ReplyBound() const {
    // Each attempt: the wait for room to send, the query and the longest reply on the
    // line, the turnaround, the reply time-out and the silences around both frames.
    const uint64_t attempt = uint64_t{FConnection.SendTimeout()} +
                             2 * uint64_t{FConnection.MaximumFrameTime()} +
                             FConnection.TurnaroundDelay() + FConnection.ReceiveTimeout() +
                             FConnection.RefetchDelay() + 2 * FConnection.RealSilentInterval();
    // One second more for a loaded machine to schedule the worker and hand the outcome
    // back; a link that has not given an outcome by then has stopped working.
    return std::chrono::milliseconds(attempt * FConnection.MaxRetries() + 1000);
}

TPollResult TSerialPollTransport::Poll(uint16_t pBaseAddress, uint16_t pCount) {
    using namespace std::chrono;
    TPollResult result;
    std::optional<TTransactionInfo> reply;
    TRegValues registers;
    std::string failure;
    FClient.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& pInfo, uint16_t,
                                         uint16_t, const TRegValues& pValues) {
        reply = pInfo;
        registers = pValues;
    };
    // Errors of the link's worker (a port that fails while reading) end the wait.
    FDispatcher.SetErrorHandler(
        [&](TModbusConnection*, std::exception_ptr pError) { failure = ErrorMessage(pError); });
    // The handlers above see this poll's locals: they go before the poll ends, on every path.
    struct TUnhook {
        TSerialPollTransport& FOwner;
        bool FClose = true;
        ~TUnhook() {
            FOwner.FClient.OnHoldingRegistersRead = nullptr;
            FOwner.FDispatcher.SetErrorHandler(nullptr);
            if (FClose)
                FOwner.FConnection.Close();
            try {
                FOwner.FDispatcher.ProcessMessages();
            } catch (...) {
                // Nothing of this poll is waiting for it any more.
            }
        }
    } unhook{*this};
    try {
        if (FConnection.Active()) {
            FClient.SetServerAddress(FSlaveAddress);
        } else {
            ConfigureSerialPoll(FConnection, FClient, FPort, FRate, FParity, FSlaveAddress);
            FConnection.Open();
        }
        FClient.ReadHoldingRegisters(pBaseAddress, pCount);
    } catch (const std::exception& e) {
        // The port cannot be opened or the request is refused: the window stops polling.
        result.FContinue = false;
        result.FPanelText = e.what();
        return result;
    }
    // The link gives every request an outcome within its own time-outs (a reply is awaited
    // 1000 ms); the bound here only guards against a link that has stopped working.
    const auto deadline = steady_clock::now() + ReplyBound();
    while (!reply && failure.empty() && steady_clock::now() < deadline)
        FDispatcher.WaitAndProcess(milliseconds(100));
    if (!reply) {
        result = TPollResult{};
        result.FContinue = false;
        result.FAvailabilityRule = true;
        if (failure.empty())
            result.FReason = NoReplyText;
        else
            result.FPanelText = failure;
        return result;
    }
    unhook.FClose = !FKeepOpen;
    return SerialReplyResult(*reply, registers);
}
