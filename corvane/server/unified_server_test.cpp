// The service binary spoken to over real pipes.

#include "corvane/server/unified_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/line_reader.h"
#include "corvane/config/logging.h"
#include "tests/support/child_service.h"
#include "tests/support/fake_tesseract.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/time_budget.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::ChildService;
using nlohmann::ordered_json;

using mf::test::TempDir;

// Turns one service line into JSON. A missing line (the output ended or the read timed out) is
// recorded as a failure and gives a null value, so the checks after it fail on their comparisons
// instead of parsing an absent string.
ordered_json parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value()) << "no line from the service";
  return line ? ordered_json::parse(*line) : ordered_json();
}

// Each test gets its own log folder and working folder, plus one time budget that the child
// services it starts draw on for their reads.
class ServiceTest : public ::testing::Test {
 protected:
  // Builds the service's environment: logs go to this test's log folder, the models information
  // defaults to an empty string, and the level is DEBUG. Tests change single entries by key.
  std::map<std::string, std::string> env(const std::string& models_info = "") {
    return {{"CORVANE_LOG_DIR", logs_.path().string()},
            {"CORVANE_MODELS_INFO", models_info},
            {"CORVANE_LOG_LEVEL", "DEBUG"}};
  }

  // Starts the service with no models and skips the `ready` and preload lines.
  std::unique_ptr<ChildService> start_ready() {
    // Runs the binary with --server inside the test's working folder. Sharing the budget makes
    // each read count against the test's total wait time.
    auto child = std::make_unique<ChildService>(std::vector<std::string>{CORVANE_BIN, "--server"}, env(),
                                                work_.path().string());
    child->share_budget(budget_);
    // With no models configured, the service writes ready, model_loading and preload_failed in
    // that order. Reading all three keeps every later read_line aligned with a reply.
    const auto ready = parse(child->read_line());
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(parse(child->read_line())["status"], "model_loading");
    EXPECT_EQ(parse(child->read_line())["status"], "preload_failed");
    return child;
  }

  // Temporary folders that belong to the fixture, so every test starts with an empty log file and
  // an empty working folder.
  TempDir logs_;
  TempDir work_;
  // The time of all the waits of one test together, well inside its time-out of 600 s.
  const mf::test::TimeBudget budget_{std::chrono::seconds(480)};
};

// Compares the whole first line as text, so the key order and the ", " and ": " separators are
// checked along with the values. The worker count comes from the same static function the server
// uses, applied to this machine's processor count.
TEST_F(ServiceTest, ReadyLineComesFirstWithPoolSizes) {
  ChildService child({CORVANE_BIN, "--server"}, env(), work_.path().string());
  const auto line = child.read_line();
  ASSERT_TRUE(line);
  const std::string expected_prefix =
      "{\"status\": \"ready\", \"pid\": " + std::to_string(child.pid()) + ", \"indexing_workers\": " +
      std::to_string(UnifiedServer::indexing_workers_for(std::thread::hardware_concurrency())) +
      ", \"model\": {\"embedding_model\": \"BAAI/bge-base-en-v1.5\", \"device\": \"auto\"}}";
  EXPECT_EQ(*line, expected_prefix);
  // The preload fails because the empty models information configures no embedding model; the
  // exact error text is part of the protocol.
  EXPECT_EQ(parse(child.read_line())["status"], "model_loading");
  EXPECT_EQ(parse(child.read_line()), (ordered_json{{"status", "preload_failed"},
                                                    {"error", "No model configured for type: embedding"}}));
  // Closing standard input ends run(), and the process then exits with status 0.
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

// Each pair is processors then expected workers. For 6: 6 / 2 = 3, inside [1, 4], so 3. For 0
// (unknown): 0 / 2 = 0, raised to 1. For 64: 32, capped at 4.
TEST(IndexingWorkers, HalfTheProcessorsBetweenOneAndFour) {
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                            {5, 2}, {6, 3}, {7, 3}, {8, 4}, {64, 4}};
  for (const auto& [cpus, want] : cases) EXPECT_EQ(UnifiedServer::indexing_workers_for(cpus), want) << cpus;
}

