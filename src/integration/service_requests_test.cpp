// The four service requests against the fake service: what goes on the wire, time-outs by
// category and size, the use made of the replies, and the health check's outcomes.

#include "integration/service_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "integration/unified_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

using mf::test::eventually;
using mf::test::fake_launch;
using mf::test::read_lines;
using mf::test::RecordingApp;
using mf::test::TempDir;
using mf::test::test_client;

// Each test gets a fresh temp dir that is both the service's data dir and the home of the fake
// service's request log, so settings.json and Embeddings land inside it.
class RequestsTest : public ::testing::Test {
 protected:
  // FAKE_SERVICE_LOG points the fake at requests_, where each received request appears as one JSON
  // line. A failed start is only recorded by EXPECT_OK, and the client is returned either way.
  std::shared_ptr<UnifiedServerClient> start(const std::string& mode, std::vector<std::string> env = {},
                                             HealthMonitorConfig health = {}) {
    env.push_back("FAKE_SERVICE_LOG=" + requests_.string());
    auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir_.path(), mode, std::move(env)), health);
    auto started = start_document_service(*client, RecordingApp::make());
    EXPECT_OK(started);
    return client;
  }

  // The last request line the fake service received.
  nlohmann::json last_request() {
    // The last line is taken because several starts within one test share the log; an empty log
    // gives a null JSON value.
    const auto lines = read_lines(requests_);
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
  }

  TempDir dir_;
  // Declared after dir_ so that it is built from an already constructed dir_, since members
  // initialise in declaration order.
  std::filesystem::path requests_ = dir_ / "requests.log";
};

TEST(ProcessTimeout, ByCategoryAndSize) {
  struct Case {
    const char* category;
    std::optional<std::uintmax_t> size;
    int seconds;
  };
  // Boundaries are strict: 50,000,000 bytes keeps the 90 s document base while 50,000,001 doubles
  // it to 180 s. 100,000,000 is doubled (180 s) and 100,000,001 tripled (270 s). An unknown size
  // keeps the category base.
  const std::vector<Case> cases = {{"presentation", 60'000'000, 360},
                                   {"image", 150'000'000, 360},
                                   {"document", 100'000'000, 180},
                                   {"document", 100'000'001, 270},
                                   {"document", 50'000'000, 90},
                                   {"document", 50'000'001, 180},
                                   {"video", 10, 300},
                                   {"archive", 10, 90},
                                   {"spreadsheet", std::nullopt, 120},
                                   {"presentation", std::nullopt, 180}};
  for (const auto& c : cases) {
    EXPECT_EQ(process_timeout(c.category, c.size).count(), c.seconds)
        << c.category << " " << c.size.value_or(0);
  }
}

TEST(EmbeddingFolder, ByCategory) {
  EXPECT_EQ(embedding_folder_name("document"), "doc_embedding");
  EXPECT_EQ(embedding_folder_name("presentation"), "pres_embedding");
  EXPECT_EQ(embedding_folder_name("image"), "image_embedding");
  EXPECT_EQ(embedding_folder_name("spreadsheet"), "sheet_embedding");
  EXPECT_EQ(embedding_folder_name("video"), "video_embedding");
  // An unmapped category falls through to its own name.
  EXPECT_EQ(embedding_folder_name("archive"), "archive");
}

// The client is built but never started, so every request sees no server. Health is NotRunning and
// cancel succeeds with nothing sent. Process and query both fail with the same text.
TEST_F(RequestsTest, WithoutAChild) {
  auto client = test_client(fake_launch(MF_FAKE_SERVICE, dir_.path(), "echo"));
  EXPECT_EQ(*check_service_health(*client), HealthStatus::NotRunning);
  EXPECT_OK(cancel_directory_request(*client, "12"));
  auto processed = request_process_and_embed(*client, "/x.txt", "document", nlohmann::json::object());
  ASSERT_FALSE(processed.ok());
  EXPECT_EQ(processed.error(), "Server not started");
  auto queried = request_query(*client, dir_.path(), "q", 5);
  ASSERT_FALSE(queried.ok());
  EXPECT_EQ(queried.error(), "Server not started");
}

