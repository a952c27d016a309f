/*
 * Tests the monitored-folder update against a PipelineRig, which supplies a data directory, a file
 * database and an application state. Category stores are built directly with sqlite. The tests
 * check removal of dropped folders from the database, the stores, settings and state, as well as
 * the watcher restart, exact path matching, waiting on a busy store and serialised concurrent
 * updates.
 */
#include "app/folder_update.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include "discovery/watcher.h"
#include "pipeline/embedding_cleanup.h"
#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/raw_db.h"
#include "tests/support/result_assert.h"
#include "utils/settings.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using test::PipelineRig;

class FolderUpdateTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  std::shared_ptr<AppState> state = rig.app_state();

  // Embeddings/<store>/embeddings.db with one item per (path, folder id).
  void make_store(const std::string& store, const std::vector<std::pair<std::string, std::int64_t>>& items) {
    // Store files live under Embeddings/<store>/embeddings.db, the layout the pruning searches.
    const auto dir = rig.data_dir / "Embeddings" / store;
    std::filesystem::create_directories(dir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "embeddings.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TABLE items (id INTEGER PRIMARY KEY, fullPath TEXT UNIQUE, directory_id INTEGER)",
                 nullptr, nullptr, nullptr);
    for (const auto& [path, id] : items) {
      // The SQL is built by concatenation, so paths here must not contain a quote.
      const std::string sql =
          "INSERT INTO items (fullPath, directory_id) VALUES ('" + path + "', " + std::to_string(id) + ")";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  std::vector<std::string> store_paths(const std::string& store) {
    return mf::test::stored_paths(rig.data_dir / "Embeddings" / store / "embeddings.db");
  }

  std::vector<std::string> stored_folders() {
    std::vector<std::string> out;
    auto dirs = rig.file_db->lock()->list_directories();
    for (const auto& d : *dirs) out.push_back(d.path);
    // Sorted, so comparisons do not depend on the database's row order.
    std::sort(out.begin(), out.end());
    return out;
  }

  void add_file(const std::string& path, std::int64_t dir) {
    FileUpsert f;
    f.file_path = path;
    f.file_name = "x";
    f.file_type = "txt";
    f.directory_id = dir;
    ASSERT_OK(rig.file_db->lock()->upsert_file(f));
  }

  // Matches a whole recorded line, level prefix included.
  static bool has_line(const test::LogRecorder& log, const std::string& line) {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(FolderUpdateTest, ADroppedFolderLosesItsRowsAndVectors) {
  test::LogRecorder log;
  auto [keep, keep_id] = rig.add_folder("keep");
  auto [drop, drop_id] = rig.add_folder("drop");
  add_file(keep + "/a.txt", keep_id);
  add_file(drop + "/b.txt", drop_id);
  make_store("doc_embedding", {{keep + "/a.txt", keep_id}, {drop + "/b.txt", drop_id}});
  // The dropped folder has rows in two stores. Pruning must clear both and must not create a store
  // that was never there.
  make_store("image_embedding", {{drop + "/c.png", drop_id}});

  auto saved = sync_monitored_folders({keep}, *state, rig.data_dir);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->monitored_folders, std::vector<std::string>{keep});
  EXPECT_EQ(load_settings(rig.data_dir).monitored_folders, std::vector<std::string>{keep});
  EXPECT_EQ(stored_folders(), std::vector<std::string>{keep});
  // The dropped folder's file record is gone; the kept folder's record remains.
  EXPECT_FALSE(rig.record(drop + "/b.txt"));
  EXPECT_TRUE(rig.record(keep + "/a.txt"));
  EXPECT_EQ(store_paths("doc_embedding"), std::vector<std::string>{keep + "/a.txt"});
  EXPECT_TRUE(store_paths("image_embedding").empty());
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir / "Embeddings" / "sheet_embedding"));
  EXPECT_TRUE(has_line(log, "INFO [settings] Removed directory: " + drop));
  EXPECT_EQ(*state->monitored_folders->lock(), std::vector<std::string>{keep});
}

TEST_F(FolderUpdateTest, TheSameListChangesNothingButRestartsTheWatcher) {
  test::LogRecorder log;
  auto [a, a_id] = rig.add_folder("a");
  make_store("doc_embedding", {{a + "/x.txt", a_id}});
  // A running watcher is placed in the state's slot, so the update has one to restart.
  auto watcher = watcher_handle_new(rig.gate);
  *state->watcher->lock() = watcher;
  ASSERT_TRUE(sync_monitored_folders({a}, *state, rig.data_dir));
  EXPECT_EQ(store_paths("doc_embedding"), std::vector<std::string>{a + "/x.txt"});
  EXPECT_TRUE(watcher->running());
  EXPECT_TRUE(has_line(log, "DEBUG [settings] watcher updated with new folders"));
  // With an unchanged list no folder counts as dropped, so no removal is logged.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Removed directory"), std::string::npos) << line;

  // An empty list removes every folder and leaves the watcher watching nothing.
  ASSERT_TRUE(sync_monitored_folders({}, *state, rig.data_dir));
  EXPECT_TRUE(stored_folders().empty());
  EXPECT_TRUE(store_paths("doc_embedding").empty());
  EXPECT_FALSE(watcher->running());
  EXPECT_TRUE(load_settings(rig.data_dir).monitored_folders.empty());
}

TEST_F(FolderUpdateTest, ATrailingSlashMakesANewFolder) {
  auto [a, a_id] = rig.add_folder("a");
  // The trailing slash makes the paths differ byte-wise. The old folder is dropped and "a/" is
  // registered as a new record.
  ASSERT_TRUE(sync_monitored_folders({a + "/"}, *state, rig.data_dir));
  auto dirs = *rig.file_db->lock()->list_directories();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].path, a + "/");
  // A new record gets a new id.
  EXPECT_NE(dirs[0].id, a_id);
}

// A store the service holds for a moment is still pruned (the busy wait).
TEST_F(FolderUpdateTest, PruningWaitsForABusyStore) {
  auto [a, a_id] = rig.add_folder("a");
  make_store("doc_embedding", {{a + "/x.txt", a_id}});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((rig.data_dir / "Embeddings/doc_embedding/embeddings.db").c_str(), &holder),
            SQLITE_OK);
  // The exclusive transaction blocks the pruning's writes until the other thread commits 300 ms
  // later.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto released = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  });
  ASSERT_TRUE(sync_monitored_folders({}, *state, rig.data_dir));
  // Waits for the holder thread, so its connection is closed before the store is read.
  released.get();
  EXPECT_TRUE(store_paths("doc_embedding").empty());
}

// Two updates at once do not interleave: the end state is one of the two lists, everywhere.
TEST_F(FolderUpdateTest, ConcurrentUpdatesDoNotInterleave) {
  auto [a, a_id] = rig.add_folder("a");
  auto [b, b_id] = rig.add_folder("b");
  // The two updates race; neither outcome is required, only that all places agree.
  auto first =
      std::async(std::launch::async, [&] { return sync_monitored_folders({a}, *state, rig.data_dir); });
  auto second =
      std::async(std::launch::async, [&] { return sync_monitored_folders({b}, *state, rig.data_dir); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const auto saved = load_settings(rig.data_dir).monitored_folders;
  // Whichever update saved last, the database and the state must hold that same list.
  EXPECT_EQ(stored_folders(), saved);
  EXPECT_EQ(*state->monitored_folders->lock(), saved);
}

}  // namespace
}  // namespace mf
