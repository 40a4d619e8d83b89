#include "gateway/registers/GatewayTexts.h"

#include "common/ModbusProtocol.h"
#include "gateway/registers/PollOutcome.h"

#include <cerrno>
#include <cstring>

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

std::string SocketFailureText(const std::string& pHost, uint16_t pPort, int pError,
                              const std::string& pSystemText) {
    std::string reason;
    switch (pError) {
    case 0:
        reason = "connessione chiusa dal dispositivo";
        break;
    case ECONNREFUSED:
        reason = "connessione rifiutata (nessun servizio su questa porta)";
        break;
    case ECONNRESET:
    case EPIPE:
        reason = "connessione interrotta dal dispositivo";
        break;
    case ETIMEDOUT:
        reason = "il dispositivo non risponde alla connessione (time-out)";
        break;
    case EHOSTUNREACH:
    case ENETUNREACH:
        reason = "indirizzo non raggiungibile";
        break;
    case ECANCELED:
        reason = "lettura annullata";
        break;
    default:
        reason = pSystemText;
        break;
    }
    return pHost + ":" + std::to_string(pPort) + ": " + reason;
}

std::string HostNotFoundText(const std::string& pHost) {
    return "indirizzo non valido o sconosciuto: \"" + pHost + "\"";
}

std::string NoReplyFromText(const std::string& pHost, uint16_t pPort, uint32_t pTimeOutMs) {
    const uint32_t seconds = (pTimeOutMs + 999) / 1000;
    return "nessuna risposta da " + pHost + ":" + std::to_string(pPort) + " entro " +
           std::to_string(seconds) + " s";
}

std::string PollDoneStatus(const std::string& pClock, int64_t pMilliseconds, size_t pRegisters) {
    return "Ultima lettura " + pClock + " \u00B7 " + std::to_string(pMilliseconds) + " ms \u00B7 " +
           std::to_string(pRegisters) + " registri";
}

std::string PollFailedStatus(const std::string& pClock, const std::string& pReason) {
    return "Lettura delle " + pClock + " non riuscita: " + pReason;
}

std::string InvalidFieldStatus(const std::string& pField, const std::string& pText,
                               const std::string& pRule) {
    return pField + " \"" + pText + "\" non valido: " + pRule;
}

std::string SerialPortFailureText(const std::string& pPort, const std::string& pReason) {
    return "Porta seriale " + pPort + " non disponibile: " + pReason;
}

std::string SerialOpenReason(int pErrno, const std::string& pSystemText) {
    switch (pErrno) {
    case ENOENT:
        return "il dispositivo non esiste (adattatore scollegato o nome sbagliato?)";
    case EACCES:
    case EPERM:
        return "permesso negato: l'utente deve far parte del gruppo dialout "
               "(sudo adduser $USER dialout, poi un nuovo accesso)";
    case EBUSY:
        return "la porta è già in uso da un altro programma";
    case ENXIO:
    case ENODEV:
        return "nessun dispositivo collegato a questo nome";
    case ENOTTY:
        return "non è una porta seriale";
    case EISDIR:
        return "è una cartella, non una porta seriale";
    default:
        return pSystemText;
    }
}

std::string ReconnectingText(int pFailedAttempts, int pIntervalSeconds) {
    return "nuovo tentativo tra " + std::to_string(pIntervalSeconds) +
           " s (tentativi falliti: " + std::to_string(pFailedAttempts) + ")";
}

std::string StaleValueTip(const std::string& pClock) {
    return "Valore della lettura delle " + pClock + ": le letture successive non sono riuscite";
}

// ---- the texts of a poll's outcome ----

std::string TPollResult::PanelText() const {
    switch (FOutcome) {
    case poException:
        // The serial link names the codes 1-8; the gateway's own 10 and 11 read
        // "Sconosciuta" there, as the serial path always showed them.
        return ServerExceptionText(
            FSerial && FExceptionCode > Exc_MemoryParityError ? 0 : FExceptionCode);
    case poNoReply:
        // Over TCP the window shows nothing new for a missing answer.
        return FSerial ? NoReplyText : std::string();
    case poInvalidFrame:
        // A reply that is no well-formed answer (a byte count or length that disagrees
        // with the request): its values are never taken.
        return InvalidFrameText;
    case poUnexpectedReply:
        return FSerial ? UnexpectedReplyText : std::string();
    case poUnmatchedReply:
        return UnmatchedReplyText;
    case poConnectionLost:
        return ConnectionLostText;
    case poPortFailed:
    case poDeviceLost:
        return FDetail;
    case poOk:
    case poRefused:
    case poReset:
    case poConnectionClosed:
    case poHostNotFound:
    case poCancelled:
    case poOsError:
        break;
    }
    return {};
}

std::string TPollResult::ErrorText() const {
    if (FOutcome == poPortFailed && FErrno != 0)
        return StatusReason();
    if (std::string panel = PanelText(); !panel.empty())
        return panel;
    if (FOutcome == poOk)
        return {};
    switch (FOutcome) {
    case poDeviceLost:
        // A serial link that gave no outcome at all: as far as the user can tell, no answer.
        return NoReplyText;
    case poRefused:
    case poReset:
    case poConnectionClosed:
    case poHostNotFound:
    case poCancelled:
    case poOsError:
        // What the system said, with the address: a refused port was never "interrupted".
        return StatusReason();
    case poOk:
    case poException:
    case poNoReply:
    case poInvalidFrame:
    case poUnexpectedReply:
    case poUnmatchedReply:
    case poConnectionLost:
    case poPortFailed:
        break;
    }
    // Outcomes that stop polling read as a lost connection, the others as no answer.
    return Continue() ? NoReplyText : ConnectionLostText;
}

std::string TPollResult::StatusReason() const {
    // A port the system would not open: its reason, where the panel has the link's text.
    if (FOutcome == poPortFailed && FErrno != 0)
        return SerialPortFailureText(FHost, SerialOpenReason(FErrno, std::strerror(FErrno)));
    // Something answered on a TCP port: where, and (when the client could tell) that it
    // was no Modbus TCP at all.
    if (FOutcome == poInvalidFrame && !FSerial)
        return FHost + ":" + std::to_string(FPort) + ": " +
               (FDetail.empty() ? PanelText() : FDetail);
    if (std::string panel = PanelText(); !panel.empty())
        return panel;
    switch (FOutcome) {
    case poHostNotFound:
        return HostNotFoundText(FHost);
    case poRefused:
    case poReset:
    case poConnectionClosed:
    case poCancelled:
        return SocketFailureText(FHost, FPort, FErrno, FDetail);
    case poOsError:
        return FErrno != 0 ? SocketFailureText(FHost, FPort, FErrno, FDetail)
                           : FHost + ":" + std::to_string(FPort) + ": " + FDetail;
    case poNoReply:
    case poUnexpectedReply:
        if (!FSerial)
            return NoReplyFromText(FHost, FPort, FTimeOutMs);
        break;
    case poOk:
    case poException:
    case poInvalidFrame:
    case poUnmatchedReply:
    case poConnectionLost:
    case poPortFailed:
    case poDeviceLost:
        break;
    }
    return ErrorText();
}
