// The scan and folder commands through the dispatch, over a real file database, real folders and
// the real gate and queue (workers not started, so queued jobs stay queued).

#include <gtest/gtest.h>

#include "commands/handlers.h"
#include "pipeline/gate.h"
#include "pipeline/queue.h"
#include "pipeline/worker_pool.h"
#include "tests/support/command_call.h"
#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_backend.h"
#include "utils/data_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

using mf::test::call_command;
using mf::test::make_test_backend;
using mf::test::TempDir;
using mf::test::TestBackend;
using mf::test::write_bytes;
using nlohmann::json;

json summary(const std::string& folder, int on_disk, int enqueued, int skipped, int deleted,
             json errors = json::array()) {
  return {{"directory", folder}, {"total_on_disk", on_disk}, {"enqueued", enqueued},
          {"skipped", skipped},  {"deleted", deleted},       {"errors", std::move(errors)}};
}

class FolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& folder : {first(), second()}) {
      std::filesystem::create_directories(folder + "/inner");
      write_bytes(folder + "/report.txt", std::string(400, 'r'));
      write_bytes(folder + "/inner/notes.md", std::string(400, 'n'));
    }
  }

  template <class Body>
  void in_child(Body body) {
    MF_EXPECT_IN_CHILD({
      set_app_data_dir(tmp_ / "data");
      TestBackend backend = make_test_backend(app_data_dir());
      body(backend);
    });
  }

  Result<json> call(const TestBackend& backend, std::string_view name, const json& args) {
    return call_command(name, args, backend.app, backend.state);
  }

  std::string first() const { return (tmp_.path() / "first").string(); }
  std::string second() const { return (tmp_.path() / "second").string(); }

  TempDir tmp_;
};

TEST_F(FolderCommandsTest, ScanDirectoryNeedsTheFolderRegisteredExactly) {
  in_child([this](TestBackend& backend) {
    {
      auto db = backend.state->file_db->lock();
      ASSERT_OK(db->sync_directories({first()}));
    }
    auto& processed = backend.state->worker_pool->processed;
    processed = 5;
    for (const std::string& path : {first() + "/", second(), std::string("relative")}) {
      const Result<json> reply = call(backend, "scan_directory", {{"dirPath", path}});
      ASSERT_FALSE(reply.ok()) << path;
      EXPECT_EQ(reply.error(), "Directory not registered: " + path);
    }
    EXPECT_EQ(processed, 5u);  // a failed scan resets nothing

    const Result<json> missing = call(backend, "scan_directory", {{"dir_path", first()}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "invalid args `dirPath` for command `scan_directory`: missing required key dirPath");

    // Idle pipeline: the counters start again from zero, then the scan queues both files.
    const Result<json> scanned =
        call(backend, "scan_directory", {{"dirPath", first()}, {"dir_path", "ignored"}});
    ASSERT_OK(scanned);
    EXPECT_EQ(*scanned, summary(first(), 2, 2, 0, 0));
    EXPECT_EQ(processed, 0u);
    EXPECT_EQ(backend.state->gate->enqueued, 2u);

    // Jobs waiting: the pipeline is busy, so nothing is reset.
    processed = 5;
    ASSERT_OK(call(backend, "scan_directory", {{"dirPath", first()}}));
    EXPECT_EQ(processed, 5u);
  });
}

TEST_F(FolderCommandsTest, ScanMonitoredDirectoriesFollowsTheSettings) {
  in_child([this](TestBackend& backend) {
    backend.state->worker_pool->processed = 3;
    const Result<json> none = call(backend, "scan_monitored_directories", json::object());
    ASSERT_OK(none);
    EXPECT_EQ(*none, json::array());
    EXPECT_EQ(backend.state->worker_pool->processed, 3u);  // nothing scanned, nothing reset

    StoredSettings settings;
    settings.monitored_folders = {second(), first()};
    ASSERT_OK(save_settings(settings));
    {
      auto db = backend.state->file_db->lock();
      ASSERT_OK(db->sync_directories({second()}));  // the first folder is not registered
    }
    const Result<json> both = call(backend, "scan_monitored_directories", json::object());
    ASSERT_OK(both);
    EXPECT_EQ(*both, json::array({summary(second(), 2, 2, 0, 0),
                                  summary(first(), 0, 0, 0, 0, json::array({"Directory not in database"}))}));
    EXPECT_EQ(backend.state->worker_pool->processed, 0u);
  });
}

TEST_F(FolderCommandsTest, SetMonitoredFoldersRefusesNestingAndSavesTheList) {
  in_child([this](TestBackend& backend) {
    const Result<json> nested =
        call(backend, "set_monitored_folders", {{"folders", {first(), first() + "/inner"}}});
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error(), "Nested directories not allowed: '" + first() +
                                  "/inner' is already covered by '" + first() + "'");
    EXPECT_FALSE(std::filesystem::exists(settings_path(app_data_dir())));

    const Result<json> saved = call(backend, "set_monitored_folders", {{"folders", {first(), second()}}});
    ASSERT_OK(saved);
    EXPECT_EQ(*saved, (json{{"monitoredFolders", {first(), second()}},
                            {"analysisDetailLevels", nullptr},
                            {"eulaAcceptedVersion", nullptr},
                            {"eulaAcceptedAt", nullptr}}));
    EXPECT_EQ(load_settings().monitored_folders, (std::vector<std::string>{first(), second()}));
    EXPECT_EQ(*backend.state->monitored_folders->lock(), (std::vector<std::string>{first(), second()}));

    const Result<json> narrowed = call(backend, "set_monitored_folders", {{"folders", {second()}}});
    ASSERT_OK(narrowed);
    auto db = backend.state->file_db->lock();
    auto listed = db->list_directories();
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, second());
  });
}

