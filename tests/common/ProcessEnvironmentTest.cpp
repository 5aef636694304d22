#include "common/ProcessEnvironment.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Start-up hands its folder to the encoder libraries in the environment: the value read back is the one set,
// a Chinese folder and blanks included, and a second start-up's value replaces the first.
TEST(ProcessEnvironment, AValueSetIsReadBackAsSetAndReplacesTheOneBefore) {
    const std::string name = "DOORLOCK_ENVIRONMENT_TEST";
    ASSERT_FALSE(ProcessEnvironmentValue(name).has_value());
    const std::vector<std::string> values = {
        "/var/opt/ostrel-doorlock/",
        "C:/ProgramData/Ostrel 门锁/数据/",
        "D:/门锁/",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const TOutcome set = SetProcessEnvironment(name, value);
        ASSERT_TRUE(set.Ok()) << set.Why();
        EXPECT_EQ(ProcessEnvironmentValue(name), value);
    }
}

// A name the system refuses (an equals sign in it) is a failure that says the system's reason, and leaves
// the environment as it was.
TEST(ProcessEnvironment, ANameTheSystemRefusesFailsWithItsReason) {
    const TOutcome set = SetProcessEnvironment("DOORLOCK=REFUSED", "x");
    ASSERT_FALSE(set.Ok());
    EXPECT_EQ(set.Why(), std::strerror(EINVAL));
    EXPECT_FALSE(ProcessEnvironmentValue("DOORLOCK").has_value());
}

} // namespace
