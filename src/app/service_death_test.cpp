// A service that dies or hangs never strands work: the program's back end as the program assembles
// it (service client, health monitor, queue, gate, processor and workers) with the real service,
// run directly, behind a wrapper that kills it, or shipped inside its self-unpacking launcher.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "app/assembly.h"
#include "common/process.h"
#include "core/model_manager.h"
#include "db/file_db.h"
#include "discovery/startup.h"
#include "integration/health_monitor.h"
#include "integration/service_groups.h"
#include "integration/unified_server.h"
#include "pipeline/processor.h"
#include "pipeline/status.h"
#include "pipeline/worker_pool.h"
#include "tests/support/in_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/raw_db.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/scoped_data_dir.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/small_fs.h"
#include "tests/support/tar_zst.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"
#include "utils/app_state.h"
#include "utils/data_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using mf::test::eventually;
using mf::test::LogRecorder;
using mf::test::process_exists;
using mf::test::RecordingApp;
using mf::test::TempDir;

class ServiceDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(folder_);
    // The tiny generated model stands in for the real one, installed the way the program does.
    mf::test::write_tar_zst(
        model_archive_path(resources_.path(), "bge-base-en-v1.5"),
        mf::test::folder_entries(std::filesystem::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny",
                                 "bge-base-en-v1.5"));
    ASSERT_OK(extract_model_archive(app_, "embedding", data_));
    StoredSettings settings;
    settings.monitored_folders = {folder_.string()};
    ASSERT_TRUE(save_settings(data_, settings));
  }

  void TearDown() override { stop(); }

  // The program's end: the monitor, the service and the workers stop.
  void stop() {
    if (!state_) return;
    state_->server->stop->store(true);
    (void)stop_document_service(*state_->server);
    state_->worker_pool->stop_workers();
    state_.reset();
  }

  // The back end as the program starts it: service, health monitor, workers, start-up scan.
  void start(std::vector<std::string> command, HealthMonitorConfig health = {},
             std::vector<std::string> env = {}, std::chrono::milliseconds stop_grace = 2s,
             std::optional<std::chrono::milliseconds> process_timeout = std::nullopt) {
    ServiceLaunchConfig launch;
    launch.process_timeout = process_timeout;
    launch.data_dir = data_;
    launch.command = std::move(command);
    launch.extra_env = std::move(env);
    launch.stop_grace = stop_grace;
    launch.kill_grace = 3s;
    auto pipeline = assemble_pipeline(health, launch);
    ASSERT_OK(pipeline);
    state_ = build_app_state(pipeline->file_db, pipeline->job_queue, pipeline->gate, pipeline->worker_pool,
                             pipeline->pipeline_status, pipeline->server);
    ASSERT_OK(pipeline->file_db->lock()->sync_directories({folder_.string()}));
    ASSERT_OK(start_document_service(*state_->server, app_));
    spawn_health_monitor(state_->server, app_);
    state_->worker_pool->spawn_workers();
    startup_scan_all(*app_, *state_, data_);
  }

  // A service program: the real service behind a shell loop over its request lines, which runs
  // `on_line` (shell code that sees the line in $line and the service's pid in $pid) for each line
  // before passing it on.
  std::filesystem::path service_wrapper(const std::string& name, const std::string& on_line) {
    const auto wrapper = tmp_ / name;
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "fifo=\"$(mktemp -u)\"; mkfifo \"$fifo\" || exit 2\n"
                           << "'" << CORVANE_BIN << "' \"$@\" < \"$fifo\" &\n"
                           << "pid=$!\n"
                           << "exec 3> \"$fifo\"; rm -f \"$fifo\"\n"
                           << "while IFS= read -r line; do\n"
                           << on_line << "  printf '%s\\n' \"$line\" >&3\n"
                           << "done\n"
                           << "exec 3>&-\n"
                           << "wait $pid\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
  }

  // The processes of the service's group other than its leader (a wrapper or the launcher), once
  // there are any.
  static std::vector<pid_t> inner_processes(pid_t leader) {
    std::vector<pid_t> inner;
    eventually([&] {
      inner = common::process_group_members(leader);
      std::erase(inner, leader);
      return !inner.empty();
    });
    return inner;
  }

  // `count` files; `padding` more words make each one longer.
  std::vector<std::string> write_files(int count, const std::string& prefix = "doc", int padding = 0) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      const auto path = folder_ / (prefix + std::to_string(i) + ".txt");
      std::ofstream out(path);
      out << "an ordinary document number " << i << " about gardens and rivers";
      for (int word = 0; word < padding; ++word) out << " meadow" << (i + word) % 97;
      paths.push_back(path.string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::optional<FileRecord> record(const std::string& path) {
    auto found = state_->file_db->lock()->get_file_by_path(path);
    return found ? *found : std::nullopt;
  }

  bool all_processed(const std::vector<std::string>& paths) {
    return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
      const auto found = record(path);
      return found && found->status == FileStatus::Processed;
    });
  }

  // Paths by stored status.
  std::map<std::string, std::set<std::string>> statuses() {
    std::map<std::string, std::set<std::string>> by_status;
    const auto rows =
        mf::test::RawDb(data_ / std::string(kFileDbName)).rows("SELECT status, file_path FROM files");
    for (const auto& row : rows) {
      const auto bar = row.find('|');
      by_status[row.substr(0, bar)].insert(row.substr(bar + 1));
    }
    return by_status;
  }

  std::vector<std::string> stored_paths() {
    return mf::test::stored_paths(data_ / "Embeddings" / "doc_embedding" / "embeddings.db");
  }

  TempDir tmp_;
  TempDir resources_;
  std::filesystem::path data_ = tmp_ / "data";
  std::filesystem::path folder_ = tmp_ / "docs";
  // The pipeline's parts read the data directory as the program's do.
  mf::test::ScopedAppDataDir data_dir_{data_};
  std::shared_ptr<RecordingApp> app_ = RecordingApp::make(resources_.path());
  AppStatePtr state_;
  // The time of all the waits of one test together: the files go through the real service, which
  // takes minutes on a busy machine, and the tests have a time-out of 1200 s (src/CMakeLists.txt).
  const mf::test::TimeBudget budget_{1080s};
};

