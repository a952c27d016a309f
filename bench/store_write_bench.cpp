// The service's store writes from four indexing threads at once, on disk (a folder of the build
// tree): one connection and one transaction per row (`SQLiteStore::upsert_embedding`, how every
// request wrote before the store's writer) against the store's writer (one connection, rows that
// arrive during a commit share the next one). `writer_speedup` is the first's time over the
// second's; `rows_per_commit` is the writer's mean transaction size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/storage/sqlite_store.h"
#include "corvane/storage/store_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kRowsPerThread = 60;

double seconds_of(const std::function<void(int thread, int row)>& write) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRowsPerThread; ++r) write(t, r);
    });
  }
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StoreWritesPerRowVsWriter(benchmark::State& state) {
  const fs::path root = fs::path(MF_BINARY_DIR) / ("bench-store-writes-" + std::to_string(::getpid()));
  const std::vector<float> vector(768, 0.25f);
  const auto path_of = [](int t, int r) {
    return "/docs/t" + std::to_string(t) + "/f" + std::to_string(r) + ".txt";
  };
  double per_row_s = 0;
  double writer_s = 0;
  std::atomic<std::size_t> commits{0};
  int round = 0;
  for (auto _ : state) {
    const fs::path folder = root / std::to_string(round++);
    {
      const corvane::SQLiteStore store(folder / "per-row" / "embeddings.db");
      per_row_s += seconds_of(
          [&](int t, int r) { store.upsert_embedding(path_of(t, r), "f.txt", "summary", "", vector, 1); });
    }
    {
      corvane::StoreWriter writer(folder / "writer" / "embeddings.db",
                                  {std::chrono::milliseconds(5000), [&](std::size_t) { ++commits; }});
      writer_s += seconds_of([&](int t, int r) {
        writer.upsert(corvane::StoreUpsert{path_of(t, r), "f.txt", "summary", "", vector, 1, nullptr});
      });
    }
    fs::remove_all(folder);
  }
  fs::remove_all(root);
  const double rows = static_cast<double>(state.iterations()) * kThreads * kRowsPerThread;
  state.counters["per_row_rows_per_s"] = rows / per_row_s;
  state.counters["writer_rows_per_s"] = rows / writer_s;
  state.counters["writer_speedup"] = per_row_s / writer_s;
  state.counters["rows_per_commit"] = rows / static_cast<double>(commits.load());
}
BENCHMARK(BM_StoreWritesPerRowVsWriter)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
