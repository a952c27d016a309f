/*
 * Tests the start-up scan and the start-up sync against a PipelineRig's data directory, checking
 * their visible results: the counters, the `scan:complete` payload and the log lines for the scan;
 * the stored folders, the directories table and the running watcher for the sync.
 */
#include "discovery/startup.h"

#include <gtest/gtest.h>

#include "discovery/watcher.h"
#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "utils/settings.h"

namespace mf {
namespace {

using test::PipelineRig;
using test::write_text_file;

// Long enough that the written file is not ignored as too small, so the scan enqueues it.
const std::string kText = "enough text to pass the size rule";

TEST(StartupScan, ScansEveryFolderInOrderAndSaysSo) {
  test::LogRecorder log;
  PipelineRig rig;
  auto app = test::RecordingApp::make();
  auto state = rig.app_state();
  // Non-zero counters show both that a scan without folders leaves them alone and that a real scan
  // resets them.
  rig.pool->processed = 7;
  rig.gate->enqueued = 9;

  startup_scan_all(*app, *state, rig.data_dir);  // no folders: nothing at all
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(rig.pool->processed.load(), 7u);

  // `b` comes first in the settings although it sorts after `a`, so the summaries are checked to
  // follow the settings' order.
  auto [b, b_id] = rig.add_folder("b");
  auto [a, a_id] = rig.add_folder("a");
  write_text_file(a + "/one.txt", kText);
  StoredSettings settings;
  settings.monitored_folders = {b, a};
  ASSERT_OK(save_settings(rig.data_dir, settings));
  startup_scan_all(*app, *state, rig.data_dir);
  EXPECT_EQ(rig.pool->processed.load(), 0u);
  // The 9 set above is reset, then one.txt alone is enqueued: 1.
  EXPECT_EQ(rig.gate->enqueued.load(), 1u);
  const auto payloads = app->payloads("scan:complete");
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_EQ(payloads[0]["summaries"].size(), 2u);
  EXPECT_EQ(payloads[0]["summaries"][0]["directory"], b);
  EXPECT_EQ(payloads[0]["summaries"][1]["directory"], a);
  EXPECT_EQ(payloads[0]["summaries"][1]["enqueued"], 1);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO [startup-scan] " + a + ": 1 enqueued, 0 skipped, 0 deleted"),
            lines.end());
}

TEST(StartupSync, AlignsTheFoldersAndStartsTheWatcher) {
  test::LogRecorder log;
  PipelineRig rig;
  auto state = rig.app_state();
  // `old` is in the directories table but not in the settings, so the sync must remove it and add
  // `kept`.
  auto [old_folder, old_id] = rig.add_folder("old");
  const std::string kept = (rig.tmp / "kept").string();
  std::filesystem::create_directories(kept);
  StoredSettings settings;
  settings.monitored_folders = {kept};
  ASSERT_OK(save_settings(rig.data_dir, settings));

  sync_directories_at_startup(*state, rig.data_dir);
  EXPECT_EQ(*state->monitored_folders->lock(), std::vector<std::string>{kept});
  auto dirs = *rig.file_db->lock()->list_directories();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].path, kept);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [startup] Added directories: [\"" + kept + "\"]"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "INFO [startup] Removed directories: [\"" + old_folder + "\"]"),
      lines.end());
  auto slot = state->watcher->lock();
  // Both levels must be non-null before running() may be called.
  ASSERT_TRUE(*slot && **slot);
  EXPECT_TRUE((**slot)->running());
}

}  // namespace
}  // namespace mf
