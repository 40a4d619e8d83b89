// The master side of the serial link: requests are checked, built into a transaction and
// queued on the connection, which returns at once with the transaction's ID; the
// finished transaction comes back on the main thread to DoneTransaction, which has the
// reply checked and decoded (ReplyDecoding.h) and raises the client's events.
#pragma once

#include "serial_link/ConnectionPeers.h"
#include "serial_link/FileRecords.h"
#include "serial_link/ModbusRequests.h"
#include "serial_link/ReplyDecoding.h"
#include "serial_link/Transaction.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Declared ahead of the class because the event types below take a pointer to the sender.
class TModbusClient;

using TMultipleBitsAccessEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, uint16_t StartBit,
                       uint16_t BitCount, const TBitValues& BitValues)>;
using TSingleCoilWriteEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue)>;
using TMultipleRegistersAccessEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, uint16_t StartReg,
                       uint16_t RegCount, const TRegValues& RegValues)>;
using TSingleRegisterWriteEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, uint16_t RegAddr, uint16_t RegValue)>;
using TSingleRegisterMaskWriteEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, uint16_t RegAddr,
                       uint16_t AndMask, uint16_t OrMask)>;
using TMultipleRegistersReadWriteEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, uint16_t StartRegToRead,
    uint16_t RegCountToRead, const TRegValues& RegValuesToRead, uint16_t StartRegToWrite,
    uint16_t RegCountToWrite, const TRegValues& RegValuesToWrite)>;
using TFileRecordAccessEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, const TModbusFileRecordList& FileRecList)>;
using TExceptionStatusReadEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info,
                       const TExceptionStatusValues& StatusValues)>;
using TServerIdentificationReportEvent =
    std::function<void(TModbusClient* Sender, const TTransactionInfo& Info, int32_t Count,
                       const TServerIdentificationData& Data)>;
using TDiagnosticsEvent = std::function<void(TModbusClient* Sender, const TTransactionInfo& Info,
                                             TDiagnosticAction Action, uint16_t Result)>;
using TCustomTransactionCompleteEvent =
    std::function<void(TModbusClient* Sender, TModbusTransaction& Transaction, uint8_t Command)>;
using TTransactionProcessedEvent = std::function<void(
    TModbusClient* Sender, const TTransactionInfo& Info, uint8_t Command, bool Custom)>;
using TTranslateExceptionCodeEvent =
    std::function<void(TModbusClient* Sender, uint8_t ExceptionCode, std::string& Description)>;
using TModbusClientNotifyEvent = std::function<void(TModbusClient* Sender)>;

// The texts of the exception codes, by TServerException.
extern const std::array<const char*, 9> ServerExceptions;

// A client is one server address seen through one connection. It does not own the connection: it
// registers with it, and both sides can end the link, the client through SetConnection and the
// connection through ConnectionDestroying. Because a request method returns once the query is
// queued, its outcome arrives later through the event slots, matched to the call by the ID or
// UserData in TTransactionInfo. Use a second client for a second server, since changing the
// address drops the queries still waiting.
class TModbusClient : public TModbusClientBase {
public:
    // Starts without a connection, so requests raise an error until SetConnection has supplied one
    // that is active and loaded.
    TModbusClient() = default;
    ~TModbusClient() override;
    // The connection is given this object's address when the client registers, and a copy would
    // not be registered.
    TModbusClient(const TModbusClient&) = delete;
    TModbusClient& operator=(const TModbusClient&) = delete;

    // Settings.
    TModbusConnection* Connection() const { return FConnection; }
    // Passing nullptr detaches the client; passing the current connection does nothing.
    void SetConnection(TModbusConnection* Value);
    uint8_t ServerAddress() const override { return FServerAddress; }
    // The address is copied into each transaction when it is built, so a new value applies to
    // requests made after this call.
    void SetServerAddress(uint8_t Value);
    // Never below -1, which is also the default.
    int32_t MaxConsecutiveTimeouts() const { return FMaxConsecutiveTimeouts; }
    // Lower values are stored as -1, and an actual change also sets the timeout count back to 0.
    void SetMaxConsecutiveTimeouts(int32_t Value);
    uint32_t ConsecutiveTimeoutCount() const { return FConsecutiveTimeoutCount; }
    // Restarts the count and leaves the limit as it is.
    void ClearConsecutiveTimeoutCounter() { FConsecutiveTimeoutCount = 0; }

