#include "common/ProcessEnvironment.h"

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
        ASSERT_TRUE(SetProcessEnvironment(name, value));
        EXPECT_EQ(ProcessEnvironmentValue(name), value);
    }
}

} // namespace
