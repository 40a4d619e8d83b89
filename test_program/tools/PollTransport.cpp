#include "PollTransport.h"

#include "SerialLinkErrors.h"
#include "SerialPoll.h"
#include "TcpPoll.h"

#include <chrono>
#include <exception>
#include <optional>

TTcpPollTransport::TTcpPollTransport(const std::string& pHost, uint16_t pPort, bool pLeaveOpen,
                                     uint32_t pTimeOutMs)
    : FLeaveOpen(pLeaveOpen) {
    SetupPollClient(FClient);
    FClient.SetHost(pHost);
    FClient.SetPort(pPort);
    FClient.SetTimeOut(pTimeOutMs);
    FClient.OnResponseError = [this](TModbusTcpClient*, uint8_t, uint8_t pCode,
                                     const TModBusResponseBuffer&) {
        FExceptionText = ServerExceptionPrefix + ExceptionCodeText(pCode);
    };
}

TPollResult TTcpPollTransport::Poll(uint16_t pBaseAddress, uint16_t pCount) {
    FExceptionText.clear();
    TTcpPollOutcome outcome =
        PollRegistersTCP(FClient, pBaseAddress, pCount, FLeaveOpen, FFirstTime);
    TPollResult result;
    result.FComplete = outcome.FComplete;
    result.FContinue = outcome.FContinue;
    result.FRegisters = std::move(outcome.FRegisters);
    if (outcome.FComplete)
        return result;
    if (!FExceptionText.empty())
        result.FErrorText = FExceptionText;
    else if (!outcome.FPanelText.empty())
        result.FErrorText = outcome.FPanelText;
    else if (!outcome.FContinue)
        // Refused, lost or closed: the window stops polling without a text of its own.
        result.FErrorText = ConnectionLostText;
    else
        result.FErrorText = NoReplyText;
    return result;
}

TSerialPollTransport::TSerialPollTransport(std::string pPort, TBaudRate pRate,
                                           TParityScheme pParity, uint8_t pSlaveAddress)
    : FPort(std::move(pPort)), FRate(pRate), FParity(pParity), FSlaveAddress(pSlaveAddress) {
    FClient.SetConnection(&FConnection);
}

TSerialPollTransport::~TSerialPollTransport() {
    FConnection.Close();
}

TPollResult TSerialPollTransport::Poll(uint16_t pBaseAddress, uint16_t pCount) {
    using namespace std::chrono;
    TPollResult result;
    std::optional<TTransactionInfo> reply;
    std::string failure;
    FClient.OnHoldingRegistersRead = [&](TModbusClient*, const TTransactionInfo& pInfo, uint16_t,
                                         uint16_t, const TRegValues& pValues) {
        reply = pInfo;
        result.FRegisters = pValues;
    };
    // Errors of the link's worker (a port that fails while reading) end the wait.
    FDispatcher.SetErrorHandler(
        [&](TModbusConnection*, std::exception_ptr pError) { failure = ErrorMessage(pError); });
    // The handlers above see this poll's locals: they go before the poll ends, on every path.
    struct TUnhook {
        TSerialPollTransport& FOwner;
        ~TUnhook() {
            FOwner.FClient.OnHoldingRegistersRead = nullptr;
            FOwner.FDispatcher.SetErrorHandler(nullptr);
            FOwner.FConnection.Close();
            try {
                FOwner.FDispatcher.ProcessMessages();
            } catch (...) {
                // Nothing of this poll is waiting for it any more.
            }
        }
    } unhook{*this};
    try {
        ConfigureSerialPoll(FConnection, FClient, FPort, FRate, FParity, FSlaveAddress);
        FConnection.Open();
        FClient.ReadHoldingRegisters(pBaseAddress, pCount);
    } catch (const std::exception& e) {
        // The port cannot be opened or the request is refused: the window stops polling.
        result.FContinue = false;
        result.FErrorText = e.what();
        return result;
    }
    // The link gives every request an outcome within its own time-outs (a reply is awaited
    // 1000 ms); the bound here only guards against a link that has stopped working.
    const auto deadline = steady_clock::now() + seconds(60);
    while (!reply && failure.empty() && steady_clock::now() < deadline)
        FDispatcher.WaitAndProcess(milliseconds(100));
    if (!reply) {
        result.FContinue = false;
        result.FErrorText = failure.empty() ? NoReplyText : failure;
        result.FRegisters.clear();
        return result;
    }
    result.FErrorText = SerialReplyText(reply->Reply, reply->Exception);
    result.FComplete = reply->Reply == srNormalReply;
    if (!result.FComplete)
        result.FRegisters.clear();
    return result;
}
