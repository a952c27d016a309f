// The shipped service's start-up: the launcher (unpack the payload, run the program, remove the
// folder) against the bare program, both answering `--version`, in turn within each iteration so
// both see the same machine load. Also the payload's size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "common/process.h"

namespace {

namespace fs = std::filesystem;

bool version_of(const char* program) {
  return common::run_process({program, "--version"}).status.success();
}

void BM_LauncherStartVsBareProgram(benchmark::State& state) {
  if (!fs::exists(SHIPPED_SERVICE) || !fs::exists(CORVANE_BIN)) {
    state.SkipWithError("build the shipped_service target first");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double launcher_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(version_of(SHIPPED_SERVICE));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(version_of(CORVANE_BIN));
    const auto t2 = Clock::now();
    launcher_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["launcher_ms"] = 1000 * launcher_s / n;
  state.counters["bare_ms"] = 1000 * bare_s / n;
  state.counters["unpack_ms"] = 1000 * (launcher_s - bare_s) / n;
  state.counters["launcher_to_bare"] = bare_s > 0 ? launcher_s / bare_s : 0;
  state.counters["shipped_MB"] = static_cast<double>(fs::file_size(SHIPPED_SERVICE)) / 1e6;
}
BENCHMARK(BM_LauncherStartVsBareProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
