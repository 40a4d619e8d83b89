// The texts a poll of the gateway shows to the technician, in Italian as the window has
// always shown them: one home for the window and the tools.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* ConnectionLostText = "Connessione col dispositivo interrotta";
inline constexpr const char* ServerExceptionPrefix = "Eccezione Server: ";
// No complete answer within the time-out. Over TCP the window shows nothing new then; a
// headless poll needs a text, and this is the one the serial path shows.
inline constexpr const char* NoReplyText = "Nessuna Risposta";
inline constexpr const char* InvalidFrameText = "Frame non valido";
inline constexpr const char* UnexpectedReplyText = "Risposta non attesa";
inline constexpr const char* UnmatchedReplyText = "Risposta fuori sequenza";

// The Italian text of a Modbus exception code as the gateway's users know it.
std::string ExceptionCodeText(uint8_t pCode);

// "Eccezione Server: " and the code's text.
std::string ServerExceptionText(uint8_t pCode);

// ---- the window's status line ----
// Additional to the error panel, which keeps its own texts and rules: the status line says
// when the last poll ran and how it went, and why a click or a connection failed.

// Why a connection to pHost:pPort could not be made or was lost, from the system's error
// code (errno; 0 for a close by the gateway): "127.0.0.1:5020: connessione rifiutata".
std::string SocketFailureText(const std::string& pHost, uint16_t pPort, int pError,
                              const std::string& pSystemText);
// A host that is neither an address nor a name the resolver knows.
std::string HostNotFoundText(const std::string& pHost);
// No complete answer from pHost:pPort within pTimeOutMs.
std::string NoReplyFromText(const std::string& pHost, uint16_t pPort, uint32_t pTimeOutMs);

// "Ultima lettura 14:02:03 · 38 ms · 26 registri".
std::string PollDoneStatus(const std::string& pClock, int64_t pMilliseconds, size_t pRegisters);
// "Lettura delle 14:02:03 non riuscita: <reason>".
std::string PollFailedStatus(const std::string& pClock, const std::string& pReason);
// A click refused because a field does not hold what it must:
// "Poll Interval "abc" non valido: un numero intero da 1 a 86400".
std::string InvalidFieldStatus(const std::string& pField, const std::string& pText,
                               const std::string& pRule);
inline constexpr const char* IntervalRule = "un numero intero di secondi da 1 a 86400";
inline constexpr const char* PortRule = "un numero intero da 1 a 65535";
inline constexpr const char* SlaveAddressRule = "un numero intero";
inline constexpr const char* HostRule = "un indirizzo IPv4 (come 192.168.1.100) o un nome";
// The serial port could not be opened or set up.
std::string SerialPortFailureText(const std::string& pPort, const std::string& pReason);
// Why the system would not open a serial port (pErrno), and what to do about it; the
// system's own text for codes without a case of their own.
std::string SerialOpenReason(int pErrno, const std::string& pSystemText);
// Polling goes on after a refused or lost connection (opted in): when the next attempt
// comes and how many have failed since the last good poll.
std::string ReconnectingText(int pFailedAttempts, int pIntervalSeconds);
// What answered on a TCP port speaks no Modbus TCP.
inline constexpr const char* ForeignReplyText =
    "risponde un servizio che non è Modbus TCP (porta sbagliata?)";
// A scan's probe of a unit id that the gateway answered with exception 10 or 11.
inline constexpr const char* GatewayNoDeviceText = "il gateway risponde, nessun dispositivo";
// Shown when a poll is stopped while it waits for the gateway.
inline constexpr const char* PollStoppedStatus = "Polling fermato";
// The diagnostic read waits while the poll thread has the client.
inline constexpr const char* ClientBusyStatus =
    "Lettura registri non disponibile mentre il polling TCP è in corso";
// The tooltip of values that a later failed poll could not refresh.
std::string StaleValueTip(const std::string& pClock);
