// The traffic of the polls as rows a technician reads: every request and reply as it went
// on the wire (the MBAP header over TCP, the slave address and CRC over serial), with a
// one-line reading of it, the answer time, and rows for a time-out, an invalid frame or a
// connection that failed. The TCP and serial transports feed a recorder; whoever shows the
// rows (rovan-poll --trace, the traffic window) installs an observer. Without an observer
// the transports copy nothing.
#pragma once

#include "serial_link/ModbusClient.h"
#include "serial_link/ModbusConnection.h"
#include "serial_link/Transaction.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum ETrafficKind : uint8_t {
    tkRequest, // a frame sent
    tkReply,   // a frame received
    tkInvalid, // bytes received that are no well-formed frame (CRC, length, header)
    tkTimeOut, // no complete reply within the time-out (FBytes: what had arrived)
    tkEvent,   // the connection failed: refused, closed, reset (FReading says which)
};

struct TTrafficRow {
    // Wall-clock milliseconds since 1970, as the row was made.
    int64_t FTimeMs = 0;
    ETrafficKind FKind = tkRequest;
    bool FSerial = false;
    std::vector<uint8_t> FBytes;
    std::string FReading;
    // Replies, invalid frames and time-outs: milliseconds since the request went out
    // (-1 when there was none to measure from).
    int64_t FAnswerMs = -1;
};

// "TX", "RX" or "--".
const char* TrafficDirectionText(ETrafficKind pKind);
// "01 03 00 00": two hex digits a byte, one space between.
std::string HexText(std::span<const uint8_t> pBytes);
// The one-line readings of a frame: function, start and count or byte count or exception
// code; over serial the slave address and whether the CRC checks. pRequest: the frame
// went from this program to the device.
std::string ReadTcpFrame(std::span<const uint8_t> pFrame, bool pRequest);
std::string ReadRtuFrame(std::span<const uint8_t> pFrame, bool pRequest);
// An RTU frame long enough to hold an address, a function and a CRC, whose CRC checks.
bool RtuFrameValid(std::span<const uint8_t> pFrame);
// The row as one line of text: local time with milliseconds, direction, answer time,
// transport, bytes, reading.
//   14:02:03.125 RX   12 ms TCP 00 01 00 00 00 05 00 03 02 00 AA | tid 1, unità 0, fn 03, 2 byte
std::string TrafficLine(const TTrafficRow& pRow);

using TTrafficObserver = std::function<void(const TTrafficRow&)>;

// Makes the rows of one transport and hands them to the observer: times, answer times,
// readings. A request sent again before its reply came (a retry) gets the time-out row of
// the attempt before it.
class TTrafficRecorder {
public:
    explicit TTrafficRecorder(bool pSerial) : FSerial(pSerial) {}
    void SetObserver(TTrafficObserver pObserver) { FObserver = std::move(pObserver); }
    bool Active() const { return static_cast<bool>(FObserver); }

    void Sent(std::span<const uint8_t> pFrame);
    // A whole frame received; over serial one whose CRC fails is an invalid row.
    void Received(std::span<const uint8_t> pFrame);
    // Bytes that are no well-formed answer (a header, length or byte count that does not
    // fit); pWhy is added to the reading.
    void Invalid(std::span<const uint8_t> pBytes, const std::string& pWhy);
    // The wait for a reply ended with no complete frame; pPartial is what had arrived.
    void TimedOut(std::span<const uint8_t> pPartial, uint32_t pTimeOutMs);
    // An exchange ended (serial): a time-out row when nothing was received for the last
    // attempt, an invalid row when the link threw away what came (an overlong frame).
    void Finished(TServerReply pReply, uint32_t pTimeOutMs);
    void Event(const std::string& pText);

private:
    TTrafficRow NewRow(ETrafficKind pKind, std::span<const uint8_t> pBytes) const;
    void Emit(const TTrafficRow& pRow);

    bool FSerial;
    TTrafficObserver FObserver;
    // A request is out and nothing has been reported for it yet.
    bool FAwaiting = false;
    std::chrono::steady_clock::time_point FSentAt;
};

// The frames of a serial connection for a recorder. The connection's frame events may be
// set only while its port is closed (its worker reads them), so the tap sets or clears
// them when the port opens: a change of observer holds from the next open. The tap's
// hooks hold it weakly, so that the tap may go before or after the connection.
class TSerialTrafficTap : public std::enable_shared_from_this<TSerialTrafficTap> {
public:
    // Hooks the connection's open (keeping a handler that was there).
    static std::shared_ptr<TSerialTrafficTap> Install(TModbusConnection& pConnection);
    // Also reports how each holding-register read of pClient ended, ahead of the handler
    // the client had (for owners that do not call Finished themselves).
    static std::shared_ptr<TSerialTrafficTap> Install(TModbusConnection& pConnection,
                                                      TModbusClient& pClient);

    // Main thread of the connection.
    void SetObserver(TTrafficObserver pObserver) { FRecorder.SetObserver(std::move(pObserver)); }
    bool Active() const { return FRecorder.Active(); }
    // How an exchange ended; pTimeOutMs is the connection's reply time-out.
    void Finished(const TTransactionInfo& pInfo, uint32_t pTimeOutMs) {
        FRecorder.Finished(pInfo.Reply, pTimeOutMs);
    }
    void Event(const std::string& pText) { FRecorder.Event(pText); }

    TSerialTrafficTap() : FRecorder(true) {}

private:
    TTrafficRecorder FRecorder;
};

// The rows a window keeps: the newest pCapacity, the oldest going first.
class TTrafficRing {
public:
    explicit TTrafficRing(size_t pCapacity) : FCapacity(pCapacity == 0 ? 1 : pCapacity) {}
    // Returns whether the oldest row went to make room.
    bool Add(TTrafficRow pRow);
    // Makes room by hand (a view that announces the removal before the addition).
    void RemoveOldest() {
        if (!FRows.empty())
            FRows.pop_front();
    }
    bool Full() const { return FRows.size() >= FCapacity; }
    void Clear() { FRows.clear(); }
    size_t Size() const { return FRows.size(); }
    size_t Capacity() const { return FCapacity; }
    // 0 is the oldest row kept.
    const TTrafficRow& At(size_t pIndex) const { return FRows[pIndex]; }
    // Every row as TrafficLine, one a line.
    std::string Text() const;

private:
    size_t FCapacity;
    std::deque<TTrafficRow> FRows;
};
