// The exporter's probe places: taken up to the limit, given back whichever way a probe
// ends.
#include "tools/exporter/ProbeSlot.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

TEST(ExporterProbeSlot, IsHeldUpToTheLimitAndGivenBackAtTheEnd) {
    TExporterMetrics metrics;
    {
        const TProbeSlot first(metrics, 2);
        const TProbeSlot second(metrics, 2);
        EXPECT_TRUE(first.Held());
        EXPECT_TRUE(second.Held());
        EXPECT_EQ(metrics.InFlight(), 2);
        {
            // A refused guard holds nothing, so its end gives nothing back.
            const TProbeSlot third(metrics, 2);
            EXPECT_FALSE(third.Held());
            EXPECT_EQ(metrics.InFlight(), 2);
        }
        EXPECT_EQ(metrics.InFlight(), 2);
    }
    EXPECT_EQ(metrics.InFlight(), 0);
}

// The fault this guards against: places kept by probes that threw, until none was left.
TEST(ExporterProbeSlot, ProbeThatThrowsGivesItsPlaceBack) {
    TExporterMetrics metrics;
    constexpr int Limit = 2;
    auto probeThatThrows = [&metrics] {
        const TProbeSlot slot(metrics, Limit);
        if (!slot.Held())
            return false;
        throw std::runtime_error("the probe failed");
    };
    for (int i = 0; i < 3 * Limit; ++i) {
        EXPECT_THROW(probeThatThrows(), std::runtime_error) << "probe " << i;
        EXPECT_EQ(metrics.InFlight(), 0) << "probe " << i;
    }
    std::optional<TProbeSlot> next;
    next.emplace(metrics, Limit);
    EXPECT_TRUE(next->Held());
    EXPECT_EQ(metrics.InFlight(), 1);
    next.reset();
    EXPECT_EQ(metrics.InFlight(), 0);
}

} // namespace
