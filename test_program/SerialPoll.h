// What a poll of the gateway over serial Modbus RTU sets and shows, shared by the test
// program's window and the headless poller: the lists of rates and parities, the link
// settings of every poll, and the texts of a reply that brought no data.
#pragma once

#include "ModbusClient.h"
#include "ModbusConnection.h"

#include <cstdint>
#include <string>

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

// Sets what every serial poll sets: the port, its rate and parity, one stop bit, and the
// gateway's slave address. Everything else keeps the connection's defaults.
void ConfigureSerialPoll(TModbusConnection& pConnection, TModbusClient& pClient,
                         const std::string& pPort, TBaudRate pRate, TParityScheme pParity,
                         uint8_t pSlaveAddress);

// The error panel's text for a reply without data ("Nessuna Risposta", "Eccezione
// Server: ..."); empty for a normal reply. Exception codes the serial link does not name
// (the gateway's 10 and 11) arrive as seUnknown and read "Sconosciuta".
std::string SerialReplyText(TServerReply pReply, TServerException pException);
