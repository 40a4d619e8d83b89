#include "tests/serial_link/SerialLinkTestUtils.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

struct TMessageCase {
    // Becomes the last part of the generated test name, so it must be unique within the table and
    // hold only letters, digits or underscores; a space or dash would make googletest reject it.
    const char* FName;
    // A plain function pointer, so a row can only use a lambda without captures and must write its
    // values in the lambda body. Nothing is raised while the table is built, only when the test
    // calls it.
    void (*FRaise)();
    TSerialLinkErrorKind FKind;
    // Compared as a whole string, so punctuation, capitals and the brackets around a value all
    // count.
    const char* FExpected;
};

class SerialLinkErrorMessage : public testing::TestWithParam<TMessageCase> {};

TEST_P(SerialLinkErrorMessage, CarriesTheFixedTextWithItsValues) {
    // An action that returns normally is recorded as a failure by the helper. An exception of
    // another type is not caught there and fails the test through googletest instead.
    ExpectLinkError(GetParam().FRaise, GetParam().FKind, GetParam().FExpected);
}

// Every text of the table, spelled out independently, with the values that fill it.
INSTANTIATE_TEST_SUITE_P(
    AllTexts, SerialLinkErrorMessage,
    testing::Values(
        TMessageCase{"InternalError", [] { InternalError(); }, ekInternalError, "Internal error"},
        TMessageCase{"NoSpace", [] { SerialLinkError(ekBufferNoSpace); }, ekBufferNoSpace,
                     "There is not enough space in the buffer to perform the requested action"},
        TMessageCase{"PositionNegative", [] { SerialLinkError(ekBufferPositionInvalid, -1); },
                     ekBufferPositionInvalid, "Buffer position is invalid (-1)"},
        TMessageCase{"Size64Bit", [] { SerialLinkError(ekBufferSizeInvalid, int64_t{4294967296}); },
                     ekBufferSizeInvalid, "Buffer size is invalid (4294967296)"},
        TMessageCase{"MustNotBeActive", [] { SerialLinkError(ekConnectionMustNotBeActive); },
                     ekConnectionMustNotBeActive,
                     "Connection must NOT be active for the requested action to be performed"},
        TMessageCase{"MustBeActive", [] { SerialLinkError(ekConnectionMustBeActive); },
                     ekConnectionMustBeActive,
                     "Connection MUST be active for the requested action to be performed"},
        TMessageCase{"FlowControl", [] { SerialLinkError(ekFlowControlInvalid); },
                     ekFlowControlInvalid,
                     "Flow control is not valid for the requested action to be performed"},
        TMessageCase{"OpenPort", [] { SerialLinkError(ekCouldNotOpenPort); }, ekCouldNotOpenPort,
                     "Could not open serial port"},
        TMessageCase{"IOBuffers", [] { SerialLinkError(ekIOBuffersInitFailed); },
                     ekIOBuffersInitFailed, "Failed to initialize serial I/O buffers"},
        TMessageCase{"Timeouts", [] { SerialLinkError(ekTimeoutsInitFailed); },
                     ekTimeoutsInitFailed, "Failed to initialize communication timeouts"},
        TMessageCase{"EventMask", [] { SerialLinkError(ekEventMaskInitFailed); },
                     ekEventMaskInitFailed, "Failed to initialize serial event mask"},
        TMessageCase{"DCB", [] { SerialLinkError(ekDCBUpdateFailed); }, ekDCBUpdateFailed,
                     "Failed to update device control block"},
        TMessageCase{"Clock", [] { SerialLinkError(ekClockResolutionFailed); },
                     ekClockResolutionFailed, "Failed to enhance system clock resolution"},
        // MaxRetries reports its full unsigned range.
        TMessageCase{"ValueRange",
                     [] { SerialLinkError(ekValueOutOfRange, 1, uint32_t{4294967295}); },
                     ekValueOutOfRange, "Value must be between 1 and 4294967295"},
        TMessageCase{"Encode", [] { SerialLinkError(ekEncodeFrameFailed); }, ekEncodeFrameFailed,
                     "Failed to encode frame"},
        TMessageCase{"Decode", [] { SerialLinkError(ekDecodeFrameFailed); }, ekDecodeFrameFailed,
                     "Failed to decode frame"},
        TMessageCase{"StartBit", [] { SerialLinkError(ekStartBitIndexInvalid, uint16_t{65535}); },
                     ekStartBitIndexInvalid, "Starting discrete i/o index is invalid (65535)"},
        TMessageCase{"BitCount", [] { SerialLinkError(ekBitCountInvalid, 2008); },
                     ekBitCountInvalid, "Discrete i/o count must be between 1 and 2008"},
        TMessageCase{"StartReg", [] { SerialLinkError(ekStartRegIndexInvalid, 9991); },
                     ekStartRegIndexInvalid, "Starting register index is invalid (9991)"},
        TMessageCase{"RegCount", [] { SerialLinkError(ekRegCountInvalid, 125); }, ekRegCountInvalid,
                     "Register count must be between 1 and 125"},
        TMessageCase{"RegIndex", [] { SerialLinkError(ekRegIndexInvalid, -1); }, ekRegIndexInvalid,
                     "Register index is invalid (-1)"},
        TMessageCase{"FileRecordList", [] { SerialLinkError(ekFileRecordListInvalid); },
                     ekFileRecordListInvalid, "File record list is empty or invalid"},
        // A byte argument prints as a number, not as a character.
        TMessageCase{"RequestData", [] { SerialLinkError(ekRequestDataSizeInvalid, uint8_t{253}); },
                     ekRequestDataSizeInvalid, "Invalid request data size (253)"},
        TMessageCase{"NoConnection", [] { SerialLinkError(ekNoActiveConnection); },
                     ekNoActiveConnection, "There is no active connection"},
        TMessageCase{"ClientDisconnected", [] { SerialLinkError(ekClientMustBeDisconnected); },
                     ekClientMustBeDisconnected, "Client must be disconnected"},
        TMessageCase{"NoTransaction", [] { SerialLinkError(ekNoActiveTransaction); },
                     ekNoActiveTransaction, "There is no active transaction"},
        TMessageCase{"Diagnostic", [] { SerialLinkError(ekDiagnosticActionUnknown); },
                     ekDiagnosticActionUnknown, "Diagnostic action was not recognized"}),
    [](const testing::TestParamInfo<TMessageCase>& info) { return info.param.FName; });

