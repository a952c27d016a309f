// The service client against the fake service: start and environment, request/reply matching,
// time-outs, the status lines and their events, the end of the service's output, and stop.

#include "integration/unified_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/model_manager.h"
#include "tests/support/log_recorder.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using mf::test::eventually;
using mf::test::fake_launch;
using mf::test::ignores_sigterm;
using mf::test::LogRecorder;
using mf::test::process_ended;
using mf::test::process_exists;
using mf::test::read_lines;
using mf::test::RecordingApp;
using mf::test::TempDir;
using mf::test::test_client;

// A request that the fake service answers: the time-out only bounds a reply that never comes, and
// covers a loaded machine many times over.
Result<nlohmann::json> call(UnifiedServerClient& client, nlohmann::json request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  // The read lock is held for the whole call, so a stop (which takes the lock for writing) cannot
  // drop the handle while the request runs; the stop waits until the call returns.
  std::shared_lock lock(client.server_lock);
  // Unlike await_service, this helper never waits for a replacement service: with no stored child
  // it fails at once with "no server".
  if (!client.server) return fail("no server");
  return call_service(*client.server, std::move(request), timeout);
}

// Each test gets a fresh data folder and a recording app that collects the events the readers
// send; start() builds a client that runs the fake service in the given mode.
class FakeServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<UnifiedServerClient> start(const std::string& mode, std::vector<std::string> env = {},
                                             HealthMonitorConfig health = {}) {
    // The launch points the service's folders at this test's data folder, which is why the checks
    // below find hf-cache and logs under dir_.
    auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir_.path(), mode, std::move(env)), health);
    auto started = start_document_service(*client, app_);
    // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void, and
    // this one returns the client.
    EXPECT_OK(started);
    return client;
  }

  TempDir dir_;
  std::shared_ptr<RecordingApp> app_ = RecordingApp::make();
};

TEST_F(FakeServiceTest, StartHandsTheServiceItsEnvironmentAndModelsInformation) {
  // The recorder is made before the start so that it captures the reader's lines from the very
  // first one.
  LogRecorder log;
  ::unsetenv("MARROWFIND_LOG");
  // MARROWFIND_LOG was just unset, so the level handed to the service below falls back to "info".
  auto client = start("dump");
  // The dump line has neither id nor status: the reader logs it as untagged.
  ASSERT_TRUE(eventually([&] { return log.contains("untagged response: {\"argv\""); }));
  // The last matching line is kept and cut at its first brace, which leaves only the JSON dump
  // text.
  std::string dump_line;
  for (const auto& line : log.lines())
    if (line.find("untagged response: ") != std::string::npos) dump_line = line.substr(line.find('{'));
  const auto dump = nlohmann::json::parse(dump_line);
  // The service is run with exactly the configured program followed by "--server" and no other
  // argument.
  EXPECT_EQ(dump["argv"], nlohmann::json({MF_FAKE_SERVICE, "--server"}));
  const auto& env = dump["env"];
  EXPECT_EQ(env["HF_HOME"], (dir_ / "hf-cache").string());
  EXPECT_EQ(env["CORVANE_LOG_DIR"], (dir_ / "logs").string());
  EXPECT_EQ(env["CORVANE_LOG_LEVEL"], "info");
  // Compared after parsing, so key order and spacing in the variable's text do not matter.
  EXPECT_EQ(nlohmann::json::parse(env["CORVANE_MODELS_INFO"].get<std::string>()),
            build_models_info(dir_.path()));
  // The start itself creates the model cache and log folders before spawning the service.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "hf-cache"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs"));
  EXPECT_TRUE(log.contains("INFO [unified-server] Server started successfully"));
  // The service's log file path is the data folder, then logs, then corvane.log.
  EXPECT_TRUE(log.contains("INFO [server-handle] Started. Log: " + (dir_ / "logs" / "corvane.log").string()));
}

