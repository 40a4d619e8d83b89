/*
 * Turns Modbus traffic into rows of readable text and hands them to an observer. A recorder makes
 * a row for each frame sent or received, each time-out, each invalid reply and each event, and the
 * free functions supply its reading from the frame's bytes. One flag, raised when a request is
 * sent and dropped by whatever ends the wait, decides whether a row gets an answer time and
 * whether a new request implies a retry. The serial tap feeds a recorder from a connection's frame
 * events, set again at each open. The ring keeps the newest rows and gives them back as text.
 */
#include "gateway/poll/TrafficLog.h"

#include "gateway/registers/GatewayTexts.h"
#include "serial_link/Checksums.h"

#include <cstdio>
#include <ctime>

namespace {

// Reads a big-endian word, the byte order of Modbus fields. It checks no bounds, so callers test
// the length first. Bytes 01 02 give 258.
uint16_t WordAt(std::span<const uint8_t> pBytes, size_t pAt) {
    return static_cast<uint16_t>((pBytes[pAt] << 8) | pBytes[pAt + 1]);
}

// The buffer holds 159 characters and its terminator; snprintf cuts what is longer. Arguments go
// through C varargs, so a std::string has to be appended outside, as ReadPdu does with the
// exception text.
std::string Format(const char* pFormat, auto... pArgs) {
    char text[160];
    std::snprintf(text, sizeof text, pFormat, pArgs...);
    return text;
}

// The protocol data unit: function code and what follows it.
std::string ReadPdu(std::span<const uint8_t> pPdu, bool pRequest) {
    if (pPdu.empty())
        return "nessun codice funzione";
    const uint8_t function = pPdu[0];
    // An exception reply sets the top bit of the function code: 83 02 reads as "fn 83 eccezione 2
    // (...)", the second byte being the exception code.
    if (function & 0x80) {
        if (pPdu.size() < 2)
            return Format("fn %02X eccezione senza codice", function);
        return Format("fn %02X eccezione %u (", function, pPdu[1]) + ExceptionCodeText(pPdu[1]) +
               ")";
    }
    std::string reading = Format("fn %02X", function);
    // Counts the bytes after the function code, so the length tests below need no allowance for
    // it.
    const size_t data = pPdu.size() - 1;
    auto truncated = [&] { return reading + Format(", troncato (%zu byte di dati)", data); };
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
        if (pRequest) {
            if (data < 4)
                return truncated();
            return reading + Format(", inizio %u, quantità %u", WordAt(pPdu, 1), WordAt(pPdu, 3));
        }
        if (data < 1)
            return truncated();
        reading += Format(", %u byte", pPdu[1]);
        // The byte count leaves out itself, hence data - 1. A PDU of 03 04 00 AA has three data
        // bytes and reads as "4 byte dichiarati, 2 presenti".
        if (data - 1 != pPdu[1])
            reading += Format(" dichiarati, %zu presenti", data - 1);
        return reading;
    case 5:
    case 6:
        if (data < 4)
            return truncated();
        return reading + Format(", indirizzo %u, valore %u", WordAt(pPdu, 1), WordAt(pPdu, 3));
    case 15:
    case 16:
        if (data < 4)
            return truncated();
        reading += Format(", inizio %u, quantità %u", WordAt(pPdu, 1), WordAt(pPdu, 3));
        // Only the request carries a byte count here, after the function (index 0), start (1-2)
        // and quantity (3-4). The reply ends with the quantity.
        if (pRequest && data >= 5)
            reading += Format(", %u byte", pPdu[5]);
        return reading;
    default:
        return reading + Format(", %zu byte di dati", data);
    }
}

} // namespace

const char* TrafficDirectionText(ETrafficKind pKind) {
    switch (pKind) {
    case tkRequest:
        return "TX";
    case tkReply:
    case tkInvalid:
        return "RX";
    case tkTimeOut:
    case tkEvent:
        return "--";
    }
    return "--";
}