// Sends an empty line and a whitespace-only line before "{". Neither gets a reply, so the first
// reply read belongs to the broken "{".
TEST_F(ServiceTest, MalformedLinesGetErrorRepliesAndTheServiceGoesOn) {
  auto child = start_ready();
  child->send("");
  child->send("   \t ");
  child->send("{");
  auto reply = parse(child->read_line());
  EXPECT_EQ(reply["id"], "unknown");
  EXPECT_EQ(reply["success"], false);
  // The error must begin with "Invalid JSON: ", and a reply to a line that never parsed carries no
  // elapsed_ms.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << reply.dump();
  EXPECT_FALSE(reply.contains("elapsed_ms"));

  // A valid object without an action is refused with the id "unknown", even though it gives "r1".
  // The whole reply is compared, key order included.
  child->send(R"({"id": "r1"})");
  reply = parse(child->read_line());
  EXPECT_EQ(reply,
            (ordered_json{{"id", "unknown"}, {"success", false}, {"error", "Missing 'action' field"}}));

  // A well-formed array is not a request object, so it is refused the same way.
  child->send("[1, 2]");
  reply = parse(child->read_line());
  EXPECT_EQ(reply["id"], "unknown");
  EXPECT_EQ(reply["success"], false);

  // An unknown action reaches the handler: the reply echoes the id and ends with elapsed_ms, a
  // string of digits with exactly two decimals followed by "ms". The regex matches the whole raw
  // line.
  child->send(R"({"action": "frobnicate", "id": "r2"})");
  const auto line = child->read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(
          R"(\{"id": "r2", "success": false, "error": "Unknown action: frobnicate", "elapsed_ms": "[0-9]+\.[0-9]{2}ms"\})")))
      << *line;

  // A health request after all those refusals shows that the loop is still serving. Both models
  // report false because none was ever loaded.
  child->send(R"({"action": "health", "id": "h1"})");
  reply = parse(child->read_line());
  EXPECT_EQ(reply["id"], "h1");
  EXPECT_EQ(reply["status"], "healthy");
  EXPECT_EQ(reply["pid"], child->pid());
  EXPECT_EQ(reply["models_loaded"], (ordered_json{{"text_embedder", false}, {"image_model", false}}));
  // After the input closes, no further line may appear, which confirms the blank and whitespace
  // lines produced no output.
  child->close_input();
  EXPECT_EQ(child->read_line(), std::nullopt) << "blank lines must produce no output";
  EXPECT_EQ(child->wait(), 0);
}

// Each of the five members, in turn, gets about 100 KB of nested brackets. Every reply has the id
// "unknown", so the depth limit refuses the line before any member, id included, is read.
TEST_F(ServiceTest, DeeplyNestedMembersGetAnInvalidJsonReplyAndTheServiceGoesOn) {
  auto child = start_ready();
  // About 100 KB of nesting in each member that the loop or the handlers read.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // These are the members that the read loop or the handlers read.
  for (const char* member : {"id", "action", "category", "topK", "target_req_id"}) {
    child->send(R"({"action": "query", "id": "d", "outdir": "/nowhere", "query": "q", ")" +
                std::string(member) + "\": " + deep + "}");
    const auto reply = parse(child->read_line());
    EXPECT_EQ(reply["id"], "unknown") << member;
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << reply.dump();
  }
  // The limit is 512 levels, the request object included.
  const auto nested_id = [](int levels) {
    return R"({"action": "health", "id": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  child->send(nested_id(512));
  EXPECT_EQ(parse(child->read_line())["status"], "healthy");
  child->send(nested_id(513));
  EXPECT_EQ(parse(child->read_line())["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);

  // The service still answers after refusing the over-deep line.
  child->send(R"({"action": "health", "id": "alive"})");
  EXPECT_EQ(parse(child->read_line())["id"], "alive");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// The checks match the raw reply text, because the test's own JSON parser would not keep integers
// this large as integers. The service must write the id back digit for digit.
TEST_F(ServiceTest, IntegerIdsBeyondSixtyFourBitsComeBackAsReceived) {
  auto child = start_ready();
  child->send(R"({"action": "health", "id": 12345678901234567890123})");
  auto line = child->read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"id": 12345678901234567890123, "success": true)")) << *line;

  // A negative id beyond 64 bits is also echoed verbatim, here in a failure reply for an unknown
  // action.
  child->send(R"({"action": "frobnicate", "id": -98765432109876543210})");
  line = child->read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"id": -98765432109876543210, "success": false)")) << *line;

  // The very large target_req_id comes back unchanged as cancelled_req_id.
  child->send(
      R"({"action": "cancel_request", "id": 7, "target_req_id": 340282366920938463463374607431768211456})");
  line = child->read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("cancelled_req_id": 340282366920938463463374607431768211456)"), std::string::npos)
      << *line;

  // Other numbers keep their form.
  child->send(R"({"action": "health", "id": 1.5e3})");
  EXPECT_EQ(parse(child->read_line())["id"], 1500.0);
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// Runs the service twice. With PATH pointing at the fake OCR engine, health reports ocr_available
// true; with a path that does not exist, it reports false.
TEST_F(ServiceTest, HealthTellsWhetherTheOcrEngineIsUsable) {
  mf::test::FakeTesseract fake(mf::test::FakeTesseract::kDrain);
  const std::pair<std::string, bool> cases[] = {{fake.bin().string(), true}, {"/nonexistent", false}};
  for (const auto& [path, available] : cases) {
    auto environment = env();
    environment["PATH"] = path;
    ChildService child({CORVANE_BIN, "--server"}, environment, work_.path().string());
    EXPECT_EQ(parse(child.read_line())["status"], "ready");
    child.send(R"({"action": "health", "id": "h"})");
    ordered_json reply;
    // Skips the start-up status lines, which have a status but no id. The health reply has both,
    // so the loop stops on it.
    do {
      reply = parse(child.read_line());
    } while (reply.contains("status") && !reply.contains("id"));
    // Collects the keys in their written order, so the check below covers both the set of keys and
    // their sequence.
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "success", "status", "pid", "models_loaded",
                                              "ocr_available", "elapsed_ms"}));
    EXPECT_EQ(reply["ocr_available"], available) << path;
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
  }
}