// An empty MARROWFIND_LOG is not treated like an unset one: it is passed on empty instead of
// falling back to "info".
TEST_F(FakeServiceTest, AnEmptyLogVariableIsPassedOnEmpty) {
  LogRecorder log;
  ::setenv("MARROWFIND_LOG", "", 1);
  // The service's environment is fixed when it is spawned, so clearing the variable right after
  // the start changes nothing for it and keeps later tests clean.
  auto client = start("dump");
  ::unsetenv("MARROWFIND_LOG");
  ASSERT_TRUE(eventually([&] { return log.contains("untagged response: {\"argv\""); }));
  EXPECT_TRUE(log.contains("\"CORVANE_LOG_LEVEL\":\"\""));
}

TEST(ServiceCommand, DevelopmentModeNeedsExactlyOne) {
  // Only the exact text "1" turns development mode on; "true", "1 " with a trailing space, the
  // empty text and "0" all leave it off.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"true", false}, {"1 ", false}, {"", false}, {"0", false}};
  for (const auto& [value, expected] : cases) {
    ::setenv("MARROWFIND_DEV", value, 1);
    EXPECT_EQ(is_dev_mode(), expected) << '"' << value << '"';
  }
  ::unsetenv("MARROWFIND_DEV");
  // An unset variable counts as off as well.
  EXPECT_FALSE(is_dev_mode());
}

TEST(ServiceCommand, DevelopmentModeRunsTheBuildTreeServiceOrTheNamedOne) {
  ::unsetenv(std::string(kDevServiceVariable).c_str());
  // With the override variable unset, the build tree's service is run and the executable path
  // plays no part in the choice.
  auto built = service_command(true, "/nowhere/marrowfind");
  ASSERT_OK(built);
  EXPECT_EQ(*built, (std::vector<std::string>{MF_CORVANE, "--server"}));
  ::setenv(std::string(kDevServiceVariable).c_str(), "/opt/other/corvane", 1);
  auto named = service_command(true, "/nowhere/marrowfind");
  ::unsetenv(std::string(kDevServiceVariable).c_str());
  ASSERT_OK(named);
  // A named program is run exactly as given, still followed by "--server".
  EXPECT_EQ(*named, (std::vector<std::string>{"/opt/other/corvane", "--server"}));
}

TEST(ServiceCommand, TheServiceBesideTheExecutable) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // A folder named corvane is still chosen, because the lookup only asks whether the name
    // exists; spawning such a folder then fails, as the next test shows.
    bool corvane_is_folder;
    std::string expected;  // file name run, or "" when none is found
  };
  // The short name wins when both files exist; the long target-suffixed name is only the fallback.
  const std::vector<Case> cases = {
      {"only the long name", {"corvane-x86_64-unknown-linux-gnu"}, false, "corvane-x86_64-unknown-linux-gnu"},
      {"both", {"corvane", "corvane-x86_64-unknown-linux-gnu"}, false, "corvane"},
      {"a folder named corvane counts", {}, true, "corvane"},
      {"neither", {}, false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "#!/bin/sh\n");
    if (c.corvane_is_folder) std::filesystem::create_directory(dir / "corvane");
    // The service is looked for in the directory of this executable path, not in the current
    // directory.
    auto command = service_command(false, dir / "marrowfind");
    if (c.expected.empty()) {
      ASSERT_FALSE(command.ok()) << c.name;
      // The failure lists both places looked at, the short name first, each on its own indented
      // line.
      EXPECT_EQ(command.error(), "Sidecar binary not found. Looked for:\n  " + (dir / "corvane").string() +
                                     "\n  " + (dir / "corvane-x86_64-unknown-linux-gnu").string());
    } else {
      ASSERT_OK(command) << c.name;
      EXPECT_EQ(*command, (std::vector<std::string>{(dir / c.expected).string(), "--server"})) << c.name;
    }
  }
  // A bare file name has no directory part, so the lookup fails before any file is looked for.
  auto no_dir = service_command(false, "marrowfind");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "Cannot determine executable directory");
}

TEST_F(FakeServiceTest, ASpawnFailureStoresNothing) {
  TempDir programs;
  std::filesystem::create_directory(programs / "corvane");  // a folder cannot be run
  ServiceLaunchConfig launch;
  launch.data_dir = dir_.path();
  // The folder is given as the explicit command, which skips the lookup, so the failure comes from
  // the spawn itself.
  launch.command = std::vector<std::string>{(programs / "corvane").string(), "--server"};
  auto client = test_client(launch);
  auto started = start_document_service(*client, app_);
  ASSERT_FALSE(started.ok());
  // rfind with position 0 returning 0 is a prefix test on the error text.
  EXPECT_EQ(started.error().rfind("failed to spawn server process: ", 0), 0u) << started.error();
  EXPECT_FALSE(client->service_pid());
}

