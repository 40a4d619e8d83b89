#include "modbus_tcp/ModbusTcpClient.h"

#include "modbus_tcp/ModbusUtils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <climits>
#include <vector>

namespace {

// Largest quantities one request may carry (Modbus application protocol limits).
constexpr uint16_t MaxReadBits = 250;
constexpr uint16_t MaxReadRegisters = 125;
constexpr uint16_t MaxWriteBits = 250;
constexpr uint16_t MaxWriteRegisters = 123;

// The length field counts unit id, function code and data: at least the first two, and
// no more than fit in the largest frame.
constexpr uint16_t MinRecLength = 2;
// The 6 bytes taken off are the transaction id, the protocol id and the length field itself, which
// the length does not count.
constexpr uint16_t MaxRecLength = MaxModbusTcpADUSize - 6;

// Without limits of its own, a connect or a blocked write still ends after this.
constexpr int DefaultWaitMs = 15000;

// Modbus sends words high byte first, whatever the host's own order: 12 34 (hex) gives 0x1234.
uint16_t GetWord(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void PutWord(uint8_t* p, uint16_t AValue) {
    p[0] = static_cast<uint8_t>(AValue >> 8);
    p[1] = static_cast<uint8_t>(AValue & 0xFF);
}

// Zero selects the default wait, and larger values are capped at INT_MAX, since a plain cast could
// turn them into negative waits. The wait for a reply does not use this: there a FTimeOut of 0
// means a single look.
int ToWaitMs(uint32_t AMs) {
    return AMs == 0 ? DefaultWaitMs : static_cast<int>(std::min<uint32_t>(AMs, INT_MAX));
}

} // namespace

TModbusTcpClient::TModbusTcpClient() {
    SetPort(502);
}

void TModbusTcpClient::Connect() {
    // An unreachable address must not hold the caller for the system's minutes-long
    // connect limit: without a limit of its own the attempt gets the reply time-out.
    const int32_t limit = ConnectTimeout() > 0 ? ConnectTimeout() : ToWaitMs(FTimeOut);
    ConnectWithin(limit);
    // Numbers start over with each connection; GetNewTransactionID adds one before returning, so
    // the next request carries 1.
    FLastTransactionID = 0;
}

void TModbusTcpClient::SetAutoConnect(bool AValue) {
    if (FAutoConnect != AValue)
        FAutoConnect = AValue;
}

void TModbusTcpClient::SetBaseRegister(uint16_t AValue) {
    if (FBaseRegister != AValue)
        FBaseRegister = AValue;
}

void TModbusTcpClient::SetReadTimeout(int32_t AValue) {
    if (FReadTimeout != AValue)
        FReadTimeout = AValue;
}

void TModbusTcpClient::SetTimeOut(uint32_t AValue) {
    if (FTimeOut != AValue)
        FTimeOut = AValue;
}

void TModbusTcpClient::SetUnitID(uint8_t AValue) {
    if (FUnitID != AValue)
        FUnitID = AValue;
}

// Steps the counter first and returns the new value, wrapping from 0xFFFF to 0. AwaitReply relies
// on neighbouring requests having different numbers to tell a late reply from the current one.
uint16_t TModbusTcpClient::GetNewTransactionID() {
    FLastTransactionID = FLastTransactionID == 0xFFFF ? 0 : FLastTransactionID + 1;
    return FLastTransactionID;
}

// Called from DecodeReply while the request is still in progress, with FLastReplyFault already set
// to rfException and before the wire observer gets the frame.
void TModbusTcpClient::DoResponseError(uint8_t FunctionCode, uint8_t ErrorCode,
                                       const TModBusResponseBuffer& ResponseBuffer) {
    if (OnResponseError)
        OnResponseError(this, FunctionCode, ErrorCode, ResponseBuffer);
}

void TModbusTcpClient::DoResponseMismatch(uint8_t RequestFunctionCode, uint8_t ResponseFunctionCode,
                                          const TModBusResponseBuffer& ResponseBuffer) {
    if (OnResponseMismatch)
        OnResponseMismatch(this, RequestFunctionCode, ResponseFunctionCode, ResponseBuffer);
}

// Runs the request directly when a connection is open or automatic connecting is off, and leaves
// the connection as it was. Otherwise the connection lives for this one request only, so each such
// request starts again at transaction 1.
template <class TRequest> bool TModbusTcpClient::WithAutoConnect(TRequest ARequest) {
    if (!FAutoConnect || Connected())
        return ARequest();
    // Comes before the closer is created, so an exception from here leaves without the Disconnect.
    Connect();
    // A connection opened here is closed again on every way out, exceptions included.
    struct TCloser {
        TModbusTcpClient& FClient;
        ~TCloser() { FClient.Disconnect(); }
    } closer{*this};
    return ARequest();
}

bool TModbusTcpClient::SendCommand(uint8_t AModBusFunction, uint16_t ARegNumber,
                                   uint16_t ABlockLength, std::span<uint16_t> Data) {
    FLastReplyFault = rfNone;
    switch (AModBusFunction) {
    case mbfReadCoils:
    case mbfReadInputBits:
    case mbfReadHoldingRegs:
    case mbfReadInputRegs:
    case mbfWriteOneCoil:
    case mbfWriteOneReg:
    case mbfWriteCoils:
    case mbfWriteRegs:
        break;
    default:
        return false;
    }
    CheckForDisconnect();

    std::array<uint8_t, MaxModbusTcpADUSize> request{};
    const uint16_t transactionID = GetNewTransactionID();
    uint8_t* pdu = request.data() + 8;
    PutWord(pdu, static_cast<uint16_t>(ARegNumber - FBaseRegister));
    const uint16_t first = Data.empty() ? 0 : Data[0];
    size_t dataSize = 4;
    switch (AModBusFunction) {
    case mbfReadCoils:
    case mbfReadInputBits:
        PutWord(pdu + 2, std::min(ABlockLength, MaxReadBits));
        break;
    case mbfReadHoldingRegs:
    case mbfReadInputRegs:
        PutWord(pdu + 2, std::min(ABlockLength, MaxReadRegisters));
        break;
    case mbfWriteOneCoil:
        pdu[2] = first != 0 ? 0xFF : 0x00;
        break;
    case mbfWriteOneReg:
        PutWord(pdu + 2, first);
        break;
    case mbfWriteCoils: {
        const uint16_t count = std::min(ABlockLength, MaxWriteBits);
        const size_t byteCount = (count + 7u) / 8u;
        PutWord(pdu + 2, count);
        pdu[4] = static_cast<uint8_t>(byteCount);
        PutCoilsIntoBuffer({pdu + 5, byteCount}, count, Data);
        dataSize = 5 + byteCount;
        break;
    }
    case mbfWriteRegs: {
        const uint16_t count = std::min(ABlockLength, MaxWriteRegisters);
        const size_t byteCount = 2u * count;
        PutWord(pdu + 2, count);
        pdu[4] = static_cast<uint8_t>(byteCount);
        PutRegistersIntoBuffer({pdu + 5, byteCount}, count, Data);
        dataSize = 5 + byteCount;
        break;
    }
    default:
        return false;
    }
    const auto recLength = static_cast<uint16_t>(dataSize + 2);
    PutWord(request.data(), transactionID);
    PutWord(request.data() + 2, 0);
    PutWord(request.data() + 4, recLength);
    request[6] = FUnitID;
    request[7] = AModBusFunction;
    Write({request.data(), recLength + 6u}, ToWaitMs(FTimeOut));
    if (OnWireFrame)
        OnWireFrame(this, weSent, {request.data(), recLength + 6u});

    TModBusResponseBuffer reply;
    TReplyWait wait;
    try {
        wait = AwaitReply(transactionID, reply);
    } catch (const ESocketError&) {
        // Part of a reply from a connection that has ended can never be completed; dropping
        // it lets the connection test report the end.
        DiscardInput();
        throw;
    }
    if (wait != rwReply) {
        FLastReplyFault = wait == rwTimedOut  ? rfTimedOut
                          : wait == rwForeign ? rfForeign
                                              : rfMalformed;
        if (wait == rwTimedOut) {
            if (OnWireFrame)
                OnWireFrame(this, weTimedOut, InputBuffer());
            // What arrived of a reply that never completed (one that announced more bytes
            // than came) can never be completed: left in the buffer, the next request's
            // reply would be read as its missing part.
            DiscardInput();
        }
        return false;
    }
    const bool ok = DecodeReply(AModBusFunction, reply, std::span<const uint8_t, 4>(pdu, 4), Data);
    if (OnWireFrame)
        OnWireFrame(this, FLastReplyFault == rfMalformed ? weMalformed : weReceived, FWireReply);
    return ok;
}

TModbusTcpClient::TReplyWait TModbusTcpClient::AwaitReply(uint16_t ATransactionID,
                                                          TModBusResponseBuffer& AReply) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(FTimeOut);
    bool lastLook = false;
    // Waits for more bytes in slices of ReadTimeout, never past the deadline; once the
    // deadline has passed, one last look takes what is already there.
    auto waitForMore = [&]() -> bool {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now())
                    .count();
            if (left <= 0) {
                if (lastLook)
                    return false;
                lastLook = true;
                return ReadFromSocket(0);
            }
            int slice = static_cast<int>(std::min<long long>(left, INT_MAX));
            if (FReadTimeout > 0)
                slice = std::min(slice, static_cast<int>(FReadTimeout));
            if (ReadFromSocket(slice))
                return true;
        }
    };

    for (;;) {
        const std::span<const uint8_t> input = InputBuffer();
        if (input.size() < 6) {
            if (!waitForMore())
                return rwTimedOut;
            continue;
        }
        const uint16_t transactionID = GetWord(&input[0]);
        const uint16_t protocolID = GetWord(&input[2]);
        const uint16_t recLength = GetWord(&input[4]);
        if (protocolID != 0 || recLength < MinRecLength || recLength > MaxRecLength) {
            // Not a Modbus TCP frame: nothing after it can be trusted to start a frame.
            if (OnWireFrame)
                OnWireFrame(this, weMalformed, input);
            DiscardInput();
            return rwForeign;
        }
        const size_t frameSize = 6u + recLength;
        if (input.size() < frameSize) {
            if (!waitForMore())
                return rwTimedOut;
            continue;
        }
        // The late answer to an earlier request that timed out: its data is old. And the
        // answer of another device than the one asked (unit id 0 asks the gateway itself,
        // as libmodbus leaves it unchecked): a gateway that routes to several devices
        // would otherwise hand over another device's values.
        if (transactionID != ATransactionID || (FUnitID != 0 && input[6] != FUnitID)) {
            if (OnWireFrame)
                OnWireFrame(this, weReceived, input.first(frameSize));
            Consume(frameSize);
            continue;
        }
        AReply = TModBusResponseBuffer{};
        AReply.Header.TransactionID = transactionID;
        AReply.Header.ProtocolID = protocolID;
        AReply.Header.RecLength = recLength;
        AReply.Header.UnitID = input[6];
        AReply.FunctionCode = input[7];
        std::copy(input.begin() + 8, input.begin() + static_cast<std::ptrdiff_t>(frameSize),
                  AReply.MBPData.begin());
        if (OnWireFrame) {
            if (input.size() > frameSize) {
                OnWireFrame(this, weMalformed, input);
            } else {
                FWireReply.assign(input.begin(), input.end());
            }
        }
        Consume(frameSize);
        if (!InputBuffer().empty()) {
            // More bytes came with the reply than its length field announced.
            DiscardInput();
            return rwMalformed;
        }
        return rwReply;
    }
}