// Runs the binary by hand with descriptors 1 and 2 closed. POSIX gives each new descriptor the
// lowest free number, so files the service opens can take 1 and 2. The checks below show that no
// protocol line or [STARTUP] text lands in the log file.
TEST_F(ServiceTest, StartedWithStandardOutputAndErrorClosedNoProtocolLineReachesTheLog) {
  int in[2];
  // With O_CLOEXEC, the write end is closed in the exec'd service. Otherwise the service would
  // hold its own write end and would never see its input end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::vector<std::string> environment = {"CORVANE_LOG_DIR=" + logs_.path().string(),
                                          "CORVANE_MODELS_INFO=", "PATH=/usr/bin:/bin"};
  // The environment array is built before the fork, so between fork and exec the child only makes
  // system calls.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string work = work_.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(1);
    ::close(2);
    // 126 marks a failed chdir and 127 a failed exec; either one fails the exit-status check
    // below.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execle(CORVANE_BIN, CORVANE_BIN, "--server", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // Writes one request, then closes the write end, which ends the service's input.
  const std::string request = "{\"action\": \"health\", \"id\": \"h\"}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
  // The log must hold the ready message while holding none of the protocol's JSON lines.
  EXPECT_NE(log.find("Server ready, waiting for requests..."), std::string::npos) << log;
  EXPECT_EQ(log.find("\"status\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"healthy\""), std::string::npos) << log;
  EXPECT_EQ(log.find("[STARTUP]"), std::string::npos) << log;
}

// After directory 7 is cancelled, any process_and_embed for it is refused at once: the next line
// is the reply, with no processing status line.
TEST_F(ServiceTest, CancelledDirectoryRefusesLaterRequestsBeforeAnyStatusLine) {
  auto child = start_ready();
  child->send(R"({"action": "cancel_directory", "id": "c1", "directory_id": "7"})");
  auto reply = parse(child->read_line());
  EXPECT_EQ(reply["cancelled_count"], 1);
  EXPECT_EQ(reply["message"],
            "Directory 7 cancellation activated. Processing and DB writes will be skipped.");

  // Each of these forms is read as 7: a number, a string, 7.9 truncated to 7, and a string with
  // spaces around it.
  for (const char* id : {"7", "\"7\"", "7.9", "\" 7 \""}) {
    child->send(
        std::string(
            R"({"action": "process_and_embed", "id": "p", "file_path": "/x.txt", "category": "document", "outdir": "/tmp", "directory_id": )") +
        id + "}");
    reply = parse(child->read_line());
    EXPECT_EQ(reply,
              (ordered_json{{"id", "p"}, {"success", false}, {"error", "Directory 7 has been cancelled"}}))
        << id;
  }

  // Each pair is a directory_id and the start of its error. 0, null and "" count as missing; text
  // that is not a number, and a number too large to convert, are reported as invalid.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("abc")", "Invalid directory_id: abc"},
      {"0", "Missing directory_id"},
      {"null", "Missing directory_id"},
      {R"("")", "Missing directory_id"},
      {"99999999999999999999", "Invalid directory_id: "},
  };
  for (const auto& [value, error] : refusals) {
    child->send(std::string(R"({"action": "cancel_directory", "id": "c2", "directory_id": )") + value + "}");
    reply = parse(child->read_line());
    EXPECT_EQ(reply["success"], false) << value;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(error, 0), 0u) << value << " " << reply.dump();
  }

  // Cancelling a request id that is not running still succeeds and echoes the id. Leaving out
  // target_req_id is an error.
  child->send(R"({"action": "cancel_request", "id": "c3", "target_req_id": "nothing-running"})");
  reply = parse(child->read_line());
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["cancelled_req_id"], "nothing-running");
  child->send(R"({"action": "cancel_request", "id": "c4"})");
  EXPECT_EQ(parse(child->read_line())["error"], "Missing target_req_id");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// Sends 20 process_and_embed and 20 health requests, then closes the input at once. read_all
// gathers every line until the output ends, so everything accepted before the end must still
// finish.
TEST_F(ServiceTest, EndOfInputLetsAcceptedRequestsFinishAndExitsZero) {
  auto child = start_ready();
  for (int i = 0; i < 20; ++i) {
    child->send(R"({"action": "process_and_embed", "id": "p)" + std::to_string(i) +
                R"(", "file_path": "/nonexistent/file.txt", "category": "document", "outdir": "/tmp"})");
    child->send(R"({"action": "health", "id": "h)" + std::to_string(i) + R"("})");
  }
  child->close_input();
  const auto lines = child->read_all();
  EXPECT_EQ(child->wait(), 0);
  int replies = 0, processing = 0, idle = 0;
  for (const auto& l : lines) {
    const auto j = ordered_json::parse(l);
    if (j.contains("id")) ++replies;
    if (j.value("status", "") == "processing") ++processing;
    if (j.value("status", "") == "idle") ++idle;
  }
  // 40 replies: one per request. Each process_and_embed also writes one processing line and one
  // idle line, giving 20 of each.
  EXPECT_EQ(replies, 40);
  EXPECT_EQ(processing, 20);
  EXPECT_EQ(idle, 20);
  // The statistics block is logged at shutdown.
  const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
  EXPECT_NE(log.find("Server Shutting Down"), std::string::npos);
  EXPECT_NE(log.find("Requests by action:"), std::string::npos);
}

