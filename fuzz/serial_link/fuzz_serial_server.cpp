// TModbusServer on arbitrary decoded queries, every event allowing everything: nothing
// may crash or escape, and every reply is one well-formed frame from the server that
// fits the largest frame of its framing.
#include "serial_link/SerialLink.h"

#include <cstdlib>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One open connection per framing, in server mode on a pty nobody writes to.
struct TServerSetup {
    // Declared before Connection, which is constructed with it, and therefore destroyed after it.
    TPlainMainThreadDispatcher Dispatcher;
    int Master = -1;
    int Slave = -1;
    TModbusConnection Connection{Dispatcher};
    TModbusServer Server;

    explicit TServerSetup(TTransmissionMode AMode) {
        char name[256] = {};
        // Fills in the slave's path, which the connection then opens by name as its port.
        if (::openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            std::abort();
        Connection.SetConnectionMode(cmServer);
        Connection.SetTransmissionMode(AMode);
        Connection.SetParity(psNone);
        Connection.SetPort(name);
        Connection.Open();
        Server.SetConnection(&Connection);
        Server.OnAcceptCommand = [](TModbusServer*, uint8_t, bool& A) { A = true; };
        auto allow = [](TModbusServer*, uint16_t, bool& A) { A = true; };
        Server.OnCanReadCoil = allow;
        Server.OnCanReadDiscreteInput = allow;
        Server.OnCanReadHoldingRegister = allow;
        Server.OnCanReadInputRegister = allow;
        Server.OnCanWriteCoil = [](TModbusServer*, uint16_t, bool, TItemWriteStatus& S) {
            S = iwsAllowWrite;
        };
        Server.OnCanWriteHoldingRegister = [](TModbusServer*, uint16_t, uint16_t,
                                              TItemWriteStatus& S) { S = iwsAllowWrite; };
        // Values follow from the address, so the same query reads the same data: coils are set at
        // odd addresses, discrete inputs where bit 1 is set (2, 3, 6, 7).
        Server.OnGetCoilValue = [](TModbusServer*, uint16_t A, bool& V) { V = (A & 1) != 0; };
        Server.OnGetDiscreteInputValue = [](TModbusServer*, uint16_t A, bool& V) {
            V = (A & 2) != 0;
        };
        Server.OnGetHoldingRegisterValue = [](TModbusServer*, uint16_t A, uint16_t& V) { V = A; };
        Server.OnGetInputRegisterValue = [](TModbusServer*, uint16_t A, uint16_t& V) {
            // The complement is computed as an int, hence the cast: address 1 gives 0xFFFE.
            V = static_cast<uint16_t>(~A);
        };
    }
    ~TServerSetup() {
        // The connection lets go of its port before the pty pair is closed.
        Connection.Close();
        ::close(Master);
        ::close(Slave);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // Built at the first call and reused by later inputs, so opening a pty is not repeated for
    // each one.
    static TServerSetup rtu(tmRTU);
    static TServerSetup ascii(tmASCII);
    if (Size < 3)
        return 0;
    // Byte 0 selects the framing; the query proper starts at byte 1 with the address, then the
    // function code.
    TServerSetup& setup = (Data[0] & 1) != 0 ? ascii : rtu;
    const TTransmissionMode mode = setup.Connection.TransmissionMode();
    const int32_t capacity = setup.Connection.DetermineMaximumFrameSize();
    const int32_t checkSize = DetermineErrorCheckSize(mode);
    // Address and function code at least, as the server loop's decoder requires.
    const auto body = static_cast<int32_t>(Size - 1);
    // The error check is appended below and must fit as well; longer inputs are skipped, not cut.
    if (body + checkSize > capacity)
        return 0;
    TModbusTransaction t(static_cast<uint32_t>(capacity));
    t.QueryBuffer().PutBlock(Data + 1, body);
    setup.Connection.EmitErrorCheck(t.QueryBuffer());
    // No decoder ran on this query, so the address is entered by hand before the transaction is
    // processed.
    t.Info.Address = Data[1];
    setup.Connection.ProcessRemoteTransaction(t);

    TModbusBuffer& reply = t.ReplyBuffer();
    // A query to another address must stay unanswered, and one to the server's own address must
    // get a reply. For a broadcast an empty reply is accepted.
    const bool expectReply = Data[1] == setup.Server.Address();
    if (!expectReply && Data[1] != BroadcastAddress && reply.Size() != 0)
        std::abort();
    if (reply.Size() == 0) {
        if (expectReply)
            std::abort();
        return 0;
    }
    std::vector<uint8_t> line(static_cast<size_t>(DetermineInterimBufferSize(mode)));
    // The least reply is address, function code and one more byte before the error check: 5 bytes
    // in RTU with its two-byte CRC. This test also guarantees the bytes read below.
    if (reply.Size() > capacity || reply.Size() < 3 + checkSize ||
        EncodeFrame(mode, reply, line) == 0 || !ErrorChecksEqual(mode, reply))
        std::abort();
    const uint8_t command = Data[2];
    // The top bit marks an exception reply and is masked out: a query with 0x03 may be answered by
    // 0x03 or 0x83.
    if (reply.StartPtr()[0] != setup.Server.Address() ||
        (reply.StartPtr()[1] & 0x7F) != (command & 0x7F))
        std::abort();
    return 0;
}
