#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"

#include <benchmark/benchmark.h>

namespace {

// One administrator password check at the cost new passwords are stored with.
void BM_CheckPasswordHashed(benchmark::State& state) {
    TSysOption sysOption("/nonexistent/Option.ini");
    sysOption.SetPassword("secret");
    if (!sysOption.CheckPassword("secret")) {
        state.SkipWithError("the hashed password was not accepted");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sysOption.CheckPassword("secret"));
    }
    state.counters["iterations"] = PasswordHashIterations;
}
BENCHMARK(BM_CheckPasswordHashed)->Unit(benchmark::kMillisecond);

// A clear-text password from an older file, for comparison.
void BM_CheckPasswordClearText(benchmark::State& state) {
    TSysOption sysOption("/nonexistent/Option.ini");
    for (auto _ : state) {
        benchmark::DoNotOptimize(sysOption.CheckPassword("mivret"));
    }
}
BENCHMARK(BM_CheckPasswordClearText);

} // namespace