// Accepts a reply only if function code, length and contents all fit the request. Data is written
// only after these checks pass, so a failed read stores nothing here.
bool TModbusTcpClient::DecodeReply(uint8_t AFunction, const TModBusResponseBuffer& AReply,
                                   std::span<const uint8_t, 4> ARequestFields,
                                   std::span<uint16_t> Data) {
    const uint16_t recLength = AReply.Header.RecLength;
    // A byte count only in read replies; in a write reply the same position holds the high byte of
    // the address, and in an exception reply the exception code.
    const uint8_t byteCount = AReply.MBPData[0];
    const std::span<const uint8_t> values{AReply.MBPData.data() + 1, byteCount};
    // What a read asked for (after the clamp to one reply).
    const uint16_t quantity = GetWord(ARequestFields.data() + 2);
    if (AReply.FunctionCode == AFunction) {
        switch (AFunction) {
        case mbfReadCoils:
        case mbfReadInputBits:
            // Exactly the bytes the bits asked for fill, and a length field that counts
            // unit id, function code, byte count and those bytes: with fewer the missing
            // bits would read as off, more are not the answer to this request.
            if (byteCount != (quantity + 7u) / 8u || recLength != 3u + byteCount) {
                FLastReplyFault = rfMalformed;
                return false;
            }
            GetCoilsFromBuffer(values, quantity, Data);
            return true;
        case mbfReadHoldingRegs:
        case mbfReadInputRegs:
            // A reply short of registers would read the missing values as 0; one with more
            // registers than asked for (or half a register) is not this request's answer,
            // whatever its values look like.
            if (byteCount != 2u * quantity || recLength != 3u + byteCount) {
                FLastReplyFault = rfMalformed;
                return false;
            }
            GetRegistersFromBuffer(values, quantity, Data);
            return true;
        default:
            // Write replies echo the request's address and its value (5, 6) or quantity
            // (15, 16): anything else wrote somewhere or something else.
            if (recLength == 6 &&
                std::equal(ARequestFields.begin(), ARequestFields.end(), AReply.MBPData.begin()))
                return true;
            FLastReplyFault = rfMalformed;
            return false;
        }
    }
    // An exception reply carries the request's function code with the top bit set, 0x03 coming
    // back as 0x83. Its length is 3: unit id, function code and one exception code.
    if (AReply.FunctionCode == (AFunction | 0x80)) {
        if (recLength != 3) {
            FLastReplyFault = rfMalformed;
            return false;
        }
        FLastReplyFault = rfException;
        DoResponseError(AFunction, AReply.MBPData[0], AReply);
        return false;
    }
    FLastReplyFault = rfMismatch;
    DoResponseMismatch(AFunction, AReply.FunctionCode, AReply);
    return false;
}