// A file whose request kills the service is in flight at two deaths, ends failed and is not sent a
// third time; every other file is indexed, each once.
TEST_F(ServiceDeath, AFileThatKillsTheServiceFailsAfterTwoDeathsAndTheRestIsIndexed) {
  LogRecorder log;
  const auto others = write_files(30);
  const std::string poison = (folder_ / "poison.txt").string();
  std::ofstream(poison) << "the document that kills the service";
  // Passes every request line on to the service and kills it (SIGKILL) at a line naming poison.txt,
  // counting those lines.
  const auto seen = tmp_ / "poison-requests";
  const auto wrapper =
      service_wrapper("killing-service", "  case \"$line\" in *poison.txt*) echo seen >> '" + seen.string() +
                                             "'; kill -9 $pid; exit 0 ;; esac\n");

  start({wrapper.string(), "--server"});
  const auto settled = [&] {
    const auto found = record(poison);
    return found && found->status == FileStatus::Failed && all_processed(others);
  };
  ASSERT_TRUE(eventually(settled, budget_.left())) << "processed " << state_->worker_pool->processed.load();
  const auto failed = record(poison);
  EXPECT_EQ(failed->error, std::string(kServiceDiedError));
  EXPECT_EQ(*state_->file_db->lock()->service_deaths(poison), 2);
  EXPECT_EQ(mf::test::read_lines(seen).size(), 2u);
  // The second death is logged once the dead service is reaped, which may come after its file was
  // marked failed.
  EXPECT_TRUE(eventually([&] { return log.count("stopped unexpectedly") >= 2; }, budget_.left(90s)));
  EXPECT_EQ(log.count("stopped unexpectedly"), 2u);
  // The restarted service answers; a scan of the folder sends nothing more to it.
  startup_scan_all(*app_, *state_, data_);
  ASSERT_TRUE(eventually([&] { return state_->pipeline_status->is_idle(); }, budget_.left(180s)));
  EXPECT_EQ(mf::test::read_lines(seen).size(), 2u);
  EXPECT_EQ(stored_paths(), others);
  EXPECT_EQ(statuses()["processed"], std::set<std::string>(others.begin(), others.end()));
  EXPECT_EQ(statuses()["failed"], std::set<std::string>{poison});
  EXPECT_TRUE(statuses()["pending"].empty());
}

