#include "tests/serial_link/SerialLinkTestUtils.h"

namespace {

// The rate table is indexed by the enumeration's ordinal; a member out of place would
// open the port at another speed.
static_assert(CBaudRates.size() == brCustom);

struct TRateCase {
    TBaudRate FRate;
    uint32_t FBitsPerSecond;
};

class BaudRates : public testing::TestWithParam<TRateCase> {};

TEST_P(BaudRates, OrdinalIndexesTheRateTable) {
    EXPECT_EQ(CBaudRates[GetParam().FRate], GetParam().FBitsPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Standard, BaudRates,
                         testing::Values(TRateCase{br110, 110}, TRateCase{br9600, 9600},
                                         TRateCase{br14400, 14400}, TRateCase{br19200, 19200},
                                         TRateCase{br56000, 56000}, TRateCase{br115200, 115200},
                                         TRateCase{br256000, 256000}));

TEST(FlowControls, HoldExactlyTheListedSchemes) {
    const TFlowControls set = {fcNone, fcRtsToggle, fcRtsCts};
    EXPECT_TRUE(set.Contains(fcNone));
    EXPECT_TRUE(set.Contains(fcRtsToggle));
    EXPECT_TRUE(set.Contains(fcRtsCts));
    EXPECT_FALSE(set.Contains(fcDtrDsr));
    EXPECT_FALSE(TFlowControls{}.Contains(fcNone));
}

} // namespace
