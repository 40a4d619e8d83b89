// The serial poll's shared parts: the outcome and text of a reply without data, and the
// link settings every poll sets.
#include "GatewayPoll.h"
#include "GatewayTexts.h"

#include <gtest/gtest.h>

namespace {

// One reply kind with its wire code and the exact panel text expected; a normal reply has an empty
// text.
struct TReplyTextCase {
    TServerReply FReply;
    uint8_t FCode; // the exception code on the wire
    const char* FText;
};

class SerialReplyTexts : public ::testing::TestWithParam<TReplyTextCase> {};

// Builds the transaction record by hand, so the mapping from reply to result is tested without a
// serial line.
TEST_P(SerialReplyTexts, NameTheReplyAsTheWindowShowsIt) {
    TTransactionInfo info;
    info.Reply = GetParam().FReply;
    info.ExceptionCode = GetParam().FCode;
    // The decoded exception and the raw code are both filled in: codes 0 and 11 share one text,
    // and only the raw code tells them apart.
    info.Exception = CodeToServerException(GetParam().FCode);
    // The same two registers go in for every case, so completeness must follow from the reply kind
    // and not from registers being present.
    const TPollResult result = SerialReplyResult(info, TRegValues{1, 2});
    EXPECT_EQ(result.PanelText(), GetParam().FText);
    EXPECT_EQ(result.FComplete, GetParam().FReply == srNormalReply);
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

// Values read before the call are compared afterwards, to show that the retries and the receive
// time-out are left alone.
TEST(SerialPollSettings, SetsPortLineAndAddressOnly) {
    TPlainMainThreadDispatcher dispatcher;
    TModbusConnection connection(dispatcher);
    TModbusClient client;
    client.SetConnection(&connection);
    // Starts from two stop bits so that the change to one is visible below.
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
