// The indexing pipeline against the service it feeds. A generated tree of small text files
// (2,200 unless MF_BENCH_PIPELINE_FILES says otherwise) is indexed with the tiny embedding model:
// - `files_per_s` of the pipeline (start-up scan to every file processed: walk, gate, queue, four
//   workers, fingerprint and content hash, file database) next to the same files sent straight to
//   the service with four requests in flight; `pipeline_share` is the part of the pipeline's time
//   not spent in the service (1 - reference time / pipeline time);
// - a rescan of the unchanged tree next to a bare recursive stat walk of it (`vs_stat_walk`), with
//   the number of files it queued (`queued`, expected 0).
// And the service alone with its stores on disk (the build tree's file system) against the same run
// with its stores on tmpfs (/dev/shm): `disk_vs_tmpfs` is the disk run's time over the tmpfs run's
// (the goal is at most 1.5); without /dev/shm the benchmark is skipped.

#include <benchmark/benchmark.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "discovery/startup.h"
#include "tests/support/direct_service.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/recording_app.h"
#include "utils/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t file_count() {
  if (const char* text = std::getenv("MF_BENCH_PIPELINE_FILES")) return std::strtoul(text, nullptr, 10);
  return 2200;
}

// 100 files per folder, each a short distinct text.
std::vector<std::string> make_tree(const fs::path& root, std::size_t count) {
  static const char* kWords[] = {"apple",   "budget",  "river",  "garden", "report", "meeting",
                                 "sailing", "invoice", "travel", "recipe", "school", "engine",
                                 "market",  "winter",  "letter", "project"};
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path file = root / ("dir" + std::to_string(i / 100)) / ("note" + std::to_string(i) + ".txt");
    std::string text = "note " + std::to_string(i) + ":";
    for (int w = 0; w < 12; ++w) text += std::string(" ") + kWords[(i * 7 + w * 3) % 16];
    mf::test::write_text_file(file, text);
    files.push_back(file.string());
  }
  return files;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every file sent straight to the service, four requests in flight.
double reference_run(const std::vector<std::string>& files, const fs::path& data_dir, const fs::path& work) {
  mf::test::DirectService service(CORVANE_BIN, data_dir, work, MF_FIXTURE_DIR);
  // One request first, so that the model is loaded before the clock starts (as in the pipeline run).
  service.call_process_and_embed(files.front(), "document", nlohmann::json::object());
  std::atomic<std::size_t> next{1};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        service.call_process_and_embed(
            files[i], "document", {{"extension", ".txt"}, {"mime_type", "text/plain"}, {"directory_id", 1}});
      }
    });
  }
  for (auto& s : senders) s.join();
  return seconds_since(start);
}

void BM_PipelineIndexing(benchmark::State& state) {
  const std::size_t count = file_count();
  mf::test::TempDir tmp;
  const fs::path tree = tmp / "tree";
  const auto files = make_tree(tree, count);

  for (auto _ : state) {
    const double reference = reference_run(files, tmp / "ref-data", tmp / "ref-work");

    mf::test::PipelineRig rig;
    auto service =
        std::make_shared<mf::test::DirectService>(CORVANE_BIN, rig.data_dir, tmp / "work", MF_FIXTURE_DIR);
    rig.use_service(service);
    service->call_process_and_embed(files.front(), "document", nlohmann::json::object());  // model loaded
    mf::StoredSettings settings;
    settings.monitored_folders = {tree.string()};
    (void)mf::save_settings(rig.data_dir, settings);
    auto app_state = rig.app_state();
    (void)rig.file_db->lock()->sync_directories(settings.monitored_folders);
    rig.pool->spawn_workers();
    mf::test::RecordingApp app;

    const auto start = Clock::now();
    mf::startup_scan_all(app, *app_state, rig.data_dir);
    while (rig.pool->processed.load() + rig.pool->failed.load() + rig.pool->skipped.load() < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double pipeline = seconds_since(start);

    // Rescan of the unchanged tree, next to a bare stat walk.
    const auto rescan_start = Clock::now();
    mf::startup_scan_all(app, *app_state, rig.data_dir);
    const double rescan = seconds_since(rescan_start);
    const std::uint64_t queued = rig.gate->enqueued.load();

    const auto walk_start = Clock::now();
    std::string root = tree.string();
    char* roots[] = {root.data(), nullptr};
    FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    std::size_t seen = 0;
    while (FTSENT* entry = ::fts_read(walk)) {
      struct stat info {};
      if (entry->fts_info == FTS_F && ::stat(entry->fts_path, &info) == 0) ++seen;
    }
    ::fts_close(walk);
    const double stat_walk = seconds_since(walk_start);
    rig.pool->stop_workers();

    state.counters["files"] = static_cast<double>(count);
    state.counters["failed"] = static_cast<double>(rig.pool->failed.load());
    state.counters["files_per_s"] = count / pipeline;
    state.counters["ref_files_per_s"] = count / reference;
    state.counters["vs_reference"] = reference / pipeline;
    state.counters["pipeline_share"] = 1.0 - reference / pipeline;
    state.counters["rescan_ms"] = rescan * 1000;
    state.counters["stat_walk_ms"] = stat_walk * 1000;
    state.counters["vs_stat_walk"] = rescan / stat_walk;
    state.counters["queued"] = static_cast<double>(queued);
    state.counters["walked"] = static_cast<double>(seen);
  }
}
BENCHMARK(BM_PipelineIndexing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

namespace {

void BM_ServiceStoreOnDiskVsTmpfs(benchmark::State& state) {
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) {
    state.SkipWithError("no /dev/shm (tmpfs) on this machine");
    return;
  }
  const std::size_t count = std::min<std::size_t>(file_count(), 1000);
  mf::test::TempDir tmp;
  const auto files = make_tree(tmp / "tree", count);
  // A folder of this build tree for the disk run (the temp folder may itself be tmpfs).
  const fs::path disk_root = fs::path(MF_BINARY_DIR) / ("bench-store-" + std::to_string(::getpid()));
  const fs::path shm_root = shm / ("mf-bench-store-" + std::to_string(::getpid()));
  double disk_s = 0;
  double shm_s = 0;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool disk = (round + k) % 2 == 0;
      const fs::path root = (disk ? disk_root : shm_root) / std::to_string(round);
      const double seconds = reference_run(files, root / "data", root / "work");
      (disk ? disk_s : shm_s) += seconds;
      fs::remove_all(root);
    }
    ++round;
  }
  fs::remove_all(disk_root);
  fs::remove_all(shm_root);
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(count);
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.counters["disk_files_per_s"] = n * static_cast<double>(count) / disk_s;
  state.counters["tmpfs_files_per_s"] = n * static_cast<double>(count) / shm_s;
  state.counters["disk_vs_tmpfs"] = disk_s / shm_s;
}
BENCHMARK(BM_ServiceStoreOnDiskVsTmpfs)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
