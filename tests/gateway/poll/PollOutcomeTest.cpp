// One outcome for every poll: the texts made from it in one place, and the TCP transport's
// outcomes against a real gateway peer (libmodbus on loopback).
#include "gateway/poll/GatewayPoll.h"
#include "tests/modbus_tcp/TestPeers.h"
#include "tests/peers/GatewayPeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace {

using TBytes = std::vector<uint8_t>;

// pCount registers of data as a read reply carries them: the byte count, then the values.
TBytes RegisterData(size_t pCount) {
    TBytes data{static_cast<uint8_t>(2 * pCount)};
    for (size_t i = 0; i < 2 * pCount; ++i)
        data.push_back(static_cast<uint8_t>(i * 37));
    return data;
}

struct TTextCase {
    const char* FName;
    EPollOutcome FOutcome;
    bool FSerial;
    bool FContinue;
    uint8_t FCode;
    int FErrno;
    const char* FDetail;
    const char* FPanel;  // the error panel
    const char* FError;  // a tool's line
    const char* FStatus; // the status line
};

void PrintTo(const TTextCase& pCase, std::ostream* pOs) {
    *pOs << pCase.FName;
}

class PollOutcomeTexts : public testing::TestWithParam<TTextCase> {};

TEST_P(PollOutcomeTexts, AreMadeInOnePlace) {
    const TTextCase& c = GetParam();
    TPollResult r;
    r.FOutcome = c.FOutcome;
    r.FSerial = c.FSerial;
    r.FExceptionCode = c.FCode;
    r.FErrno = c.FErrno;
    r.FDetail = c.FDetail;
    r.FHost = c.FSerial ? "/dev/ttyUSB0" : "127.0.0.1";
    r.FPort = c.FSerial ? 0 : 5020;
    r.FTimeOutMs = 15000;
    EXPECT_EQ(r.PanelText(), c.FPanel);
    EXPECT_EQ(r.ErrorText(), c.FError);
    EXPECT_EQ(r.StatusReason(), c.FStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollOutcomeTexts,
    testing::Values(
        TTextCase{"ok", poOk, false, true, 0, 0, "", "", "", ""},
        TTextCase{"exception_0", poException, false, true, 0, 0, "",
                  "Eccezione Server: Sconosciuta", "Eccezione Server: Sconosciuta",
                  "Eccezione Server: Sconosciuta"},
        // The gateway's own code 11: named over TCP, "Sconosciuta" as the serial link has it.
        TTextCase{"exception_11_tcp", poException, false, true, 11, 0, "",
                  "Eccezione Server: Nessuna risposta dal gateway",
                  "Eccezione Server: Nessuna risposta dal gateway",
                  "Eccezione Server: Nessuna risposta dal gateway"},
        TTextCase{"exception_11_serial", poException, true, true, 11, 0, "",
                  "Eccezione Server: Sconosciuta", "Eccezione Server: Sconosciuta",
                  "Eccezione Server: Sconosciuta"},
        TTextCase{"no_reply_tcp", poNoReply, false, true, 0, 0, "", "", "Nessuna Risposta",
                  "nessuna risposta da 127.0.0.1:5020 entro 15 s"},
        TTextCase{"no_reply_serial", poNoReply, true, true, 0, 0, "", "Nessuna Risposta",
                  "Nessuna Risposta", "Nessuna Risposta"},
        TTextCase{"unexpected_tcp", poUnexpectedReply, false, true, 0, 0, "", "",
                  "Nessuna Risposta", "nessuna risposta da 127.0.0.1:5020 entro 15 s"},
        TTextCase{"unexpected_serial", poUnexpectedReply, true, true, 0, 0, "",
                  "Risposta non attesa", "Risposta non attesa", "Risposta non attesa"},
        TTextCase{"invalid_frame", poInvalidFrame, true, true, 0, 0, "", "Frame non valido",
                  "Frame non valido", "Frame non valido"},
        TTextCase{"invalid_frame_tcp", poInvalidFrame, false, true, 0, 0, "", "Frame non valido",
                  "Frame non valido", "127.0.0.1:5020: Frame non valido"},
        TTextCase{"unmatched", poUnmatchedReply, true, true, 0, 0, "", "Risposta fuori sequenza",
                  "Risposta fuori sequenza", "Risposta fuori sequenza"},
        TTextCase{"refused", poRefused, false, false, 0, ECONNREFUSED, "Connection refused", "",
                  "127.0.0.1:5020: connessione rifiutata (nessun servizio su questa porta)",
                  "127.0.0.1:5020: connessione rifiutata (nessun servizio su questa porta)"},
        TTextCase{"reset", poReset, false, false, 0, ECONNRESET, "", "",
                  "127.0.0.1:5020: connessione interrotta dal dispositivo",
                  "127.0.0.1:5020: connessione interrotta dal dispositivo"},
        TTextCase{"closed", poConnectionClosed, false, false, 0, 0, "", "",
                  "127.0.0.1:5020: connessione chiusa dal dispositivo",
                  "127.0.0.1:5020: connessione chiusa dal dispositivo"},
        TTextCase{"kept_open_gone", poConnectionLost, false, false, 0, 0, "",
                  "Connessione col dispositivo interrotta",
                  "Connessione col dispositivo interrotta",
                  "Connessione col dispositivo interrotta"},
        TTextCase{"host_not_found", poHostNotFound, false, false, 0, 0, "", "",
                  "indirizzo non valido o sconosciuto: \"127.0.0.1\"",
                  "indirizzo non valido o sconosciuto: \"127.0.0.1\""},
        TTextCase{"cancelled", poCancelled, false, false, 0, ECANCELED, "", "",
                  "127.0.0.1:5020: lettura annullata", "127.0.0.1:5020: lettura annullata"},
        TTextCase{"os_error_without_errno", poOsError, false, false, 0, 0, "broken", "",
                  "127.0.0.1:5020: broken", "127.0.0.1:5020: broken"},
        TTextCase{"port_failed", poPortFailed, true, false, 0, 0, "Could not open serial port",
                  "Could not open serial port", "Could not open serial port",
                  "Could not open serial port"},
        // The system's reason where the link nested one: missing, not permitted, busy.
        TTextCase{"port_missing", poPortFailed, true, false, 0, ENOENT,
                  "Could not open serial port", "Could not open serial port",
                  "Porta seriale /dev/ttyUSB0 non disponibile: il dispositivo non esiste "
                  "(adattatore scollegato o nome sbagliato?)",
                  "Porta seriale /dev/ttyUSB0 non disponibile: il dispositivo non esiste "
                  "(adattatore scollegato o nome sbagliato?)"},
        TTextCase{"port_not_permitted", poPortFailed, true, false, 0, EACCES,
                  "Could not open serial port", "Could not open serial port",
                  "Porta seriale /dev/ttyUSB0 non disponibile: permesso negato: l'utente deve "
                  "far parte del gruppo dialout (sudo adduser $USER dialout, poi un nuovo "
                  "accesso)",
                  "Porta seriale /dev/ttyUSB0 non disponibile: permesso negato: l'utente deve "
                  "far parte del gruppo dialout (sudo adduser $USER dialout, poi un nuovo "
                  "accesso)"},
        TTextCase{"port_busy", poPortFailed, true, false, 0, EBUSY, "Could not open serial port",
                  "Could not open serial port",
                  "Porta seriale /dev/ttyUSB0 non disponibile: la porta è già in uso da un "
                  "altro programma",
                  "Porta seriale /dev/ttyUSB0 non disponibile: la porta è già in uso da un "
                  "altro programma"},
        TTextCase{"link_stuck", poDeviceLost, true, false, 0, 0, "", "", "Nessuna Risposta",
                  "Nessuna Risposta"}),
    [](const testing::TestParamInfo<TTextCase>& pInfo) { return std::string(pInfo.param.FName); });

// A loopback port with nothing listening: bound, never listened on, closed.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(TcpPollOutcome, ExceptionsWithTheirCodeZeroIncluded) {
    TGatewayPeer gateway;
    gateway.SetRegisters(0, {1, 2, 3});
    for (const uint8_t code : {uint8_t{0}, uint8_t{2}, uint8_t{11}}) {
        gateway.SetException(0, code);
        TTcpPollTransport transport("127.0.0.1", gateway.Port(), false, 2000);
        const TPollResult result = transport.Poll(0, 3);
        EXPECT_EQ(result.FOutcome, poException) << int(code);
        EXPECT_EQ(result.FExceptionCode, code);
        EXPECT_TRUE(result.Continue());
        EXPECT_FALSE(result.Complete());
    }
    gateway.ClearExceptions();
    TTcpPollTransport transport("127.0.0.1", gateway.Port(), false, 2000);
    const TPollResult result = transport.Poll(0, 3);
    EXPECT_EQ(result.FOutcome, poOk);
    EXPECT_EQ(result.FRegisters, (std::vector<uint16_t>{1, 2, 3}));
}

