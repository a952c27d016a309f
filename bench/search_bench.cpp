// Query latency of the service's vector search over a real embeddings.db (10k and 100k stored
// 768-wide vectors), beside a plain in-memory dot-product scan of the same matrix in the same run.
// The search's counter `x_in_memory` is its time per query divided by the in-memory scan's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "corvane/search/vector_search.h"
#include "corvane/storage/sqlite_store.h"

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
    const corvane::SQLiteStore store(folder / "embeddings.db");
    std::mt19937 rng(42);
    matrix.reserve(rows * kDim);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto v = random_unit_vector(rng);
      matrix.insert(matrix.end(), v.begin(), v.end());
    }
    query = random_unit_vector(rng);

    sqlite3* db = nullptr;
    sqlite3_open(store.db_path().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO items (name, fullPath, summary, modifiedAt, lastMonitored, directory_id, "
                       "dim, vector, metadata) VALUES (?, ?, 'summary', '', '', 1, ?, ?, '{}')",
                       -1, &stmt, nullptr);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::string name = "file-" + std::to_string(r) + ".txt";
      const std::string path = "/bench/" + name;
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(kDim));
      sqlite3_bind_blob(stmt, 4, matrix.data() + r * kDim, static_cast<int>(kDim * sizeof(float)),
                        SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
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

// The service's search: every stored vector read from embeddings.db and scored, best 20 kept.
void BM_StoreSearch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StoreFixture& f = fixture(rows);
  const corvane::VectorSearch search(f.folder);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = search.search(f.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double per_query = elapsed.count() / static_cast<double>(state.iterations());
  if (const auto it = reference_seconds().find(rows); it != reference_seconds().end() && it->second > 0) {
    state.counters["x_in_memory"] = per_query / it->second;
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

}  // namespace

BENCHMARK(BM_InMemoryScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadAllVectors)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
