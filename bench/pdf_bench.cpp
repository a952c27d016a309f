// PDF text extraction: pages per second of the service's text-layer reader, side by side with the
// `pdftotext` program on the same generated 200-page document. The figure is the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.h"
#include "corvane/extractors/pdf.h"

namespace {

namespace fs = std::filesystem;

// Every rate below multiplies this by the iteration count, so it has to equal the fixture's page
// count.
constexpr double kPages = 200;

// A function-local static, built on first call and shared by every helper and benchmark.
const fs::path& bench_pdf() {
  static const fs::path path = fs::path(MF_FIXTURE_DIR) / "pdf" / "bench_200p.pdf";
  return path;
}

// The reference reader, or empty (with the benchmark marked skipped) when something is missing.
std::optional<fs::path> reference_or_skip(benchmark::State& state) {
  // This check comes first, so a missing fixture skips the benchmark before the reader is even
  // looked up.
  if (!fs::exists(bench_pdf())) {
    state.SkipWithError("bench_200p.pdf missing: build the fixtures target");
    return std::nullopt;
  }
  std::optional<fs::path> pdftotext = common::find_executable("pdftotext");
  if (!pdftotext) state.SkipWithError("pdftotext is not installed");
  return pdftotext;
}

std::size_t extract_with_service() {
  // The returned size gives DoNotOptimize a value that depends on the whole extraction.
  return corvane::extract_pdf(bench_pdf(), "off").text.size();
}

std::size_t extract_with_pdftotext(const fs::path& pdftotext) {
  const common::RunResult r = common::run_process({pdftotext.string(), bench_pdf().string(), "-"});
  // A failed run returns 0 rather than ending the benchmark.
  return r.status.success() ? r.out.size() : 0;
}

void set_rate(benchmark::State& state, const char* name, double seconds) {
  // Pages over summed seconds: 10 iterations taking 4 s give 200 * 10 / 4 = 500 pages/s; zero
  // seconds gives 0 instead of a division by zero.
  state.counters[name] = seconds > 0 ? kPages * static_cast<double>(state.iterations()) / seconds : 0;
}

void BM_PdfTextLayer(benchmark::State& state) {
  // The service-only benchmark still needs pdftotext, so it is skipped in exactly the cases where
  // the other two are.
  if (!reference_or_skip(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(extract_with_service());
  // kIsRate has the library divide the total pages by the time it measured for the loop.
  state.counters["pages_per_s"] =
      benchmark::Counter(kPages * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfTextLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfTextPdftotext(benchmark::State& state) {
  const std::optional<fs::path> pdftotext = reference_or_skip(state);
  if (!pdftotext) return;
  for (auto _ : state) benchmark::DoNotOptimize(extract_with_pdftotext(*pdftotext));
  state.counters["pages_per_s"] =
      benchmark::Counter(kPages * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfTextPdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both readers in turn within each iteration, so that both see the same machine load.
void BM_PdfTextVsPdftotext(benchmark::State& state) {
  const std::optional<fs::path> pdftotext = reference_or_skip(state);
  if (!pdftotext) return;
  using Clock = std::chrono::steady_clock;
  double service_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    // Each reader is timed by hand, because the library's loop time would merge the two.
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(extract_with_service());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(extract_with_pdftotext(*pdftotext));
    const auto t2 = Clock::now();
    service_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  set_rate(state, "service_pages_per_s", service_s);
  set_rate(state, "pdftotext_pages_per_s", reference_s);
  // Above 1 means the service is faster: 6 s for pdftotext against 3 s for the service gives 2.
  state.counters["service_to_pdftotext"] = service_s > 0 ? reference_s / service_s : 0;
}
BENCHMARK(BM_PdfTextVsPdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