// 75 registers asked, 125 answered (or 74, or a length field that disagrees): no value
// of such a reply is taken, and the poll says why.
TEST(TcpPollOutcome, AReplyThatIsNoExactAnswerIsAnInvalidFrame) {
    const std::vector<std::pair<const char*, std::function<TBytes(const TBytes&)>>> replies{
        {"over-long",
         [](const TBytes& pRequest) {
             return Frame(TransactionOf(pRequest), 3, RegisterData(125), 0);
         }},
        {"short",
         [](const TBytes& pRequest) {
             return Frame(TransactionOf(pRequest), 3, RegisterData(74), 0);
         }},
        {"length field past the bytes", [](const TBytes& pRequest) {
             TBytes frame = Frame(TransactionOf(pRequest), 3, RegisterData(75), 0);
             frame[5] = static_cast<uint8_t>(frame[5] - 2); // two bytes fewer than sent
             return frame;
         }}};
    for (const auto& entry : replies) {
        // A lambda may not capture a structured binding (clang): plain references.
        const char* const name = entry.first;
        const auto& reply = entry.second;
        TScriptedServer server([&](TScriptedPeer& pPeer) {
            const TBytes request = pPeer.ReadRequest();
            if (!request.empty())
                pPeer.Send(reply(request));
            pPeer.WaitForClientClose();
        });
        TTcpPollTransport transport("127.0.0.1", server.Port(), false, 1000);
        const TPollResult result = transport.Poll(0, 75);
        EXPECT_EQ(result.FOutcome, poInvalidFrame) << name;
        EXPECT_FALSE(result.Complete()) << name;
        EXPECT_TRUE(result.FRegisters.empty()) << name;
        EXPECT_EQ(result.ErrorText(), "Frame non valido") << name;
        server.Join();
    }
}