// A service killed in the middle of indexing is replaced at once and every file left pending is
// sent again: all end processed, each stored once, the inventory and the store agree. The kill meets
// a request in flight on any machine: the 100th file's request is held on its way to the service (by
// the first service only) until the service is killed.
TEST_F(ServiceDeath, AKillInTheMiddleOfIndexingLosesNothing) {
  LogRecorder log;
  const auto files = write_files(300);
  const auto held = tmp_ / "held";
  const auto wrapper = service_wrapper("holding-service",
                                       "  case \"$line\" in *process_and_embed*) n=$((n + 1))\n"
                                       "    if [ \"$n\" -eq 100 ] && mkdir '" +
                                           held.string() + "' 2>/dev/null; then kill -STOP $$; fi ;; esac\n");
  start({wrapper.string(), "--server"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); }, budget_.left()))
      << "processed " << state_->worker_pool->processed.load();
  const auto first = state_->server->service_pid();
  ASSERT_TRUE(first);
  // The whole service: the wrapper holding the request and the service behind it.
  ASSERT_EQ(::kill(-*first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return all_processed(files); }, budget_.left()))
      << "processed " << state_->worker_pool->processed.load();
  EXPECT_EQ(log.count("stopped unexpectedly"), 1u);
  EXPECT_NE(state_->server->service_pid(), first);
  ASSERT_TRUE(eventually([&] { return state_->pipeline_status->is_idle(); }, budget_.left(180s)));
  EXPECT_EQ(stored_paths(), files);
  EXPECT_EQ(statuses()["processed"], std::set<std::string>(files.begin(), files.end()));
  EXPECT_TRUE(statuses()["pending"].empty());
  EXPECT_TRUE(statuses()["failed"].empty());
  EXPECT_FALSE(log.contains("Server not started"));
}

// The disk of the stores fills up while files are indexed, then gets room again: no file is failed
// for the full disk (the store's error reaches each request as it is), indexing says it waits for
// the full disk, and once there is room every file is processed with its one vector, without a
// restart.
TEST_F(ServiceDeath, FilesStoppedByAFullDiskAreIndexedOnceThereIsRoomWithoutARestart) {
  LogRecorder log;
  // The stores' folder of the data directory is a small file system of its own.
  const auto stores = data_ / "Embeddings";
  std::filesystem::create_directories(stores);
  mf::test::SmallFs small(stores, 128 * 1024);
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
  const auto files = write_files(300, "doc", 80);
  start({CORVANE_BIN, "--server"});
  ASSERT_TRUE(eventually(
      [&] { return state_->worker_pool->processed.load() + state_->worker_pool->failed.load() >= 300; },
      budget_.left()));
  ASSERT_TRUE(log.contains("server error: database or disk is full")) << "the store never ran out of room";
  ASSERT_TRUE(eventually([&] { return state_->pipeline_status->progress_snapshot().paused.has_value(); },
                         budget_.left(180s)));
  EXPECT_TRUE(statuses()["failed"].empty());
  const auto service = state_->server->service_pid();

  ASSERT_TRUE(small.resize(256 * 1024 * 1024));
  ASSERT_TRUE(eventually([&] { return all_processed(files); }, budget_.left()))
      << "processed " << state_->worker_pool->processed.load();
  ASSERT_TRUE(eventually([&] { return state_->pipeline_status->is_idle(); }, budget_.left(180s)));
  EXPECT_EQ(state_->server->service_pid(), service);
  EXPECT_EQ(stored_paths(), files);
  EXPECT_TRUE(statuses()["failed"].empty());
  EXPECT_TRUE(statuses()["pending"].empty());
  EXPECT_FALSE(state_->pipeline_status->progress_snapshot().paused.has_value());
  EXPECT_FALSE(log.contains("no such savepoint"));
  stop();
}

// Whether `pid` holds a write lock on `file` (SQLite's lock of a writing transaction).
bool holds_write_lock(pid_t pid, const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 1073741825 1073741825"
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, owner, device;
    fields >> id >> kind >> mode >> access >> owner >> device;
    if (kind != "POSIX" || access != "WRITE" || owner != std::to_string(pid)) continue;
    if (device.substr(device.rfind(':') + 1) == std::to_string(info.st_ino)) return true;
  }
  return false;
}

// Whether every thread of `pid` has stopped.
bool all_threads_stopped(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    if (text[close + 2] != 'T' && text[close + 2] != 't') return false;
  }
  return !error;
}

// How long one health check waits. Three missed in a row replace the service, so a start (the
// launcher unpacking, the service loading) gets about a minute on a busy machine before it is taken
// for hung, and a hung service is replaced within that minute.
constexpr auto kStartRoom = 20s;

