// How one poll of the gateway ended, over either transport: one enumeration for every
// window and tool, with the registers it brought and the detail a text needs. The texts a
// user reads are made from it in one place (GatewayTexts.cpp). No protocol header here:
// the transports fill it in gateway/poll/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum EPollOutcome : uint8_t {
    poOk,               // every register arrived
    poException,        // the gateway answered with an exception (FExceptionCode)
    poNoReply,          // no complete answer within the time-out
    poInvalidFrame,     // a reply that is no well-formed answer (CRC; byte count or length)
    poUnexpectedReply,  // a reply that does not answer the request
    poUnmatchedReply,   // a reply out of sequence (serial)
    poRefused,          // nothing listens at the address and port
    poReset,            // the device reset the connection
    poConnectionClosed, // the device closed the connection during the poll
    poConnectionLost,   // a connection kept open from the last poll was found gone
    poHostNotFound,     // neither an address nor a name the resolver knows
    poCancelled,        // stopped by the user while waiting
    poPortFailed,       // the serial port could not be opened or set up (FDetail)
    poDeviceLost,       // the serial link failed while reading (FDetail)
    poOsError,          // another system error (FErrno, FDetail)
};

// Every register arrived.
constexpr bool IsComplete(EPollOutcome pOutcome) {
    return pOutcome == poOk;
}

// Polling may go on after this outcome: the gateway answered, or did not answer in time,
// on a link that still stands. A refused, lost or closed connection, a cancel, a port that
// failed and a system error stop it.
constexpr bool LetsPollingGoOn(EPollOutcome pOutcome) {
    switch (pOutcome) {
    case poOk:
    case poException:
    case poNoReply:
    case poInvalidFrame:
    case poUnexpectedReply:
    case poUnmatchedReply:
        return true;
    case poRefused:
    case poReset:
    case poConnectionClosed:
    case poConnectionLost:
    case poHostNotFound:
    case poCancelled:
    case poPortFailed:
    case poDeviceLost:
    case poOsError:
        break;
    }
    return false;
}

// What one poll brought.
struct TPollResult {
    EPollOutcome FOutcome = poNoReply;
    // The registers, in order, when every one arrived (poOk); empty otherwise.
    std::vector<uint16_t> FRegisters;
    // The gateway's exception code for poException (the first of the poll; 0 is a code
    // like any other).
    uint8_t FExceptionCode = 0;
    // The system's error number (0 when the device closed the connection) and what the
    // system or the link said, for the outcomes that have them.
    int FErrno = 0;
    std::string FDetail;
    // Where the poll went: "host" and port over TCP, the device over serial (FPort 0).
    std::string FHost;
    uint16_t FPort = 0;
    // How long a reply was awaited, for "no answer within ...".
    uint32_t FTimeOutMs = 0;
    // Polled over serial Modbus: the reader applies the availability rule, and the error
    // panel has texts of its own.
    bool FSerial = false;

    // Every register arrived: FRegisters holds them.
    bool Complete() const { return IsComplete(FOutcome); }
    // False: polling stops (connection refused, lost or closed; a port that failed).
    bool Continue() const { return LetsPollingGoOn(FOutcome); }

    // The texts of the outcome (GatewayTexts.cpp): the error panel's, empty where the
    // window shows none; the one line a tool prints and logs (the panel's, else what the
    // system said about the connection, else the window's words); the status line's
    // fullest account.
    std::string PanelText() const;
    std::string ErrorText() const;
    std::string StatusReason() const;
};
