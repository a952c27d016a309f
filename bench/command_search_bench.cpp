// End-to-end latency of the page's search through the command dispatch (`search_embeddings` with no
// filter: the query embedded by the service in each of the five category stores, the stores scanned,
// the answers merged, ordered and cut), beside the service's own time for the same five queries
// (the sum of the `elapsed_ms` its replies report), at 1,000 and 20,000 indexed files spread over the
// five stores. The real service runs with the tiny generated embedding model. The command's counter
// `x_service` is its time per search divided by the service's own time.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "commands/handlers.h"
#include "commands/search.h"
#include "corvane/storage/sqlite_store.h"
#include "integration/unified_server.h"
#include "utils/app_state.h"
#include "utils/data_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 768;  // the tiny model's width, as the real one's
constexpr std::uint32_t kTopK = 20;
const char* const kQuery = "quarterly revenue report for the board";

class NullApp : public mf::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  fs::path resource_dir() const override { return {}; }
  void exit(int code) override { std::_Exit(code); }
};

// `rows` random unit vectors in the store folder `folder`, written in one transaction.
void fill_store(const fs::path& folder, std::size_t rows, std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> matrix(rows * kDim);
  for (std::size_t r = 0; r < rows; ++r) {
    float* v = matrix.data() + r * kDim;
    float norm = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
      v[i] = dist(rng);
      norm += v[i] * v[i];
    }
    for (std::size_t i = 0; i < kDim; ++i) v[i] /= std::sqrt(norm);
  }
  bench::write_store_rows(folder, matrix.data(), rows, kDim, "/bench/" + folder.filename().string() + "/");
}

// The data directory with the tiny model installed, its `Embeddings` a link to the stores of the
// size being measured, and the service running over them (restarted when the size changes, so no
// index cached for another size is used).
class SearchBackend {
 public:
  static SearchBackend& for_files(std::size_t files) {
    static SearchBackend backend;
    backend.switch_to(files);
    return backend;
  }

  mf::AppHandlePtr app = std::make_shared<NullApp>();
  mf::AppStatePtr state = std::make_shared<mf::AppState>();

  ~SearchBackend() {
    if (state->server) (void)mf::stop_document_service(*state->server);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  SearchBackend() {
    root_ = fs::temp_directory_path() / ("marrowfind-command-search-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    mf::set_app_data_dir(root_ / "data");
    const fs::path model = mf::app_data_dir() / "models/embedding/bge-base-en-v1.5";
    fs::create_directories(model.parent_path());
    fs::copy(fs::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny", model, fs::copy_options::recursive);
  }

  void switch_to(std::size_t files) {
    if (files == files_) return;
    if (state->server) (void)mf::stop_document_service(*state->server);
    const fs::path stores = root_ / ("stores-" + std::to_string(files));
    if (!fs::exists(stores)) {
      std::mt19937 rng(42);
      const auto& names = mf::merged_search_order();
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The files spread evenly, the remainder to the first stores.
        const std::size_t rows = files / names.size() + (i < files % names.size() ? 1 : 0);
        fill_store(stores / names[i], rows, rng);
      }
    }
    const fs::path link = mf::app_data_dir() / mf::kEmbeddingsDirName;
    fs::remove(link);
    fs::create_directory_symlink(stores, link);

    mf::ServiceLaunchConfig launch;
    launch.data_dir = mf::app_data_dir();
    launch.command = std::vector<std::string>{CORVANE_BIN, "--server"};
    state->server = mf::create_server_client(std::make_shared<std::atomic<bool>>(false),
                                             mf::HealthMonitorConfig{}, std::move(launch));
    if (auto started = mf::start_document_service(*state->server, app); !started) {
      throw std::runtime_error("service start: " + started.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state->server->is_model_loading() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    files_ = files;
    (void)service_query_seconds();  // warms the service's index cache for every store
  }

 public:
  // The service's own time for the five queries of one merged search, in seconds.
  double service_query_seconds() {
    double total_ms = 0;
    std::shared_lock lock(state->server->server_lock);
    for (std::string_view store : mf::merged_search_order()) {
      nlohmann::json request = {
          {"action", "query"},  {"outdir", (mf::app_data_dir() / mf::kEmbeddingsDirName / store).string()},
          {"query", kQuery},    {"topK", kTopK},
          {"engine", "sqlite"}, {"normalize", true}};
      auto reply = mf::call_service(*state->server->server, std::move(request), std::chrono::seconds(30));
      if (!reply) throw std::runtime_error("query: " + reply.error());
      total_ms += std::stod(reply->value("elapsed_ms", std::string("0")));
    }
    return total_ms / 1000.0;
  }

 private:
  fs::path root_;
  std::size_t files_ = 0;
};

std::map<std::size_t, double>& service_seconds() {
  static std::map<std::size_t, double> seconds;
  return seconds;
}

// The reference: the service's reported time for the five queries of one search.
void BM_ServiceOwnQueryTime(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  SearchBackend& backend = SearchBackend::for_files(files);
  double total = 0;
  for (auto _ : state) {
    const double seconds = backend.service_query_seconds();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  service_seconds()[files] = total / static_cast<double>(state.iterations());
}

// The command: one search_embeddings invocation through the dispatch, waited for.
void BM_SearchCommand(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  SearchBackend& backend = SearchBackend::for_files(files);
  const nlohmann::json args = {{"query", kQuery}, {"topK", kTopK}, {"fileFilter", "any"}};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::promise<mf::Result<nlohmann::json>> reply;
    auto future = reply.get_future();
    mf::invoke_command("search_embeddings", args, backend.app, backend.state,
                       [&reply](mf::Result<nlohmann::json> r) { reply.set_value(std::move(r)); });
    const mf::Result<nlohmann::json> result = future.get();
    if (!result || result->size() != kTopK) {
      state.SkipWithError("the search did not answer 20 results");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double per_search = elapsed.count() / static_cast<double>(state.iterations());
  if (const auto it = service_seconds().find(files); it != service_seconds().end() && it->second > 0) {
    state.counters["x_service"] = per_search / it->second;
  }
}

}  // namespace

BENCHMARK(BM_ServiceOwnQueryTime)->Arg(1'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommand)->Arg(1'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceOwnQueryTime)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommand)->Arg(20'000)->UseRealTime()->Unit(benchmark::kMillisecond);
