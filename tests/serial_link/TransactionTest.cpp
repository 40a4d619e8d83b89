/*
 * Checks the small building blocks beneath the serial link: a transaction's initial state and
 * buffer capacity, the order of the reply results, the creation and destruction of frame buffers,
 * and the delay function. The tests share no state and need no port or thread. The order of the
 * results matters as much as their names, since retrying is decided by comparison.
 */
#include "tests/serial_link/SerialLinkTestUtils.h"

#include <chrono>

namespace {

TEST(ModbusTransaction, StartsEmptyWithTwoBuffersOfTheGivenCapacity) {
    for (TTransmissionMode mode : {tmRTU, tmASCII}) {
        const auto capacity = static_cast<uint32_t>(DetermineMaximumFrameSize(mode));
        TModbusTransaction transaction(capacity);
        EXPECT_EQ(transaction.QueryBuffer().Capacity(), static_cast<int32_t>(capacity));
        EXPECT_EQ(transaction.ReplyBuffer().Capacity(), static_cast<int32_t>(capacity));
        // Equal capacities could also come from one shared buffer, so the start addresses must
        // differ; otherwise a reply would overwrite its query.
        EXPECT_NE(transaction.QueryBuffer().StartPtr(), transaction.ReplyBuffer().StartPtr());
        EXPECT_EQ(transaction.QueryBuffer().Size(), 0);
        EXPECT_FALSE(transaction.Custom);
        EXPECT_FALSE(transaction.Promiscuous);
        EXPECT_EQ(transaction.Originator, nullptr);
        EXPECT_EQ(transaction.Info.ID, 0u);
        EXPECT_EQ(transaction.Info.Address, 0);
        EXPECT_EQ(transaction.Info.UserData, nullptr);
        EXPECT_EQ(transaction.Info.Retries, 0u);
        EXPECT_EQ(transaction.Info.Reply, srNone);
        EXPECT_EQ(transaction.Info.Exception, seUnknown);
        EXPECT_EQ(transaction.Info.ExceptionCode, 0);
    }
}

TEST(ModbusTransaction, CapacityBeyondTheSignedRangeIsRefused) {
    // 0x80000000 is 2147483648, one more than a signed 32-bit size can hold. The message must show
    // the unsigned number and not a negative one.
    ExpectLinkError([] { TModbusTransaction transaction(0x80000000u); }, ekBufferSizeInvalid,
                    "Buffer size is invalid (2147483648)");
}

// The worker thread retries while the result is at most srUnexpectedReply.
TEST(ServerReply, OrderSeparatesRetriedResults) {
    // Each neighbouring pair is compared, which fixes the whole order. A new result placed before
    // srUnexpectedReply would be retried.
    EXPECT_LT(srNone, srInvalidFrame);
    EXPECT_LT(srInvalidFrame, srUnexpectedReply);
    EXPECT_LT(srUnexpectedReply, srUnmatchedReply);
    EXPECT_LT(srUnmatchedReply, srExceptionReply);
    EXPECT_LT(srExceptionReply, srNormalReply);
}

TEST(FrameBuffer, CreateSizesAndDestroyClearsTheCallersPointer) {
    PFrameData data = CreateFrameBuffer(17);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 17u);
    // The pointer is passed by reference and set to null, which makes a second call on the same
    // variable harmless.
    DestroyFrameBuffer(data);
    EXPECT_EQ(data, nullptr);
    DestroyFrameBuffer(data); // a null pointer is fine
    EXPECT_EQ(data, nullptr);
}

TEST(Delay, ZeroReturnsAtOnceAndOtherValuesSleepAtLeastThatLong) {
    const auto start = std::chrono::steady_clock::now();
    Delay(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // A thousand calls: any real sleep, even the shortest the system gives, adds up to
    // far more than this bound.
    const auto zeros = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        Delay(0);
    EXPECT_LT(std::chrono::steady_clock::now() - zeros, std::chrono::milliseconds(50));
}

} // namespace