TEST_F(FakeServiceTest, ASecondStartKeepsTheRunningChild) {
  auto client = start("echo");
  const auto pid = client->service_pid();
  ASSERT_TRUE(pid);
  // The second start succeeds but starts nothing, because a child is already stored.
  ASSERT_OK(start_document_service(*client, app_));
  EXPECT_EQ(client->service_pid(), pid);
}

TEST_F(FakeServiceTest, RepliesReachTheirOwnRequestsFromManyThreads) {
  auto client = start("echo");
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::vector<std::thread> threads;
  // Each thread counts only in its own slot, so no counter is shared between threads.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Replies come back out of order: some answers wait, others overtake them.
        const int delay = (t * 7 + i * 13) % 5 == 0 ? 30 : 0;
        auto reply = call(*client, {{"action", "echo"}, {"thread", t}, {"n", i}, {"delay_ms", delay}});
        // The fake echoes the request it received; matching its thread, n and id against the
        // reply's id shows each reply went to the caller whose id it carries.
        if (!reply || (*reply)["echo"]["thread"] != t || (*reply)["echo"]["n"] != i ||
            (*reply)["id"] != (*reply)["echo"]["id"]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(RequestIds, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  // 4 threads taking 5000 ids each gives 20000 ids in total.
  constexpr int kIds = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) ids[t].push_back(next_request_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i].rfind("req-", 0), 0u);
      // After the "req-" prefix there must be only digits, so stoull below reads the whole number.
      ASSERT_EQ(list[i].find_first_not_of("0123456789", 4), std::string::npos) << list[i];
      if (i > 0) {
        // Ids are compared as numbers, not as text; within each thread every id must be larger
        // than the one before it.
        ASSERT_LT(std::stoull(list[i - 1].substr(4)), std::stoull(list[i].substr(4)));
      }
      all.insert(list[i]);
    }
  }
  // The per-thread checks alone would allow two threads to get the same id; 20000 distinct entries
  // in the set rule that out.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kIds));
}

TEST_F(FakeServiceTest, ReplySuccessRules) {
  auto client = start("echo");
  struct Case {
    nlohmann::json reply;
    std::optional<std::string> error;  // none: the reply is returned
  };
  // Only a JSON true counts as success. Otherwise the error text is passed on even when empty, and
  // a missing or non-string error becomes "unknown error"; the string "true" counts as a failure.
  const std::vector<Case> cases = {
      {{{"success", true}, {"value", 7}}, std::nullopt},
      {{{"success", false}}, "unknown error"},
      {{{"success", false}, {"error", ""}}, ""},
      {{{"success", false}, {"error", "boom"}}, "boom"},
      {{{"success", "true"}, {"error", "text is not true"}}, "text is not true"},
      {{{"success", false}, {"error", 5}}, "unknown error"},
  };
  for (const auto& c : cases) {
    auto reply = call(*client, {{"action", "custom"}, {"reply", c.reply}});
    if (!c.error) {
      ASSERT_OK(reply) << c.reply;
      EXPECT_EQ((*reply)["value"], 7);
      // The reply is returned whole, including the id the client gave its request.
      EXPECT_EQ((*reply)["id"].get<std::string>().rfind("req-", 0), 0u);
    } else {
      ASSERT_FALSE(reply.ok()) << c.reply;
      EXPECT_EQ(reply.error(), *c.error) << c.reply;
    }
  }
}