// Reads into a local array first, so after a failed reply the requested part of RegisterData is
// zeros and not old values. Entries beyond Blocks are left alone. With Blocks and room of 200, the
// first 125 are read and the other 75 set to 0.
bool TModbusTcpClient::ReadHoldingRegisters(uint16_t RegNo, uint16_t Blocks,
                                            std::span<uint16_t> RegisterData) {
    return WithAutoConnect([&] {
        // One reply carries at most 125 values; the rest of the Blocks stay 0.
        std::array<uint16_t, MaxReadRegisters> values{};
        const size_t received = std::min<size_t>(Blocks, values.size());
        const bool ok = SendCommand(mbfReadHoldingRegs, RegNo, Blocks, {values.data(), received});
        // RegisterData may be smaller than Blocks: the full quantity is still requested, but only
        // what fits is copied.
        const size_t count = std::min<size_t>(Blocks, RegisterData.size());
        const size_t copied = std::min(count, received);
        std::copy_n(values.begin(), copied, RegisterData.begin());
        std::fill(RegisterData.begin() + static_cast<std::ptrdiff_t>(copied),
                  RegisterData.begin() + static_cast<std::ptrdiff_t>(count), uint16_t{0});
        return ok;
    });
}

bool TModbusTcpClient::ReadInputRegisters(uint16_t RegNo, uint16_t Blocks,
                                          std::span<uint16_t> RegisterData) {
    return WithAutoConnect([&] {
        // Clears the whole span, also beyond Blocks, before the request, so a failed reply leaves
        // zeros. It runs after the automatic connect: if connecting throws, the caller's values
        // are untouched.
        std::fill(RegisterData.begin(), RegisterData.end(), uint16_t{0});
        return SendCommand(mbfReadInputRegs, RegNo, Blocks, RegisterData);
    });
}

