#include "gateway/poll/GatewayPoll.h"

#include "common/HostNames.h"
#include "gateway/registers/GatewayTexts.h"
#include "serial_link/SerialLinkErrors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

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
    outcome.FHost = pClient.Host();
    outcome.FPort = pClient.Port();
    outcome.FTimeOutMs = pClient.TimeOut();
    pClient.SetReadTimeout(100);
    bool keptOpen = false;
    bool complete = false;
    auto fail = [&](EPollOutcome pOutcome, int pErrno, std::string pDetail) {
        outcome.FOutcome = pOutcome;
        outcome.FErrno = pErrno;
        outcome.FDetail = std::move(pDetail);
    };
    try {
        bool connected = false;
        try {
            connected = pClient.Connected();
        } catch (const std::exception&) {
            connected = false;
        }
        if (!pFirstTime && pLeaveOpen && !connected) {
            fail(poConnectionLost, 0, {});
            return outcome;
        }
        // A connection kept from the last poll that the gateway has dropped meanwhile is
        // lost, whether the system tells it before the request or as a close or a reset
        // under it.
        keptOpen = !pFirstTime && pLeaveOpen;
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
            complete = remaining == 0;
        } catch (...) {
            if (!pLeaveOpen)
                pClient.Disconnect();
            throw;
        }
        if (!pLeaveOpen)
            pClient.Disconnect();
        // What the client found wrong with the reply that ended the poll; the exception's
        // code comes through its event to the transport.
        if (complete)
            outcome.FOutcome = poOk;
        else
            switch (pClient.LastReplyFault()) {
            case TModbusTcpClient::rfMalformed:
                outcome.FOutcome = poInvalidFrame;
                break;
            case TModbusTcpClient::rfForeign:
                outcome.FOutcome = poInvalidFrame;
                outcome.FDetail = ForeignReplyText;
                break;
            case TModbusTcpClient::rfMismatch:
                outcome.FOutcome = poUnexpectedReply;
                break;
            case TModbusTcpClient::rfException:
                outcome.FOutcome = poException;
                break;
            case TModbusTcpClient::rfNone:
            case TModbusTcpClient::rfTimedOut:
                outcome.FOutcome = poNoReply;
                break;
            }
    } catch (const EHostNotFound& e) {
        fail(poHostNotFound, 0, e.what());
    } catch (const ESocketError& e) {
        const int code = e.ErrorCode();
        if (keptOpen && (code == 0 || code == ECONNRESET || code == EPIPE))
            fail(poConnectionLost, code, e.what());
        else
            switch (code) {
            case 0:
                fail(poConnectionClosed, 0, e.what());
                break;
            case ECONNREFUSED:
                fail(poRefused, ECONNREFUSED, e.what());
                break;
            case ECONNRESET:
            case EPIPE:
                fail(poReset, e.ErrorCode(), e.what());
                break;
            case ECANCELED:
                fail(poCancelled, ECANCELED, e.what());
                break;
            default:
                fail(poOsError, e.ErrorCode(), e.what());
                break;
            }
    } catch (const std::exception& e) {
        fail(poOsError, 0, e.what());
    }
    if (!outcome.Complete())
        outcome.FRegisters.clear();
    return outcome;
}

// ---- serial Modbus RTU ----

const char* RateText(TBaudRate pRate) {
    for (const auto& [text, rate] : SerialPollRates)
        if (rate == pRate)
            return text;
    return "?";
}

const char* ParityText(TParityScheme pParity) {
    for (const auto& [text, parity] : SerialPollParities)
        if (parity == pParity)
            return text;
    return "?";
}

bool ReadParity(std::string_view pText, TParityScheme& pParity) {
    for (const auto& [text, parity] : SerialPollParities) {
        const std::string_view name(text);
        if (name.size() == pText.size() &&
            std::equal(name.begin(), name.end(), pText.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            pParity = parity;
            return true;
        }
    }
    return false;
}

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
    result.FSerial = true;
    switch (pInfo.Reply) {
    case srNormalReply:
        result.FOutcome = poOk;
        result.FRegisters = pValues;
        break;
    case srNone:
        result.FOutcome = poNoReply;
        break;
    case srInvalidFrame:
        result.FOutcome = poInvalidFrame;
        break;
    case srUnexpectedReply:
        result.FOutcome = poUnexpectedReply;
        break;
    case srUnmatchedReply:
        result.FOutcome = poUnmatchedReply;
        break;
    case srExceptionReply:
        result.FOutcome = poException;
        result.FExceptionCode = pInfo.ExceptionCode;
        break;
    }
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
        if (!FExceptionCode)
            FExceptionCode = pCode;
    };
}

void TTcpPollTransport::SetTarget(const std::string& pHost, uint16_t pPort, bool pLeaveOpen) {
    FClient.SetHost(pHost);
    FClient.SetPort(pPort);
    FLeaveOpen = pLeaveOpen;
}