TEST_F(RequestsTest, ProcessAndEmbedSendsTheSettingsAndTheGivenMetadata) {
  // ocr_mode off is text and is sent; vision_quality 3 is a number, so quality falls back to
  // medium; ocr_lang is unset and stays eng.
  ASSERT_OK(save_settings(
      dir_.path(),
      StoredSettings{
          {}, nlohmann::json{{"ocr_mode", "off"}, {"vision_quality", 3}}, std::nullopt, std::nullopt}));
  auto client = start("echo");
  const auto file = dir_.write("notes.txt", "some words");
  // other is not one of the four copied keys, so it is absent from the line, while directory_id is
  // copied as null.
  const nlohmann::json metadata = {{"extension", "txt"}, {"directory_id", nullptr}, {"other", 1}};
  // archive has no mapped folder, so the request creates and uses Embeddings/archive.
  auto reply = client->process_and_embed(file.string(), "archive", metadata);
  ASSERT_OK(reply);
  const auto outdir = dir_ / "Embeddings" / "archive";
  EXPECT_TRUE(std::filesystem::is_directory(outdir));
  const auto lines = read_lines(requests_);
  ASSERT_EQ(lines.size(), 1u);
  // The id is added by the client, so it is read back from the echoed reply to build the expected
  // line.
  const std::string id = (*reply)["id"];
  // Comparing the whole line also pins key order: nlohmann::json's default object keeps keys
  // sorted alphabetically.
  EXPECT_EQ(lines[0],
            R"({"action":"process_and_embed","category":"archive","directory_id":null,"extension":"txt",)"
            R"("file_path":")" +
                file.string() + R"(","id":")" + id +
                R"(","models":{},"normalize":true,"ocr_lang":"eng","ocr_mode":"off","outdir":")" +
                outdir.string() + R"(","quality":"medium"})");
}

TEST_F(RequestsTest, ProcessAndEmbedDefaultsWithoutSettings) {
  auto client = start("echo");
  // The file does not exist, so no size is known and the time-out stays at the document base; the
  // request is still sent.
  auto reply = request_process_and_embed(*client, "/missing/file.pdf", "document",
                                         {{"mime_type", "application/pdf"}, {"content_hash", "abc"}});
  ASSERT_OK(reply);
  const auto sent = last_request();
  EXPECT_EQ(sent["ocr_mode"], "auto");
  EXPECT_EQ(sent["ocr_lang"], "eng");
  EXPECT_EQ(sent["quality"], "medium");
  EXPECT_EQ(sent["mime_type"], "application/pdf");
  EXPECT_EQ(sent["content_hash"], "abc");
  // extension was not given, so it is left out rather than sent as null.
  EXPECT_FALSE(sent.contains("extension"));
  EXPECT_EQ(sent["outdir"], (dir_ / "Embeddings" / "doc_embedding").string());
}

TEST_F(RequestsTest, QueryRequestAndResults) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::vector<nlohmann::json> results;
  };
  // A results member that is an object rather than an array yields an empty list, not a failure.
  const std::vector<Case> cases = {
      {"rows", {{"success", true}, {"results", {{{"id", 1}}, {{"id", 2}}}}}, {{{"id", 1}}, {{"id", 2}}}},
      {"no results", {{"success", true}}, {}},
      {"results an object", {{"success", true}, {"results", nlohmann::json::object()}}, {}},
  };
  for (const auto& c : cases) {
    // FAKE_SERVICE_REPLIES sets the fake's reply for the query action. Each case starts and stops
    // its own service, but all share one log.
    auto client = start("echo", {"FAKE_SERVICE_REPLIES=" + nlohmann::json{{"query", c.reply}}.dump()});
    auto rows = request_query(*client, dir_ / "Embeddings" / "doc_embedding", "chocolate cake", 20);
    ASSERT_OK(rows) << c.name;
    EXPECT_EQ(*rows, c.results) << c.name;
    ASSERT_OK(stop_document_service(*client));
  }
  // The final log line is the last case's query, whose fields are checked here.
  const auto sent = last_request();
  EXPECT_EQ(sent["action"], "query");
  EXPECT_EQ(sent["engine"], "sqlite");
  EXPECT_EQ(sent["normalize"], true);
  EXPECT_EQ(sent["topK"], 20);
  EXPECT_EQ(sent["query"], "chocolate cake");
  EXPECT_EQ(sent["outdir"], (dir_ / "Embeddings" / "doc_embedding").string());

  auto failing =
      start("echo", {"FAKE_SERVICE_REPLIES=" +
                     nlohmann::json{{"query", {{"success", false}, {"error", "no index"}}}}.dump()});
  // The failing reply's error text becomes the call's failure text.
  auto rows = request_query(*failing, dir_.path(), "q", 1);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "no index");
}

