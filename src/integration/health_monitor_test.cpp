// The health monitor against the fake service: restarts after the threshold, counting only, and
// a restart whose start fails.

#include "integration/health_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "integration/unified_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"

namespace mf {
namespace {

using mf::test::eventually;
using mf::test::fake_launch;
using mf::test::LogRecorder;
using mf::test::process_exists;
using mf::test::RecordingApp;
using mf::test::TempDir;
using mf::test::TimeBudget;
using namespace std::chrono_literals;
using mf::test::test_client;

// Checks every 100 ms; a silent service fails each after `timeout`.
HealthMonitorConfig quick_checks(bool auto_restart = true,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(100)) {
  HealthMonitorConfig health;
  health.check_interval = std::chrono::milliseconds(100);
  health.check_timeout = timeout;
  health.auto_restart = auto_restart;
  return health;
}

TEST(HealthMonitor, ThreeFailedChecksRestartTheService) {
  LogRecorder log;
  TempDir dir;
  auto launch = fake_launch(MF_FAKE_SERVICE, dir.path(), "silent");
  auto client = test_client(launch, quick_checks());
  auto app = RecordingApp::make();
  ASSERT_OK(start_document_service(*client, app));
  const auto first = *client->service_pid();
  spawn_health_monitor(client, app);
  ASSERT_TRUE(eventually([&] { return log.contains("[health-monitor] Restarted successfully"); }));
  const auto second = client->service_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_TRUE(eventually([&] { return !process_exists(first); })) << "the old service is left running";
  EXPECT_TRUE(log.contains("INFO [health-monitor] Started with 0s interval"));
  EXPECT_TRUE(log.contains("DEBUG [health-monitor] Status: Unhealthy"));
  EXPECT_TRUE(log.contains("ERROR [health-monitor] Threshold reached, restarting..."));
  client->stop->store(true);
  EXPECT_TRUE(eventually([&] { return log.contains("INFO [health-monitor] Thread exiting"); }));
}

TEST(HealthMonitor, WithoutAutoRestartFailuresOnlyCount) {
  LogRecorder log;
  TempDir dir;
  auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir.path(), "silent"), quick_checks(false));
  auto app = RecordingApp::make();
  ASSERT_OK(start_document_service(*client, app));
  const auto pid = client->service_pid();
  spawn_health_monitor(client, app);
  ASSERT_TRUE(eventually([&] { return *client->failures.lock() >= 5; }));
  EXPECT_EQ(client->service_pid(), pid);
  EXPECT_FALSE(log.contains("Threshold reached"));
  client->stop->store(true);
  EXPECT_TRUE(eventually([&] { return log.contains("Thread exiting"); }));
}

TEST(HealthMonitor, HealthyChecksKeepTheCountAtZeroAndDegradedOnlyWarns) {
  LogRecorder log;
  TempDir dir;
  auto client =
      test_client(fake_launch(MF_FAKE_SERVICE, dir.path(), "echo", {"FAKE_SERVICE_HEALTH=degraded"}),
                  quick_checks(true, std::chrono::seconds(60)));  // answered checks never time out
  auto app = RecordingApp::make();
  ASSERT_OK(start_document_service(*client, app));
  *client->failures.lock() = 2;
  spawn_health_monitor(client, app);
  ASSERT_TRUE(
      eventually([&] { return log.count("WARN [health-monitor] Server degraded but operational") >= 3; }));
  EXPECT_EQ(*client->failures.lock(), 2u);  // degraded neither counts nor resets
  client->stop->store(true);
  ASSERT_TRUE(eventually([&] { return log.contains("Thread exiting"); }));
}

TEST(HealthMonitor, AFailedRestartIsRetriedAfterTheNextFailedCheck) {
  LogRecorder log;
  TempDir dir;
  ServiceLaunchConfig launch;
  launch.data_dir = dir.path();
  launch.command = std::vector<std::string>{(dir / "no-such-service").string()};
  auto client = test_client(launch, quick_checks());
  spawn_health_monitor(client, RecordingApp::make());
  ASSERT_TRUE(
      eventually([&] { return log.count("ERROR [health-monitor] Restart failed: failed to spawn") >= 2; }));
  EXPECT_TRUE(log.contains("DEBUG [health-monitor] Status: NotRunning"));
  EXPECT_GE(*client->failures.lock(), 3u);
  client->stop->store(true);
  ASSERT_TRUE(eventually([&] { return log.contains("Thread exiting"); }));
}

