/*
 * Applies the link settings of a serial poll and picks the text for its reply. ConfigureSerialPoll
 * only sets values, so the caller opens the port and sends the request after it.
 */
#include "SerialPoll.h"

#include "TcpPoll.h"

void ConfigureSerialPoll(TModbusConnection& pConnection, TModbusClient& pClient,
                         const std::string& pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress) {
    pConnection.SetPort(pPort);
    pConnection.SetBaudRate(pRate);
    pConnection.SetParity(pParity);
    pConnection.SetStopBits(sb1);
    pClient.SetServerAddress(pSlaveAddress);
}

std::string SerialReplyText(TServerReply pReply, TServerException pException) {
    switch (pReply) {
    case srNone:
        return "Nessuna Risposta";
    case srInvalidFrame:
        return "Frame non valido";
    case srUnexpectedReply:
        return "Risposta non attesa";
    case srUnmatchedReply:
        return "Risposta fuori sequenza";
    case srExceptionReply:
        return ServerExceptionPrefix + ExceptionCodeText(static_cast<uint8_t>(pException));
    // A normal reply leaves the switch for the empty text, which the serial transport stores as
    // its error text.
    case srNormalReply:
        break;
    }
    return {};
}
