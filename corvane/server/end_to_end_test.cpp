// Files indexed and found through the real service binary with the tiny bag-of-words model.

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/child_service.h"
#include "tests/support/fake_tesseract.h"
#include "tests/support/fixtures.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"
#include "tests/support/watchdog.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::ChildService;
using nlohmann::ordered_json;

// The fixture root comes from a compile-time definition.
const fs::path kFixtures = MF_FIXTURE_DIR;

// The model description is handed to the service through CORVANE_MODELS_INFO. ordered_json keeps
// the keys in the order they are set here.
std::string models_info() {
  ordered_json info;
  info["embedding"] = {{"id", "bge-tiny"},
                       {"lazy_load", false},
                       {"name", "bge-tiny"},
                       {"path", (kFixtures / "models/embedding/bge-tiny").string()},
                       {"runtime", "huggingface"}};
  return info.dump();
}

// A minimal word-processor document holding one paragraph.
void write_docx(const fs::path& path, const std::string& paragraph) {
  int err = 0;
  // ZIP_TRUNCATE replaces any file already at `path`, so each call writes a fresh archive.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(zip, nullptr);
  // The static string is built once and shared by every document this helper writes.
  static std::string content_types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
      R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  const std::string document =
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:body><w:p><w:r><w:t>)" +
      paragraph + R"(</w:t></w:r></w:p></w:body></w:document>)";
  const auto add = [&](const char* name, const std::string& data) {
    // libzip takes over the malloc'd copy, because the final argument of zip_source_buffer is 1
    // and the buffer is freed by libzip.
    char* copy = static_cast<char*>(malloc(data.size()));
    memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(zip, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(zip, name, src, ZIP_FL_OVERWRITE), 0);
  };
  add("[Content_Types].xml", content_types);
  add("word/document.xml", document);
  // The archive reaches the disk only at zip_close, so a failure there means no file was written.
  ASSERT_EQ(zip_close(zip), 0);
}

class EndToEnd : public ::testing::Test {
 protected:
  // Launches the service binary in server mode, with the per-test work directory as its working
  // directory and log location. It waits for the three start-up status lines, ready, model_loading
  // and idle, in that order before any request is sent.
  std::unique_ptr<ChildService> start() {
    auto child = std::make_unique<ChildService>(
        std::vector<std::string>{CORVANE_BIN, "--server"},
        std::map<std::string, std::string>{{"CORVANE_LOG_DIR", (work_.path() / "logs").string()},
                                           {"CORVANE_MODELS_INFO", models_info()}},
        work_.path().string());
    // Lets the child's line reads draw on the test's single time budget.
    child->share_budget(budget_);
    // A missing line becomes "{}", so the status check fails as an expectation instead of the
    // parse throwing.
    EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "ready");
    EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "model_loading");
    EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "idle");
    return child;
  }

  // `extra` must be raw JSON members. The compact dump ends in "}", which is cut off so they can
  // be appended. This lets tests send values of any type, such as "ocr_threshold": [1].
  static std::string process_line(const std::string& id, const fs::path& file, const std::string& outdir,
                                  const std::string& extra = "") {
    ordered_json req = {{"action", "process_and_embed"}, {"id", id},         {"file_path", file.string()},
                        {"category", "document"},        {"outdir", outdir}, {"directory_id", 3}};
    std::string line = req.dump();
    if (!extra.empty()) line = line.substr(0, line.size() - 1) + ", " + extra + "}";
    return line;
  }

  // Sends one process_and_embed and returns its reply after checking processing, idle, reply.
  static ordered_json index_file(ChildService& child, const std::string& id, const fs::path& file,
                                 const std::string& outdir) {
    // A process request answers in a fixed order: a processing status, then idle, then the reply
    // itself.
    child.send(process_line(id, file, outdir));
    const auto processing = ordered_json::parse(child.read_line().value_or("{}"));
    EXPECT_EQ(processing.value("status", ""), "processing") << file;
    EXPECT_EQ(ordered_json::parse(child.read_line().value_or("{}")), (ordered_json{{"status", "idle"}}))
        << file;
    return ordered_json::parse(child.read_line().value_or("{}"));
  }

  // Sends `request` and returns its reply (no status lines expected).
  static ordered_json call(ChildService& child, const ordered_json& request) {
    child.send(request.dump());
    // Only for actions that answer with the reply alone and no status lines first.
    return ordered_json::parse(child.read_line().value_or("{}"));
  }

  std::string log_text() const { return mf::test::read_bytes(work_.path() / "logs" / "corvane.log"); }

  // Each query asks for at most three results. The searching and idle statuses come before the
  // reply.
  static ordered_json query(ChildService& child, const std::string& text, const std::string& outdir) {
    child.send(
        ordered_json({{"action", "query"}, {"id", "q"}, {"query", text}, {"outdir", outdir}, {"topK", 3}})
            .dump());
    EXPECT_EQ(ordered_json::parse(child.read_line().value_or("{}")).value("status", ""), "searching");
    EXPECT_EQ(ordered_json::parse(child.read_line().value_or("{}")).value("status", ""), "idle");
    return ordered_json::parse(child.read_line().value_or("{}"));
  }

  // A fresh directory per test for the logs, the stores and the child's working directory.
  mf::test::TempDir work_;
  // The time of all the waits of one test together, well inside its time-out of 600 s.
  const mf::test::TimeBudget budget_{std::chrono::seconds(480)};
};

