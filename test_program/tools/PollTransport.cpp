#include "PollTransport.h"

#include "TcpPoll.h"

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
