/*
 * Runs a table of requests through AnswerRequest against a fake image whose registers hold their
 * own addresses, so the first value of a good answer shows where the read began; refused requests
 * must give their exception code and no values.
 */
#include "tools/gateway_sim/GatewayRequests.h"

#include <gtest/gtest.h>

namespace {

// An image of 5000 registers whose value is its own address.
bool Source(uint16_t pAddress, uint16_t pCount, std::vector<uint16_t>& pValues) {
    if (size_t{pAddress} + pCount > 5000)
        return false;
    pValues.clear();
    for (uint16_t i = 0; i < pCount; ++i)
        pValues.push_back(static_cast<uint16_t>(pAddress + i));
    return true;
}

TEST(AnswerRequest, AnswersEachRequestAsTheGatewayDoes) {
    TFaultSettings faults;
    faults.FMeterExceptions = {{1, 10}, {4, 11}}; // meters 2 and 5
    // Meter 2 starts at register 1000: 124 registers from 876 end at 999, while from 877 they
    // reach 1000 and get code 10.
    struct {
        uint8_t FFunction;
        uint16_t FAddress, FCount;
        uint8_t FException;
        const char* FWhat;
    } cases[] = {
        {3, 0, 124, 0, "meter 1"},
        {3, 876, 124, 0, "meter 1 up to its last register"},
        {3, 877, 124, 10, "running into meter 2"},
        {3, 1200, 10, 10, "meter 2's 32-bit copy"},
        {3, 1999, 1, 10, "meter 2's last register"},
        {3, 2000, 125, 0, "meter 3"},
        {3, 4200, 10, 11, "meter 5"},
        {3, 3000, 0, 3, "no registers"},
        {3, 3000, 126, 3, "more than a reply holds"},
        {3, 3980, 20, 0, "meter 4 to the end of its block"},
        {6, 0, 1, 1, "a write"},
        {4, 0, 1, 1, "input registers"},
    };
    for (const auto& c : cases) {
        const auto answer = AnswerRequest(c.FFunction, c.FAddress, c.FCount, faults, Source);
        EXPECT_EQ(answer.FException, c.FException) << c.FWhat;
        if (c.FException == 0) {
            // Fatal on a mismatch, since front() on an empty vector is undefined.
            ASSERT_EQ(answer.FValues.size(), c.FCount) << c.FWhat;
            EXPECT_EQ(answer.FValues.front(), c.FAddress) << c.FWhat;
        } else {
            EXPECT_TRUE(answer.FValues.empty()) << c.FWhat;
        }
    }
    // Register 4950 lies in meter 5's block, so its injected 11 is removed first; Source then
    // refuses 4950 + 60 = 5010.
    faults.FMeterExceptions.clear();
    EXPECT_EQ(AnswerRequest(3, 4950, 60, faults, Source).FException, 2); // beyond the image
}

} // namespace