// Text, Markdown, HTML, RTF and a generated DOCX are indexed through one child, then each is
// sought by words only it contains.
TEST_F(EndToEnd, DocumentsOfFiveFormatsAreIndexedAndTheMatchingOneIsFoundFirst) {
  mf::test::TempDir docs;
  const std::string outdir = (work_.path() / "Embeddings" / "doc_embedding").string();
  const auto recipe =
      docs.write("recipe.txt", "chocolate cake recipe with butter and sugar, flour and eggs in the oven\n");
  const auto report =
      docs.write("report.md", "# Quarterly revenue report\n\nprofit and sales growth for the board\n");
  const auto hiking =
      docs.write("hiking.html",
                 "<html><head><style>p{}</style></head><body><p>hiking trail along the mountain river</p>"
                 "<script>var forest = 1;</script></body></html>");
  const auto invoice =
      docs.write("invoice.rtf", "{\\rtf1\\ansi {\\b invoice} payment amount due to the bank}");
  const auto lease = docs.path() / "lease.docx";
  write_docx(lease, "lease agreement between tenant and landlord, rent and signature");

  auto child = start();
  std::int64_t item = 0;
  // Each newly indexed file gets a larger item id than the one before.
  for (const auto& file : {recipe, report, hiking, invoice, lease}) {
    const auto reply = index_file(*child, "p-" + file.filename().string(), file, outdir);
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    std::vector<std::string> keys;
    // The key order is checked too: the ordered_json parse keeps the order in which the service
    // wrote the keys.
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "success", "item_id", "embedding_dim", "record",
                                              "elapsed_ms"}));
    EXPECT_EQ(reply["embedding_dim"], 768);
    EXPECT_GT(reply["item_id"].get<std::int64_t>(), item);
    item = reply["item_id"];
    EXPECT_EQ(reply["record"]["fullPath"], file.string());
  }

  // Broken, empty and bomb files each fail their own request only.
  const std::pair<fs::path, std::string> failures[] = {
      {kFixtures / "documents/broken.docx", "No text to embed"},
      {kFixtures / "documents/bomb.docx", "No text to embed"},
      {kFixtures / "documents/empty.txt", "Empty file: " + (kFixtures / "documents/empty.txt").string()},
  };
  // Each bad file fails only its own request. The next one is processed normally by the same
  // child.
  for (const auto& [file, error] : failures) {
    const auto reply = index_file(*child, "bad", file, outdir);
    EXPECT_EQ(reply.value("success", true), false) << file;
    EXPECT_EQ(reply.value("error", ""), error) << file;
  }

  // Each query shares its words with exactly one indexed file, which must rank first.
  const std::pair<const char*, fs::path> searches[] = {
      {"recipe for a chocolate cake", recipe},
      {"mountain river hiking", hiking},
      {"tenant rent lease", lease},
      {"quarterly revenue", report},
      {"bank payment", invoice},
  };
  for (const auto& [text, expected] : searches) {
    const auto reply = query(*child, text, outdir);
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    EXPECT_EQ(reply["engineUsed"], "sqlite");
    ASSERT_EQ(reply["results"].size(), 3u) << text;
    const auto& best = reply["results"][0];
    EXPECT_EQ(best["fullPath"], expected.string()) << text;
    EXPECT_EQ(best["name"], expected.filename().string());
    EXPECT_TRUE(best["summary"].is_string() && !best["summary"].get<std::string>().empty());
    EXPECT_TRUE(best["metadata"].is_object());
    // Scores arrive in non-increasing order.
    EXPECT_GE(best["score"].get<double>(), reply["results"][1]["score"].get<double>());
  }
  // The HTML file's script contains "forest", and that word must not appear in its stored summary.
  const auto html_hit =
      query(*child, "mountain river hiking", outdir)["results"][0]["summary"].get<std::string>();
  EXPECT_EQ(html_hit.find("forest"), std::string::npos) << "script text is no document text";

  // A file indexed again keeps its row.
  const auto again = index_file(*child, "again", recipe, outdir);
  EXPECT_EQ(again.value("success", false), true);
  // Closing the service's input ends its request loop. The rest of its output is drained before
  // its exit status of 0 is checked.
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, RequestTextWithNulBytesNeverReachesAnotherFileOrStore) {
  mf::test::TempDir docs;
  const auto recipe = docs.write("recipe.txt", "chocolate cake recipe with butter and sugar\n");
  docs.write("other.txt", "a different file\n");
  const std::string outdir = (work_.path() / "out").string();
  auto child = start();

  // The path is cut nowhere: there is no file of that name.
  const std::string with_nul = recipe.string() + std::string("\0other.txt", 10);
  child->send(process_line("nul", with_nul, outdir));
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "processing");
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "idle");
  const auto reply = ordered_json::parse(child->read_line().value_or("{}"));
  EXPECT_EQ(reply.value("success", true), false);
  // The NUL shows up in the error as a backslash followed by 0, and the path is not cut at it.
  EXPECT_EQ(reply.value("error", ""), "File not found: " + recipe.string() + "\\0other.txt");
  // The failed request stored nothing, so not even the store file was created.
  EXPECT_FALSE(fs::exists(fs::path(outdir) / "embeddings.db")) << "nothing stored";

  // A category folder with a NUL byte would open another folder's store.
  const std::string outdir_with_nul = outdir + std::string("\0elsewhere", 10);
  child->send(process_line("nul-out", recipe, outdir_with_nul));
  // An invalid outdir is refused before processing starts: the reply is the next line, with no
  // status lines before it.
  auto refused = ordered_json::parse(child->read_line().value_or("{}"));
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", "").rfind("Invalid outdir: ", 0), 0u) << refused.dump();
  refused = call(*child, {{"action", "query"}, {"id", "q"}, {"query", "cake"}, {"outdir", outdir_with_nul}});
  EXPECT_EQ(refused.value("error", "").rfind("Invalid outdir: ", 0), 0u) << refused.dump();
  // Neither refused request created the folder.
  EXPECT_FALSE(fs::exists(outdir));
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, AnyOcrThresholdIsAcceptedAndLeadingDoubleSeparatorsNameTheSameFile) {
  mf::test::TempDir docs;
  const auto recipe = docs.write("recipe.txt", "chocolate cake recipe with butter and sugar\n");
  const std::string outdir = (work_.path() / "out").string();
  auto child = start();
  std::set<std::int64_t> items;
  // Null, a string, values beyond the usual range and an array are all accepted as the threshold,
  // and each request succeeds.
  for (const char* threshold : {"null", "\"abc\"", "1.5", "200", "[1]"}) {
    child->send(process_line("t", recipe, outdir, std::string("\"ocr_threshold\": ") + threshold));
    EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "processing");
    EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "idle");
    const auto reply = ordered_json::parse(child->read_line().value_or("{}"));
    EXPECT_EQ(reply.value("success", false), true) << threshold << " " << reply.dump();
    // All five requests index the same file, so they should all report the same item id.
    if (reply.contains("item_id")) items.insert(reply["item_id"].get<std::int64_t>());
  }
  // "//tmp/x" and "/tmp/x" are one file: one row, one path in the status line and the record.
  child->send(process_line("slashes", "/" + recipe.string(), "/" + outdir));
  const auto processing = ordered_json::parse(child->read_line().value_or("{}"));
  EXPECT_EQ(processing.value("file", ""), recipe.string());
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "idle");
  const auto reply = ordered_json::parse(child->read_line().value_or("{}"));
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  EXPECT_EQ(reply["record"]["fullPath"], recipe.string());
  items.insert(reply["item_id"].get<std::int64_t>());
  // Six requests over two path spellings produced one item id.
  EXPECT_EQ(items.size(), 1u);
  mf::test::RawDb db(fs::path(outdir) / "embeddings.db");
  // Checked in the file directly, through a raw connection.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM items"), "1");
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, QueriesAreAnsweredWhileAnOcrRunsAndCancellingItSkipsTheWrite) {
  // The page's recognition ends only once the cancellation has been taken, so the scanned PDF keeps
  // an indexing thread busy for as long as the test needs; the watchdog ends it if that never comes.
  mf::test::FakeTesseract fake(
      "cat > /dev/null; while [ ! -e \"$D/release\" ]; do sleep 0.01; done; printf 'chocolate cake'");
  // Writes the empty release file into the fake's directory.
  const auto release = [&] { std::ofstream(fake.dir() / "release") << ""; };
  // After 120 s the watchdog writes the release file itself, so a stuck exchange still ends.
  mf::test::Watchdog watchdog(std::chrono::seconds(120), release);
  const std::string outdir = (work_.path() / "out").string();
  auto child = start();
  child->send(process_line("ocr-1", kFixtures / "pdf/scan_1p.pdf", outdir, R"("ocr_mode": "auto")"));
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("status", ""), "processing");
  // The reply to health arrives while the OCR thread is still blocked, before any idle status.
  child->send(R"({"action": "health", "id": "h1"})");
  const auto health = ordered_json::parse(child->read_line().value_or("{}"));
  EXPECT_EQ(health.value("id", ""), "h1") << "health must not wait behind the OCR";
  EXPECT_EQ(health["models_loaded"]["text_embedder"], true);

  // The cancel is acknowledged first. Only then is recognition released, and it finishes into a
  // skipped reply rather than a stored row.
  child->send(R"({"action": "cancel_request", "id": "c1", "target_req_id": "ocr-1"})");
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")).value("id", ""), "c1");
  release();
  EXPECT_EQ(ordered_json::parse(child->read_line().value_or("{}")), (ordered_json{{"status", "idle"}}));
  const std::string reply = child->read_line().value_or("");
  // The raw reply line carries a space after every colon and comma. The later test checks a
  // re-dumped reply, where those spaces are gone.
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(
          R"(\{"id": "ocr-1", "success": true, "skipped": true, "reason": "cancelled", "elapsed_ms": "[0-9.]+ms"\})")))
      << reply;
  // The cancelled request wrote no store file at all.
  EXPECT_FALSE(fs::exists(fs::path(outdir) / "embeddings.db"));
  watchdog.disarm();
  // A fired watchdog would mean the release came from the time-out, not from this test.
  EXPECT_FALSE(watchdog.fired()) << "the recognition was let go by the watchdog";

  // The same file runs to its end once nothing cancels it, and is then found.
  child->send(process_line("ocr-2", kFixtures / "pdf/scan_1p.pdf", outdir, R"("ocr_mode": "auto")"));
  // The processing and idle status lines are skipped unchecked.
  child->read_line();
  child->read_line();
  const auto stored = ordered_json::parse(child->read_line().value_or("{}"));
  EXPECT_EQ(stored.value("success", false), true) << stored.dump();
  // One page, from the one-page scanned fixture.
  EXPECT_EQ(stored["record"]["pageCount"], 1);
  const auto found = query(*child, "cake", outdir);
  ASSERT_EQ(found["results"].size(), 1u);
  // The summary is the fake recognizer's output.
  EXPECT_EQ(found["results"][0]["summary"], "chocolate cake");
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

