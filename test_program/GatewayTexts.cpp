/*
 * Turns the outcome of a gateway poll into the Italian text for the error panel. SerialReplyText
 * picks a fixed text by kind of reply, or hands an exception's code to ServerExceptionText, which
 * puts the prefix before the text from ExceptionCodeText. No state is kept, so the calls need no
 * order.
 */
#include "GatewayTexts.h"

#include "ModbusProtocol.h"

std::string ExceptionCodeText(uint8_t pCode) {
    switch (pCode) {
    case Exc_IllegalFunction:
        return "Comando Illegale";
    case Exc_IllegalDataAddress:
        return "Indirizzo Illegale";
    case Exc_IllegalDataValue:
        return "Valore Illegale";
    case Exc_ServerFailure:
        return "Fallimento del Server";
    case Exc_Acknowledge:
        return "Acknowledge";
    case Exc_ServerBusy:
        return "Server Occupato";
    case Exc_NegativeAcknowledge:
        return "Acknowledge negativo";
    case Exc_MemoryParityError:
        return "Errore di Parità";
    case Exc_GatewayPathUnavailable:
        return "Percorso di comunicazione Gateway non disponibile";
    case Exc_GatewayTargetNoResponse:
        return "Nessuna risposta dal gateway";
    default:
        return "Sconosciuta";
    }
}

std::string ServerExceptionText(uint8_t pCode) {
    return ServerExceptionPrefix + ExceptionCodeText(pCode);
}

std::string SerialReplyText(TServerReply pReply, TServerException pException) {
    switch (pReply) {
    case srNone:
        return NoReplyText;
    case srInvalidFrame:
        return InvalidFrameText;
    case srUnexpectedReply:
        return UnexpectedReplyText;
    case srUnmatchedReply:
        return UnmatchedReplyText;
    case srExceptionReply:
        // The enum goes on by its numeric value, so the text is right only while its values equal
        // the protocol's codes.
        return ServerExceptionText(static_cast<uint8_t>(pException));
    case srNormalReply:
        break;
    }
    // Reached by a normal reply and by a value without a case: empty means no error to show.
    return {};
}