TEST(ReplyChannelLines, ALineIsParsedByTheCallerThatWaitsForIt) {
  ReplyChannel channel;
  channel.deliver_line(R"({"id": "req-1", "success": true, "record": {"chunks": [1, 2]}})");
  // The first reply stays, whether it came as a line or parsed, so this later deliver is ignored.
  channel.deliver(nlohmann::json{{"id", "later"}});  // the first reply stays
  // closed starts true so the check below shows that wait_for really set it to false.
  bool closed = true;
  const auto reply = channel.wait_for(std::chrono::seconds(60), &closed);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["record"]["chunks"][1], 2);
  EXPECT_FALSE(closed);

  // A reply whose line breaks after its id ends the wait at once, as a time-out would.
  ReplyChannel broken;
  // The cut line fails to parse in wait_for; the wait ends at once even though it allows 60
  // seconds, and closed stays false, which tells it apart from the output ending.
  broken.deliver_line(R"({"id": "req-2", "success": tr)");
  closed = true;
  EXPECT_FALSE(broken.wait_for(std::chrono::seconds(60), &closed).has_value());
  EXPECT_FALSE(closed);
}

TEST_F(FakeServiceTest, LargeRepliesAndSmallOnesReachTheirOwnCallers) {
  auto client = start("echo");
  // 8 << 20 is 8,388,608 characters, a reply large enough to keep the caller busy parsing it.
  const std::string big(8 << 20, 'x');
  auto large = std::async(std::launch::async, [&] {
    return call(*client, {{"action", "custom"}, {"reply", {{"success", true}, {"record", {{"text", big}}}}}});
  });
  // The small request runs while the large one is in flight, and both must reach their own
  // callers.
  auto small = call(*client, {{"action", "custom"}, {"reply", {{"success", true}, {"value", 7}}}});
  ASSERT_OK(small);
  EXPECT_EQ((*small)["value"], 7);
  auto reply = large.get();
  ASSERT_OK(reply);
  EXPECT_EQ((*reply)["record"]["text"].get_ref<const std::string&>().size(), big.size());
}

TEST_F(FakeServiceTest, ATimedOutRequestSendsACancelLine) {
  const auto requests = dir_ / "requests.log";
  // In silent mode the fake never replies; it writes every line it receives to the named file.
  auto client = start("silent", {"FAKE_SERVICE_LOG=" + requests.string()});
  auto reply = call(*client, {{"action", "query"}, {"query", "x"}}, std::chrono::milliseconds(200));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "server timeout");
  std::vector<std::string> lines;
  // Exactly two lines arrive: the request itself and, after the 200 ms time-out, its cancel.
  ASSERT_TRUE(eventually([&] { return (lines = read_lines(requests)).size() == 2; }));
  const auto sent = nlohmann::json::parse(lines[0]);
  const std::string id = sent["id"];
  // The request is sent with its keys in sorted order, which is nlohmann::json's default object
  // order, with the client's id placed among them.
  EXPECT_EQ(lines[0], R"({"action":"query","id":")" + id + R"(","query":"x"})");
  // The cancel gets its own id, "cancel-" followed by the target's id, and names the timed-out
  // request in target_req_id.
  EXPECT_EQ(lines[1],
            R"({"action":"cancel_request","id":"cancel-)" + id + R"(","target_req_id":")" + id + "\"}");
}

TEST_F(FakeServiceTest, RequestsFailAtOnceWhenTheServiceOutputEnds) {
  const auto requests = dir_ / "requests.log";
  HealthMonitorConfig no_restart;
  // The last check needs the dead service to stay stored rather than be replaced, so automatic
  // restart is turned off.
  no_restart.auto_restart = false;
  // In marker mode the fake ends when a request's file path contains the marker text, which the
  // crash request below uses.
  auto client = start("marker", {"FAKE_SERVICE_MARKER=crash-here", "FAKE_SERVICE_LOG=" + requests.string()},
                      no_restart);
  std::vector<std::thread> waiting;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      // The 10-minute delay and the 10-minute time-out mean only the end of the service's output
      // can finish these calls in time.
      auto reply = call(*client, {{"action", "slow"}, {"delay_ms", 600000}}, std::chrono::minutes(10));
      errors[i] = reply ? "answered" : reply.error();
    });
  }
  // Once the three requests have reached the service, make it end.
  ASSERT_TRUE(eventually([&] { return read_lines(requests).size() == 3; }));
  auto crash = call(*client, {{"action", "process_and_embed"}, {"file_path", "/x/crash-here.txt"}},
                    std::chrono::minutes(10));
  for (auto& th : waiting) th.join();
  ASSERT_FALSE(crash.ok());
  EXPECT_EQ(crash.error(), kServiceOutputEnded);
  // Every waiter is released with the output-ended failure, not with a time-out.
  for (const auto& error : errors) EXPECT_EQ(error, kServiceOutputEnded);
  // Later requests to the dead service fail at once too.
  auto later = call(*client, {{"action", "echo"}}, std::chrono::minutes(10));
  ASSERT_FALSE(later.ok());
}

