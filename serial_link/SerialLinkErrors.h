// The serial link's exception class, its fixed English message texts and the helpers
// that raise them. A missing or malformed reply is a result, never one of these.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// One member per message text; the order is the order of CSerialLinkMessages.
enum TSerialLinkErrorKind : uint8_t {
    ekInternalError,
    ekBufferNoSpace,
    ekBufferPositionInvalid,
    ekBufferSizeInvalid,
    ekConnectionMustNotBeActive,
    ekConnectionMustBeActive,
    ekFlowControlInvalid,
    ekCouldNotOpenPort,
    ekIOBuffersInitFailed,
    ekTimeoutsInitFailed,
    ekEventMaskInitFailed,
    ekDCBUpdateFailed,
    ekClockResolutionFailed,
    ekValueOutOfRange,
    ekEncodeFrameFailed,
    ekDecodeFrameFailed,
    ekStartBitIndexInvalid,
    ekBitCountInvalid,
    ekStartRegIndexInvalid,
    ekRegCountInvalid,
    ekRegIndexInvalid,
    ekFileRecordListInvalid,
    ekRequestDataSizeInvalid,
    ekNoActiveConnection,
    ekClientMustBeDisconnected,
    ekNoActiveTransaction,
    ekDiagnosticActionUnknown,
    ekDeviceDisconnected
};

// The message texts, printf-like: each "%d" takes the next argument as a signed decimal;
// the device's path goes where "%s" stands.
inline constexpr std::array<std::string_view, 28> CSerialLinkMessages = {
    "Internal error",
    "There is not enough space in the buffer to perform the requested action",
    "Buffer position is invalid (%d)",
    "Buffer size is invalid (%d)",
    "Connection must NOT be active for the requested action to be performed",
    "Connection MUST be active for the requested action to be performed",
    "Flow control is not valid for the requested action to be performed",
    "Could not open serial port",
    "Failed to initialize serial I/O buffers",
    "Failed to initialize communication timeouts",
    "Failed to initialize serial event mask",
    "Failed to update device control block",
    "Failed to enhance system clock resolution",
    "Value must be between %d and %d",
    "Failed to encode frame",
    "Failed to decode frame",
    "Starting discrete i/o index is invalid (%d)",
    "Discrete i/o count must be between 1 and %d",
    "Starting register index is invalid (%d)",
    "Register count must be between 1 and %d",
    "Register index is invalid (%d)",
    "File record list is empty or invalid",
    "Invalid request data size (%d)",
    "There is no active connection",
    "Client must be disconnected",
    "There is no active transaction",
    "Diagnostic action was not recognized",
    "Serial device %s disconnected"};
static_assert(CSerialLinkMessages.size() == ekDeviceDisconnected + 1,
              "every error kind needs exactly one message text");

class ESerialLinkError : public std::runtime_error {
public:
    ESerialLinkError(TSerialLinkErrorKind AKind, const std::string& AMessage)
        : std::runtime_error(AMessage), FKind(AKind) {}
    TSerialLinkErrorKind Kind() const { return FKind; }

private:
    TSerialLinkErrorKind FKind;
};

// The message text of a kind, its placeholders unfilled.
std::string_view SerialLinkMessage(TSerialLinkErrorKind AKind);

// Fills the "%d" placeholders of a message with already formatted numbers, in order;
// "%%" gives "%". A placeholder without a number stays as it is.
std::string FormatSerialLinkMessage(std::string_view AFormat, std::span<const std::string> AArgs);

[[noreturn]] void SerialLinkError(TSerialLinkErrorKind AKind);
[[noreturn]] void SerialLinkError(TSerialLinkErrorKind AKind, std::span<const std::string> AArgs);

// Raises the message of a kind formatted with integer arguments ("%d" prints each one
// in full, whatever its width or signedness).
template <typename... TArgs>
requires(sizeof...(TArgs) > 0 && ((std::integral<TArgs> && !std::same_as<TArgs, bool>)&&...))
    [[noreturn]] void SerialLinkError(TSerialLinkErrorKind AKind, TArgs... AArgs) {
    const std::array<std::string, sizeof...(TArgs)> args = {std::to_string(+AArgs)...};
    SerialLinkError(AKind, std::span<const std::string>(args));
}

// Raised where a value has no case, and by reply decoders for a reply that does not fit
// its query.
[[noreturn]] void InternalError();

// "Serial device <APath> disconnected".
[[noreturn]] void RaiseDeviceDisconnected(const std::string& APath);
// Whether AError says the port's device has gone.
bool IsDeviceDisconnected(const std::exception_ptr& AError);

// A failing system call is reported as std::system_error, which carries the error code
// and the system's text for it: RaiseLastOSError takes errno, RaiseOSError a given code.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseOSError(int AErrorCode);

// The message of an error handed on as an exception_ptr: what() of a std::exception,
// "Unknown exception" for anything else.
std::string ErrorMessage(const std::exception_ptr& AError);