// The last lines of the program's log, for a failure's message.
std::string last_lines(const LogRecorder& log, std::size_t count = 80) {
  const auto lines = log.lines();
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

// A service stopped (SIGSTOP) while it holds its store's write lock, in the middle of many files, is
// replaced by the health monitor: it is gone before the new one writes, and every file ends
// processed, none failed. The service stops itself the moment it takes the lock for its 20th write
// (a preloaded library), so the moment comes on any machine, however fast it writes.
TEST_F(ServiceDeath, AServiceHungWhileWritingIsReplacedAndNoFileFails) {
  LogRecorder log;
  const auto files = write_files(400);
  const auto cue = tmp_ / "stop-cue";
  std::ofstream(cue) << "the first service to take its 20th write lock stops\n";
  HealthMonitorConfig health;
  health.check_interval = 300ms;
  health.check_timeout = kStartRoom;
  start({CORVANE_BIN, "--server"}, health,
        {std::string("LD_PRELOAD=") + MF_STOP_AT_STORE_WRITE_LIB, "MF_STOP_AT_STORE_WRITE=20",
         "MF_STOP_CUE=" + cue.string()},
        10s);
  const auto pid = state_->server->service_pid();
  ASSERT_TRUE(pid);
  const auto store = data_ / "Embeddings" / "doc_embedding" / "embeddings.db";
  ASSERT_TRUE(
      eventually([&] { return !std::filesystem::exists(cue) && all_threads_stopped(*pid); }, budget_.left()))
      << "the service never stopped at its write; processed " << state_->worker_pool->processed.load();
  ASSERT_TRUE(holds_write_lock(*pid, store)) << "the service stopped without the lock";
  EXPECT_LT(state_->worker_pool->processed.load(), files.size());
  ASSERT_TRUE(eventually([&] { return all_processed(files); }, budget_.left()))
      << "processed " << state_->worker_pool->processed.load();
  EXPECT_TRUE(log.contains("[health-monitor] Threshold reached, restarting..."));
  EXPECT_NE(state_->server->service_pid(), pid);
  ASSERT_TRUE(eventually([&] { return state_->pipeline_status->is_idle(); }, budget_.left(180s)));
  EXPECT_EQ(stored_paths(), files);
  EXPECT_TRUE(statuses()["failed"].empty());
  EXPECT_TRUE(statuses()["pending"].empty());
  EXPECT_FALSE(log.contains("database is locked"));
}

// A shipped service whose worker hangs (SIGSTOP) is replaced by the health monitor and its files
// are sent again; at the program's end no process of any service is left and the launcher's
// unpack folders are gone.
TEST_F(ServiceDeath, AHungServiceIsReplacedAndNothingOfItOutlivesTheProgram) {
  // The program's end is once a process: it runs in a process of its own.
  MF_EXPECT_IN_FRESH_PROCESS({
    LogRecorder log;
    auto files = write_files(10);
    const auto unpack_root = tmp_ / "unpack";
    std::filesystem::create_directories(unpack_root);
    HealthMonitorConfig health;
    health.check_interval = 300ms;
    health.check_timeout = kStartRoom;
    start({MF_SHIPPED_SERVICE_BIN, "--server"}, health, {"TMPDIR=" + unpack_root.string()});
    ASSERT_TRUE(eventually([&] { return all_processed(files); }, budget_.left()))
        << "processed " << state_->worker_pool->processed.load() << "\n"
        << last_lines(log);
    const auto first = state_->server->service_pid();
    ASSERT_TRUE(first);
    // The launcher's child does the work: stop it.
    const std::vector<pid_t> inner = inner_processes(*first);
    ASSERT_FALSE(inner.empty());
    for (const pid_t pid : inner) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // New files reach the hung service: their requests time out and the monitor replaces it.
    const auto late = write_files(20, "late");
    files.insert(files.end(), late.begin(), late.end());
    startup_scan_all(*app_, *state_, data_);
    ASSERT_TRUE(eventually([&] { return all_processed(files); }, budget_.left()))
        << "processed " << state_->worker_pool->processed.load() << "\n"
        << last_lines(log);
    EXPECT_TRUE(log.contains("[health-monitor] Threshold reached, restarting..."));
    EXPECT_FALSE(log.contains("Server not started"));
    const auto second = state_->server->service_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    // The program's end.
    state_->server->stop->store(true);
    EXPECT_TRUE(end_service_processes(budget_.left(180s)));
    EXPECT_TRUE(common::process_group_members(*first).empty());
    EXPECT_TRUE(common::process_group_members(*second).empty());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(unpack_root)) {
      if (entry.path().filename().string().starts_with("onefile_")) left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace mf
