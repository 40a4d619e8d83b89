// The Modbus application protocol's own numbers, in one place for the serial client and
// server, the TCP client and the simulated gateway: function codes, exception codes, the
// counts one request may carry and the coil values of a write. Header only, plain C++.
#pragma once

#include <cstdint>

// Function codes.
inline constexpr uint8_t Cmd_ReadCoils = 1;
inline constexpr uint8_t Cmd_ReadDiscreteInputs = 2;
inline constexpr uint8_t Cmd_ReadHoldingRegisters = 3;
inline constexpr uint8_t Cmd_ReadInputRegisters = 4;
inline constexpr uint8_t Cmd_WriteSingleCoil = 5;
inline constexpr uint8_t Cmd_WriteSingleRegister = 6;
inline constexpr uint8_t Cmd_ReadExceptionStatus = 7;
inline constexpr uint8_t Cmd_Diagnostics = 8;
inline constexpr uint8_t Cmd_WriteMultipleCoils = 15;
inline constexpr uint8_t Cmd_WriteMultipleRegisters = 16;
inline constexpr uint8_t Cmd_ReportServerID = 17;
inline constexpr uint8_t Cmd_ReadFileRecord = 20;
inline constexpr uint8_t Cmd_WriteFileRecord = 21;
inline constexpr uint8_t Cmd_MaskWriteRegister = 22;
inline constexpr uint8_t Cmd_ReadWriteMultipleRegisters = 23;

// An exception reply carries the query's function code with this bit set, then the code.
inline constexpr uint8_t ExceptionReplyFlag = 0x80;

// Exception codes; 10 and 11 are a gateway's own (the ROVAN gateway's for a meter that
// cannot be reached or does not answer).
inline constexpr uint8_t Exc_IllegalFunction = 1;
inline constexpr uint8_t Exc_IllegalDataAddress = 2;
inline constexpr uint8_t Exc_IllegalDataValue = 3;
inline constexpr uint8_t Exc_ServerFailure = 4;
inline constexpr uint8_t Exc_Acknowledge = 5;
inline constexpr uint8_t Exc_ServerBusy = 6;
inline constexpr uint8_t Exc_NegativeAcknowledge = 7;
inline constexpr uint8_t Exc_MemoryParityError = 8;
inline constexpr uint8_t Exc_GatewayPathUnavailable = 10;
inline constexpr uint8_t Exc_GatewayTargetNoResponse = 11;

// Count limits: at these neither a query nor its reply passes 253 bytes of function
// code and data (2008 bits are 251 reply bytes, 1976 bits the 247 bytes a query holds).
inline constexpr int32_t MaxReadBitCount = 2008;
inline constexpr int32_t MaxWriteBitCount = 1976;
inline constexpr int32_t MaxRegCountToRead = 125;
inline constexpr int32_t MaxRegCountToWrite = 123;
inline constexpr int32_t MaxReadWriteRegCountToWrite = 121;

// A serial slave answers at 1-247: 0 is the broadcast address, 248-255 are reserved.
inline constexpr uint8_t MaxSlaveAddress = 247;

// A single coil is written as one of these two values.
inline constexpr uint16_t CoilOn = 0xFF00;
inline constexpr uint16_t CoilOff = 0x0000;
