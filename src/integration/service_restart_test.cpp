// The service client replacing a service that died: the back-off between restarts, requests that
// wait for the replacement, and a client without automatic restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "tests/support/log_recorder.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using mf::test::eventually;
using mf::test::fake_launch;
using mf::test::LogRecorder;
using mf::test::process_exists;
using mf::test::RecordingApp;
using mf::test::service_end_seen;
using mf::test::TempDir;
using mf::test::test_client;

// The pauses before the restarts of a service that keeps dying, from the client's error lines.
std::vector<long> restart_pauses(const LogRecorder& log) {
  std::vector<long> pauses;
  for (const auto& line : log.lines()) {
    const auto at = line.find("stopped unexpectedly");
    if (line.rfind("ERROR [unified-server] Service ", 0) != 0 || at == std::string::npos) continue;
    const auto in = line.find("restarting in ", at);
    if (in != std::string::npos) pauses.push_back(std::stol(line.substr(in + 14)));
  }
  return pauses;
}

// A service that dies at once is started again and again, each time after a longer pause (up to
// the most), unless it lived past the stable time; a stop ends the restarts.
TEST(ServiceRestart, RepeatedDeathsBackOffUntilTheServiceIsStopped) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stable_after;
    std::vector<long> pauses;
  };
  const std::vector<Case> cases = {
      {"dies at once", std::chrono::seconds(60), {50, 100, 200, 400, 400}},
      {"lived past the stable time", std::chrono::milliseconds(0), {50, 50, 50}},
  };
  for (const auto& c : cases) {
    LogRecorder log;
    TempDir dir;
    auto launch = fake_launch(MF_FAKE_SERVICE, dir.path(), "exit");
    launch.restart_delay = std::chrono::milliseconds(50);
    launch.restart_delay_max = std::chrono::milliseconds(400);
    launch.stable_after = c.stable_after;
    auto client = test_client(launch);
    ASSERT_OK(start_document_service(*client, RecordingApp::make()));
    ASSERT_TRUE(
        eventually([&] { return restart_pauses(log).size() >= c.pauses.size(); }, std::chrono::seconds(60)))
        << c.name;
    ASSERT_OK(stop_document_service(*client));
    const auto pauses = restart_pauses(log);
    ASSERT_GE(pauses.size(), c.pauses.size()) << c.name;
    EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + static_cast<long>(c.pauses.size())),
              c.pauses)
        << c.name;
    EXPECT_TRUE(log.contains("(exit status 3)")) << c.name;
    // Stopped: a start that was due is not made, and no child is left in the slot.
    const auto starts = log.count("[unified-server] Server started successfully");
    ASSERT_OK(stop_document_service(*client));
    EXPECT_FALSE(client->service_pid()) << c.name;
    EXPECT_EQ(log.count("[unified-server] Server started successfully"), starts) << c.name;
  }
}

// A service that died leaves the state `error` with the reason (sent to the window) until a new
// service says it is ready: one that keeps dying keeps it there, one whose successor gets ready
// clears it.
TEST(ServiceRestart, UntilANewServiceIsReadyTheStateSaysWhyNothingCanBeAnswered) {
  TempDir dir;
  const auto script = dir / "ready.txt";
  test::write_bytes(script, "{\"status\": \"ready\"}\n");
  struct Case {
    const char* name;
    std::string mode;
    bool kill_first;     // the service is killed once it runs
    std::string reason;  // words of the error's reason
    bool cleared;        // a successor's `ready` ends the error
  };
  const std::vector<Case> cases = {
      {"ends at once every time", "exit", false, "(exit status 3)", false},
      {"killed once, its successor gets ready", "script", true, "(killed by signal 9)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    auto launch =
        fake_launch(MF_FAKE_SERVICE, dir.path(), c.mode, {"FAKE_SERVICE_SCRIPT=" + script.string()});
    launch.restart_delay = std::chrono::milliseconds(50);
    launch.restart_delay_max = std::chrono::milliseconds(200);
    auto client = test_client(launch);
    auto app = RecordingApp::make();
    ASSERT_OK(start_document_service(*client, app));
    if (c.kill_first) {
      ASSERT_EQ(::kill(*client->service_pid(), SIGKILL), 0);
    }
    const auto is_error = [](const nlohmann::json& p) { return p.value("state", "") == "error"; };
    ASSERT_TRUE(app->wait_until(
        [&](const auto& events) {
          return std::any_of(events.begin(), events.end(),
                             [&](const auto& e) { return e.name == "server:status" && is_error(e.payload); });
        },
        std::chrono::seconds(60)));
    const auto states = app->payloads("server:status");
    const auto error = *std::find_if(states.begin(), states.end(), is_error);
    EXPECT_NE(error.value("reason", "").find("the document service stopped " + c.reason), std::string::npos)
        << error;
    if (c.cleared) {
      ASSERT_TRUE(eventually([&] { return client->is_available(); }));
      EXPECT_EQ(client->state->lock()->kind, ServiceState::Kind::Idle);
    } else {
      // Still down after more restarts, with the reason to give.
      ASSERT_TRUE(eventually([&] { return log.count("stopped unexpectedly") >= 3; }));
      EXPECT_FALSE(client->is_available());
      EXPECT_NE(client->unavailable_reason().find(c.reason), std::string::npos)
          << client->unavailable_reason();
    }
    ASSERT_OK(stop_document_service(*client));
  }
}

// A request for a file made while the service is dead or being replaced waits for the new one
// instead of failing.
TEST(ServiceRestart, AFileRequestWaitsForTheReplacementOfADeadService) {
  LogRecorder log;
  TempDir dir;
  auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir.path(), "echo"));
  ASSERT_OK(start_document_service(*client, RecordingApp::make()));
  const auto first = *client->service_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return service_end_seen(*client, first); }));
  auto reply = client->process_and_embed((dir / "a.txt").string(), "document", nlohmann::json::object());
  ASSERT_OK(reply);
  const auto second = client->service_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_TRUE(log.contains("(killed by signal 9)"));
  EXPECT_EQ(log.count("stopped unexpectedly"), 1u);
  ASSERT_OK(stop_document_service(*client));
}

// Without automatic restarts a dead service stays in the slot, as before.
TEST(ServiceRestart, WithoutAutoRestartADeadServiceIsLeftAsItIs) {
  LogRecorder log;
  TempDir dir;
  HealthMonitorConfig health;
  health.auto_restart = false;
  auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir.path(), "exit"), health);
  ASSERT_OK(start_document_service(*client, RecordingApp::make()));
  const auto pid = *client->service_pid();
  ASSERT_TRUE(eventually([&] { return service_end_seen(*client, pid); }));
  auto reply = client->process_and_embed((dir / "a.txt").string(), "document", nlohmann::json::object());
  EXPECT_FALSE(reply.ok());
  EXPECT_FALSE(log.contains("stopped unexpectedly"));
  EXPECT_EQ(client->service_pid(), pid);
}

}  // namespace
}  // namespace mf
