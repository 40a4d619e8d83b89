// Shared helpers of the serial link tests.
#pragma once

#include "serial_link/SerialLink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<uint8_t>;

inline TBytes BytesOf(std::string_view AText) {
    return TBytes(AText.begin(), AText.end());
}

// A buffer holding the given bytes, cursor at the end.
inline void Fill(TModbusBuffer& ABuffer, const TBytes& ABytes) {
    ABuffer.SetSize(0);
    ABuffer.PutBlock(ABytes.data(), static_cast<int32_t>(ABytes.size()));
}

inline TBytes Contents(const TModbusBuffer& ABuffer) {
    auto bytes = ABuffer.Bytes();
    return TBytes(bytes.begin(), bytes.end());
}

// Runs an action that must raise ESerialLinkError of the given kind and text.
template <typename TAction>
void ExpectLinkError(TAction AAction, TSerialLinkErrorKind AKind, const std::string& AText) {
    try {
        AAction();
        ADD_FAILURE() << "no ESerialLinkError, expected \"" << AText << "\"";
    } catch (const ESerialLinkError& e) {
        EXPECT_EQ(e.Kind(), AKind);
        EXPECT_EQ(std::string(e.what()), AText);
    }
}