TEST(HealthMonitor, AHungServiceIsEndedAfterTheGraceWhenReplaced) {
  const TimeBudget budget(480s);  // all the waits together, well inside the time-out of 600 s
  LogRecorder log;
  TempDir dir;
  auto launch = fake_launch(MF_FAKE_SERVICE, dir.path(), "hang", {"FAKE_SERVICE_IGNORE_TERM=1"});
  launch.stop_grace = std::chrono::milliseconds(200);
  launch.kill_grace = std::chrono::milliseconds(200);
  auto client = test_client(launch, quick_checks());
  auto app = RecordingApp::make();
  ASSERT_OK(start_document_service(*client, app));
  const auto first = *client->service_pid();
  spawn_health_monitor(client, app);
  ASSERT_TRUE(eventually([&] { return log.contains("Restarted successfully"); }, budget.left(180s)));
  EXPECT_TRUE(eventually([&] { return !process_exists(first); }, budget.left(180s)));
  EXPECT_TRUE(log.contains("sending SIGKILL"));
  client->stop->store(true);
  ASSERT_TRUE(eventually([&] { return log.contains("Thread exiting"); }, budget.left(180s)));
  // The last one is ended the same way; the test waits for it so that none outlives the test.
  const auto last = client->service_pid();
  ASSERT_OK(stop_document_service(*client));
  if (last) {
    EXPECT_TRUE(eventually([&] { return !process_exists(*last); }, budget.left(180s)));
  }
}

// A service that stopped answering may hold a store's write lock: it is gone before its replacement
// starts, not left running for the stop grace beside it. Each start of the wrapper notes whether
// the services started before it still run, then adds its own process to `starts`: two lines
// there say the replacement's note is written. The note is written a while after the look, as on
// a busy machine, so that a test reading it any earlier fails. A replacement answers at once (the
// stand-in's echo mode) and writes its note beside that, so that the monitor, which runs until the
// test stops it, never judges it hung and kills it before the note is written.
TEST(HealthMonitor, AHungServiceIsGoneBeforeItsReplacementStarts) {
  const TimeBudget budget(480s);  // all the waits together, well inside the time-out of 600 s
  LogRecorder log;
  TempDir dir;
  const auto starts = dir / "starts";
  const auto seen = dir / "seen";
  const auto wrapper = dir / "service";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "notes=''\n"
                         << "for p in $(cat '" << starts.string() << "' 2>/dev/null); do\n"
                         << "  state=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\n"
                         << "  if [ -n \"$state\" ] && [ \"$state\" != Z ]; then notes=\"${notes}alive\n\"; "
                         << "else notes=\"${notes}gone\n\"; fi\n"
                         << "done\n"
                         << "if [ -n \"$notes\" ]; then\n"
                         << "  (sleep 1; printf '%s' \"$notes\" >> '" << seen.string() << "'; echo $$ >> '"
                         << starts.string() << "') &\n"
                         << "  export FAKE_SERVICE_MODE=echo\n"
                         << "else\n"
                         << "  echo $$ >> '" << starts.string() << "'\n"
                         << "fi\n"
                         << "exec '" << MF_FAKE_SERVICE << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto launch = fake_launch(MF_FAKE_SERVICE, dir.path(), "hang", {"FAKE_SERVICE_IGNORE_TERM=1"});
  launch.command = std::vector<std::string>{wrapper.string(), "--server"};
  launch.stop_grace = std::chrono::seconds(30);  // longer than the test: only a kill ends it in time
  auto client = test_client(launch, quick_checks());
  auto app = RecordingApp::make();
  ASSERT_OK(start_document_service(*client, app));
  const auto first = *client->service_pid();
  spawn_health_monitor(client, app);
  ASSERT_TRUE(eventually([&] { return log.contains("Restarted successfully"); }, budget.left(180s)));
  client->stop->store(true);
  ASSERT_TRUE(eventually([&] { return log.contains("Thread exiting"); }, budget.left(180s)));
  ASSERT_TRUE(eventually([&] { return mf::test::read_lines(starts).size() >= 2; }, budget.left(180s)))
      << "the replacement's wrapper did not run";
  EXPECT_EQ(mf::test::read_bytes(seen).substr(0, 5), "gone\n");
  EXPECT_TRUE(log.contains("stopped answering; sending SIGKILL to its group"));
  EXPECT_TRUE(eventually([&] { return !process_exists(first); }, budget.left(180s)));
  // The last one ignores SIGTERM: it is killed here so that none outlives the test.
  const auto last = client->service_pid();
  if (last) ::kill(-*last, SIGKILL);
  ASSERT_OK(stop_document_service(*client));
  if (last) {
    EXPECT_TRUE(eventually([&] { return !process_exists(*last); }, budget.left(180s)));
  }
}

}  // namespace
}  // namespace mf
