/*
 * Table-driven gtest checks of the parsing and formatting helpers: strict integer parsing, ports
 * and port ranges, dotted-quad output, raw byte round trips, the textual LAN test and the numeric
 * string ordering. Each loop streams the failing input into its expectation, so a failure names
 * the case that broke.
 */
#include "support/TypeExtensions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace varnel {
namespace {

// One toInt input and the result it must give; nullopt means the text is rejected.
struct ToIntCase {
    const char* text;
    std::optional<int64_t> expected;
};

// Covers the sign, leading zeros and both exact 64-bit bounds. Whitespace, an exponent, hex, a
// decimal point, a separator and a double sign are all rejected, as are values one past either
// bound.
TEST(TypeExtensionsTest, ToIntAcceptsOnlyASignAndDecimalDigits) {
    const ToIntCase cases[] = {
        {"80", 80},
        {"+80", 80},
        {"0080", 80},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"80 ", std::nullopt},
        {" 80", std::nullopt},
        {"1e3", std::nullopt},
        {"0x50", std::nullopt},
        {"8.0", std::nullopt},
        {"1,000", std::nullopt},
        {"+-1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make leading and trailing spaces visible in the failure message.
        EXPECT_EQ(toInt(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

// Each case gives two answers: whether the text is a single port, and whether it is a port range.
// No case here is both, since a range needs a colon and a port cannot contain one.
TEST(TypeExtensionsTest, PortsAndRanges) {
    struct Case {
        const char* text;
        bool port;
        bool range;
    };
    const Case cases[] = {
        {"1", true, false},      {"65535", true, false},    {"+443", true, false},
        {"0", false, false},     {"-1", false, false},      {"65536", false, false},
        {"80a", false, false},   {"1:65535", false, true},  {"1000:2000", false, true},
        {"+1:+2", false, true},  {"10:10", false, false},   {"20:10", false, false},
        {"0:10", false, false},  {"1:65536", false, false}, {"1:2:3", false, false},
        {":", false, false},     {"80", true, false},       {"1000-2000", false, false},
        {"-2:-1", false, false}, {"1 :2", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidPort(c.text), c.port) << c.text;
        EXPECT_EQ(isValidPortRange(c.text), c.range) << c.text;
        // portRange must produce a value exactly when isValidPortRange accepts the text.
        EXPECT_EQ(portRange(c.text).has_value(), c.range) << c.text;
    }
    EXPECT_EQ(portRange("1000:2000"), (std::pair<int64_t, int64_t>{1000, 2000}));
    // Signs and leading zeros are dropped from each bound: "+1:0002" gives the pair 1 and 2.
    EXPECT_EQ(portRange("+1:0002"), (std::pair<int64_t, int64_t>{1, 2}));
}

TEST(TypeExtensionsTest, IPv4StringWritesTheLeastSignificantByteFirst) {
    EXPECT_EQ(IPv4String(0), "0.0.0.0");
    EXPECT_EQ(IPv4String(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(IPv4String(10), "10.0.0.0");
    EXPECT_EQ(IPv4String(0x0100007F), "127.0.0.1");
    EXPECT_EQ(IPv4String(0x0A0B0C0D), "13.12.11.10");
}

// fromData accepts only exactly sizeof(T) bytes, so 7 and 9 bytes both fail for int64_t.
TEST(TypeExtensionsTest, DataConvertibleRoundTripsAndRejectsWrongSizes) {
    const uint8_t seven[7] = {};
    const uint8_t nine[9] = {};
    EXPECT_FALSE(fromData<int64_t>(seven).has_value());
    EXPECT_FALSE(fromData<int64_t>(nine).has_value());
    EXPECT_EQ(fromData<int64_t>(data<int64_t>(-1)), -1);
    EXPECT_EQ(data<int64_t>(-1), std::vector<uint8_t>(8, 0xFF));
    // 258 is 0x0102, and the expected bytes start 2, 1. These byte-level expectations therefore
    // describe a host that stores the low byte first.
    EXPECT_EQ(data<int64_t>(258), (std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fromData<float>(data(1.5f)), 1.5f);
    EXPECT_EQ(data(1.0f), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(fromData<double>(data(-2.25)), -2.25);
    // A float's 4 bytes are not accepted as a double, which needs 8.
    EXPECT_FALSE(fromData<double>(data(1.0f)).has_value());
}

// The check is purely textual. Bare prefixes such as "10.anything" and "192.168." count as LAN.
// "FE80::1" fails because 'F' sorts below 'f' by code point. "fe8a" and "fe8" fall below "fe80"
// because the digit runs compare 8 < 80. A lone "fe80" with no colon is not taken as an IPv6
// group.
TEST(TypeExtensionsTest, LANAddresses) {
    const char* lan[] = {"192.168.1.20",  "10.0.0.1", "172.16.0.1",  "172.31.255.255",
                         "169.254.10.10", "fe80::1",  "fe80::1%en0", "fe99::2",
                         "febf::1",       "fea0::1",  "10.anything", "192.168."};
    const char* notLan[] = {"172.15.0.1",  "172.32.0.1",
                            "192.169.0.1", "100.64.0.1",
                            "8.8.8.8",     "127.0.0.1",
                            "fec0::1",     "fe8a::1",
                            "FE80::1",     "fd00::1",
                            "ff02::fb",    "2001:db8::1",
                            "::1",         "::ffff:192.168.1.1",
                            "fe80",        "",
                            "10",          "fe7f::1",
                            "fe8::1"};
    for (const char* address : lan) {
        EXPECT_TRUE(isLANAddress(address)) << address;
    }
    for (const char* address : notLan) {
        EXPECT_FALSE(isLANAddress(address)) << address;
    }
}

// Every case is also checked with its operands swapped, so each one asserts antisymmetry too.
TEST(TypeExtensionsTest, NumericOrderingComparesDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"fe80", "fe80", 0},
        {"fe8a", "fe80", -1},
        {"fe99", "febf", -1},
        {"fec0", "febf", 1},
        {"fe080", "fe80", 0},
        {"a2", "a10", -1},
        {"a", "ab", -1},
        {"A", "a", -1},
        {"9", "A", -1},
        {"", "", 0},
        {"x100000000000000000000", "x99", 1},
    };
    // "fe080" equals "fe80" because digit runs compare by value, so leading zeros vanish. "9"
    // sorts before "A" by code point. A run worth 10^20, beyond 64 bits, still compares above 99.
    for (const auto& c : cases) {
        EXPECT_EQ(compareNumeric(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compareNumeric(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace varnel
