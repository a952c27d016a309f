// A PNG of a 16 x 16 picture whose 400 zTXt (or iTXt) chunks before its pixel data each inflate to
// 7.9 MB (a 3 MB file), as a hostile sender writes it, read as the service reads it (probe and
// decode) next to the same picture without them:
// - BM_TextChunkPngVsPlain/0 with zTXt chunks, /1 with iTXt chunks; counters: the seconds of each
//   read, their ratio, and how far each raised this process's peak memory.
// Both reads run in turn within one iteration, so both see the same machine load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 400;
constexpr std::size_t kInflatedBytes = 7'900'000;

void read_image(const fs::path& file) {
  const corvane::img::ImageInfo info = corvane::img::probe_image(file);
  benchmark::DoNotOptimize(corvane::img::decode_image(file, &info));
}

void BM_TextChunkPngVsPlain(benchmark::State& state) {
  const mf::test::TempDir dir;
  const auto kind = state.range(0) == 0 ? mf::test::PngText::zTXt : mf::test::PngText::iTXt;
  const fs::path crafted =
      dir.write("crafted.png", mf::test::text_chunk_png(16, 16, kind, kChunks, kInflatedBytes));
  const fs::path plain = dir.write("plain.png", mf::test::text_chunk_png(16, 16, kind, 1, 1));
  double crafted_s = 0, plain_s = 0;
  std::uint64_t crafted_peak = 0, plain_peak = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    crafted_peak = std::max(crafted_peak, mf::test::peak_growth([&] { read_image(crafted); }));
    crafted_s += std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    plain_peak = std::max(plain_peak, mf::test::peak_growth([&] { read_image(plain); }));
    plain_s += std::chrono::duration<double>(Clock::now() - t).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["crafted_s"] = crafted_s / n;
  state.counters["plain_s"] = plain_s / n;
  state.counters["crafted_to_plain"] = plain_s > 0 ? crafted_s / plain_s : 0;
  state.counters["crafted_peak_MiB"] = static_cast<double>(crafted_peak) / (1 << 20);
  state.counters["plain_peak_MiB"] = static_cast<double>(plain_peak) / (1 << 20);
  state.counters["crafted_MB"] = static_cast<double>(fs::file_size(crafted)) / 1e6;
}
BENCHMARK(BM_TextChunkPngVsPlain)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