TEST_F(FakeServiceTest, AWriteToAnEndedServiceGivesBrokenPipe) {
  LogRecorder log;
  HealthMonitorConfig no_restart;
  no_restart.auto_restart = false;
  // In exit mode the fake ends by itself soon after it starts.
  auto client = start("exit", {}, no_restart);
  ASSERT_TRUE(eventually([&] { return log.contains("stdout reader thread exited"); }));
  // Holding the read lock keeps the handle stored while the test writes to it.
  std::shared_lock lock(client->server_lock);
  // An exiting process may let go of its output before its input: the write fails for certain only
  // once the process has ended.
  const pid_t pid = client->server->pid();
  ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
  auto written = client->server->write_line("{}\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

// The status lines are written by the fake just before its answer, so they have all been read
// when the answer arrives.
struct StatusCase {
  // name labels the case in failure messages.
  const char* name;
  std::vector<std::string> lines;
  std::vector<nlohmann::json> events;  // server:status payloads in order
  ServiceState final_state;
  std::vector<std::string> log;  // texts some log line must hold
};

// Each case feeds status lines through the fake's emit action and checks the events, the final
// state and the log. Repeated lines send no new event, ready keeps a loading state and sends idle
// once loaded, preload_failed without an error text gets a default reason, and bad or unknown
// lines only log. Empty or numeric ids count as status lines, and blank lines and padding are
// skipped.
TEST_F(FakeServiceTest, StatusLinesSetTheStateAndSendEvents) {
  const nlohmann::json idle = {{"state", "idle"}};
  const nlohmann::json indexing = {{"state", "indexing"}};
  const std::vector<StatusCase> cases = {
      {"two files",
       {R"({"status":"processing"})", R"({"status":"processing"})", R"({"status":"idle"})",
        R"({"status":"idle"})"},
       {indexing, idle},
       ServiceState::idle(),
       {}},
      {"a query",
       {R"({"status":"searching","query":"cats"})", R"({"status":"idle"})"},
       {{{"state", "searching"}, {"query", "cats"}}, idle},
       ServiceState::idle(),
       {}},
      {"a file during a query",
       {R"({"status":"processing"})", R"({"status":"searching"})", R"({"status":"processing"})",
        R"({"status":"idle"})", R"({"status":"idle"})", R"({"status":"idle"})"},
       {indexing, {{"state", "searching"}, {"query", ""}}, indexing, idle},
       ServiceState::idle(),
       {}},
      {"ready while loading",
       {R"({"status":"ready","indexing_workers":2})"},
       {},
       ServiceState::model_loading(),
       {"INFO [unified-server] corvane reports 2 indexing workers"}},
      {"loaded, then ready",
       {R"({"status":"idle"})", R"({"status":"ready"})"},
       {idle, idle},
       ServiceState::idle(),
       {}},
      {"preload failed",
       {R"({"status":"preload_failed"})"},
       {{{"state", "error"}, {"reason", "model preload failed"}}},
       ServiceState::error("model preload failed"),
       {"ERROR [unified-server] preload_failed: model preload failed"}},
      {"preload failed with a reason",
       {R"({"status":"preload_failed","error":"no model"})"},
       {{{"state", "error"}, {"reason", "no model"}}},
       ServiceState::error("no model"),
       {}},
      {"loading again",
       {R"({"status":"idle"})", R"({"status":"model_loading"})"},
       {idle, {{"state", "model_loading"}}},
       ServiceState::model_loading(),
       {}},
      {"unknown status",
       {R"({"status":"done"})"},
       {},
       ServiceState::model_loading(),
       {"WARN [unified-server] status: done"}},
      {"not an object",
       {"[1,2]"},
       {},
       ServiceState::model_loading(),
       {"WARN [unified-server] untagged response: [1,2]"}},
      {"not JSON", {"{oops"}, {}, ServiceState::model_loading(), {"ERROR [unified-server] parse error: "}},
      {"empty or numeric ids are status lines",
       {R"({"id":"","status":"idle"})", R"({"id":5,"status":"processing"})"},
       {idle, indexing},
       ServiceState::indexing(),
       {}},
      {"a reply nobody waits for",
       {R"({"id":"unknown","success":false,"error":"Invalid JSON"})"},
       {},
       ServiceState::model_loading(),
       {}},
      {"blank lines and padding",
       {"", "   ", "  {\"status\":\"idle\"}  \r"},
       {idle},
       ServiceState::idle(),
       {}},
  };
  for (const auto& c : cases) {
    LogRecorder log;
    app_->clear();
    // A fresh client per case starts in model_loading, the default kind, so no case sees another's
    // state.
    auto client = start("echo");
    nlohmann::json lines = c.lines;
    ASSERT_OK(call(*client, {{"action", "emit"}, {"lines", lines}})) << c.name;
    EXPECT_EQ(app_->payloads("server:status"), c.events) << c.name;
    EXPECT_EQ(*client->state->lock(), c.final_state) << c.name;
    for (const auto& text : c.log) EXPECT_TRUE(log.contains(text)) << c.name << ": " << text;
    // Each case's service is stopped before the next one is started.
    ASSERT_OK(stop_document_service(*client));
  }
}

TEST_F(FakeServiceTest, StatusSourceReadsTheState) {
  auto client = start("echo");
  // A fresh service is loading its models, and that still counts as available.
  EXPECT_TRUE(client->is_model_loading());
  EXPECT_TRUE(client->is_available());
  ASSERT_OK(call(*client, {{"action", "emit"}, {"lines", {R"({"status":"searching","query":"q"})"}}}));
  EXPECT_TRUE(client->is_searching());
  EXPECT_EQ(client->current_query(), "q");
  EXPECT_FALSE(client->is_model_loading());
  ASSERT_OK(call(*client, {{"action", "emit"}, {"lines", {R"({"status":"preload_failed"})"}}}));
  // The error state from preload_failed makes the service unavailable; current_query is empty
  // whenever the state is not searching.
  EXPECT_FALSE(client->is_available());
  EXPECT_EQ(client->current_query(), std::nullopt);
}

TEST_F(FakeServiceTest, StopClosesInputSetsIdleAndTheChildIsReaped) {
  LogRecorder log;
  auto client = start("echo");
  const auto pid = *client->service_pid();
  // Events are cleared so that the check below sees only what the stop sent.
  app_->clear();
  ASSERT_OK(stop_document_service(*client));
  EXPECT_FALSE(client->service_pid());
  EXPECT_EQ(*client->state->lock(), ServiceState::idle());
  // The child ends at the end of its input and is reaped (no zombie stays behind).
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
  EXPECT_TRUE(eventually([&] { return log.contains("INFO [unified-server] stdout reader thread exited"); }));
  EXPECT_TRUE(eventually([&] { return log.contains("INFO [unified-server] stderr reader thread exited"); }));
  // The stop sets idle directly and sends no server:status event.
  EXPECT_TRUE(app_->payloads("server:status").empty());
  // A stop without a child succeeds and still sets idle.
  *client->state->lock() = ServiceState::indexing();
  ASSERT_OK(stop_document_service(*client));
  EXPECT_EQ(*client->state->lock(), ServiceState::idle());
}

TEST_F(FakeServiceTest, AStoppedServiceThatHangsIsTerminatedThenKilled) {
  for (const bool ignore_term : {false, true}) {
    LogRecorder log;
    ServiceLaunchConfig launch =
        fake_launch(MF_FAKE_SERVICE, dir_.path(), "hang",
                    {std::string("FAKE_SERVICE_IGNORE_TERM=") + (ignore_term ? "1" : "0")});
    // Short graces keep both cases to well under a second each.
    launch.stop_grace = std::chrono::milliseconds(300);
    launch.kill_grace = std::chrono::milliseconds(300);
    auto client = test_client(launch);
    ASSERT_OK(start_document_service(*client, app_));
    const auto pid = *client->service_pid();
    // On a busy machine the child may not have set its signals yet when the stop's SIGTERM comes.
    if (ignore_term) {
      ASSERT_TRUE(eventually([&] { return ignores_sigterm(pid); }));
    }
    ASSERT_OK(stop_document_service(*client));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "ignore_term " << ignore_term;
    // What this service was sent, in order. A child that takes SIGTERM may still be there to be
    // sent SIGKILL when the machine is slow to end and reap it, but only after SIGTERM; one that
    // ignores SIGTERM is always sent SIGKILL after it.
    const std::string service = "Service " + std::to_string(pid) + " ";
    std::vector<std::string> sent;
    for (const auto& line : log.lines()) {
      if (line.find(service) == std::string::npos) continue;
      if (line.find("sending SIGTERM") != std::string::npos) sent.push_back("SIGTERM");
      if (line.find("sending SIGKILL") != std::string::npos) sent.push_back("SIGKILL");
    }
    const std::vector<std::string> term_then_kill = {"SIGTERM", "SIGKILL"};
    if (ignore_term) {
      EXPECT_EQ(sent, term_then_kill);
    } else {
      EXPECT_TRUE(sent == std::vector<std::string>{"SIGTERM"} || sent == term_then_kill)
          << ::testing::PrintToString(sent);
    }
  }
}

TEST_F(FakeServiceTest, StderrLinesAreLoggedAsWarnings) {
  LogRecorder log;
  TempDir scripts;
  // The script writes a line and then an empty line to standard error, then becomes cat, which
  // stays alive until its input is closed.
  const auto script = scripts.write("noisy.sh", "#!/bin/sh\necho 'first line' >&2\necho >&2\nexec cat\n");
  // owner_all makes the script executable so that it can be run directly as the command.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ServiceLaunchConfig launch;
  launch.data_dir = dir_.path();
  launch.command = std::vector<std::string>{script.string()};
  auto client = test_client(launch);
  ASSERT_OK(start_document_service(*client, app_));
  EXPECT_TRUE(eventually([&] { return log.contains("WARN [unified-server] first line"); }));
  EXPECT_TRUE(eventually([&] {
    const auto lines = log.lines();
    // A whole-line match: an empty standard-error line is logged as the bare prefix, not skipped.
    return std::find(lines.begin(), lines.end(), "WARN [unified-server] ") != lines.end();
  }));
}

}  // namespace
}  // namespace mf