std::string HexText(std::span<const uint8_t> pBytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a space for each byte, one more character than is needed as the first byte
    // has no space before it.
    text.reserve(pBytes.size() * 3);
    for (const uint8_t byte : pBytes) {
        if (!text.empty())
            text += ' ';
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

std::string ReadTcpFrame(std::span<const uint8_t> pFrame, bool pRequest) {
    // Seven bytes of MBAP header and a function code are the least that can be read; the fixed
    // indexes below and subspan(7) rely on this.
    if (pFrame.size() < 8)
        return Format("frame corto (%zu byte)", pFrame.size());
    std::string reading = Format("tid %u, unità %u, ", WordAt(pFrame, 0), pFrame[6]) +
                          ReadPdu(pFrame.subspan(7), pRequest);
    if (const uint16_t protocol = WordAt(pFrame, 2); protocol != 0)
        reading += Format(", protocollo %u", protocol);
    // The MBAP length counts from the unit id on, so the six bytes before it are taken off: a
    // frame of 11 bytes should declare 5. Protocol and length are mentioned only when they differ
    // from what is expected.
    if (const uint16_t length = WordAt(pFrame, 4); length != pFrame.size() - 6)
        reading += Format(", lunghezza MBAP %u per %zu byte", length, pFrame.size() - 6);
    return reading;
}

bool RtuFrameValid(std::span<const uint8_t> pFrame) {
    if (pFrame.size() < 4)
        return false;
    // The CRC covers all but the last two bytes and travels low byte first: 0x1234 arrives as 34
    // 12.
    const uint16_t crc = ComputeCRC16(pFrame.first(pFrame.size() - 2));
    return pFrame[pFrame.size() - 2] == (crc & 0xFF) && pFrame[pFrame.size() - 1] == (crc >> 8);
}

std::string ReadRtuFrame(std::span<const uint8_t> pFrame, bool pRequest) {
    if (pFrame.size() < 4)
        return Format("frame corto (%zu byte)", pFrame.size());
    // The PDU is the frame without the address in front and the two CRC bytes behind, so 8 bytes
    // leave 5. A frame with a wrong CRC is still read, with the verdict at the end.
    return Format("slave %u, ", pFrame[0]) +
           ReadPdu(pFrame.subspan(1, pFrame.size() - 3), pRequest) +
           (RtuFrameValid(pFrame) ? ", CRC ok" : ", CRC errato");
}

std::string TrafficLine(const TTrafficRow& pRow) {
    const std::time_t seconds = static_cast<std::time_t>(pRow.FTimeMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string line = Format("%s.%03d %s ", clock, static_cast<int>(pRow.FTimeMs % 1000),
                              TrafficDirectionText(pRow.FKind));
    // The blanks are as wide as the formatted time (five digits and " ms "), which keeps the
    // columns aligned up to 99999 ms. An answer time of 0 is a real one; only negative values mean
    // none.
    line += pRow.FAnswerMs >= 0 ? Format("%5lld ms ", static_cast<long long>(pRow.FAnswerMs))
                                : std::string(9, ' ');
    line += pRow.FSerial ? "RTU " : "TCP ";
    if (!pRow.FBytes.empty())
        line += HexText(pRow.FBytes) + " ";
    line += "| " + pRow.FReading;
    return line;
}

// ---- TTrafficRecorder ----

TTrafficRow TTrafficRecorder::NewRow(ETrafficKind pKind, std::span<const uint8_t> pBytes) const {
    // Fills everything but the reading. Callers must drop FAwaiting only after this call, or the
    // answer time stays at -1. That time comes from the steady clock, since the wall clock used
    // for FTimeMs can be set while a request is out.
    TTrafficRow row;
    row.FTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    row.FKind = pKind;
    row.FSerial = FSerial;
    row.FBytes.assign(pBytes.begin(), pBytes.end());
    if (pKind != tkRequest && pKind != tkEvent && FAwaiting)
        row.FAnswerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - FSentAt)
                            .count();
    return row;
}

void TTrafficRecorder::Emit(const TTrafficRow& pRow) {
    if (FObserver)
        FObserver(pRow);
}

void TTrafficRecorder::Sent(std::span<const uint8_t> pFrame) {
    // With no observer the frame is not read or copied and FAwaiting stays as it was.
    if (!FObserver)
        return;
    // The link sends a query again when the attempt before it got nothing.
    if (FAwaiting)
        TimedOut({}, 0);
    TTrafficRow row = NewRow(tkRequest, pFrame);
    row.FReading = FSerial ? ReadRtuFrame(pFrame, true) : ReadTcpFrame(pFrame, true);
    // Taken after the row is built, so that the work of formatting it does not count as answer
    // time.
    FSentAt = std::chrono::steady_clock::now();
    FAwaiting = true;
    Emit(row);
}

void TTrafficRecorder::Received(std::span<const uint8_t> pFrame) {
    if (!FObserver)
        return;
    // Only serial frames have a CRC to check here. Over TCP the caller reports a malformed answer
    // through Invalid instead.
    const bool valid = !FSerial || RtuFrameValid(pFrame);
    TTrafficRow row = NewRow(valid ? tkReply : tkInvalid, pFrame);
    row.FReading = FSerial ? ReadRtuFrame(pFrame, false) : ReadTcpFrame(pFrame, false);
    FAwaiting = false;
    Emit(row);
}

void TTrafficRecorder::Invalid(std::span<const uint8_t> pBytes, const std::string& pWhy) {
    if (!FObserver)
        return;
    TTrafficRow row = NewRow(tkInvalid, pBytes);
    row.FReading =
        (FSerial ? ReadRtuFrame(pBytes, false) : ReadTcpFrame(pBytes, false)) + ": " + pWhy;
    FAwaiting = false;
    Emit(row);
}

void TTrafficRecorder::TimedOut(std::span<const uint8_t> pPartial, uint32_t pTimeOutMs) {
    if (!FObserver)
        return;
    TTrafficRow row = NewRow(tkTimeOut, pPartial);
    // A time-out of 0 stands for a retry: Sent passes it for the attempt it replaces, and the text
    // then names no duration.
    row.FReading = pTimeOutMs > 0
                       ? Format("time-out: nessuna risposta completa entro %u ms", pTimeOutMs)
                       : std::string("time-out: nessuna risposta, nuovo tentativo");
    if (!pPartial.empty())
        row.FReading += Format(" (%zu byte arrivati)", pPartial.size());
    FAwaiting = false;
    Emit(row);
}

// A reply already reported has dropped FAwaiting, so an exchange that went well adds no second row
// here. Whatever pReply says, other than srInvalidFrame, a request still open becomes a time-out.
void TTrafficRecorder::Finished(TServerReply pReply, uint32_t pTimeOutMs) {
    if (!FObserver || !FAwaiting)
        return;
    if (pReply == srInvalidFrame)
        Invalid({}, "troppo lungo per un frame, scartato");
    else
        TimedOut({}, pTimeOutMs);
}

void TTrafficRecorder::Event(const std::string& pText) {
    if (!FObserver)
        return;
    TTrafficRow row = NewRow(tkEvent, {});
    row.FReading = pText;
    // The request that was out ends with the event, so the next Sent does not take itself for a
    // retry and add a time-out row.
    FAwaiting = false;
    Emit(row);
}

// ---- TSerialTrafficTap ----

std::shared_ptr<TSerialTrafficTap> TSerialTrafficTap::Install(TModbusConnection& pConnection) {
    // The hooks hold only weak pointers, so the caller must keep the returned pointer for
    // recording to go on.
    auto tap = std::make_shared<TSerialTrafficTap>();
    std::weak_ptr<TSerialTrafficTap> weak = tap;
    pConnection.OnBeforeOpen =
        [weak, previous = std::move(pConnection.OnBeforeOpen)](TModbusConnection* pSender) {
            // The earlier handler runs first; frame handlers it sets are replaced or cleared
            // below.
            if (previous)
                previous(pSender);
            const auto self = weak.lock();
            if (!self || !self->Active()) {
                // Unassigned, the worker makes no copies of the frames.
                pSender->OnFrameSend = nullptr;
                pSender->OnFrameReceive = nullptr;
                return;
            }
            pSender->OnFrameSend = [weak](TModbusConnection*, const TFrameData& pData) {
                if (const auto tap = weak.lock())
                    tap->FRecorder.Sent(pData);
            };
            pSender->OnFrameReceive = [weak](TModbusConnection*, const TFrameData& pData) {
                if (const auto tap = weak.lock())
                    tap->FRecorder.Received(pData);
            };
        };
    return tap;
}

std::shared_ptr<TSerialTrafficTap> TSerialTrafficTap::Install(TModbusConnection& pConnection,
                                                              TModbusClient& pClient) {
    auto tap = Install(pConnection);
    std::weak_ptr<TSerialTrafficTap> weak = tap;
    pClient.OnHoldingRegistersRead = [weak, previous = std::move(pClient.OnHoldingRegistersRead)](
                                         TModbusClient* pSender, const TTransactionInfo& pInfo,
                                         uint16_t pStart, uint16_t pCount,
                                         const TRegValues& pValues) {
        // The end of the exchange is recorded before the earlier handler runs, so its row precedes
        // those of any query that handler starts. The earlier handler is called even when the tap
        // is gone.
        if (const auto self = weak.lock(); self && pSender->Connection())
            self->Finished(pInfo, pSender->Connection()->ReceiveTimeout());
        if (previous)
            previous(pSender, pInfo, pStart, pCount, pValues);
    };
    return tap;
}

// ---- TTrafficRing ----

bool TTrafficRing::Add(TTrafficRow pRow) {
    // Tested before the row goes in, so the ring never exceeds its capacity. After a RemoveOldest
    // on a full ring this finds room and returns false.
    const bool full = FRows.size() >= FCapacity;
    if (full)
        FRows.pop_front();
    FRows.push_back(std::move(pRow));
    return full;
}

std::string TTrafficRing::Text() const {
    std::string text;
    for (const TTrafficRow& row : FRows) {
        text += TrafficLine(row);
        text += '\n';
    }
    return text;
}
