/*
 * Runs the command-line tools as programs and checks the exit code, standard output and standard
 * error of each run. Every row of the tool table becomes an instance of the parameterized tests,
 * which find the program under DOORLOCK_BIN_DIR by the row's name. Error output is compared whole,
 * so a change of wording in a tool or in the shared hint fails here. A plain test at the end
 * covers mistakes in the encoder simulator's own options.
 */
#include "ProgramRun.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One tool, and a command line that leaves out an option's value.
struct TTool {
    std::string name;
    std::vector<std::string> missingValue;
    // The bare message: the test puts the tool's name and a colon before it and the hint after it.
    std::string missingValueSays;
};

const std::vector<TTool> Tools = {
    {"doorlock-client", {"issue", "--check-out"}, "option '--check-out' needs a value"},
    {"rf-encoder-sim", {"--port"}, "option '--port' needs a value"},
    {"doorlock-newdb", {"--server"}, "option '--server' needs a value"},
    {"doorlock-records", {"cards", "--room"}, "option '--room' needs a value"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in TTool's namespace.
// Without it a failing test would show the parameter as raw bytes.
void PrintTo(const TTool& tool, std::ostream* out) {
    *out << tool.name;
}

std::string Hint(const std::string& tool) {
    return "Try '" + tool + " --help' for more information.\n";
}

class ToolCommandLineTest : public ::testing::TestWithParam<TTool> {
protected:
    TProgramRun Run(const std::vector<std::string>& arguments) const {
        return RunProgram(std::string(DOORLOCK_BIN_DIR) + "/" + GetParam().name, arguments);
    }
};

TEST_P(ToolCommandLineTest, HelpAndVersionGoToStandardOutput) {
    const std::string& tool = GetParam().name;
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const TProgramRun run = Run({help});
        EXPECT_EQ(run.ExitCode, 0);
        // rfind with position 0 can match only at the start, so this is a prefix test. The space
        // after the name keeps a longer program name from passing.
        EXPECT_EQ(run.Out.rfind("Usage: " + tool + " ", 0), 0u) << run.Out;
        EXPECT_NE(run.Out.find("--version"), std::string::npos) << run.Out;
        EXPECT_EQ(run.Err, "");
    }
    const TProgramRun version = Run({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out, tool + " " + DOORLOCK_VERSION + "\n");
    EXPECT_EQ(version.Err, "");
}

TEST_P(ToolCommandLineTest, AWrongCommandLineIsNamedInOneLineWithAHintAndExits64) {
    const TTool& tool = GetParam();
    struct TRow {
        const char* name;
        std::vector<std::string> arguments;
        std::string says;
    };
    // The second row shows that a bad option wins over a --help that follows it: exit code 64 and
    // no usage text.
    const std::vector<TRow> rows = {
        {"unknown option", {"--bogus"}, "unknown option '--bogus'"},
        {"unknown option before --help", {"--bogus", "--help"}, "unknown option '--bogus'"},
        {"unknown short option", {"-x"}, "unknown option '-x'"},
        {"missing value", tool.missingValue, tool.missingValueSays},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TProgramRun run = Run(row.arguments);
        EXPECT_EQ(run.ExitCode, 64);
        EXPECT_EQ(run.Err, tool.name + ": " + row.says + "\n" + Hint(tool.name));
        EXPECT_EQ(run.Out, "");
    }
}

// GoogleTest accepts only letters, digits and underscores here, so "rf-encoder-sim" becomes
// "rfencodersim". Names must still differ once their hyphens are gone.
std::string TestNameOf(const ::testing::TestParamInfo<TTool>& tool) {
    std::string name = tool.param.name;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolCommandLineTest, ::testing::ValuesIn(Tools), TestNameOf);

// The simulator's other mistakes end the same way, before a pseudo-terminal is made.
TEST(EncoderSimulatorCommandLineTest, WrongValuesAndCombinationsExit64WithAHint) {
    struct TRow {
        std::vector<std::string> arguments;
        std::string says;
    };
    const std::vector<TRow> rows = {
        {{"--control", "/nonexistent/sock"}, "--port is required"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--port", "/nonexistent/tty", "--send", "/nonexistent/sock"}, "--send comes first and alone"},
        {{"--port", "/nonexistent/tty", "--delay", "soon"},
         "--delay soon: ERR MS must be a whole number from 0 to 600000"},
    };
    for (const TRow& row : rows) {
        // These rows have no name, so the arguments themselves identify a failing one.
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        const TProgramRun run = RunProgram(std::string(DOORLOCK_BIN_DIR) + "/rf-encoder-sim", row.arguments);
        EXPECT_EQ(run.ExitCode, 64);
        EXPECT_EQ(run.Err, "rf-encoder-sim: " + row.says + "\n" + Hint("rf-encoder-sim"));
    }
}

} // namespace