TEST_F(RequestsTest, CancelDirectoryDoesNotWait) {
  // In silent mode the fake never replies, so a cancel that waited for an answer would block here.
  auto client = start("silent");
  ASSERT_OK(cancel_directory_request(*client, "12"));
  std::vector<std::string> lines;
  // The request reaches the log file asynchronously, hence the polling.
  ASSERT_TRUE(eventually([&] { return !(lines = read_lines(requests_)).empty(); }));
  const std::string id = nlohmann::json::parse(lines[0])["id"];
  // Client request ids start with req-.
  EXPECT_EQ(id.rfind("req-", 0), 0u);
  EXPECT_EQ(lines[0], R"({"action":"cancel_directory","directory_id":"12","id":")" + id + "\"}");
}

TEST_F(RequestsTest, HealthOutcomes) {
  struct Case {
    const char* mode;
    std::vector<std::string> env;
    HealthStatus status;
    std::optional<bool> ocr_after;  // the flag after the check, starting from false
  };
  // The Degraded case enables OCR yet the flag stays false, because a non-healthy status returns
  // before the flag is read.
  const std::vector<Case> cases = {
      {"echo", {"FAKE_SERVICE_OCR=true"}, HealthStatus::Healthy, true},
      {"echo", {}, HealthStatus::Healthy, false},
      {"echo", {"FAKE_SERVICE_HEALTH=degraded", "FAKE_SERVICE_OCR=true"}, HealthStatus::Degraded, false},
      {"silent", {}, HealthStatus::Unhealthy, false},
  };
  for (const auto& c : cases) {
    // A silent service is waited for briefly; an answering one as long as a loaded machine needs.
    HealthMonitorConfig quick;
    quick.check_timeout =
        std::string_view(c.mode) == "silent" ? std::chrono::seconds(2) : std::chrono::seconds(60);
    auto client = start(c.mode, c.env, quick);
    auto status = check_service_health(*client);
    ASSERT_OK(status);
    EXPECT_EQ(*status, c.status) << c.mode;
    // Comparing the bool with std::optional<bool> compares against the contained value.
    EXPECT_EQ(client->is_ocr_available(), c.ocr_after) << c.mode;
    ASSERT_OK(stop_document_service(*client));
  }
}

// The OCR flag belongs to the client, not to the process.
TEST_F(RequestsTest, HealthWithoutOcrMemberKeepsTheFlag) {
  auto client = start("echo", {"FAKE_SERVICE_OCR=true"});
  ASSERT_EQ(*check_service_health(*client), HealthStatus::Healthy);
  ASSERT_OK(stop_document_service(*client));
  // A new client over the same data dir starts with the flag false, so it is set by hand below to
  // show that a reply without ocr_available keeps it.
  auto restarted = test_client(fake_launch(MF_FAKE_SERVICE, dir_.path(), "echo"));
  // The flag lives in the client: a later healthy reply without the member leaves it as it was.
  *restarted->ocr_available->lock() = true;
  ASSERT_OK(start_document_service(*restarted, RecordingApp::make()));
  ASSERT_EQ(*check_service_health(*restarted), HealthStatus::Healthy);
  // Still true: the healthy reply carried no ocr_available member.
  EXPECT_TRUE(restarted->is_ocr_available());
}

}  // namespace
}  // namespace mf