// A cancel taken for a request, at any time before its row is written (here even before it starts,
// so that it reaches the write with nothing else to stop it), keeps the row out of the store: the
// request is answered as skipped. The mark ends with the request, so the same file sent again with
// the same id is stored.
TEST_F(EndToEnd, ACancelledRequestStoresNothing) {
  const mf::test::TempDir docs;
  const auto recipe = docs.write("recipe.txt", "recipe for a chocolate cake with butter and sugar");
  const std::string outdir = (work_.path() / "out").string();
  auto child = start();
  // Cancelling an id not yet seen still succeeds.
  const auto cancelled = call(*child, {{"action", "cancel_request"}, {"id", "c1"}, {"target_req_id", "doc"}});
  EXPECT_EQ(cancelled.value("success", false), true) << cancelled.dump();
  // Re-dumped after parsing, so the regex expects the compact separators without spaces.
  const std::string skipped = index_file(*child, "doc", recipe, outdir).dump();
  EXPECT_TRUE(std::regex_match(
      skipped,
      std::regex(
          R"(\{"id":"doc","success":true,"skipped":true,"reason":"cancelled","elapsed_ms":"[0-9.]+ms"\})")))
      << skipped;
  // Nothing was stored, so the query finds nothing.
  EXPECT_TRUE(query(*child, "chocolate cake", outdir)["results"].empty());
  // The same id sent again is stored, because the earlier mark ended with its request.
  const auto stored = index_file(*child, "doc", recipe, outdir);
  EXPECT_EQ(stored.value("success", false), true) << stored.dump();
  EXPECT_EQ(query(*child, "chocolate cake", outdir)["results"].size(), 1u);
}

