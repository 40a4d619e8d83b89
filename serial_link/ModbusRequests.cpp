/*
 * Checks the ranges of requests and appends the function code and data of the write requests to a
 * buffer. The Put functions check nothing themselves and narrow their counts, so the matching
 * range check has to run first. Addresses, counts and register values go out high byte first.
 */
#include "serial_link/ModbusRequests.h"

#include "serial_link/BitPacking.h"
#include "serial_link/SerialLinkErrors.h"

bool SubcommandToAction(uint16_t ASubFunction, TDiagnosticAction& AAction) {
    for (size_t i = 0; i < DiagnosticActions.size(); ++i)
        if (DiagnosticActions[i] == ASubFunction) {
            // The index becomes the action, so table and enum must keep the same order. 0x0001
            // stands at indexes 1 and 2, and the search stops at 1, daRestartCommsOption. Without
            // a match AAction stays unchanged.
            AAction = static_cast<TDiagnosticAction>(i);
            return true;
        }
    return false;
}

void CheckBitRange(uint16_t AStart, int64_t ACount, int32_t AMaxCount) {
    if (ACount < 1 || ACount > AMaxCount)
        SerialLinkError(ekBitCountInvalid, AMaxCount);
    // Tests the last address used: start 65530 with count 6 ends at 65535 and passes, count 7 ends
    // at 65536 and raises.
    if (int64_t{AStart} + ACount - 1 > 65535)
        SerialLinkError(ekStartBitIndexInvalid, AStart);
}

void CheckRegisterRange(uint16_t AStart, int64_t ACount, int32_t AMaxCount) {
    if (ACount < 1 || ACount > AMaxCount)
        SerialLinkError(ekRegCountInvalid, AMaxCount);
    if (int64_t{AStart} + ACount - 1 > 65535)
        SerialLinkError(ekStartRegIndexInvalid, AStart);
}

void PutWriteSingleCoil(TModbusBuffer& ABuffer, uint16_t ABitAddr, bool ABitValue) {
    ABuffer.PutByte(Cmd_WriteSingleCoil);
    ABuffer.PutWordHiLo(ABitAddr);
    ABuffer.PutWordHiLo(ABitValue ? CoilOn : CoilOff);
}

void PutWriteSingleRegister(TModbusBuffer& ABuffer, uint16_t ARegAddr, uint16_t ARegValue) {
    ABuffer.PutByte(Cmd_WriteSingleRegister);
    ABuffer.PutWordHiLo(ARegAddr);
    ABuffer.PutWordHiLo(ARegValue);
}

void PutWriteMultipleCoils(TModbusBuffer& ABuffer, uint16_t AStartBit,
                           std::span<const bool> ABitValues) {
    const auto count = static_cast<int32_t>(ABitValues.size());
    ABuffer.PutByte(Cmd_WriteMultipleCoils);
    ABuffer.PutWordHiLo(AStartBit);
    ABuffer.PutWordHiLo(static_cast<uint16_t>(count));
    // Must equal the number of bytes EncodeBits appends: 10 coils, packed eight to a byte, take 2.
    ABuffer.PutByte(static_cast<uint8_t>(DetermineEncodedSize(count)));
    EncodeBits(ABitValues, ABuffer);
}

void PutWriteMultipleRegisters(TModbusBuffer& ABuffer, uint16_t AStartReg,
                               std::span<const uint16_t> ARegValues) {
    const auto count = static_cast<int32_t>(ARegValues.size());
    ABuffer.PutByte(Cmd_WriteMultipleRegisters);
    ABuffer.PutWordHiLo(AStartReg);
    ABuffer.PutWordHiLo(static_cast<uint16_t>(count));
    // Fits one byte up to 127 registers (254); 128 would wrap to 0.
    ABuffer.PutByte(static_cast<uint8_t>(2 * count));
    for (uint16_t value : ARegValues)
        ABuffer.PutWordHiLo(value);
}
