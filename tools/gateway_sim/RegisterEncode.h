// The gateway's side of value decoding: turning a meter value into the holding
// registers that the test program's decode pass reads back as the same value.
#pragma once

#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueDecode.h"

#include <cstdint>
#include <vector>

// The inverse of SmartSwap: fills the pSize transmitted bytes pValues from the value
// bytes pRegisters (least significant first). Built from SmartSwap itself, so that the
// two can never disagree. A size other than 2, 4 or 8, or an unknown sequence, leaves
// the destination unchanged.
void SmartUnswap(EByteSequence pByteSequence, uint8_t* pValues, int pSize,
                 const uint8_t* pRegisters);

// A value for one map entry, in the form its type needs: FNumber for "f" and "F", FInteger
// for "i" and "I", the calendar fields for the date, time and time-stamp types.
struct TEntryValue {
    double FNumber = 0;
    int64_t FInteger = 0;
    int FYear = 0, FMonth = 0, FDay = 0;
    int FHour = 0, FMinute = 0, FSecond = 0;
};

// The registers of one entry, RegisterCount(pType, pFloat32) of them, high byte first on
// the wire. Integers outside their type's range are clamped; "D" and "T" pack YYYYMMDD and
// HHMMSS, "d" and "t" put year, month, day or hours, minutes, seconds in one register
// each, and the six-register time stamp carries year, month, day, hours, minutes and
// seconds (the test program does not decode it).
std::vector<uint16_t> EncodeValue(ERegisterType pType, const TEntryValue& pValue,
                                  EByteSequence pByteSequence, bool pFloat32);