// A port where another service answers (an FTP server greets at once, an HTTP server
// answers the request with its own text): something answered, and it was no Modbus TCP.
TEST(TcpPollOutcome, AnotherServiceOnThePortIsNamedAsSuch) {
    const std::vector<std::pair<const char*, bool>> services{{"ftp greeting", true},
                                                             {"http answer", false}};
    for (const auto& service : services) {
        const char* const name = service.first;
        const bool greets = service.second;
        TScriptedServer server([&](TScriptedPeer& pPeer) {
            if (greets)
                pPeer.Send(TBytes{'2', '2', '0', ' ', 'F', 'T', 'P', '\r', '\n'});
            const TBytes request = pPeer.ReadRequest();
            if (!greets && !request.empty()) {
                const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
                pPeer.Send(TBytes(answer.begin(), answer.end()));
            }
            pPeer.WaitForClientClose();
        });
        TTcpPollTransport transport("127.0.0.1", server.Port(), false, 15000);
        const TPollResult result = transport.Poll(0, 75);
        EXPECT_EQ(result.FOutcome, poInvalidFrame) << name;
        EXPECT_EQ(result.PanelText(), "Frame non valido") << name;
        EXPECT_EQ(result.StatusReason(), "127.0.0.1:" + std::to_string(server.Port()) +
                                             ": risponde un servizio che non è Modbus TCP "
                                             "(porta sbagliata?)")
            << name;
        server.Join();
    }
}

TEST(TcpPollOutcome, RefusedSilentAndResetAreTold) {
    TTcpPollTransport refused("127.0.0.1", ClosedPort(), false, 2000);
    EXPECT_EQ(refused.Poll(0, 3).FOutcome, poRefused);

    TGatewayPeer gateway;
    gateway.SetSilent(true);
    TTcpPollTransport silent("127.0.0.1", gateway.Port(), false, 300);
    const TPollResult quiet = silent.Poll(0, 3);
    EXPECT_EQ(quiet.FOutcome, poNoReply);
    EXPECT_TRUE(quiet.Continue());

    gateway.SetSilent(false);
    gateway.SetResetting(true);
    TTcpPollTransport reset("127.0.0.1", gateway.Port(), false, 2000);
    const TPollResult dropped = reset.Poll(0, 3);
    EXPECT_TRUE(dropped.FOutcome == poReset || dropped.FOutcome == poConnectionClosed)
        << int(dropped.FOutcome);
    EXPECT_FALSE(dropped.Continue());
}

} // namespace