// Each case pairs a request line with the id its reply must carry. The id keeps its JSON type
// (number, null, array); only a request with no id gets "unknown". The id is always the reply's
// first key.
TEST_F(ServiceTest, RepliesCarryTheRequestIdAsReceived) {
  auto child = start_ready();
  const std::pair<const char*, ordered_json> cases[] = {
      {R"({"action": "health", "id": 7})", 7},
      {R"({"action": "health", "id": null})", nullptr},
      {R"({"action": "health"})", "unknown"},
      {R"({"action": "frobnicate", "id": 2.5})", 2.5},
      {R"({"action": "cancel_request", "id": ["a"]})", ordered_json::array({"a"})},
      {R"({"action": "process_and_embed", "id": 9, "file_path": "/a", "category": "document"})", 9},
  };
  for (const auto& [line, id] : cases) {
    child->send(line);
    const auto reply = parse(child->read_line());
    ASSERT_TRUE(reply.is_object()) << line;
    EXPECT_EQ(reply.begin().key(), "id") << line;
    EXPECT_EQ(reply["id"], id) << line << " " << reply.dump();
  }

  // The loop's own refusal of a cancelled folder echoes the id as well.
  child->send(R"({"action": "cancel_directory", "id": 1, "directory_id": 4})");
  EXPECT_EQ(parse(child->read_line())["id"], 1);
  child->send(
      R"({"action": "process_and_embed", "id": 12, "file_path": "/a", "category": "document", "outdir": "/tmp", "directory_id": 4})");
  EXPECT_EQ(parse(child->read_line()),
            (ordered_json{{"id", 12}, {"success", false}, {"error", "Directory 4 has been cancelled"}}));
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// Every one of these directory_id values converts to 0, including 0.4, which truncates to 0. None
// of them is refused, so each request runs its full path: processing, idle, then the
// file-not-found reply.
TEST_F(ServiceTest, AFolderIdThatConvertsToZeroIsNeverRefused) {
  auto child = start_ready();
  // The text "0" is a usable id for cancel_directory, but 0 never triggers the cancellation test.
  child->send(R"({"action": "cancel_directory", "id": "c", "directory_id": "0"})");
  EXPECT_EQ(parse(child->read_line())["message"],
            "Directory 0 cancellation activated. Processing and DB writes will be skipped.");
  for (const char* id : {"\"0\"", "0", "null", "0.4"}) {
    child->send(
        std::string(
            R"({"action": "process_and_embed", "id": "p", "file_path": "/nope.txt", "category": "document", "outdir": "/tmp", "directory_id": )") +
        id + "}");
    EXPECT_EQ(parse(child->read_line())["status"], "processing") << id;
    EXPECT_EQ(parse(child->read_line())["status"], "idle") << id;
    EXPECT_EQ(parse(child->read_line())["error"], "File not found: /nope.txt") << id;
  }
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// A missing required member is reported by naming it in quotes. The reply carries elapsed_ms but
// no processing or searching line comes before it.
TEST_F(ServiceTest, MissingMembersFailBeforeAnyStatusLine) {
  auto child = start_ready();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action": "process_and_embed", "id": "p", "file_path": "/a", "category": "document"})",
       "'outdir'"},
      {R"({"action": "process_and_embed", "id": "p", "file_path": "/a", "outdir": "/tmp"})", "'category'"},
      {R"({"action": "query", "id": "q", "query": "x"})", "'outdir'"},
      {R"({"action": "query", "id": "q", "outdir": "/tmp"})", "'query'"},
  };
  for (const auto& [line, error] : cases) {
    child->send(line);
    const auto reply = parse(child->read_line());
    EXPECT_EQ(reply["success"], false) << line;
    EXPECT_EQ(reply["error"], error) << line;
    EXPECT_TRUE(reply.contains("elapsed_ms")) << line;
  }
  child->close_input();
  // Reading past the end shows that no status line was left behind in the output.
  EXPECT_EQ(child->read_line(), std::nullopt) << "no status line for a request missing a member";
  EXPECT_EQ(child->wait(), 0);
}

