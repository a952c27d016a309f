// The pipeline end to end: real folders, the real file database, the watcher, the workers and the
// real document service with the tiny embedding model.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "app/folder_update.h"
#include "discovery/startup.h"
#include "discovery/watcher.h"
#include "tests/support/direct_service.h"
#include "tests/support/holding_service.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/time_budget.h"
#include "utils/settings.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using test::DirectService;
using test::PipelineRig;
using test::wait_until_true;
using test::write_text_file;

// Each test gets a fresh rig, a monitored "docs" folder saved in the settings, and a
// HoldingService that the rig uses from the start; the real service is put behind it later by
// start_service, so a test can hold chosen files' calls before they reach it.
class PipelineEndToEnd : public ::testing::Test {
 protected:
  PipelineRig rig;
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::HoldingService> service = std::make_shared<test::HoldingService>();
  // Null until start_service runs, so every test starts the service before it touches this
  // pointer.
  std::shared_ptr<DirectService> corvane;
  std::string folder;
  // The time of all the waits of one test together, well inside its time-out of 600 s.
  const test::TimeBudget budget{480s};

  void SetUp() override {
    rig.use_service(service);
    state = rig.app_state();
    folder = (rig.tmp / "docs").string();
    std::filesystem::create_directories(folder);
    StoredSettings settings;
    settings.monitored_folders = {folder};
    ASSERT_OK(save_settings(rig.data_dir, settings));
  }

  void TearDown() override {
    // Either level of the watcher slot may be empty when a test ended before start_pipeline, so
    // both are checked; the watcher stops before the workers do.
    if (auto slot = state->watcher->lock(); *slot && **slot) (**slot)->stop();
    rig.pool->stop_workers();
  }

  void start_service(std::vector<std::string> env = {}) {
    std::filesystem::create_directories(rig.tmp / "work");
    // Each call starts a new service process on the same data directory, so a restarted service
    // works on the stores the previous one wrote.
    corvane = std::make_shared<DirectService>(CORVANE_BIN, rig.data_dir, rig.tmp / "work", MF_FIXTURE_DIR,
                                              std::move(env));
    // The pipeline keeps one service object throughout; only the process behind the holding
    // service is swapped.
    service->set(corvane);
  }

  // Start-up as the program does it: folder sync and watcher, workers, start-up scan.
  void start_pipeline() {
    // Folders are synced and the watcher started before any worker exists; the scan then queues
    // the files already on disk.
    sync_directories_at_startup(*state, rig.data_dir);
    rig.pool->spawn_workers();
    auto app = test::RecordingApp::make();
    startup_scan_all(*app, *state, rig.data_dir);
  }

  // Paths that have a vector, read straight from the store's SQLite file; a store not yet created
  // gives an empty set.
  std::set<std::string> stored_vectors() {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    const auto file = rig.data_dir / "Embeddings" / "doc_embedding" / "embeddings.db";
    if (!std::filesystem::exists(file)) return out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // Workers may be writing at the same time, so a locked database is waited on for up to 5 s
      // instead of failing the read at once.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT fullPath FROM items", -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      sqlite3_finalize(stmt);
    }
    // SQLite can hand back a handle even when opening fails, so the handle is closed on both
    // paths; closing null does nothing.
    sqlite3_close(db);
    return out;
  }

  // nullopt means the inventory has no row for the path: never seen, filtered out or removed.
  std::optional<FileStatus> status_of(const std::string& path) {
    auto record = rig.record(path);
    if (!record) return std::nullopt;
    return record->status;
  }

  // True for an empty list; a path with no row compares unequal to Processed and so counts as not
  // done.
  bool all_processed(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
      if (status_of(p) != FileStatus::Processed) return false;
    return true;
  }
};

TEST_F(PipelineEndToEnd, AFolderScannedAtStartIsIndexed) {
  start_service();
  const std::vector<std::string> files = {folder + "/recipe.txt", folder + "/sub/report.md",
                                          folder + "/notes.txt"};
  write_text_file(files[0], "chocolate cake recipe with butter and sugar");
  write_text_file(files[1], "# Quarterly revenue report\n\nprofit and sales growth");
  write_text_file(files[2], "meeting notes about the garden and the roses");
  // It lies inside the monitored folder, yet it must get no inventory row, as checked below.
  write_text_file(folder + "/~$lock.docx", "an office lock file, never indexed");
  start_pipeline();
  ASSERT_TRUE(wait_until_true([&] { return all_processed(files); }, budget.left(60s)));
  // The store is read only once the pipeline is idle, so work still under way does not show as a
  // missing or extra path.
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  EXPECT_EQ(stored_vectors(), std::set<std::string>(files.begin(), files.end()));
  EXPECT_FALSE(rig.record(folder + "/~$lock.docx"));
  EXPECT_EQ(rig.pool->failed.load(), 0u);
}