// Shared by coils and discrete inputs, which differ only in function code. SendCommand delivers
// bits as words of 0 or 1, which are turned into bool here; after a failure, and for positions
// past 250, the result is false.
bool TModbusTcpClient::ReadBits(uint8_t AFunction, uint16_t RegNo, uint16_t Blocks,
                                std::span<bool> RegisterData) {
    return WithAutoConnect([&] {
        std::array<uint16_t, MaxReadBits> values{};
        const size_t received = std::min<size_t>(Blocks, values.size());
        const bool ok = SendCommand(AFunction, RegNo, Blocks, {values.data(), received});
        const size_t count = std::min<size_t>(Blocks, RegisterData.size());
        for (size_t i = 0; i < count; ++i)
            RegisterData[i] = i < received && values[i] == 1;
        return ok;
    });
}

bool TModbusTcpClient::ReadCoils(uint16_t RegNo, uint16_t Blocks, std::span<bool> RegisterData) {
    return ReadBits(mbfReadCoils, RegNo, Blocks, RegisterData);
}

bool TModbusTcpClient::ReadInputBits(uint16_t RegNo, uint16_t Blocks,
                                     std::span<bool> RegisterData) {
    return ReadBits(mbfReadInputBits, RegNo, Blocks, RegisterData);
}

