// Fixed values and the query fields shared by the client's requests and the connection's
// broadcast writes; the function codes and count limits are the protocol's own.
#pragma once

#include "common/ModbusProtocol.h"
#include "serial_link/ModbusBuffer.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr uint16_t LoopbackTestData = 0xA537;
inline constexpr uint16_t ClearEventLogData = 0xFF00;
inline constexpr uint8_t ReferenceType = 6;

inline constexpr int32_t MaxRequestDataSize = 252;
inline constexpr int32_t MaxPDUDataSize = 253;

enum TDiagnosticAction : uint8_t {
    daReturnQueryData,
    daRestartCommsOption,
    daRestartCommsOptionAndClearEventLog,
    daReturnDiagnosticRegister,
    daForceListenOnlyMode,
    daClearCountersAndDiagnosticRegister,
    daReturnBusMessageCount,
    daReturnBusCommErrorCount,
    daReturnBusExceptionErrorCount,
    daReturnServerMessageCount,
    daReturnServerNoReplyCount,
    daReturnServerNegativeAcknowledgeCount,
    daReturnServerBusyCount,
    daReturnBusCharacterOverrunCount,
    daClearOverrunCounterAndFlag
};

// Sub-function of each action, in the order of TDiagnosticAction.
inline constexpr std::array<uint16_t, 15> DiagnosticActions{0x0000, 0x0001, 0x0001, 0x0002, 0x0004,
                                                            0x000A, 0x000B, 0x000C, 0x000D, 0x000E,
                                                            0x000F, 0x0010, 0x0011, 0x0012, 0x0014};

// The data word an action sends.
constexpr uint16_t DiagnosticData(TDiagnosticAction AAction) {
    return AAction == daReturnQueryData                      ? LoopbackTestData
           : AAction == daRestartCommsOptionAndClearEventLog ? ClearEventLogData
                                                             : 0;
}

// The first action whose sub-function is ASubFunction; false when none has it.
bool SubcommandToAction(uint16_t ASubFunction, TDiagnosticAction& AAction);

// Argument checks of the requests; each raises ESerialLinkError with its message. The
// ranges are computed in 32 bits: a start of 65535 with a count of 1 passes.
void CheckBitRange(uint16_t AStart, int64_t ACount, int32_t AMaxCount);
void CheckRegisterRange(uint16_t AStart, int64_t ACount, int32_t AMaxCount);

// The fields after the address byte: function code and request data.
void PutWriteSingleCoil(TModbusBuffer& ABuffer, uint16_t ABitAddr, bool ABitValue);
void PutWriteSingleRegister(TModbusBuffer& ABuffer, uint16_t ARegAddr, uint16_t ARegValue);
void PutWriteMultipleCoils(TModbusBuffer& ABuffer, uint16_t AStartBit,
                           std::span<const bool> ABitValues);
void PutWriteMultipleRegisters(TModbusBuffer& ABuffer, uint16_t AStartReg,
                               std::span<const uint16_t> ARegValues);