TEST_F(EndToEnd, OneFolderWrittenInSeveralFormsIsOneCachedIndex) {
  mf::test::TempDir docs;
  const auto note = docs.write("note.txt", "violet tulips in the spring garden\n");
  const std::string folder = (work_.path() / "cache_out").string();
  auto child = start();

  // A folder without a store yet: the store is created empty and the query finds nothing.
  const auto empty = query(*child, "tulips", folder + "/");
  // A query on a folder with no store yet succeeds with an empty array and leaves an empty store
  // behind.
  EXPECT_EQ(empty.value("success", false), true) << empty.dump();
  EXPECT_EQ(empty["results"], ordered_json::array());
  EXPECT_TRUE(fs::exists(fs::path(folder) / "embeddings.db"));
  EXPECT_EQ(query(*child, "tulips", folder)["results"], ordered_json::array());
  // Three spellings of one folder: a trailing separator, the plain path, and a path through "."
  // with a trailing separator.
  EXPECT_EQ(query(*child, "tulips", (work_.path() / "." / "cache_out" / "").string())["results"],
            ordered_json::array());

  // A write through another form of the folder drops the one cached entry, and the next query sees it.
  const auto stored = index_file(*child, "p", note, (work_.path() / "cache_out//").string());
  ASSERT_EQ(stored.value("success", false), true) << stored.dump();
  const auto found = query(*child, "tulips", folder + "//");
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["fullPath"], note.string());
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);

  // Only the index manager's lines are kept. Each one keeps just its message, the text after the
  // last " | ".
  const std::string log = log_text();
  std::vector<std::string> cache_lines;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("| corvane.search.index_manager ");
    if (at != std::string::npos) cache_lines.push_back(line.substr(line.rfind(" | ") + 3));
  }
  // The three spellings share one cache entry: it is cached once, dropped by the write, then
  // cached again by the next query. Each time the folder is logged in its plain form.
  EXPECT_EQ(cache_lines,
            (std::vector<std::string>{"Cached new index: " + folder, "Invalidated index: " + folder,
                                      "Cached new index: " + folder}))
      << log;
}

