// TModbusServer: answers the queries a connection in server mode receives for its
// address. It holds no data: every item a query touches is checked, read and written
// through the events, so that the owner decides what exists and what may change.
//
// Everything here runs on the main thread; the worker waits while a query is processed.
#pragma once

#include "serial_link/ConnectionPeers.h"
#include "serial_link/ModbusRequests.h"
#include "serial_link/Transaction.h"

#include <cstdint>
#include <functional>

class TModbusConnection;
class TModbusBuffer;

enum TItemWriteStatus : uint8_t { iwsIllegalAddress, iwsIllegalValue, iwsAllowWrite };

inline constexpr uint8_t MinServerAddress = 1;
inline constexpr uint8_t MaxServerAddress = 247;

// Limits that keep every query and reply inside one RTU frame of 256 bytes: the same
// counts the client refuses to ask for (ModbusRequests.h).
inline constexpr uint16_t MaxReadRegisterCount = MaxRegCountToRead;
inline constexpr uint16_t MaxWriteRegisterCount = MaxRegCountToWrite;

class TModbusServer : public TModbusServerBase {
public:
    using TAcceptCommandEvent =
        std::function<void(TModbusServer* Sender, uint8_t Command, bool& Accept)>;
    using TCanReadDiscreteBitEvent =
        std::function<void(TModbusServer* Sender, uint16_t BitAddr, bool& Allow)>;
    using TCanReadRegisterEvent =
        std::function<void(TModbusServer* Sender, uint16_t RegAddr, bool& Allow)>;
    using TCanWriteCoilEvent = std::function<void(TModbusServer* Sender, uint16_t BitAddr,
                                                  bool BitValue, TItemWriteStatus& Status)>;
    using TCanWriteRegisterEvent = std::function<void(TModbusServer* Sender, uint16_t RegAddr,
                                                      uint16_t RegValue, TItemWriteStatus& Status)>;
    using TCommandHandlerExceptionEvent = std::function<void(
        TModbusServer* Sender, uint8_t Command, TServerException Exception, uint8_t ExceptionCode)>;
    using TGetDiscreteBitValueEvent =
        std::function<void(TModbusServer* Sender, uint16_t BitAddr, bool& BitValue)>;
    using TGetRegisterValueEvent =
        std::function<void(TModbusServer* Sender, uint16_t RegAddr, uint16_t& RegValue)>;
    using TSetCoilValueEvent =
        std::function<void(TModbusServer* Sender, uint16_t BitAddr, bool BitValue)>;
    using TSetRegisterValueEvent =
        std::function<void(TModbusServer* Sender, uint16_t RegAddr, uint16_t RegValue)>;

    TModbusServer() = default;
    // Leaves the connection's server list first.
    ~TModbusServer() override;
    TModbusServer(const TModbusServer&) = delete;
    TModbusServer& operator=(const TModbusServer&) = delete;

    uint8_t Address() const override { return FAddress; }
    // 1 to 247, else "Value must be between 1 and 247" and the address stays.
    void SetAddress(uint8_t Value);
    TModbusConnection* Connection() const { return FConnection; }
    void SetConnection(TModbusConnection* Value);

    // "There is no active connection" unless bound to an open connection that is not
    // still restoring its settings.
    void CheckConnected() const;
    // "There is no active transaction" outside ProcessTransaction.
    void CheckActiveTransaction() const;

    void ProcessTransaction(TModbusTransaction& Transaction) override;
    // For event handlers while a query is processed: the exception reply replaces the
    // normal one, which is then no longer built.
    void EmitExceptionReply(TServerException Exception);

    void ConnectionDestroying(TModbusConnection* AConnection) override;

    TAcceptCommandEvent OnAcceptCommand;
    TCanReadDiscreteBitEvent OnCanReadCoil;
    TCanReadDiscreteBitEvent OnCanReadDiscreteInput;
    TCanReadRegisterEvent OnCanReadHoldingRegister;
    TCanReadRegisterEvent OnCanReadInputRegister;
    TCanWriteCoilEvent OnCanWriteCoil;
    TCanWriteRegisterEvent OnCanWriteHoldingRegister;
    TCommandHandlerExceptionEvent OnCommandHandlerException;
    TGetDiscreteBitValueEvent OnGetCoilValue;
    TGetDiscreteBitValueEvent OnGetDiscreteInputValue;
    TGetRegisterValueEvent OnGetHoldingRegisterValue;
    TGetRegisterValueEvent OnGetInputRegisterValue;
    TSetCoilValueEvent OnSetCoilValue;
    TSetRegisterValueEvent OnSetHoldingRegisterValue;

protected:
    // Each fires its event when one is assigned and returns the out value; without a
    // handler the answer refuses (false, iwsIllegalAddress) or is 0.
    virtual bool DoAcceptCommand(uint8_t Command);
    virtual bool DoCanReadCoil(uint16_t BitAddr);
    virtual bool DoCanReadDiscreteInput(uint16_t BitAddr);
    virtual bool DoCanReadHoldingRegister(uint16_t RegAddr);
    virtual bool DoCanReadInputRegister(uint16_t RegAddr);
    virtual TItemWriteStatus DoCanWriteCoil(uint16_t BitAddr, bool BitValue);
    virtual TItemWriteStatus DoCanWriteHoldingRegister(uint16_t RegAddr, uint16_t RegValue);
    virtual void DoCommandHandlerException(uint8_t Command, TServerException Exception,
                                           uint8_t ExceptionCode);
    virtual bool DoGetCoilValue(uint16_t BitAddr);
    virtual bool DoGetDiscreteInputValue(uint16_t BitAddr);
    virtual uint16_t DoGetHoldingRegisterValue(uint16_t RegAddr);
    virtual uint16_t DoGetInputRegisterValue(uint16_t RegAddr);
    virtual void DoSetCoilValue(uint16_t BitAddr, bool BitValue);
    virtual void DoSetHoldingRegisterValue(uint16_t RegAddr, uint16_t RegValue);

    // Replaces Buffer's contents with the exception reply to Command and fires
    // OnCommandHandlerException. Needs a bound connection (for the error check).
    void BuildExceptionReply(TModbusBuffer& Buffer, uint8_t Command, TServerException Exception);

private:
    void ProcessReadDiscreteBits(TModbusTransaction& T, uint8_t Command);
    void ProcessReadModbusRegisters(TModbusTransaction& T, uint8_t Command);
    void ProcessWriteSingleCoil(TModbusTransaction& T);
    void ProcessWriteSingleRegister(TModbusTransaction& T);
    void ProcessWriteMultipleCoils(TModbusTransaction& T);
    void ProcessWriteMultipleRegisters(TModbusTransaction& T);
    // The exception reply of a failed check. A write handler answers a broadcast with
    // nothing at all, not even the event.
    void Refuse(TModbusTransaction& T, uint8_t Command, TServerException Exception,
                bool AWriteHandler);
    // Header, the given bytes, error check: the normal reply, unless a handler has
    // already put an exception reply into the buffer.
    void EmitNormalReply(TModbusTransaction& T, uint8_t Command, const uint8_t* AData,
                         int32_t ASize);

    TModbusTransaction* FActiveTransaction = nullptr;
    uint8_t FAddress = 1;
    TModbusConnection* FConnection = nullptr;
};
