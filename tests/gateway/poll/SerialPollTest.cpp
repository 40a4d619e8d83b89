// The serial poll's shared parts: the outcome and text of a reply without data, and the
// link settings every poll sets.
#include "gateway/poll/GatewayPoll.h"
#include "gateway/registers/GatewayTexts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct TReplyTextCase {
    TServerReply FReply;
    uint8_t FCode; // the exception code on the wire
    const char* FText;
};

class SerialReplyTexts : public ::testing::TestWithParam<TReplyTextCase> {};

TEST_P(SerialReplyTexts, NameTheReplyAsTheWindowShowsIt) {
    TTransactionInfo info;
    info.Reply = GetParam().FReply;
    info.ExceptionCode = GetParam().FCode;
    info.Exception = CodeToServerException(GetParam().FCode);
    const TPollResult result = SerialReplyResult(info, TRegValues{1, 2});
    EXPECT_EQ(result.PanelText(), GetParam().FText);
    EXPECT_EQ(result.Complete(), GetParam().FReply == srNormalReply);
    if (GetParam().FReply == srExceptionReply) {
        EXPECT_EQ(result.FOutcome, poException);
        EXPECT_EQ(result.FExceptionCode, GetParam().FCode); // the raw code, 10 and 11 too
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SerialReplyTexts,
    ::testing::Values(TReplyTextCase{srNormalReply, 0, ""},
                      TReplyTextCase{srNone, 0, "Nessuna Risposta"},
                      TReplyTextCase{srInvalidFrame, 0, "Frame non valido"},
                      TReplyTextCase{srUnexpectedReply, 0, "Risposta non attesa"},
                      TReplyTextCase{srUnmatchedReply, 0, "Risposta fuori sequenza"},
                      TReplyTextCase{srExceptionReply, 0, "Eccezione Server: Sconosciuta"},
                      TReplyTextCase{srExceptionReply, 11, "Eccezione Server: Sconosciuta"},
                      TReplyTextCase{srExceptionReply, 2, "Eccezione Server: Indirizzo Illegale"},
                      TReplyTextCase{srExceptionReply, 8, "Eccezione Server: Errore di Parità"}));

TEST(SerialPollSettings, SetsPortLineAndAddressOnly) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TModbusClient client;
    client.SetConnection(&connection);
    connection.SetStopBits(sb2);
    const auto retries = connection.MaxRetries();
    const auto timeout = connection.ReceiveTimeout();
    ConfigureSerialPoll(connection, client, "/dev/ttyUSB3", br9600, psOdd, 42);
    EXPECT_EQ(connection.Port(), "/dev/ttyUSB3");
    EXPECT_EQ(connection.BaudRate(), br9600);
    EXPECT_EQ(connection.Parity(), psOdd);
    EXPECT_EQ(connection.StopBits(), sb1);
    EXPECT_EQ(client.ServerAddress(), 42);
    EXPECT_EQ(connection.MaxRetries(), retries);
    EXPECT_EQ(connection.ReceiveTimeout(), timeout);
}

} // namespace

// A port the system will not open: the result carries the system's code, and the status
// line says why in words (the panel keeps the link's own text).
TEST(SerialPortFailure, NamesTheSystemsReason) {
    const std::string folder = testing::TempDir() + "serial_failure_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string plainFile = folder + "/not_a_port";
    { std::ofstream(plainFile) << "x"; }
    // A pseudo-terminal that another connection holds.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string held = ::ptsname(master);
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection holder(dispatcher);
    TModbusClient holderClient;
    holderClient.SetConnection(&holder);
    ConfigureSerialPoll(holder, holderClient, held, br9600, psNone, 1);
    holder.Open();

    struct TCase {
        std::string FPath;
        int FErrno;
        const char* FReason;
    } const cases[] = {
        {folder + "/ttyUSB9", ENOENT, "il dispositivo non esiste"},
        {plainFile, ENOTTY, "non è una porta seriale"},
        {held, EBUSY, "già in uso da un altro programma"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FPath);
        TModbusConnection connection(dispatcher);
        TModbusClient client;
        client.SetConnection(&connection);
        ConfigureSerialPoll(connection, client, c.FPath, br9600, psNone, 1);
        try {
            connection.Open();
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            const TPollResult result = SerialPortFailedResult(c.FPath, e);
            EXPECT_EQ(result.FOutcome, poPortFailed);
            EXPECT_FALSE(result.Continue());
            EXPECT_EQ(result.FErrno, c.FErrno);
            EXPECT_EQ(result.PanelText(), "Could not open serial port");
            EXPECT_EQ(
                result.StatusReason().rfind("Porta seriale " + c.FPath + " non disponibile: ", 0),
                0u)
                << result.StatusReason();
            EXPECT_NE(result.StatusReason().find(c.FReason), std::string::npos)
                << result.StatusReason();
        }
    }
    holder.Close();
    ::close(master);
    std::filesystem::remove_all(folder);
}