TEST_F(EndToEnd, HealthReportsTheLoadedModelUntilTheCachesAreCleared) {
  auto child = start();
  EXPECT_EQ(call(*child, {{"action", "health"}, {"id", "h1"}})["models_loaded"],
            (ordered_json{{"text_embedder", true}, {"image_model", false}}));
  const auto cleared = call(*child, {{"action", "clear_cache"}, {"id", "c"}});
  std::vector<std::string> keys;
  for (auto it = cleared.begin(); it != cleared.end(); ++it) keys.push_back(it.key());
  // The reply to clear_cache has exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "success", "message", "elapsed_ms"}));
  EXPECT_EQ(cleared["message"], "Caches cleared");
  EXPECT_EQ(call(*child, {{"action", "health"}, {"id", "h2"}})["models_loaded"],
            (ordered_json{{"text_embedder", false}, {"image_model", false}}));

  // The next request that needs the model loads it again.
  EXPECT_EQ(query(*child, "anything", (work_.path() / "out").string()).value("success", false), true);
  EXPECT_EQ(call(*child, {{"action", "health"}, {"id", "h3"}})["models_loaded"]["text_embedder"], true);
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(EndToEnd, FolderIdZeroIsStoredAndEqualScoresKeepTheStoreOrder) {
  mf::test::TempDir docs;
  const auto second = docs.write("b.txt", "amber lanterns over the harbour\n");
  // Both files hold the same text, so their embeddings and scores are equal. b.txt is indexed
  // first and gets the smaller id.
  const auto first = docs.write("a.txt", "amber lanterns over the harbour\n");
  const std::string outdir = (work_.path() / "ties").string();
  auto child = start();
  // b.txt is sent with directory_id 0 and a.txt with JSON null.
  const std::pair<fs::path, ordered_json> files[] = {{second, 0}, {first, nullptr}};
  for (const auto& [file, directory] : files) {
    child->send(ordered_json({{"action", "process_and_embed"},
                              {"id", "p"},
                              {"file_path", file.string()},
                              {"category", "document"},
                              {"outdir", outdir},
                              {"directory_id", directory}})
                    .dump());
    child->read_line();
    child->read_line();
    const auto reply = ordered_json::parse(child->read_line().value_or("{}"));
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  }
  const auto found = query(*child, "amber lanterns harbour", outdir);
  ASSERT_EQ(found["results"].size(), 2u) << found.dump();
  EXPECT_EQ(found["results"][0]["score"], found["results"][1]["score"]);
  // With equal scores, the smaller id ranks first, so the first-indexed b.txt leads.
  EXPECT_EQ(found["results"][0]["fullPath"], second.string()) << "equal scores in ascending id order";
  EXPECT_EQ(found["results"][1]["fullPath"], first.string());
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);

  mf::test::RawDb db(fs::path(outdir) / "embeddings.db");
  // A directory_id of 0 is stored as the integer 0, and null as SQL NULL.
  EXPECT_EQ(db.rows("SELECT name, typeof(directory_id), directory_id FROM items ORDER BY id"),
            (std::vector<std::string>{"b.txt|integer|0", "a.txt|null|<null>"}));
}