void TTcpPollTransport::SetTrafficObserver(TTrafficObserver pObserver) {
    FTraffic.SetObserver(std::move(pObserver));
    if (!FTraffic.Active()) {
        FClient.OnWireFrame = nullptr;
        return;
    }
    FClient.OnWireFrame = [this](TModbusTcpClient* pSender, TWireEvent pEvent,
                                 std::span<const uint8_t> pBytes) {
        switch (pEvent) {
        case weSent:
            FTraffic.Sent(pBytes);
            break;
        case weReceived:
            FTraffic.Received(pBytes);
            break;
        case weMalformed:
            FTraffic.Invalid(pBytes, InvalidFrameText);
            break;
        case weTimedOut:
            FTraffic.TimedOut(pBytes, pSender->TimeOut());
            break;
        }
    };
}

void TTcpPollTransport::SetOptions(const TTransportOptions& pOptions) {
    if (pOptions.FReplyTimeOutMs) {
        FClient.SetTimeOut(*pOptions.FReplyTimeOutMs);
        FClient.SetConnectTimeout(static_cast<int32_t>(*pOptions.FReplyTimeOutMs));
    }
}

TPollResult TTcpPollTransport::Poll(uint16_t pBaseAddress, uint16_t pCount) {
    FExceptionCode.reset();
    TPollResult result = PollRegistersTCP(FClient, pBaseAddress, pCount, FLeaveOpen, FFirstTime);
    // A connection that failed has no frame to show: its reason is a row of its own.
    if (!result.Continue() && FTraffic.Active())
        FTraffic.Event(result.ErrorText());
    // Code 0 is a code too: a gateway that answers exception 0 has answered.
    if (!result.Complete() && result.Continue() && FExceptionCode) {
        result.FOutcome = poException;
        result.FExceptionCode = *FExceptionCode;
    }
    // The window stops here; a tool that goes on polling connects again next time.
    if (!result.Continue())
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

void TSerialPollTransport::Cancel() {
    FCancelled = true;
    // Wakes the poll's wait for the link's delivery.
    FDispatcher.Post([] {});
}

void TSerialPollTransport::SetOptions(const TTransportOptions& pOptions) {
    if (pOptions.FReplyTimeOutMs)
        FConnection.SetReceiveTimeout(*pOptions.FReplyTimeOutMs);
    if (pOptions.FMaxRetries)
        FConnection.SetMaxRetries(*pOptions.FMaxRetries);
    if (pOptions.FEndReplyByLength)
        FConnection.SetEndReplyByLength(*pOptions.FEndReplyByLength);
}

void TSerialPollTransport::SetTrafficObserver(TTrafficObserver pObserver) {
    FTap->SetObserver(std::move(pObserver));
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
    FDispatcher.SetErrorHandler([&](TModbusConnection*, const std::exception_ptr& pError) {
        failure = ErrorMessage(pError);
    });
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
    if (FCancelled) {
        result.FSerial = true;
        result.FHost = FPort;
        result.FOutcome = poCancelled;
        return result;
    }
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
        TPollResult failed = SerialPortFailedResult(FPort, e);
        FTap->Event(failed.ErrorText());
        return failed;
    }
    // The link gives every request an outcome within its own time-outs (a reply is awaited
    // 1000 ms); the bound here only guards against a link that has stopped working.
    const auto deadline = steady_clock::now() + ReplyBound();
    while (!reply && failure.empty() && !FCancelled && steady_clock::now() < deadline)
        FDispatcher.WaitAndProcess(milliseconds(100));
    if (!reply && FCancelled) {
        // The unhook closes the port: the link stops waiting for the reply.
        result.FSerial = true;
        result.FHost = FPort;
        result.FOutcome = poCancelled;
        return result;
    }
    if (!reply) {
        // The link failed, or gave no outcome at all within its own bound.
        result = TPollResult{};
        result.FSerial = true;
        result.FHost = FPort;
        result.FOutcome = poDeviceLost;
        result.FDetail = failure;
        FTap->Event(result.ErrorText());
        return result;
    }
    FTap->Finished(*reply, FConnection.ReceiveTimeout());
    unhook.FClose = !FKeepOpen;
    result = SerialReplyResult(*reply, registers);
    result.FHost = FPort;
    return result;
}

namespace {

// The code of the first std::system_error in pError's chain of nested exceptions.
int NestedSystemError(const std::exception& pError) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&pError))
        return system->code().value();
    try {
        std::rethrow_if_nested(pError);
    } catch (const std::exception& inner) {
        return NestedSystemError(inner);
    } catch (...) {
    }
    return 0;
}

} // namespace

TPollResult SerialPortFailedResult(const std::string& pPort, const std::exception& pError) {
    TPollResult result;
    result.FSerial = true;
    result.FHost = pPort;
    result.FOutcome = poPortFailed;
    result.FDetail = pError.what();
    result.FErrno = NestedSystemError(pError);
    return result;
}
