// Records of a Modbus TCP frame as the client builds and receives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Largest frame a Modbus TCP peer may send: 7 header bytes, the function code and
// 261 data bytes.
constexpr size_t MaxModbusTcpADUSize = 269;
constexpr size_t ModbusTcpHeaderSize = 7;
constexpr size_t ModbusTcpDataSize = 261;

using TModBusDataBuffer = std::array<uint8_t, ModbusTcpDataSize>;

// The header fields hold numbers (already turned from the wire's high-byte-first order).
#pragma pack(push, 1)
struct TModBusHeader {
    uint16_t TransactionID = 0;
    uint16_t ProtocolID = 0;
    // Number of bytes after this field: unit id, function code and data.
    uint16_t RecLength = 0;
    uint8_t UnitID = 0;
};

// A reply as received: header, function code and the function's data bytes; the
// data bytes past the reply's own length are 0.
struct TModBusResponseBuffer {
    TModBusHeader Header;
    uint8_t FunctionCode = 0;
    TModBusDataBuffer MBPData{};
};
#pragma pack(pop)

static_assert(sizeof(TModBusHeader) == ModbusTcpHeaderSize);
static_assert(sizeof(TModBusResponseBuffer) == MaxModbusTcpADUSize);