// Between two queries the store file is cut short, then deleted: each query gets an error reply and
// the service answers on; a file written afresh is searched again.
TEST_F(EndToEnd, StoreFileCutShortOrDeletedBetweenQueriesGivesAnErrorReply) {
  mf::test::TempDir docs;
  const std::string outdir = (work_.path() / "cut").string();
  auto child = start();
  // Forty rows, each padded with 900 spaces, make the file much larger before it is cut in half.
  for (int i = 0; i < 40; ++i) {
    const auto file =
        docs.write("f" + std::to_string(i) + ".txt", "chocolate cake recipe number " + std::to_string(i) +
                                                         std::string(900, ' ') + "with butter and sugar\n");
    ASSERT_EQ(index_file(*child, "p" + std::to_string(i), file, outdir).value("success", false), true);
  }
  ASSERT_EQ(query(*child, "chocolate cake", outdir)["results"].size(), 3u);

  const fs::path db = fs::path(outdir) / "embeddings.db";
  // The file is cut to half its size while the service still has it cached.
  fs::resize_file(db, fs::file_size(db) / 2);
  const auto cut = query(*child, "chocolate cake", outdir);
  EXPECT_EQ(cut.value("success", true), false) << cut.dump();
  // The error text comes from SQLite's report of a malformed database image.
  EXPECT_NE(cut.value("error", "").find("malformed"), std::string::npos) << cut.dump();

  fs::remove(db);
  // After the file is deleted the query fails, and it does not recreate the store, unlike the
  // first query on a folder that never had one.
  const auto gone = query(*child, "chocolate cake", outdir);
  EXPECT_EQ(gone.value("success", true), false) << gone.dump();
  EXPECT_FALSE(fs::exists(db)) << "a failed query leaves no file behind";

  const auto file = docs.write("again.txt", "chocolate cake again\n");
  // Indexing into the same folder writes a fresh store.
  ASSERT_EQ(index_file(*child, "again", file, outdir).value("success", false), true);
  const auto found = query(*child, "chocolate cake", outdir);
  // Only the newly written row is in the fresh store.
  ASSERT_EQ(found["results"].size(), 1u) << found.dump();
  EXPECT_EQ(found["results"][0]["fullPath"], file.string());
  child->close_input();
  child->read_all();
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace corvane
