// A file whose request kills the document service is not retried for ever: after the second death
// with its request in flight it is failed, every other file is indexed, and a change on disk gives
// it a fresh start. The service is the real one behind a wrapper that stops it whenever it is sent
// that one file.

#include <gtest/gtest.h>

#include <fstream>

#include "discovery/startup.h"
#include "pipeline/processor.h"
#include "tests/support/direct_service.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "utils/settings.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using test::wait_until_true;
using test::write_text_file;

class PoisonFile : public ::testing::Test {
 protected:
  test::PipelineRig rig;
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::SwitchableService> service = std::make_shared<test::SwitchableService>();
  std::shared_ptr<test::DirectService> corvane;
  std::string folder;
  std::filesystem::path wrapper;
  test::RecordingApp app;
  int starts = 0;

  void SetUp() override {
    rig.use_service(service);
    state = rig.app_state();
    folder = (rig.tmp / "docs").string();
    std::filesystem::create_directories(folder);
    StoredSettings settings;
    settings.monitored_folders = {folder};
    ASSERT_OK(save_settings(rig.data_dir, settings));
    (void)rig.file_db->lock()->sync_directories(settings.monitored_folders);
    // Forwards every line to the service, and stops (ending the service's input, so that it exits
    // without answering that request) when a line names poison.txt.
    wrapper = rig.tmp / "stopping-service";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "while IFS= read -r line; do\n"
                           << "  case \"$line\" in *poison.txt*) exit 0 ;; esac\n"
                           << "  printf '%s\\n' \"$line\"\n"
                           << "done | '" << CORVANE_BIN << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }
  void TearDown() override { rig.pool->stop_workers(); }

  // A fresh service, then a scan of the folder, run until the pipeline is idle again.
  void start_and_scan() {
    const auto work = rig.tmp / ("work" + std::to_string(++starts));
    std::filesystem::create_directories(work);
    corvane = std::make_shared<test::DirectService>(wrapper, rig.data_dir, work, MF_FIXTURE_DIR);
    service->set(corvane);
    startup_scan_all(app, *state, rig.data_dir);
    ASSERT_TRUE(rig.wait_idle(60s));
  }

  std::optional<FileStatus> status_of(const std::string& path) {
    auto record = rig.record(path);
    return record ? std::optional(record->status) : std::nullopt;
  }
  std::int64_t deaths(const std::string& path) { return *rig.file_db->lock()->service_deaths(path); }
};

TEST_F(PoisonFile, FailsAfterTwoDeathsWhileEveryOtherFileIsIndexed) {
  const std::string poison = folder + "/poison.txt";
  std::vector<std::string> others;
  for (int i = 0; i < 6; ++i) {
    others.push_back(folder + "/doc" + std::to_string(i) + ".txt");
    write_text_file(others.back(), "an ordinary document number " + std::to_string(i));
  }
  write_text_file(poison, "the document that stops the service");
  rig.pool->spawn_workers();

  start_and_scan();
  EXPECT_EQ(status_of(poison), FileStatus::Pending);
  EXPECT_EQ(deaths(poison), 1);
  EXPECT_TRUE(corvane->dead());

  // Until every other file is indexed; the poison file fails at its second death.
  for (int round = 0; round < 4; ++round) {
    bool all = true;
    for (const auto& f : others) all = all && status_of(f) == FileStatus::Processed;
    if (all && status_of(poison) == FileStatus::Failed) break;
    start_and_scan();
  }
  for (const auto& f : others) EXPECT_EQ(status_of(f), FileStatus::Processed) << f;
  auto record = rig.record(poison);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, FileStatus::Failed);
  EXPECT_EQ(record->error, std::string(kServiceDiedError));
  EXPECT_EQ(deaths(poison), 2);

  // Failed and unchanged: the next scan does not send it again.
  const int sent = corvane ? corvane->requests() : 0;
  start_and_scan();
  EXPECT_EQ(corvane->requests(), 0) << "before: " << sent;
  EXPECT_FALSE(corvane->dead());

  // A change on disk gives it a fresh start: one death again, pending.
  const std::int64_t failed_mtime = test::mtime_seconds(poison);
  write_text_file(poison, "the document that stops the service, changed");
  test::set_mtime(poison, failed_mtime + 1);
  start_and_scan();
  EXPECT_EQ(status_of(poison), FileStatus::Pending);
  EXPECT_EQ(deaths(poison), 1);
}

}  // namespace
}  // namespace mf
