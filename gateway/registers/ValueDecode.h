// Turning the holding registers of one poll into typed values (GatewayValue.h).
#pragma once

#include "gateway/registers/GatewayValue.h"
#include "gateway/registers/RegisterMap.h"
#include "gateway/registers/ValueText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The four byte sequences of the byte-sequence lists, in list order. The digits name,
// for the value's bytes from the least significant upward, the transmitted byte that
// fills each of them.
enum EByteSequence : int { BS_1_0_3_2, BS_0_1_2_3, BS_2_3_0_1, BS_3_2_1_0 };

// The texts of the byte-sequence lists, in the order of EByteSequence.
inline constexpr const char* ByteSequenceNames[4] = {"1 - 0 - 3 - 2", "0 - 1 - 2 - 3",
                                                     "2 - 3 - 0 - 1", "3 - 2 - 1 - 0"};

// Fills the pSize bytes of pRegisters (the value, least significant byte first) from the
// transmitted bytes pValues. A size other than 2, 4 or 8, or an unknown sequence, leaves
// the destination unchanged.
void SmartSwap(EByteSequence pByteSequence, uint8_t* pRegisters, int pSize, const uint8_t* pValues);

// Decodes one entry from its transmitted bytes (2 per register, high byte first);
// pBytes must hold RegisterCount(pType, pFloat32) registers.
TGatewayValue DecodeValue(ERegisterType pType, const uint8_t* pBytes, EByteSequence pByteSequence,
                          bool pFloat32);

// The decode pass of one poll: rewrites every entry's address from pBaseAddress and fills
// pValues (resized to the map). False, with nothing changed, when the registers do not
// cover the map.
bool DecodeRegisters(std::vector<TConfigRecord>& pRegs, const std::vector<uint16_t>& pRegisters,
                     uint16_t pBaseAddress, EByteSequence pByteSequence, bool pFloat32,
                     std::vector<TGatewayValue>& pValues);
// Its two halves: every entry's address from pBaseAddress (the first register of each, in
// map order); and the values alone, the entries' addresses as they are, for a caller that
// set them once for every poll of the same block.
void AssignAddresses(std::vector<TConfigRecord>& pRegs, uint16_t pBaseAddress, bool pFloat32);
bool DecodeValues(const std::vector<TConfigRecord>& pRegs, const std::vector<uint16_t>& pRegisters,
                  EByteSequence pByteSequence, bool pFloat32, std::vector<TGatewayValue>& pValues);

// The availability rule, which the reader (gateway/poll/MeterReader.h) applies: the data
// counts as available only when the map's first entry is a 16-bit word whose value is not
// 0xFFFF, the mark the gateway puts in a meter's first register while it has no data from
// that meter. Unavailable data turns every value into vkNotAvailable ("<N/A>" in the grid);
// the raw texts stay as the decode pass made them (the register bytes; none for a time
// stamp). True when the data is available.
bool ApplyAvailabilityRule(const std::vector<TConfigRecord>& pRegs,
                           std::vector<TGatewayValue>& pValues);

// A byte sequence as a user or a file names it: its index 0-3, or its digits in list
// order with or without blanks and dashes ("1-0-3-2", "1 - 0 - 3 - 2"); false for
// anything else, the empty text included.
bool ReadByteSequence(std::string_view pText, EByteSequence& pSequence);