// Treats the caller's variable as a span of one, so it becomes 0 when the reply fails.
bool TModbusTcpClient::ReadHoldingRegister(uint16_t RegNo, uint16_t& Value) {
    return ReadHoldingRegisters(RegNo, 1, {&Value, 1});
}

bool TModbusTcpClient::ReadInputRegister(uint16_t RegNo, uint16_t& Value) {
    return ReadInputRegisters(RegNo, 1, {&Value, 1});
}

bool TModbusTcpClient::ReadCoil(uint16_t RegNo, bool& Value) {
    return ReadCoils(RegNo, 1, {&Value, 1});
}

bool TModbusTcpClient::ReadDWord(uint16_t RegNo, uint32_t& Value) {
    std::array<uint16_t, 2> r{};
    const bool ok = ReadHoldingRegisters(RegNo, 2, r);
    // High half first: registers 0x1234, 0x5678 give 0x12345678. This is the opposite order to
    // ReadSingle and ReadDouble.
    Value = ok ? (uint32_t{r[0]} << 16) | r[1] : 0;
    return ok;
}

bool TModbusTcpClient::ReadSingle(uint16_t RegNo, float& Value) {
    std::array<uint16_t, 2> r{};
    const bool ok = ReadHoldingRegisters(RegNo, 2, r);
    // Low half first: 1.0f has the bits 0x3F800000, so it arrives as 0x0000, 0x3F80. The bits are
    // reinterpreted, not converted as a number.
    Value = ok ? std::bit_cast<float>((uint32_t{r[1]} << 16) | r[0]) : 0.0f;
    return ok;
}

bool TModbusTcpClient::ReadDouble(uint16_t RegNo, double& Value) {
    std::array<uint16_t, 4> r{};
    const bool ok = ReadHoldingRegisters(RegNo, 4, r);
    // The fourth register supplies the top 16 bits, with sign and exponent; 1.0 arrives as 0, 0,
    // 0, 0x3FF0.
    const uint64_t bits =
        (uint64_t{r[3]} << 48) | (uint64_t{r[2]} << 32) | (uint64_t{r[1]} << 16) | uint64_t{r[0]};
    Value = ok ? std::bit_cast<double>(bits) : 0.0;
    return ok;
}

std::string TModbusTcpClient::ReadString(uint16_t RegNo, uint16_t ALength) {
    // Rounds up so that an odd length gets its last character: 5 characters need 3 registers.
    std::vector<uint16_t> r((ALength + 1u) / 2u);
    if (!ReadHoldingRegisters(RegNo, static_cast<uint16_t>(r.size()), r))
        return {};
    std::string text;
    text.reserve(ALength);
    for (const uint16_t value : r) {
        text.push_back(static_cast<char>(value >> 8));
        // For an odd length the low byte of the last register is padding and is left out. Zero
        // bytes within the length are kept as characters.
        if (text.size() < ALength)
            text.push_back(static_cast<char>(value & 0xFF));
    }
    return text;
}

