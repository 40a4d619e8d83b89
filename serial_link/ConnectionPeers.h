// What a connection needs of the components bound to it: the client that queues
// requests and takes back finished transactions, the server that answers queries, and
// the carrier of a frame captured in monitor mode. TModbusClient and TModbusServer
// derive from these bases; the connection calls only the hooks below, on the main
// thread.
#pragma once

#include "serial_link/SerialLinkHelpers.h"

#include <cstdint>

class TModbusConnection;
class TModbusTransaction;

class TModbusClientBase {
public:
    virtual ~TModbusClientBase() = default;

    // The address the client's queries go to now; a completion is delivered only while
    // it still equals the transaction's Info.Address.
    virtual uint8_t ServerAddress() const = 0;
    // A finished transaction of this client. The connection frees the transaction after
    // the call, also when the call raises.
    virtual void DoneTransaction(TModbusTransaction& Transaction) = 0;
    // True while the client is being destroyed: nothing is delivered to it any more.
    virtual bool Destroying() const { return false; }
    // The connection the client is bound to is being destroyed; it has not unregistered
    // the client.
    virtual void ConnectionDestroying(TModbusConnection* AConnection) = 0;
};

class TModbusServerBase {
public:
    virtual ~TModbusServerBase() = default;

    virtual uint8_t Address() const = 0;
    // Builds the reply to the query in Transaction.QueryBuffer() into its ReplyBuffer()
    // (left empty for no reply). Called while the worker thread waits; an exception
    // goes back to the worker, which reports it and sends nothing.
    virtual void ProcessTransaction(TModbusTransaction& Transaction) = 0;
    virtual void ConnectionDestroying(TModbusConnection* AConnection) = 0;
};

// One valid frame seen in monitor mode, split up; the error check is not part of it.
class TInspectCapturedFrameEventArgs {
public:
    uint8_t CommandCode = 0;
    TFrameData CommandData;
    uint8_t ServerAddress = 0;
};
