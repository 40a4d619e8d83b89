// Arbitrary bytes as the decoded reply to every kind of client query: DoneTransaction
// must not crash or read outside the buffers, must raise exactly the command's event,
// and a reply that does not fit its query must end as srUnmatchedReply.
#include "SerialLink.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One open connection for the whole run: the client only decodes while it is active.
struct TFixture {
    TPlainMainThreadDispatcher FDispatcher;
    TModbusConnection FConnection{FDispatcher};
    TModbusClient FClient;
    int FMaster = -1, FSlave = -1;

    TFixture() {
        char name[256] = {};
        if (::openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
            std::abort();
        FConnection.SetParity(psNone);
        FConnection.SetPort(name);
        FClient.SetConnection(&FConnection);
        FConnection.Open();
    }
};

TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

// The query of each kind, without the error check (appended below).
const std::vector<std::vector<uint8_t>> Queries{
    {1, 1, 0, 0, 0, 10},
    {1, 2, 0, 5, 0, 20},
    {1, 3, 0, 100, 0, 3},
    {1, 4, 0, 0, 0, 125},
    {1, 5, 0, 9, 0xFF, 0},
    {1, 6, 0, 2, 0xBE, 0xEF},
    {1, 7},
    {1, 8, 0, 0, 0xA5, 0x37},
    {1, 8, 0, 0x0B, 0, 0},
    {1, 15, 0, 0x13, 0, 10, 2, 0xCD, 0x01},
    {1, 16, 0, 1, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD},
    {1, 17},
    {1, 20, 14, 6, 0, 4, 0, 1, 0, 2, 6, 0, 5, 0, 0, 0, 1},
    {1, 21, 11, 6, 0, 4, 0, 7, 0, 2, 1, 2, 3, 4},
    {1, 22, 0, 4, 0, 0xF2, 0, 0x25},
    {1, 23, 0, 3, 0, 6, 0, 14, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
    if (pSize < 2)
        return 0;
    auto& f = Fixture();
    const auto& query = Queries[pData[0] % Queries.size()];
    const bool normal = (pData[1] & 1) != 0;
    TModbusTransaction t(static_cast<uint32_t>(f.FConnection.DetermineMaximumFrameSize()));
    t.QueryBuffer().PutBlock(query.data(), static_cast<int32_t>(query.size()));
    f.FConnection.EmitErrorCheck(t.QueryBuffer());
    // The reply as the frame decoder leaves it: at most one frame, error check included.
    const size_t replySize = std::min<size_t>(pSize - 2, t.ReplyBuffer().Capacity());
    if (replySize > 0)
        std::memcpy(t.ReplyBuffer().StartPtr(), pData + 2, replySize);
    // A reply reaches the client as normal only with the query's address and function
    // code: the worker thread has checked those already.
    if (normal && replySize >= 2) {
        t.ReplyBuffer().StartPtr()[0] = query[0];
        t.ReplyBuffer().StartPtr()[1] = query[1];
    }
    t.ReplyBuffer().SetSize(static_cast<int32_t>(replySize));
    t.Info.Address = 1;
    t.Info.Retries = 1;
    t.Info.Reply = normal ? srNormalReply : srNone;

    int events = 0;
    TServerReply seen = srNone;
    auto count = [&](const TTransactionInfo& i) {
        ++events;
        seen = i.Reply;
    };
    auto& c = f.FClient;
    c.OnCoilsRead = c.OnDiscreteInputsRead =
        c.OnMultipleCoilsWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t, uint16_t,
                                     const TBitValues&) { count(i); };
    c.OnHoldingRegistersRead = c.OnInputRegistersRead =
        c.OnMultipleRegistersWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                         uint16_t, const TRegValues&) { count(i); };
    c.OnSingleCoilWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t, bool) {
        count(i);
    };
    c.OnSingleRegisterWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t, uint16_t) {
        count(i);
    };
    c.OnExceptionStatusRead = [&](TModbusClient*, const TTransactionInfo& i,
                                  const TExceptionStatusValues&) { count(i); };
    c.OnDiagnostics = [&](TModbusClient*, const TTransactionInfo& i, TDiagnosticAction, uint16_t) {
        count(i);
    };
    c.OnServerIdentificationReport = [&](TModbusClient*, const TTransactionInfo& i, int32_t n,
                                         const TServerIdentificationData& d) {
        if (static_cast<size_t>(n) < d.size())
            std::abort();
        count(i);
    };
    c.OnFileRecordRead = c.OnFileRecordWrite = [&](TModbusClient*, const TTransactionInfo& i,
                                                   const TModbusFileRecordList&) { count(i); };
    c.OnSingleRegisterMaskWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t, uint16_t,
                                      uint16_t) { count(i); };
    c.OnMultipleRegistersReadWrite = [&](TModbusClient*, const TTransactionInfo& i, uint16_t,
                                         uint16_t, const TRegValues&, uint16_t, uint16_t,
                                         const TRegValues&) { count(i); };
    c.DoneTransaction(t);
    if (events != 1)
        std::abort();
    if (normal && seen != srNormalReply && seen != srUnmatchedReply)
        std::abort();
    if (!normal && seen != srNone)
        std::abort();
    // A register read passes only when the reply holds every register before its CRC.
    if (seen == srNormalReply && (query[1] == 3 || query[1] == 4)) {
        const size_t count = query[5];
        const uint8_t* reply = t.ReplyBuffer().StartPtr();
        if (replySize < 3 + 2 * count + 2 || reply[2] / 2 != count)
            std::abort();
    }
    return 0;
}
