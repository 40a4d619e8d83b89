// The serial poll's shared parts: the texts of a reply without data, and the link
// settings every poll sets.
#include "GatewayPoll.h"
#include "GatewayTexts.h"

#include <gtest/gtest.h>

namespace {

struct TReplyTextCase {
    TServerReply FReply;
    TServerException FException;
    const char* FText;
};

class SerialReplyTexts : public ::testing::TestWithParam<TReplyTextCase> {};

TEST_P(SerialReplyTexts, NameTheReplyAsTheWindowShowsIt) {
    EXPECT_EQ(SerialReplyText(GetParam().FReply, GetParam().FException), GetParam().FText);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SerialReplyTexts,
    ::testing::Values(TReplyTextCase{srNormalReply, seUnknown, ""},
                      TReplyTextCase{srNone, seUnknown, "Nessuna Risposta"},
                      TReplyTextCase{srInvalidFrame, seUnknown, "Frame non valido"},
                      TReplyTextCase{srUnexpectedReply, seUnknown, "Risposta non attesa"},
                      TReplyTextCase{srUnmatchedReply, seUnknown, "Risposta fuori sequenza"},
                      TReplyTextCase{srExceptionReply, seUnknown, "Eccezione Server: Sconosciuta"},
                      TReplyTextCase{srExceptionReply, seIllegalDataAddress,
                                     "Eccezione Server: Indirizzo Illegale"},
                      TReplyTextCase{srExceptionReply, seMemoryParityError,
                                     "Eccezione Server: Errore di Parità"}));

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
