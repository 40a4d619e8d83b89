// One exchange of the serial link: the query, its reply and the result record. A
// transaction belongs to its requester until it is queued, to the library afterwards.
#pragma once

#include "serial_link/ModbusBuffer.h"

#include <cstdint>

// How an exchange ended. The order matters: the worker thread retries only while the
// result is at most srUnexpectedReply, and the client counts the first three as timeouts.
enum TServerReply : uint8_t {
    srNone,            // nothing received in time, or the query was not written completely
    srInvalidFrame,    // bytes arrived that did not decode
    srUnexpectedReply, // a valid frame from another server address
    srUnmatchedReply,  // another function code, or contents that do not fit the query
    srExceptionReply,  // a Modbus exception reply
    srNormalReply      // a matching reply; also every plain broadcast
};

// Modbus exception codes 1 to 8 by ordinal; every other code is seUnknown.
enum TServerException : uint8_t {
    seUnknown,
    seIllegalCommand,
    seIllegalDataAddress,
    seIllegalDataValue,
    seServerFailure,
    seAcknowledge,
    seServerBusy,
    seNegativeAcknowledge,
    seMemoryParityError
};

// The gateway's own codes 10 and 11 arrive as seUnknown; the raw code is kept beside it.
constexpr TServerException CodeToServerException(uint8_t ACode) {
    return ACode <= seMemoryParityError ? static_cast<TServerException>(ACode) : seUnknown;
}

inline constexpr uint8_t BroadcastAddress = 0;

struct TTransactionInfo {
    uint32_t ID = 0;
    uint8_t Address = 0;      // 0 is the broadcast address
    void* UserData = nullptr; // the requester's, handed back untouched
    uint32_t Retries = 0;     // send attempts made so far
    TServerReply Reply = srNone;
    TServerException Exception = seUnknown;
    uint8_t ExceptionCode = 0;
};

// The client side as the connection sees it (ConnectionPeers.h).
class TModbusClientBase;

class TModbusTransaction {
private:
    // Declared in this order so that the reply buffer goes first at destruction.
    TModbusBuffer FQueryBuffer;
    TModbusBuffer FReplyBuffer;

public:
    // Both buffers get BufCapacity bytes: one maximum frame of the connection's framing.
    explicit TModbusTransaction(uint32_t BufCapacity);
    virtual ~TModbusTransaction() = default;
    TModbusTransaction(const TModbusTransaction&) = delete;
    TModbusTransaction& operator=(const TModbusTransaction&) = delete;

    TModbusBuffer& QueryBuffer() { return FQueryBuffer; }
    const TModbusBuffer& QueryBuffer() const { return FQueryBuffer; }
    // The reply as decoded; in server mode, the reply being built.
    TModbusBuffer& ReplyBuffer() { return FReplyBuffer; }
    const TModbusBuffer& ReplyBuffer() const { return FReplyBuffer; }

    // Built from caller-supplied request data; waits for and delivers a reply even
    // when sent to address 0.
    bool Custom = false;
    TTransactionInfo Info;
    // The client that queued it; none for connection-level broadcasts and the server's.
    TModbusClientBase* Originator = nullptr;
    // A reply from any server address is accepted.
    bool Promiscuous = false;
};