// Unlike a missing member, a bad max_chars is found after the processing and idle lines. Refused
// values include ones below one, ones that are not whole numbers, non-numbers, and numbers out of
// range.
TEST_F(ServiceTest, MaxCharsBelowOneOrNoWholeNumberGetsAnErrorReply) {
  auto child = start_ready();
  for (const char* value : {"0", "-3", "\"abc\"", "2.5", "null", "1e300", "-1e300", "18446744073709551615"}) {
    child->send(
        std::string(
            R"({"action": "process_and_embed", "id": "m", "file_path": "/a.txt", "category": "document", "outdir": "/tmp", "max_chars": )") +
        value + "}");
    EXPECT_EQ(parse(child->read_line())["status"], "processing") << value;
    EXPECT_EQ(parse(child->read_line())["status"], "idle") << value;
    const auto reply = parse(child->read_line());
    EXPECT_EQ(reply["success"], false) << value;
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Invalid max_chars: ", 0), 0u)
        << value << " " << reply.dump();
  }
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// The lone 0xE9 byte is not valid UTF-8, so the service reads it as U+FFFD, whose UTF-8 form is EF
// BF BD. The next request shows the service continues.
TEST_F(ServiceTest, BytesThatAreNotUtf8AreReadAsReplacementCharactersAndTheServiceGoesOn) {
  auto child = start_ready();
  child->send("{\"action\": \"health\", \"id\": \"caf\xe9\"}");
  EXPECT_EQ(parse(child->read_line())["id"], "caf\xef\xbf\xbd");
  child->send(R"({"action": "health", "id": "h"})");
  EXPECT_EQ(parse(child->read_line())["id"], "h");
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// With the reader's end closed, every write of a reply fails with a broken pipe. Both requests
// fail without any reply reaching the test.
TEST_F(ServiceTest, AWriteToAClosedOutputIsLoggedAndCountedAsAnError) {
  auto child = start_ready();
  child->close_output();
  child->send(R"({"action": "health", "id": "h"})");
  child->send(
      R"({"action": "process_and_embed", "id": "p", "file_path": "/nope.txt", "category": "document", "outdir": "/tmp"})");
  // The statistics are logged as soon as the input ends, and a failed request is counted before its
  // line is logged: once both lines are there, both failures are counted.
  const std::string failed = "| Error processing request: Broken pipe (os error 32)\n";
  std::string log;
  // Polls the log every 10 ms until the failure line appears twice, within the time budget.
  for (;;) {
    log = mf::test::read_bytes(logs_.path() / "corvane.log");
    const auto first = log.find(failed);
    // The second search starts just after the first match, so the same line is not counted twice.
    if (first != std::string::npos && log.find(failed, first + 1) != std::string::npos) break;
    ASSERT_GT(budget_.left().count(), 0) << "both requests never failed:\n" << log;
    usleep(10000);
  }
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
  log = mf::test::read_bytes(logs_.path() / "corvane.log");
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  // Neither reply reached the reader: both count as errors, none as processed.
  EXPECT_NE(log.find("| Total requests processed: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| Total errors: 2\n"), std::string::npos) << log;
}

// A failed request is counted before its failure is logged. The log is a FIFO with room for two
// more lines only: the request's two error lines (the failed reply, then "Error processing
// request") fill it, so the request stops at the next line, the failure of its error reply. The
// input then ends, and the statistics are taken while that request still waits: they must count it.
TEST_F(ServiceTest, AFailedRequestIsCountedBeforeItsErrorIsLogged) {
  const fs::path log_file = logs_.path() / "corvane.log";
  // The log path is turned into a FIFO before the service starts, so the service's log writes
  // block once the pipe is full.
  ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);
  // The read end must be opened first. A non-blocking read open of a FIFO succeeds without a
  // writer, while a non-blocking write-only open fails when no reader exists.
  const int log_in = ::open(log_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log_in, 0);
  int filler = ::open(log_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string log;
  // Reads everything buffered. The loop ends when read returns 0 (no writers left) or -1 (the
  // non-blocking pipe is empty).
  const auto drain = [&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(log_in, chunk, sizeof chunk)) > 0;)
      log.append(chunk, static_cast<std::size_t>(n));
  };
  // The number of bytes waiting in the FIFO, or -1 if the query fails.
  const auto pending = [&] {
    int bytes = 0;
    return ::ioctl(log_in, FIONREAD, &bytes) == 0 ? bytes : -1;
  };

  auto environment = env();
  // INFO keeps debug lines out of the pipe, so only the two planned error lines fit in the space
  // left.
  environment["CORVANE_LOG_LEVEL"] = "INFO";
  ChildService child({CORVANE_BIN, "--server"}, environment, work_.path().string());
  child.share_budget(budget_);
  EXPECT_EQ(parse(child.read_line())["status"], "ready");
  EXPECT_EQ(parse(child.read_line())["status"], "model_loading");
  EXPECT_EQ(parse(child.read_line())["status"], "preload_failed");
  const pid_t pid = child.pid();
  // Without visible thread states, the later futex wait cannot be detected, so the test is
  // skipped.
  if (!mf::test::sleeping_in(pid, pid)) GTEST_SKIP() << "the service's threads cannot be seen in /proc";
  // Every line of the start is logged before the preload_failed line is written.
  drain();
  ASSERT_EQ(pending(), 0);

  // Size of one ERROR line as the logging code formats it, plus one for the newline.
  const auto line_size = [](std::string_view logger, std::string_view message) {
    return log::format_line(0, log::Level::Error, logger, message, {}).size() + 1;
  };
  const std::string broken = "Broken pipe (os error 32)";
  // The exact bytes of the two lines that must still fit: the failed write, then the "Error
  // processing request" line.
  const std::size_t room =
      line_size("corvane.server.protocol", "Failed to write to standard output: " + broken) +
      line_size("corvane.server.unified_server", "Error processing request: " + broken);
  // Fills the pipe to its capacity minus room. Example: capacity 65536 and room 300 give 65236
  // dots, leaving exactly 300 bytes free.
  const int capacity = ::fcntl(log_in, F_GETPIPE_SZ);
  ASSERT_GT(capacity, static_cast<int>(room));
  const std::string fill(static_cast<std::size_t>(capacity) - room, '.');
  ASSERT_EQ(::write(filler, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  ::close(filler);

  // The health reply now fails to write. Its two error lines fill the pipe exactly, and the loop
  // waits until pending() equals the capacity.
  child.close_output();
  child.send(R"({"action": "health", "id": "h"})");
  while (pending() != capacity) {
    ASSERT_GT(budget_.left().count(), 0) << "the two error lines never filled the log";
    usleep(10000);
  }
  // The input ends; the main thread takes the statistics and then waits for the log, which the
  // request's thread holds while it waits to write its third line.
  child.close_input();
  // Waits until the main thread is blocked on a futex, which shows it has reached its shutdown
  // path while the pipe is still full.
  while (!mf::test::waits_on_futex(pid, pid)) {
    ASSERT_GT(budget_.left().count(), 0) << "the service never stopped at its statistics";
    usleep(10000);
  }
  // Drains every 50 ms until the writer hangs up and a drain brings nothing new, or the budget
  // runs out.
  pollfd readable{log_in, POLLIN, 0};
  while (::poll(&readable, 1, 50) >= 0 && budget_.left().count() > 0) {
    const std::size_t before = log.size();
    drain();
    if ((readable.revents & POLLHUP) != 0 && log.size() == before) break;
  }
  ::close(log_in);
  // Removes the filler dots so the searches below see only the service's text.
  if (const auto at = log.find(fill); at != std::string::npos) log.erase(at, fill.size());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_NE(log.find("| Error processing request: " + broken + "\n"), std::string::npos) << log;
  // Although the third line was still blocked when the statistics were taken, the failed request
  // is already counted: 0 processed, 1 error.
  EXPECT_NE(log.find("| Total requests processed: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| Total errors: 1\n"), std::string::npos) << log;
}

// Whether the thread of `task` (a folder under /proc/PID/task) blocks SIGINT.
bool blocks_interrupts(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return true;
}

// An interrupt ends the input and the service exits 0, whichever of its threads the signal reaches:
// the reading thread itself, or another one (a signal sent to the process may be taken by any
// thread, and one taken just before the read begins must end it too).
TEST_F(ServiceTest, AnInterruptEndsTheInputAndTheServiceExitsZero) {
  // The first round signals the main thread; the second signals another thread that leaves SIGINT
  // unblocked.
  for (const bool reader_thread : {true, false}) {
    SCOPED_TRACE(reader_thread ? "to the reading thread" : "to another thread");
    auto child = start_ready();
    // Once a reply came, the read loop (and its interrupt handling) is running.
    child->send(R"({"action": "health", "id": "h"})");
    EXPECT_EQ(parse(child->read_line())["id"], "h");
    pid_t target = child->pid();
    if (!reader_thread) {
      // Of the other threads that do not block SIGINT, the last one listed becomes the target.
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != child->pid() && !blocks_interrupts(task.path())) target = tid;
      }
      ASSERT_NE(target, child->pid()) << "the service runs no other thread";
    }
    // tgkill delivers SIGINT to exactly that thread rather than letting the kernel choose one.
    ASSERT_EQ(::syscall(SYS_tgkill, child->pid(), target, SIGINT), 0);
    // The interrupt ends the input: no further line appears and the process exits 0.
    EXPECT_EQ(child->read_line(), std::nullopt);
    EXPECT_EQ(child->wait(), 0);
    const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
    // Both rounds write to the same log file, so rfind picks this round's interrupt line, and the
    // shutdown line must come after it.
    const auto interrupted = log.rfind("| Received interrupt signal, shutting down...");
    EXPECT_NE(interrupted, std::string::npos) << log;
    EXPECT_NE(log.find("| Server Shutting Down\n", interrupted), std::string::npos) << log;
  }
}

