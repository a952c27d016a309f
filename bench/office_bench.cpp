// Presentation and spreadsheet extraction, each side by side with a reference on the same
// generated input within one iteration: a 50,000-row XLSX against python3-openpyxl reading the
// sheet in read-only mode, and a 300-slide PPTX against `unzip -p` of the slide XML piped through
// `xmllint`. The figures are the ratios (reference time / service time; above 1 means faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.h"
#include "corvane/legacy/ppt_processor.h"
#include "corvane/legacy/spreadsheet_processor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kInputs = fs::path(MF_FIXTURE_DIR) / "office-bench";

bool inputs_or_skip(benchmark::State& state, const fs::path& input,
                    std::initializer_list<const char*> programs) {
  if (!fs::exists(input)) {
    state.SkipWithError("benchmark input missing: build the fixtures target");
    return false;
  }
  for (const char* program : programs) {
    if (!common::find_executable(program)) {
      state.SkipWithError((std::string(program) + " is not installed").c_str());
      return false;
    }
  }
  return true;
}

template <typename Service, typename Reference>
void compare(benchmark::State& state, Service service, Reference reference, const char* ratio_name) {
  double service_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(service());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(reference());
    const auto t2 = Clock::now();
    service_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["service_ms"] = service_s / n * 1000;
  state.counters["reference_ms"] = reference_s / n * 1000;
  state.counters[ratio_name] = service_s > 0 ? reference_s / service_s : 0;
}

void BM_Xlsx50000RowsVsOpenpyxlReadOnly(benchmark::State& state) {
  const fs::path input = kInputs / "bench_50000_rows.xlsx";
  if (!inputs_or_skip(state, input, {})) return;
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
      "n = 0\n"
      "for ws in wb.worksheets:\n"
      "    for row in ws.iter_rows(values_only=True):\n"
      "        n += sum(1 for v in row if v is not None)\n"
      "print(n)\n";
  compare(
      state,
      [&] {
        const auto sheets = corvane::spreadsheet::extract_xlsx_xlsm(input);
        return corvane::spreadsheet::build_row_chunks(sheets).row_total;
      },
      [&] {
        const common::RunResult r = common::run_process({"/usr/bin/python3", "-c", script, input.string()});
        if (!r.status.success()) state.SkipWithError("the openpyxl reader failed");
        return r.out.size();
      },
      "openpyxl_to_service");
}
BENCHMARK(BM_Xlsx50000RowsVsOpenpyxlReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Pptx300SlidesVsUnzipXmllint(benchmark::State& state) {
  const fs::path input = kInputs / "bench_300_slides.pptx";
  if (!inputs_or_skip(state, input, {"unzip", "xmllint", "sh", "sed"})) return;
  const std::string shell = common::find_executable("sh")->string();
  // The slides' XML as one document (declarations dropped, one root around them), parsed once
  // and its text runs printed.
  const std::string pipeline =
      "{ echo '<slides>'; unzip -p \"$1\" 'ppt/slides/slide*.xml' | sed 's/<?xml[^>]*?>//'; echo "
      "'</slides>'; } "
      "| xmllint --nonet --xpath \"//*[local-name()='t']/text()\" -";
  compare(
      state, [&] { return corvane::presentation::extract_pptx(input, "medium").chunks.size(); },
      [&] {
        const common::RunResult r = common::run_process({shell, "-c", pipeline, "sh", input.string()});
        if (!r.status.success() || r.out.empty()) state.SkipWithError("the unzip | xmllint pipeline failed");
        return r.out.size();
      },
      "unzip_xmllint_to_service");
}
BENCHMARK(BM_Pptx300SlidesVsUnzipXmllint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