namespace mf {
namespace {

// The server lock prefers writers: once a stop waits for it, new readers wait too, so overlapping
// requests cannot keep the stop out forever.
TEST(ServerLock, AStopIsNotStarvedByOverlappingRequests) {
  TempDir dir;
  auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir.path(), "echo"));
  ASSERT_OK(start_document_service(*client, RecordingApp::make()));
  std::atomic<bool> stopped{false};
  std::atomic<bool> gave_up{false};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> readers_answered{0};
  // Readers give up after 60 seconds, so a starved stop makes the test fail instead of hang.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each thread's requests overlap the others', so some request always holds the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * t));
      bool answered = false;
      while (!stopped.load()) {
        if (std::chrono::steady_clock::now() > give_up_at) {
          gave_up = true;
          return;
        }
        const int now = ++in_flight;
        // The compare-exchange loop raises most_at_once to now; on a failed exchange seen is
        // reloaded, and the loop ends once the stored maximum is at least now.
        for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
        }
        (void)call(*client, {{"action", "slow"}, {"delay_ms", 40}});
        --in_flight;
        // Each reader counts itself once, after its first answered request.
        if (!answered) ++readers_answered;
        answered = true;
      }
    });
  }
  // The stop comes once every reader is in its loop and requests have been seen to overlap.
  EXPECT_TRUE(eventually([&] { return readers_answered.load() == 4 && most_at_once.load() >= 2; }));
  ASSERT_OK(stop_document_service(*client));
  // stopped is set only after the stop returns, so the readers keep requesting throughout it; a
  // starved stop would leave them looping until give_up_at.
  stopped = true;
  for (auto& th : readers) th.join();
  EXPECT_FALSE(gave_up.load()) << "the stop waited until the requests ended";
}

}  // namespace
}  // namespace mf