// Settings without a folder list (the start kept the stored folders): the page's cached list is
// saved even though one of its folders is missing on disk (a drive that is not plugged in), as a
// start keeps such a folder; the save scans the folders as a start would. A folder never monitored
// must still be there.
TEST_F(FolderCommandsTest, SetMonitoredFoldersRestoresAnUnknownListWithAFolderThatIsMissing) {
  in_child([this](TestBackend& backend) {
    *backend.state->app_handle->lock() = backend.app;
    const std::string unplugged = (tmp_.path() / "unplugged").string();
    {
      auto db = backend.state->file_db->lock();
      ASSERT_OK(db->sync_directories({first(), unplugged}));
    }
    write_bytes(settings_path(app_data_dir()), R"({"eulaAcceptedVersion": "1.0"})");

    const Result<json> never = call(backend, "set_monitored_folders",
                                    {{"folders", {first(), unplugged, (tmp_.path() / "never").string()}}});
    ASSERT_FALSE(never.ok());
    EXPECT_EQ(never.error(), "Folder not found: " + (tmp_.path() / "never").string());
    EXPECT_EQ(backend.state->gate->enqueued, 0u);

    const Result<json> restored = call(backend, "set_monitored_folders", {{"folders", {first(), unplugged}}});
    ASSERT_OK(restored);
    EXPECT_EQ(restored->at("monitoredFolders"), json({first(), unplugged}));
    EXPECT_EQ(restored->at("eulaAcceptedVersion"), "1.0");
    EXPECT_EQ(load_settings().monitored_folders, (std::vector<std::string>{first(), unplugged}));
    // Scanned as at start: the present folder's two files are queued, the missing one keeps its
    // records.
    EXPECT_EQ(backend.state->gate->enqueued, 2u);
    const auto scanned = backend.app->payloads("scan:complete");
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0]["summaries"].size(), 2u);

    // Once the list is known, a save scans nothing by itself (the page scans what it added).
    ASSERT_OK(call(backend, "set_monitored_folders", {{"folders", {first()}}}));
    EXPECT_EQ(backend.state->gate->enqueued, 2u);
    EXPECT_EQ(backend.app->payloads("scan:complete").size(), 1u);
  });
}

}  // namespace
}  // namespace mf
