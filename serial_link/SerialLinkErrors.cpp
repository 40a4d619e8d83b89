#include "serial_link/SerialLinkErrors.h"

#include <cerrno>
#include <system_error>

std::string_view SerialLinkMessage(TSerialLinkErrorKind AKind) {
    // A value cast from outside the enumeration would index past the table.
    if (AKind >= CSerialLinkMessages.size())
        return CSerialLinkMessages[ekInternalError];
    return CSerialLinkMessages[AKind];
}

std::string FormatSerialLinkMessage(std::string_view AFormat, std::span<const std::string> AArgs) {
    std::string result;
    result.reserve(AFormat.size() + 16);
    size_t next = 0;
    for (size_t i = 0; i < AFormat.size(); ++i) {
        if (AFormat[i] == '%' && i + 1 < AFormat.size()) {
            const char conversion = AFormat[i + 1];
            if (conversion == '%') {
                result += '%';
                ++i;
                continue;
            }
            // With "1" and "247", "between %d and %d" becomes "between 1 and 247"; once arguments
            // run out, the '%' falls through and is copied literally.
            if (conversion == 'd' && next < AArgs.size()) {
                result += AArgs[next++];
                ++i;
                continue;
            }
        }
        result += AFormat[i];
    }
    return result;
}

void SerialLinkError(TSerialLinkErrorKind AKind) {
    throw ESerialLinkError(AKind, std::string(SerialLinkMessage(AKind)));
}

void SerialLinkError(TSerialLinkErrorKind AKind, std::span<const std::string> AArgs) {
    throw ESerialLinkError(AKind, FormatSerialLinkMessage(SerialLinkMessage(AKind), AArgs));
}

void InternalError() {
    SerialLinkError(ekInternalError);
}

void RaiseDeviceDisconnected(const std::string& APath) {
    std::string text(SerialLinkMessage(ekDeviceDisconnected));
    // The path goes in verbatim, so a '%' inside it is not expanded. Without "%s" in the text,
    // replace would throw std::out_of_range.
    text.replace(text.find("%s"), 2, APath);
    throw ESerialLinkError(ekDeviceDisconnected, text);
}

bool IsDeviceDisconnected(const std::exception_ptr& AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const ESerialLinkError& e) {
        return e.Kind() == ekDeviceDisconnected;
    } catch (...) {
        return false;
    }
}

std::string ErrorMessage(const std::exception_ptr& AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

void RaiseLastOSError() {
    RaiseOSError(errno);
}

void RaiseOSError(int AErrorCode) {
    throw std::system_error(AErrorCode, std::system_category());
}