struct TFormatCase {
    const char* FFormat;
    // Arguments arrive already converted to text. Their number need not match the placeholders: a
    // surplus one is ignored, and a placeholder without an argument stays in the result as it was
    // written.
    std::vector<std::string> FArgs;
    const char* FExpected;
};

class FormatSerialLinkMessageTest : public testing::TestWithParam<TFormatCase> {};

TEST_P(FormatSerialLinkMessageTest, FillsPlaceholdersInOrder) {
    EXPECT_EQ(FormatSerialLinkMessage(GetParam().FFormat, GetParam().FArgs), GetParam().FExpected);
}

// In "100%% of %d" with "5", the doubled percent sign shrinks to one and uses up no argument, so
// "5" still goes to %d and the result is "100% of 5". A lone percent sign at the end and an
// unknown %s are copied unchanged.
INSTANTIATE_TEST_SUITE_P(Placeholders, FormatSerialLinkMessageTest,
                         testing::Values(TFormatCase{"a %d b %d", {"1", "2"}, "a 1 b 2"},
                                         TFormatCase{"no placeholder", {"1"}, "no placeholder"},
                                         TFormatCase{
                                             "missing %d and %d", {"7"}, "missing 7 and %d"},
                                         TFormatCase{"100%% of %d", {"5"}, "100% of 5"},
                                         TFormatCase{"trailing %", {}, "trailing %"},
                                         TFormatCase{"other %s stays", {"9"}, "other %s stays"}));

TEST(ESerialLinkError, IsARuntimeErrorOfTheLibrary) {
    try {
        // Raised outside ExpectLinkError on purpose of the type check: that helper catches the
        // derived class, while this test needs a handler for the standard base class.
        SerialLinkError(ekDecodeFrameFailed);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to decode frame");
        // The handler holds a reference, so the object keeps its dynamic type and the cast can
        // find it. A null result would mean that a bare std::runtime_error had been thrown.
        EXPECT_NE(dynamic_cast<const ESerialLinkError*>(&e), nullptr);
        // The passing way out. If nothing is thrown, control leaves the try block and reaches the
        // failure below.
        return;
    }
    FAIL() << "nothing raised";
}

TEST(RaiseOSError, CarriesTheSystemCodeAndText) {
    try {
        RaiseOSError(ENOENT);
    } catch (const std::system_error& e) {
        // Compares the number only; the error category is left open.
        EXPECT_EQ(e.code().value(), ENOENT);
        // Searches for a part of the text because what() of a system_error may put a context
        // string before the system's message. The full text is printed on failure.
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
        return;
    }
    FAIL() << "nothing raised";
}

TEST(ErrorMessage, TellsTheTextOfAnyErrorHandedOn) {
    // make_exception_ptr stores an exception without an active handler, so this covers an error
    // handed over from elsewhere, such as another thread.
    EXPECT_EQ(ErrorMessage(std::make_exception_ptr(std::runtime_error("port gone"))), "port gone");
    try {
        InternalError();
    } catch (...) {
        // current_exception() refers to the raised error only while the handler is running, so the
        // call has to stay inside this block.
        EXPECT_EQ(ErrorMessage(std::current_exception()), "Internal error");
    }
    // An int does not derive from std::exception and has no what(), so the fixed fallback text is
    // expected.
    EXPECT_EQ(ErrorMessage(std::make_exception_ptr(42)), "Unknown exception");
}

} // namespace
