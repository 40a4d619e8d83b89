// A synchronous Modbus TCP client: every request is built, sent and answered on the
// calling thread, one at a time, over one TCP connection. Reads and writes for the
// function codes 1 to 6, 15 and 16.
#pragma once

#include "common/ModbusProtocol.h"
#include "modbus_tcp/ModbusTypes.h"
#include "modbus_tcp/TcpClient.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class TModbusTcpClient;

// What a wire observer is told: a request as it was written, a reply as it arrived (with
// its MBAP header), bytes that are no well-formed answer, or the end of a wait that got
// no complete reply (with what had arrived of it).
enum TWireEvent : uint8_t { weSent, weReceived, weMalformed, weTimedOut };
using TModBusWireFrameEvent =
    std::function<void(TModbusTcpClient* Sender, TWireEvent Event, std::span<const uint8_t> Bytes)>;

using TModBusClientErrorEvent =
    std::function<void(TModbusTcpClient* Sender, uint8_t FunctionCode, uint8_t ErrorCode,
                       const TModBusResponseBuffer& ResponseBuffer)>;
using TModBusClientResponseMismatchEvent =
    std::function<void(TModbusTcpClient* Sender, uint8_t RequestFunctionCode,
                       uint8_t ResponseFunctionCode, const TModBusResponseBuffer& ResponseBuffer)>;

// The client's names for the protocol's function codes.
constexpr uint8_t mbfReadCoils = Cmd_ReadCoils;
constexpr uint8_t mbfReadInputBits = Cmd_ReadDiscreteInputs;
constexpr uint8_t mbfReadHoldingRegs = Cmd_ReadHoldingRegisters;
constexpr uint8_t mbfReadInputRegs = Cmd_ReadInputRegisters;
constexpr uint8_t mbfWriteOneCoil = Cmd_WriteSingleCoil;
constexpr uint8_t mbfWriteOneReg = Cmd_WriteSingleRegister;
constexpr uint8_t mbfWriteCoils = Cmd_WriteMultipleCoils;
constexpr uint8_t mbfWriteRegs = Cmd_WriteMultipleRegisters;

class TModbusTcpClient : public TTcpClient {
public:
    TModbusTcpClient();

    // Connects to Host:Port and restarts the transaction counter, so that the first
    // request carries 1. Without a ConnectTimeout of its own the attempt is bounded by
    // TimeOut.
    void Connect() override;

    bool AutoConnect() const { return FAutoConnect; }
    void SetAutoConnect(bool AValue);
    uint16_t BaseRegister() const { return FBaseRegister; }
    void SetBaseRegister(uint16_t AValue);
    // Length in milliseconds of one wait slice while a reply is awaited (0: one slice).
    int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int32_t AValue);
    // Milliseconds allowed for a reply; 0 takes only what has already arrived.
    uint32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(uint32_t AValue);
    uint8_t UnitID() const { return FUnitID; }
    void SetUnitID(uint8_t AValue);
    std::string Version() const { return "1.5.2"; }
    void SetVersion(const std::string&) {}
    uint16_t LastTransactionID() const { return FLastTransactionID; }

    // Why the last request that returned false got no usable answer: nothing within the
    // time-out, a reply that is no well-formed answer to it (wrong byte count or length,
    // a broken frame), an exception reply, a reply to another function, or bytes that are
    // no Modbus TCP at all (another service answers on the port: FTP's greeting, HTTP).
    enum TReplyFault { rfNone, rfTimedOut, rfMalformed, rfException, rfMismatch, rfForeign };
    TReplyFault LastReplyFault() const { return FLastReplyFault; }

    TModBusClientErrorEvent OnResponseError;
    TModBusClientResponseMismatchEvent OnResponseMismatch;
    // Sees every frame on the calling thread, for a trace of the traffic. Unassigned, the
    // client copies nothing: the cost is one test per frame.
    TModBusWireFrameEvent OnWireFrame;

    // Each returns true when a matching reply arrived. Room is never written or read
    // past the end of the span given.
    bool ReadHoldingRegisters(uint16_t RegNo, uint16_t Blocks, std::span<uint16_t> RegisterData);
    bool ReadInputRegisters(uint16_t RegNo, uint16_t Blocks, std::span<uint16_t> RegisterData);
    bool ReadCoils(uint16_t RegNo, uint16_t Blocks, std::span<bool> RegisterData);
    bool ReadInputBits(uint16_t RegNo, uint16_t Blocks, std::span<bool> RegisterData);
    bool ReadHoldingRegister(uint16_t RegNo, uint16_t& Value);
    bool ReadInputRegister(uint16_t RegNo, uint16_t& Value);
    bool ReadCoil(uint16_t RegNo, bool& Value);
    // The first register holds the high half.
    bool ReadDWord(uint16_t RegNo, uint32_t& Value);
    // The first register holds the lowest part of the floating-point value.
    bool ReadSingle(uint16_t RegNo, float& Value);
    bool ReadDouble(uint16_t RegNo, double& Value);
    // ALength 8-bit characters, two per register, high byte first; empty after a failure.
    std::string ReadString(uint16_t RegNo, uint16_t ALength);

    bool WriteRegister(uint16_t RegNo, uint16_t Value);
    bool WriteRegisters(uint16_t RegNo, std::span<const uint16_t> RegisterData);
    bool WriteCoil(uint16_t RegNo, bool Value);
    // Blocks has no effect: every value given is written (up to 250).
    bool WriteCoils(uint16_t RegNo, uint16_t Blocks, std::span<const bool> RegisterData);
    bool WriteDWord(uint16_t RegNo, uint32_t Value);
    bool WriteSingle(uint16_t RegNo, float Value);
    bool WriteDouble(uint16_t RegNo, double Value);
    // An empty text sends nothing and returns false.
    bool WriteString(uint16_t RegNo, const std::string& Text);

protected:
    // One request and its reply. Data gives the values to write and receives the
    // values read (coils as 0 or 1).
    bool SendCommand(uint8_t AModBusFunction, uint16_t ARegNumber, uint16_t ABlockLength,
                     std::span<uint16_t> Data);
    uint16_t GetNewTransactionID();
    virtual void DoResponseError(uint8_t FunctionCode, uint8_t ErrorCode,
                                 const TModBusResponseBuffer& ResponseBuffer);
    virtual void DoResponseMismatch(uint8_t RequestFunctionCode, uint8_t ResponseFunctionCode,
                                    const TModBusResponseBuffer& ResponseBuffer);

private:
    enum TReplyWait { rwReply, rwTimedOut, rwMalformed, rwForeign };

    template <class TRequest> bool WithAutoConnect(TRequest ARequest);
    bool ReadBits(uint8_t AFunction, uint16_t RegNo, uint16_t Blocks, std::span<bool> RegisterData);
    TReplyWait AwaitReply(uint16_t ATransactionID, TModBusResponseBuffer& AReply);
    // ARequestFields: the request's four bytes after the function code (address, then
    // quantity or the value written), which the reply is checked against.
    bool DecodeReply(uint8_t AFunction, const TModBusResponseBuffer& AReply,
                     std::span<const uint8_t, 4> ARequestFields, std::span<uint16_t> Data);

    bool FAutoConnect = true;
    uint16_t FBaseRegister = 1;
    int32_t FReadTimeout = 0;
    uint32_t FTimeOut = 15000;
    uint8_t FUnitID = 255;
    uint16_t FLastTransactionID = 0;
    TReplyFault FLastReplyFault = rfNone;
    // The frame taken as the reply, kept for OnWireFrame only while it is assigned.
    std::vector<uint8_t> FWireReply;
};