    // Requests: each returns the ID of the queued transaction.
    uint32_t ReadCoils(uint16_t StartBit, uint16_t BitCount, void* UserData = nullptr);
    // UserData is not looked at by the request methods; it is stored in the transaction's Info and
    // handed back with it in the events.
    uint32_t ReadDiscreteInputs(uint16_t StartBit, uint16_t BitCount, void* UserData = nullptr);
    // RegCount is limited by MaxRegCountToRead, as it is for input registers.
    uint32_t ReadHoldingRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData = nullptr);
    uint32_t ReadInputRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData = nullptr);
    // The value travels as a plain bool here; PutWriteSingleCoil gives it its form in the frame.
    uint32_t WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData = nullptr);
    uint32_t WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData = nullptr);
    // Has no arguments to check: the query consists of the command byte between header and error
    // check.
    uint32_t ReadExceptionStatus(void* UserData = nullptr);
    // Raises an error for an Action beyond the DiagnosticActions table.
    uint32_t Diagnostics(TDiagnosticAction Action, void* UserData = nullptr);
    // The number of coils is the size of the span. The values are put into the query before the
    // method returns, so the caller's array need not outlive the call.
    uint32_t WriteMultipleCoils(uint16_t StartBit, std::span<const bool> BitValues,
                                void* UserData = nullptr);
    uint32_t WriteMultipleRegisters(uint16_t StartReg, std::span<const uint16_t> RegValues,
                                    void* UserData = nullptr);
    uint32_t ReportServerID(void* UserData = nullptr);
    // Uses the file, start and count of each record; any register values in the list are ignored.
    // Raises an error when the list is empty or when the query or the expected reply would be too
    // long for one frame.
    uint32_t ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
    // Here the register values are sent as well, so far fewer registers fit than the number of
    // records alone would suggest. An empty or oversized list is refused before anything is
    // queued.
    uint32_t WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
    // Changes selected bits of a register in one transaction, which avoids a separate read and
    // write with a gap between them.
    uint32_t MaskWriteSingleRegister(uint16_t RegAddr, uint16_t AndMask, uint16_t OrMask,
                                     void* UserData = nullptr);
    // The count of registers to write comes from the span, and its limit,
    // MaxReadWriteRegCountToWrite, is separate from the one for a plain multiple write.
    uint32_t ReadWriteMultipleRegisters(uint16_t StartRegToRead, uint16_t RegCountToRead,
                                        uint16_t StartRegToWrite,
                                        std::span<const uint16_t> RegValuesToWrite,
                                        void* UserData = nullptr);
    // Sends any command byte with raw data. The header and error check are still added, so
    // RequestData must hold neither, nor the command. Only its size is checked here;
    // PromiscuousMode is stored in the transaction for its later handling.
    uint32_t InitCustomTransaction(uint8_t Command, std::span<const uint8_t> RequestData,
                                   bool PromiscuousMode, void* UserData = nullptr);

    // "There is no active connection" unless the connection is set, open and loaded.
    void CheckConnected() const;
    // "Client must be disconnected" while the connection is set, open and loaded.
    void CheckDisconnected() const;

    // The text of an exception code, passed through OnTranslateExceptionCode.
    std::string ExceptionCodeToStr(uint8_t ExceptionCode);

    // Called by the connection on the main thread.
    void DoneTransaction(TModbusTransaction& Transaction) override;
    // True from the first step of the destructor on, before the client leaves its connection.
    bool Destroying() const override { return FDestroying; }
    // Forgets the connection without calling back into it; a different connection than the current
    // one is ignored.
    void ConnectionDestroying(TModbusConnection* AConnection) override;

    // Event slots.
    TMultipleBitsAccessEvent OnCoilsRead;
    // Carries no transaction information, only the client; the count and limit can be read from
    // Sender.
    TModbusClientNotifyEvent OnConsecutiveTimeoutLimitExceed;
    // Serves requests made with InitCustomTransaction, whose replies have no event type of their
    // own, so the handler gets the whole transaction.
    TCustomTransactionCompleteEvent OnCustomTransactionComplete;
    TDiagnosticsEvent OnDiagnostics;
    TMultipleBitsAccessEvent OnDiscreteInputsRead;
    TExceptionStatusReadEvent OnExceptionStatusRead;
    TFileRecordAccessEvent OnFileRecordRead;
    TFileRecordAccessEvent OnFileRecordWrite;
    TMultipleRegistersAccessEvent OnHoldingRegistersRead;
    TMultipleRegistersAccessEvent OnInputRegistersRead;
    TMultipleBitsAccessEvent OnMultipleCoilsWrite;
    // The only register event with two ranges, since one request both reads and writes.
    TMultipleRegistersReadWriteEvent OnMultipleRegistersReadWrite;
    TMultipleRegistersAccessEvent OnMultipleRegistersWrite;
    TServerIdentificationReportEvent OnServerIdentificationReport;
    TSingleCoilWriteEvent OnSingleCoilWrite;
    TSingleRegisterMaskWriteEvent OnSingleRegisterMaskWrite;
    TSingleRegisterWriteEvent OnSingleRegisterWrite;
    // Custom tells a transaction made by InitCustomTransaction from the standard requests, which
    // matters because both may use the same command byte.
    TTransactionProcessedEvent OnTransactionProcessed;
    // Description arrives filled with the built-in English text; a handler that leaves it alone
    // keeps that text.
    TTranslateExceptionCodeEvent OnTranslateExceptionCode;