// The file path is normalised: "//tmp//./nope.txt" appears as "/tmp/nope.txt" in the processing
// line and in the error.
TEST_F(ServiceTest, ProcessingAndIdleSurroundTheReplyOfAFailedExtraction) {
  auto child = start_ready();
  child->send(
      R"({"action": "process_and_embed", "id": "p1", "file_path": "//tmp//./nope.txt", "category": "document", "outdir": "/tmp"})");
  EXPECT_EQ(parse(child->read_line()),
            (ordered_json{{"status", "processing"}, {"file", "/tmp/nope.txt"}, {"category", "document"}}));
  EXPECT_EQ(parse(child->read_line()), (ordered_json{{"status", "idle"}}));
  const auto reply = parse(child->read_line());
  EXPECT_EQ(reply["id"], "p1");
  EXPECT_EQ(reply["error"], "File not found: /tmp/nope.txt");

  // A missing file_path is refused before any status line, unlike the unsupported category below,
  // which is only found after processing and idle.
  child->send(R"({"action": "process_and_embed", "id": "p2", "category": "document", "outdir": "/tmp"})");
  EXPECT_EQ(parse(child->read_line())["error"], "'file_path'");
  child->send(
      R"({"action": "process_and_embed", "id": "p3", "file_path": "/a", "category": "video", "outdir": "/tmp"})");
  EXPECT_EQ(parse(child->read_line())["status"], "processing");
  EXPECT_EQ(parse(child->read_line())["status"], "idle");
  EXPECT_EQ(parse(child->read_line())["error"], "Unsupported category: video");
  // A query writes searching and idle, then a failed reply, since no model is configured.
  child->send(R"({"action": "query", "id": "q1", "query": "x", "outdir": "/tmp"})");
  EXPECT_EQ(parse(child->read_line()), (ordered_json{{"status", "searching"}, {"query", "x"}}));
  EXPECT_EQ(parse(child->read_line()), (ordered_json{{"status", "idle"}}));
  const auto q = parse(child->read_line());
  EXPECT_EQ(q["id"], "q1");
  EXPECT_EQ(q["success"], false);
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

// --version writes one line to standard output and exactly two [STARTUP] lines to standard error,
// and creates no log file.
TEST_F(ServiceTest, VersionPrintsOneLineAndStartsNothing) {
  ChildService child({CORVANE_BIN, "--version"}, env(), work_.path().string());
  EXPECT_EQ(child.read_line(), "corvane 0.1.0");
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.wait(), 0);
  const std::string err = child.stderr_text();
  std::istringstream lines(err);
  std::string l1, l2, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, rest);
  EXPECT_EQ(l1.rfind("[STARTUP] Arguments: ['", 0), 0u) << err;
  EXPECT_EQ(l2.rfind("[STARTUP] Parsed args: ", 0), 0u) << err;
  EXPECT_TRUE(rest.empty()) << err;
  EXPECT_FALSE(fs::exists(logs_.path() / "corvane.log"));
}