TEST_F(PipelineEndToEnd, WatchedChangesReachTheInventoryAndTheStore) {
  start_service();
  start_pipeline();
  const std::string a = folder + "/a.txt";
  const std::string b = folder + "/b.txt";
  write_text_file(a, "first version of a document about sailing boats");
  ASSERT_TRUE(wait_until_true([&] { return status_of(a) == FileStatus::Processed; }, budget.left(60s)));
  EXPECT_EQ(stored_vectors(), std::set<std::string>{a});
  const auto first_hash = rig.record(a)->content_hash;

  // The second version carries a later modification second than the first.
  const std::int64_t first_mtime = test::mtime_seconds(a);
  write_text_file(a, "second version of a document about sailing boats and the sea");
  // If both writes fall in one second, the mtime stays the same; for example 1000 becomes 1001
  // here.
  test::set_mtime(a, first_mtime + 1);
  // The hash is waited on first because the row still reads Processed from the first version until
  // the change is seen.
  ASSERT_TRUE(wait_until_true([&] { return rig.record(a) && rig.record(a)->content_hash != first_hash; },
                              budget.left(60s)));
  ASSERT_TRUE(wait_until_true([&] { return status_of(a) == FileStatus::Processed; }, budget.left(60s)));

  std::filesystem::rename(a, b);
  // Both conditions together: the old path's row is gone and the new path is processed.
  ASSERT_TRUE(wait_until_true([&] { return !status_of(a) && status_of(b) == FileStatus::Processed; },
                              budget.left(60s)));
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  EXPECT_EQ(stored_vectors(), std::set<std::string>{b});  // renamed, never twice

  std::filesystem::remove(b);
  ASSERT_TRUE(wait_until_true([&] { return !status_of(b); }, budget.left(60s)));
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  // Deleting the file must also drop its vector, not only its inventory row.
  EXPECT_TRUE(stored_vectors().empty());
  EXPECT_EQ(rig.pool->failed.load(), 0u);
}

// The service is killed while files are on their way to it, on any machine: the calls of two files
// are held before they reach it until it has ended, so they meet a dead service, as do the calls in
// flight when it died.
TEST_F(PipelineEndToEnd, FilesOfAKilledServiceStayPendingAndAreIndexedOnceItIsBack) {
  start_service();
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back(folder + "/file" + std::to_string(i) + ".txt");
    write_text_file(files.back(), "document number " + std::to_string(i) + " about apples and pears");
  }
  const std::vector<std::string> held = {files[5], files[17]};
  // The holds are set before the pipeline starts, so neither held file's call can reach the
  // service first.
  for (const auto& f : held) service->hold(f);
  start_pipeline();
  for (const auto& f : held) ASSERT_TRUE(service->wait_held(f, budget.left(60s))) << f;
  corvane->kill();
  ASSERT_TRUE(wait_until_true([&] { return corvane->dead(); }, budget.left(60s)));
  // Released only after the service is dead, so the held calls meet a dead service.
  service->release_all();
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  // One death with its call in flight leaves a file pending; it is not failed.
  for (const auto& f : held) EXPECT_EQ(status_of(f), FileStatus::Pending) << f;
  for (const auto& f : files) EXPECT_NE(status_of(f), FileStatus::Failed) << f;

  start_service();  // the service is back
  auto app = test::RecordingApp::make();
  // A fresh start-up scan is what sends the pending files to the new service here.
  startup_scan_all(*app, *state, rig.data_dir);
  ASSERT_TRUE(wait_until_true([&] { return all_processed(files); }, budget.left(60s)));
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  EXPECT_EQ(stored_vectors(), std::set<std::string>(files.begin(), files.end()));
}

TEST_F(PipelineEndToEnd, ARemovedFolderLosesItsRowsAndVectors) {
  start_service();
  // A second root outside "docs", so the two monitored folders do not nest.
  const std::string other = (rig.tmp / "other").string();
  write_text_file(other + "/kept.txt", "a document in the folder that stays monitored");
  write_text_file(folder + "/gone.txt", "a document in the folder that is removed");
  StoredSettings settings;
  settings.monitored_folders = {folder, other};
  // Replaces SetUp's settings before start-up so that both folders are monitored.
  ASSERT_OK(save_settings(rig.data_dir, settings));
  start_pipeline();
  ASSERT_TRUE(wait_until_true(
      [&] {
        return all_processed({other + "/kept.txt", folder + "/gone.txt"});
      },
      budget.left(60s)));
  ASSERT_TRUE(rig.wait_idle(budget.left(60s)));
  ASSERT_EQ(stored_vectors().size(), 2u);
  // The checks below run without a wait, so the rows and vectors of the dropped folder must
  // already be gone when this call returns.
  ASSERT_TRUE(sync_monitored_folders({other}, *state, rig.data_dir));
  EXPECT_EQ(stored_vectors(), std::set<std::string>{other + "/kept.txt"});
  EXPECT_FALSE(rig.record(folder + "/gone.txt"));
  EXPECT_TRUE(rig.record(other + "/kept.txt"));
}

}  // namespace
}  // namespace mf