protected:
    // Event raisers: each calls its slot when one is assigned.
    virtual void DoCoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                             const TBitValues& BitValues);
    // The raisers are virtual, so a derived class can react without using a slot. An override that
    // does not call the base version keeps the assigned handler from being called.
    virtual void DoConsecutiveTimeoutLimitExceed();
    // Transaction is not const, so an override or handler works on the object itself and not on a
    // copy.
    virtual void DoCustomTransactionComplete(TModbusTransaction& Transaction, uint8_t Command);
    virtual void DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action,
                               uint16_t Result);
    virtual void DoDiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit,
                                      uint16_t BitCount, const TBitValues& BitValues);
    virtual void DoExceptionStatusRead(const TTransactionInfo& Info,
                                       const TExceptionStatusValues& StatusValues);
    virtual void DoFileRecordRead(const TTransactionInfo& Info,
                                  const TModbusFileRecordList& FileRecList);
    virtual void DoFileRecordWrite(const TTransactionInfo& Info,
                                   const TModbusFileRecordList& FileRecList);
    virtual void DoHoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                        uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoInputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                      uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoMultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit,
                                      uint16_t BitCount, const TBitValues& BitValues);
    virtual void DoMultipleRegistersReadWrite(const TTransactionInfo& Info, uint16_t StartRegToRead,
                                              uint16_t RegCountToRead,
                                              const TRegValues& RegValuesToRead,
                                              uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                              const TRegValues& RegValuesToWrite);
    virtual void DoMultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg,
                                          uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                              const TServerIdentificationData& Data);
    virtual void DoSingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue);
    virtual void DoSingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                           uint16_t AndMask, uint16_t OrMask);
    virtual void DoSingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                       uint16_t RegValue);
    virtual void DoTransactionProcessed(const TTransactionInfo& Info, uint8_t Command, bool Custom);
    // Called from ExceptionCodeToStr with the default text already in Description, and whatever is
    // left there becomes the result.
    virtual void DoTranslateExceptionCode(uint8_t ExceptionCode, std::string& Description);

private:
    // Steps shared by every request: a new transaction with its header written.
    std::unique_ptr<TModbusTransaction> BeginRequest(void* UserData);
    // Error check, queue, ID.
    uint32_t FinishRequest(std::unique_ptr<TModbusTransaction> Transaction);

    void DonePublicTransaction(TModbusTransaction& Transaction, uint8_t Command);
    void DoneCustomTransaction(TModbusTransaction& Transaction, uint8_t Command);
    void KeepTrackOfConsecutiveTimeouts(const TTransactionInfo& Info);

    // Not owned, and null while detached. SetConnection and ConnectionDestroying keep it in step
    // with the registration, so assigning it directly would leave the connection with a stale
    // client entry.
    TModbusConnection* FConnection = nullptr;
    // Copied into Info.Address by BeginRequest; changing it goes through SetServerAddress, which
    // first discards queries built for the old address.
    uint8_t FServerAddress = 1;
    int32_t FMaxConsecutiveTimeouts = -1;
    // Set back to 0 by ClearConsecutiveTimeoutCounter and by a change of the limit.
    uint32_t FConsecutiveTimeoutCount = 0;
    bool FDestroying = false;
    // Bytes of CRC or LRC at the end of a received reply, for the transaction in hand.
    int32_t FErrorCheckSize = 2;
};
