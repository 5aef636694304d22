#include "host/AllowedClientsUnit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct TListRow {
    const char* text;
    std::vector<uint32_t> admitted;
    std::vector<uint32_t> refused;
    std::vector<std::string> malformed;
};

TEST(AllowedClientsTest, AdmitsTheNamedAddressesAndNetworksAndNothingByAccident) {
    const uint32_t host = Address(192, 168, 1, 10);
    const uint32_t inNet = Address(10, 0, 0, 77);
    const uint32_t outside = Address(10, 0, 1, 1);
    const std::vector<TListRow> rows = {
        {"", {host, inNet, outside, 0}, {}, {}},
        {" \t ", {host, outside}, {}, {}},
        {"192.168.1.10, 10.0.0.0/24", {host, inNet}, {outside, Address(192, 168, 1, 11)}, {}},
        {"10.0.0.5/24", {inNet}, {outside}, {}},  // host bits are masked off
        {"0.0.0.0/0", {host, outside}, {}, {}},   // a network of every address
        {",192.168.1.10,,", {host}, {inNet}, {}}, // empty entries are no entries
        {"192.168.1.10, 10.0.0.0/33", {host}, {inNet}, {"10.0.0.0/33"}},
        {"bogus", {}, {host, inNet, 0}, {"bogus"}}, // nothing read: nobody admitted
        {"256.1.1.1, 1.2.3, 1.2.3.4.5, 01234.1.1.1, 1.2.3.4/, 1.2.3.4/-1, +1.2.3.4",
         {},
         {Address(1, 2, 3, 4), host},
         {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01234.1.1.1", "1.2.3.4/", "1.2.3.4/-1", "+1.2.3.4"}},
    };
    for (const TListRow& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        const TAllowedClients allowed(row.text);
        for (const uint32_t address : row.admitted) {
            EXPECT_TRUE(allowed.Admits(address)) << Ipv4Text(address);
        }
        for (const uint32_t address : row.refused) {
            EXPECT_FALSE(allowed.Admits(address)) << Ipv4Text(address);
        }
        EXPECT_EQ(allowed.Malformed(), row.malformed);
    }
}

TEST(RefusalLogTest, LogsEachAddressAtMostOncePerMinute) {
    TRefusalLog refusals;
    const auto start = TRefusalLog::TClock::now();
    const uint32_t a = Address(10, 0, 0, 1);
    const uint32_t b = Address(10, 0, 0, 2);
    EXPECT_TRUE(refusals.ShouldLog(a, start));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 1s));
    EXPECT_TRUE(refusals.ShouldLog(b, start + 1s));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 59s));
    EXPECT_TRUE(refusals.ShouldLog(a, start + 60s));
    EXPECT_FALSE(refusals.ShouldLog(a, start + 90s));
    EXPECT_TRUE(refusals.ShouldLog(b, start + 61s));
}

} // namespace