// Help goes to standard output, with a longer read wait, and lists each option's description. No
// log file is created.
TEST_F(ServiceTest, HelpListsTheOptionsOnStandardOutputAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    ChildService child({CORVANE_BIN, flag}, env(), work_.path().string());
    const auto lines = child.read_all(std::chrono::seconds(120));
    EXPECT_EQ(child.wait(), 0) << flag;
    ASSERT_FALSE(lines.empty()) << flag;
    EXPECT_EQ(lines[0].rfind("usage: corvane", 0), 0u) << lines[0];
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const char* help : {"Show version", "Start unified server", "Config file path", "Verbose logging",
                             "Log level", "Log directory", "JSON string with model information"}) {
      EXPECT_NE(all.find(help), std::string::npos) << help;
    }
    EXPECT_FALSE(fs::exists(logs_.path() / "corvane.log"));
  }
}

// Argument errors exit with 2. A models information string that fails to parse, one that is not an
// object ("[1]"), and a log folder that cannot be made all exit with 1. None of them writes a
// protocol line.
TEST_F(ServiceTest, ExitStatusesForBadStarts) {
  // A log folder below a regular file cannot be made.
  const std::string blocked_logs = (work_.write("plain-file", "x") / "logs").string();
  struct Case {
    std::vector<std::string> args;
    std::string models_info;
    int status;
    std::string stderr_has;
    std::string log_dir = "";
  };
  const Case cases[] = {
      {{"--bogus"}, "", 2, "unrecognized arguments: --bogus"},
      {{"--log-level"}, "", 2, "expected one argument"},
      {{"--server"}, "{", 1, "ERROR: Failed to parse CORVANE_MODELS_INFO: "},
      {{"--server"}, "[1]", 1, "FATAL: Server failed to start: "},
      {{"--server"}, "", 1, "FATAL: Server failed to start: ", blocked_logs},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CORVANE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto e = env(c.models_info);
    if (!c.log_dir.empty()) e["CORVANE_LOG_DIR"] = c.log_dir;
    ChildService child(argv, e, work_.path().string());
    // The 10-second read must time out or reach the end of output without any protocol line.
    EXPECT_EQ(child.read_line(std::chrono::seconds(10)), std::nullopt) << "no protocol line expected";
    EXPECT_EQ(child.wait(), c.status) << c.args[0] << " " << c.models_info;
    EXPECT_NE(child.stderr_text().find(c.stderr_has), std::string::npos) << child.stderr_text();
  }
}

// Even without --server, the binary writes the ready line and serves. The roles are logged in the
// order the JSON gives them, not sorted.
TEST_F(ServiceTest, RolesAreLoggedInTheOrderTheModelsInformationGivesThem) {
  ChildService child({CORVANE_BIN}, env(R"({"vision": {"runtime": "onnx"}, "embedding": {"runtime": "x"}})"),
                     work_.path().string());
  EXPECT_EQ(parse(child.read_line())["status"], "ready");
  child.close_input();
  child.read_all();
  EXPECT_EQ(child.wait(), 0);
  const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
  EXPECT_NE(log.find("Models Info: ['vision', 'embedding']"), std::string::npos) << log;
  EXPECT_NE(log.find("ModelRegistry initialized with models: ['vision', 'embedding']"), std::string::npos);
}

