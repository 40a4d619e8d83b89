// Host texts: one strict reading of IPv4 addresses and names for every program and tool.
#include "common/HostNames.h"

#include <gtest/gtest.h>

namespace {

// Each row gives one text and the kind expected under both values of ClassifyHost's second
// argument. A text that needs IPv6 must become hkInvalid without it and not fall back to hkName:
// "::1" is hkIPv6 with true and hkInvalid with false.
struct THostCase {
    const char* FHost;
    EHostKind FWithIPv6;    // the FTP transfer's reading
    EHostKind FWithoutIPv6; // Modbus TCP and the exporter's reading
};

class ClassifyHostTest : public testing::TestWithParam<THostCase> {};

// The quotes in the failure message make the empty text and a leading blank visible.
TEST_P(ClassifyHostTest, ReadsAddressesAndNamesStrictly) {
    const THostCase& c = GetParam();
    EXPECT_EQ(ClassifyHost(c.FHost, true), c.FWithIPv6) << "\"" << c.FHost << "\"";
    EXPECT_EQ(ClassifyHost(c.FHost, false), c.FWithoutIPv6) << "\"" << c.FHost << "\"";
}

// gtest numbers these cases by position, so a row inserted in the middle renames every later case
// in reports and filters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyHostTest,
    testing::Values(
        THostCase{"192.168.1.50", hkIPv4, hkIPv4}, THostCase{"10.0.0.1", hkIPv4, hkIPv4},
        THostCase{"0.0.0.0", hkIPv4, hkIPv4}, THostCase{"255.255.255.255", hkIPv4, hkIPv4},
        THostCase{"::1", hkIPv6, hkInvalid}, THostCase{"fe80::1", hkIPv6, hkInvalid},
        THostCase{"2001:db8::42", hkIPv6, hkInvalid}, THostCase{"gateway", hkName, hkName},
        THostCase{"rovan-gw.plant.example", hkName, hkName}, THostCase{"a", hkName, hkName},
        THostCase{"x1.y2", hkName, hkName}, THostCase{"", hkInvalid, hkInvalid},
        // The resolver's other readings of digits: octal, short and whole forms
        // would connect somewhere else than the dotted text says.
        THostCase{"127.0.0.010", hkInvalid, hkInvalid},
        THostCase{"010.1.2.3", hkInvalid, hkInvalid}, THostCase{"127.1", hkInvalid, hkInvalid},
        THostCase{"2130706433", hkInvalid, hkInvalid},
        THostCase{"0x7f.0.0.1", hkInvalid, hkInvalid},
        THostCase{"10.0.0.300", hkInvalid, hkInvalid}, THostCase{"10.0.0", hkInvalid, hkInvalid},
        THostCase{"1.2.3.4.", hkInvalid, hkInvalid},
        // What could change a URL, a path or a command.
        THostCase{"127.0.0.1/config", hkInvalid, hkInvalid},
        THostCase{"user@127.0.0.1", hkInvalid, hkInvalid},
        THostCase{"ftp://127.0.0.1", hkInvalid, hkInvalid},
        THostCase{"127.0.0.1:2121", hkInvalid, hkInvalid},
        THostCase{"host name", hkInvalid, hkInvalid}, THostCase{" 10.0.0.1", hkInvalid, hkInvalid},
        THostCase{"-gw", hkInvalid, hkInvalid}, THostCase{"gw-", hkInvalid, hkInvalid},
        THostCase{"a..b", hkInvalid, hkInvalid}, THostCase{".gw", hkInvalid, hkInvalid},
        THostCase{"gw.", hkInvalid, hkInvalid}, THostCase{"gw_1", hkInvalid, hkInvalid},
        THostCase{"[::1]", hkInvalid, hkInvalid}, THostCase{"%2F", hkInvalid, hkInvalid},
        THostCase{"g\xC3\xA0teway", hkInvalid, hkInvalid},
        THostCase{"127.0.0.1\r\nPASS x", hkInvalid, hkInvalid}));

TEST(ClassifyHost, BoundsLabelsAndNames) {
    // A label may hold 63 characters: one more turns the same two-label name from hkName into
    // hkInvalid.
    EXPECT_EQ(ClassifyHost(std::string(63, 'a') + ".b", false), hkName);
    EXPECT_EQ(ClassifyHost(std::string(64, 'a') + ".b", false), hkInvalid);
    EXPECT_EQ(ClassifyHost(std::string(254, 'a'), false), hkInvalid);
}

TEST(ParseIPv4, GivesTheAddressInHostOrder) {
    uint32_t address = 0;
    ASSERT_TRUE(ParseIPv4("10.1.2.3", address));
    // The first number lands in the highest byte: 10 << 24 | 1 << 16 | 2 << 8 | 3 is 0x0A010203.
    EXPECT_EQ(address, 0x0A010203u);
    EXPECT_EQ(IPv4Text(address), "10.1.2.3");
    // A value that none of the texts below stands for: it must survive all three refusals, so a
    // failed parse leaves the caller's address untouched.
    address = 7;
    EXPECT_FALSE(ParseIPv4("127.0.0.010", address));
    EXPECT_FALSE(ParseIPv4("1.2.3.4 ", address));
    EXPECT_FALSE(ParseIPv4(std::string_view("1.2.3.4\0x", 9), address));
    EXPECT_EQ(address, 7u);
}

} // namespace
