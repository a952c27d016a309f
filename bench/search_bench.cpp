// Query latency of the service's vector search over a real embeddings.db (20k and 100k stored
// 768-wide vectors), beside a plain in-memory dot-product scan of the same matrix in the same run.
// `x_in_memory` is a search's time per query divided by the in-memory scan's (goal: at most 3):
//   BM_StoreSearch           the search as the service runs it (its checked in-memory copy)
//   BM_StoreSearchRowByRow   the same search without a copy: every vector read from the file on every
//                            query, as before the copy and as a store beyond the memory cap still is
//   BM_StoreSearchFirstQuery the query that reads the copy (a fresh search object each time)
// BM_ServicePeakMemory runs the service binary and reports its peak resident memory (VmHWM) when
// idle with its model loaded and after queries over the 100k-row store. With the environment
// variable MF_BENCH_SERVICE_BEFORE naming another service binary (an older build), that binary is
// measured the same way in the same run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "corvane/search/vector_search.h"
#include "corvane/storage/sqlite_store.h"
#include "tests/support/child_service.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 768;
constexpr int kTopK = 20;

std::vector<float> random_unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& x : v) {
    x = dist(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// One store of `rows` random unit vectors in a temp folder, written in a single transaction (the
// service's own upsert opens and commits per file, far too slow to fill 100k rows).
struct StoreFixture {
  fs::path folder;
  std::vector<float> matrix;  // the same vectors, row after row
  std::vector<float> query;

  explicit StoreFixture(std::size_t rows) {
    folder = fs::temp_directory_path() /
             ("corvane-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows));
    fs::remove_all(folder);
    std::mt19937 rng(42);
    matrix.reserve(rows * kDim);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto v = random_unit_vector(rng);
      matrix.insert(matrix.end(), v.begin(), v.end());
    }
    query = random_unit_vector(rng);

    bench::write_store_rows(folder, matrix.data(), rows, kDim, "/bench/");
  }
  ~StoreFixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

StoreFixture& fixture(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<StoreFixture>> fixtures;
  auto& slot = fixtures[rows];
  if (!slot) slot = std::make_unique<StoreFixture>(rows);
  return *slot;
}

// Seconds per query of the in-memory reference, by row count, for the search's ratio counter.
std::map<std::size_t, double>& reference_seconds() {
  static std::map<std::size_t, double> seconds;
  return seconds;
}

// The reference: the same dot products over the matrix already in memory, then the best 20 by
// partial sort; no database involved.
void BM_InMemoryScan(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  std::vector<float> scores(rows);
  std::vector<std::size_t> order(rows);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; ++r) {
      scores[r] = corvane::dot_product(f.matrix.data() + r * kDim, f.query.data(), kDim);
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::partial_sort(order.begin(), order.begin() + kTopK, order.end(),
                      [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    benchmark::DoNotOptimize(order.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  reference_seconds()[rows] = elapsed.count() / static_cast<double>(state.iterations());
}

double search_seconds(const corvane::VectorSearch& search, const StoreFixture& f, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = search.search(f.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(state.iterations());
}

void report_ratio(benchmark::State& state, std::size_t rows, double per_query) {
  if (const auto it = reference_seconds().find(rows); it != reference_seconds().end() && it->second > 0) {
    state.counters["x_in_memory"] = per_query / it->second;
  }
}

// The service's search: the folder's checked copy, re-validated against the file on every query.
void BM_StoreSearch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  const corvane::VectorSearch search(f.folder);
  search.search(f.query, kTopK);  // the first query reads the copy
  report_ratio(state, rows, search_seconds(search, f, state));
}

// The search without a copy (no memory budget): every stored vector read from the file per query.
void BM_StoreSearchRowByRow(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  const corvane::VectorSearch search(f.folder, "sqlite", true,
                                     std::make_shared<corvane::VectorMemoryBudget>(0));
  report_ratio(state, rows, search_seconds(search, f, state));
}

// The first query of a fresh search object, which reads the store into its copy.
void BM_StoreSearchFirstQuery(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  for (auto _ : state) {
    const corvane::VectorSearch search(f.folder);
    auto hits = search.search(f.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
}

// Reading the whole store into one matrix (the store's get_all_vectors), for comparison.
void BM_StoreLoadAllVectors(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  const corvane::SQLiteStore store(f.folder / "embeddings.db");
  for (auto _ : state) {
    auto all = store.get_all_vectors();
    benchmark::DoNotOptimize(all.values.data());
  }
}

// Peak resident memory of a process in MiB (VmHWM of /proc/<pid>/status).
double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct ServiceMemory {
  double idle_mib = 0;
  double after_queries_mib = 0;
  std::string error;
};

// Starts `binary` with the tiny embedding model, waits for it to be idle, then runs three queries
// over the store of `f` and reads the peak resident memory before and after them.
ServiceMemory measure_service(const std::string& binary, const StoreFixture& f) {
  ServiceMemory out;
  const fs::path logs = f.folder.parent_path() / ("corvane-bench-logs-" + std::to_string(::getpid()));
  nlohmann::json info;
  info["embedding"] = {{"id", "bge-tiny"},
                       {"lazy_load", false},
                       {"name", "bge-tiny"},
                       {"path", (fs::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny").string()},
                       {"runtime", "huggingface"}};
  mf::test::ChildService child({binary, "--server"},
                               {{"CORVANE_LOG_DIR", logs.string()}, {"CORVANE_MODELS_INFO", info.dump()}});
  for (int i = 0; i < 3; ++i) child.read_line();  // ready, model_loading, idle
  out.idle_mib = peak_mib(child.pid());
  for (int q = 0; q < 3; ++q) {
    child.send(nlohmann::json({{"action", "query"},
                               {"id", "q" + std::to_string(q)},
                               {"query", "quarterly revenue report"},
                               {"outdir", f.folder.string()},
                               {"topK", kTopK}})
                   .dump());
    std::optional<std::string> line;
    while ((line = child.read_line(std::chrono::seconds(120)))) {
      const auto reply = nlohmann::json::parse(*line);
      if (!reply.contains("id")) continue;  // status lines
      if (!reply.value("success", false)) out.error = reply.dump();
      break;
    }
  }
  out.after_queries_mib = peak_mib(child.pid());
  child.close_input();
  child.read_all();
  child.wait();
  std::error_code ec;
  fs::remove_all(logs, ec);
  return out;
}

void BM_ServicePeakMemory(benchmark::State& state) {
  const StoreFixture& f = fixture(100'000);
  std::vector<std::pair<std::string, std::string>> binaries{{"", CORVANE_BIN}};
  if (const char* before = std::getenv("MF_BENCH_SERVICE_BEFORE"); before != nullptr && *before != 0) {
    binaries.emplace_back("before_", before);
  }
  for (auto _ : state) {
    for (const auto& [prefix, binary] : binaries) {
      const ServiceMemory m = measure_service(binary, f);
      if (!m.error.empty()) {
        state.SkipWithError((binary + ": " + m.error).c_str());
        return;
      }
      state.counters[prefix + "idle_MiB"] = m.idle_mib;
      state.counters[prefix + "peak_MiB"] = m.after_queries_mib;
    }
  }
}

}  // namespace

BENCHMARK(BM_InMemoryScan)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearch)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearchRowByRow)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearchFirstQuery)->Arg(20'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadAllVectors)->Arg(20'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServicePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