// Each of these options is accepted. The environment still decides the log folder and the DEBUG
// level, and "[]" is logged as an empty models list.
TEST_F(ServiceTest, AcceptedOptionsChangeNothingAndEmptyListMeansNoModels) {
  ChildService child(
      {CORVANE_BIN, "--log-level", "ERROR", "--log-dir=/nonexistent", "--config", "x", "--serv"}, env("[]"),
      work_.path().string());
  EXPECT_EQ(parse(child.read_line())["status"], "ready");
  child.send(R"({"action": "health", "id": "h"})");
  child.close_input();
  child.read_all();
  EXPECT_EQ(child.wait(), 0);
  const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
  EXPECT_NE(log.find("Models Info: []"), std::string::npos);
  EXPECT_NE(log.find("| DEBUG    |"), std::string::npos) << "CORVANE_LOG_LEVEL=DEBUG applies";
}

// --verbose gives DEBUG even though CORVANE_LOG_LEVEL asks for ERROR; the handler's DEBUG start
// line appears with its fixed-width columns.
TEST_F(ServiceTest, VerboseGivesDebugWhateverTheLevelVariableSays) {
  auto e = env();
  e["CORVANE_LOG_LEVEL"] = "ERROR";
  ChildService child({CORVANE_BIN, "--verbose"}, e, work_.path().string());
  EXPECT_EQ(parse(child.read_line())["status"], "ready");
  child.send(R"({"action": "health", "id": "h"})");
  child.close_input();
  child.read_all();
  EXPECT_EQ(child.wait(), 0);
  const std::string log = mf::test::read_bytes(logs_.path() / "corvane.log");
  EXPECT_NE(log.find("| DEBUG    | corvane.server.handlers        | req=h | action=health | elapsed=- | "
                     "Request started: health"),
            std::string::npos)
      << log;
}

// An empty CORVANE_LOG_DIR puts the log at data/logs under the working folder. The unknown level
// name "verbose" falls back to INFO, so no DEBUG line appears.
TEST_F(ServiceTest, LogGoesUnderTheWorkingDirectoryWithoutLogDir) {
  auto e = env();
  e["CORVANE_LOG_DIR"] = "";
  e["CORVANE_LOG_LEVEL"] = "verbose";
  ChildService child({CORVANE_BIN}, e, work_.path().string());
  EXPECT_EQ(parse(child.read_line())["status"], "ready");
  child.close_input();
  child.read_all();
  EXPECT_EQ(child.wait(), 0);
  const std::string log = mf::test::read_bytes(work_.path() / "data" / "logs" / "corvane.log");
  EXPECT_NE(log.find("| INFO     | corvane.server.unified_server  | req=- | action=- | elapsed=- | Server "
                     "ready, waiting for requests..."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("| DEBUG    |"), std::string::npos) << "an unknown level name gives INFO";
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Runs the server in this process over two pipes, with preloading turned off. The fixture model is
// loaded only by the first query, which health shows going from false to true.
TEST(UnifiedServerInProcess, WithoutPreloadNoModelLoadingLineAndTheFirstQueryLoadsTheModel) {
  TempDir dir;
  Settings settings = make_default_settings();
  settings.storage.logs_dir = dir / "logs";
  settings.server.preload_models = false;
  Record info;
  info["embedding"] = {{"id", "bge-tiny"},
                       {"lazy_load", false},
                       {"name", "bge-tiny"},
                       {"path", (fs::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny").string()},
                       {"runtime", "huggingface"}};
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Every request line must be written whole.
  const auto send = [&in](const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  std::vector<ordered_json> seen;
  // Reads the server's output from the pipe, waiting up to 30 seconds for each line.
  common::LineReader lines(out[0]);
  const auto next = [&] {
    seen.push_back(parse(lines.next_line(std::chrono::seconds(30))));
    return seen.back();
  };
  {
    // The server writes its protocol lines to out[1]. run() runs on its own thread so this thread
    // can send requests and read replies.
    UnifiedServer server(settings, info, out[1]);
    std::thread runner([&server, &in] { server.run(in[0]); });
    EXPECT_EQ(next()["status"], "ready");
    send(R"({"action": "health", "id": "h1"})");
    EXPECT_EQ(next()["models_loaded"]["text_embedder"], false) << "nothing loads the model at start";
    send(R"({"action": "query", "id": "q", "query": "x", "outdir": ")" + (dir / "out").string() + "\"}");
    EXPECT_EQ(next()["status"], "searching");
    EXPECT_EQ(next()["status"], "idle");
    EXPECT_EQ(next().value("success", false), true) << seen.back().dump();
    send(R"({"action": "health", "id": "h2"})");
    EXPECT_EQ(next()["models_loaded"]["text_embedder"], true);
    ::close(in[1]);
    runner.join();
  }
  ::close(out[1]);
  while (const auto rest = lines.next_line(std::chrono::seconds(30)))
    seen.push_back(ordered_json::parse(*rest));
  // No line in the entire run is a model_loading line, because nothing preloads.
  for (const auto& line : seen) EXPECT_NE(line.value("status", ""), "model_loading") << line.dump();
  ::close(in[0]);
  ::close(out[0]);
  // Resets the process-wide logging so later tests in this binary do not keep this server's log
  // setup.
  log::setup_logging("WARNING");
}

}  // namespace
}  // namespace corvane