bool TModbusTcpClient::WriteRegister(uint16_t RegNo, uint16_t Value) {
    return WithAutoConnect([&] { return SendCommand(mbfWriteOneReg, RegNo, 1, {&Value, 1}); });
}

bool TModbusTcpClient::WriteRegisters(uint16_t RegNo, std::span<const uint16_t> RegisterData) {
    return WithAutoConnect([&] {
        // SendCommand takes a writable span, so the constant input is copied. At most 123
        // registers go out; values after those are not sent.
        std::array<uint16_t, MaxWriteRegisters> values{};
        const size_t count = std::min(RegisterData.size(), values.size());
        std::copy_n(RegisterData.begin(), count, values.begin());
        return SendCommand(mbfWriteRegs, RegNo, static_cast<uint16_t>(count),
                           {values.data(), count});
    });
}

bool TModbusTcpClient::WriteCoil(uint16_t RegNo, bool Value) {
    return WithAutoConnect([&] {
        uint16_t value = Value ? 1 : 0;
        return SendCommand(mbfWriteOneCoil, RegNo, 1, {&value, 1});
    });
}

// The number of coils comes from RegisterData alone, each turned into the 0 or 1 that SendCommand
// packs into bits.
bool TModbusTcpClient::WriteCoils(uint16_t RegNo, uint16_t /*Blocks*/,
                                  std::span<const bool> RegisterData) {
    return WithAutoConnect([&] {
        std::array<uint16_t, MaxWriteBits> values{};
        const size_t count = std::min(RegisterData.size(), values.size());
        for (size_t i = 0; i < count; ++i)
            values[i] = RegisterData[i] ? 1 : 0;
        return SendCommand(mbfWriteCoils, RegNo, static_cast<uint16_t>(count),
                           {values.data(), count});
    });
}

bool TModbusTcpClient::WriteDWord(uint16_t RegNo, uint32_t Value) {
    // Same order as ReadDWord, high half first, so a value written here reads back unchanged.
    const std::array<uint16_t, 2> r{static_cast<uint16_t>(Value >> 16),
                                    static_cast<uint16_t>(Value & 0xFFFF)};
    return WriteRegisters(RegNo, r);
}

bool TModbusTcpClient::WriteSingle(uint16_t RegNo, float Value) {
    const auto bits = std::bit_cast<uint32_t>(Value);
    // Low half first, matching ReadSingle; swapping the two would break the round trip.
    const std::array<uint16_t, 2> r{static_cast<uint16_t>(bits & 0xFFFF),
                                    static_cast<uint16_t>(bits >> 16)};
    return WriteRegisters(RegNo, r);
}

bool TModbusTcpClient::WriteDouble(uint16_t RegNo, double Value) {
    const auto bits = std::bit_cast<uint64_t>(Value);
    // Lowest 16 bits first, matching ReadDouble.
    const std::array<uint16_t, 4> r{
        static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>((bits >> 16) & 0xFFFF),
        static_cast<uint16_t>((bits >> 32) & 0xFFFF), static_cast<uint16_t>(bits >> 48)};
    return WriteRegisters(RegNo, r);
}

bool TModbusTcpClient::WriteString(uint16_t RegNo, const std::string& Text) {
    if (Text.empty())
        return false;
    std::vector<uint16_t> r((Text.size() + 1) / 2);
    for (size_t i = 0; i < r.size(); ++i) {
        // The cast to an unsigned byte matters for characters above 0x7F: where char is signed, a
        // negative low byte would otherwise set all the bits of the high byte when combined.
        const auto high = static_cast<uint8_t>(Text[2 * i]);
        // An odd length is padded with a zero byte: "ABC" becomes 0x4142, 0x4300.
        const auto low = 2 * i + 1 < Text.size() ? static_cast<uint8_t>(Text[2 * i + 1]) : 0;
        r[i] = static_cast<uint16_t>((high << 8) | low);
    }
    return WriteRegisters(RegNo, r);
}
