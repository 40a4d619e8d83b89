// The texts a poll of the gateway shows to the technician, in Italian as the window has
// always shown them: one home for the window and the tools.
#pragma once

#include "Transaction.h"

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

// The error panel's text for a serial reply without data ("Nessuna Risposta", "Eccezione
// Server: ..."); empty for a normal reply. Exception codes the serial link does not name
// (the gateway's 10 and 11) arrive as seUnknown and read "Sconosciuta".
std::string SerialReplyText(TServerReply pReply, TServerException pException);
