// Presentations and spreadsheets indexed and found through the real service binary with the tiny
// bag-of-words model; broken and hostile files fail their own request only.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_service.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::ChildService;
using nlohmann::ordered_json;

// Root of the fixture tree, set at build time by MF_FIXTURE_DIR. The model path and office() both
// resolve under it.
const fs::path kFixtures = MF_FIXTURE_DIR;

fs::path office(const std::string& name) {
  return kFixtures / "office" / name;
}

// Each test starts its own service process with the tiny embedding model and a fresh work
// directory. Requests are sent one at a time, so every reply is read in step with its request.
class OfficeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // ordered_json keeps the members in the order written here when dumped into the environment
    // variable.
    ordered_json info;
    info["embedding"] = {{"id", "bge-tiny"},
                         {"lazy_load", false},
                         {"name", "bge-tiny"},
                         {"path", (kFixtures / "models/embedding/bge-tiny").string()},
                         {"runtime", "huggingface"}};
    // The service runs with work_ as its working directory and reads its log directory and model
    // list from the environment.
    child_ = std::make_unique<ChildService>(
        std::vector<std::string>{CORVANE_BIN, "--server"},
        std::map<std::string, std::string>{{"CORVANE_LOG_DIR", (work_.path() / "logs").string()},
                                           {"CORVANE_MODELS_INFO", info.dump()}},
        work_.path().string());
    // Reads from the child draw on budget_, so all waits of one test together stay within it.
    child_->share_budget(budget_);
    // The order is checked: "ready" first, then "model_loading" and "idle" from the preload.
    // value_or("{}") turns a missing line into an empty object, so the expectation fails instead
    // of throwing.
    for (const char* status : {"ready", "model_loading", "idle"}) {
      EXPECT_EQ(ordered_json::parse(child_->read_line().value_or("{}")).value("status", ""), status);
    }
  }

  void TearDown() override {
    // Closing the service's input ends its read loop; the remaining output is read before the exit
    // code is taken, which must be 0.
    child_->close_input();
    child_->read_all();
    EXPECT_EQ(child_->wait(), 0);
  }

  // One process_and_embed: checks the processing and idle lines and returns the reply.
  ordered_json index(const fs::path& file, const std::string& category, const std::string& outdir,
                     const ordered_json& extra = ordered_json::object()) {
    // The id carries the file name, so the reply of each file can be told apart.
    ordered_json request = {{"action", "process_and_embed"},
                            {"id", "p-" + file.filename().string()},
                            {"file_path", file.string()},
                            {"category", category},
                            {"outdir", outdir}};
    // Extra members are added, or replace one already set, for example `directory_id` or
    // `extension`.
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    child_->send(request.dump());
    // Each indexing request produces exactly a "processing" line, then {"status": "idle"}, then
    // the reply, in that order.
    EXPECT_EQ(ordered_json::parse(child_->read_line().value_or("{}")).value("status", ""), "processing")
        << file;
    EXPECT_EQ(ordered_json::parse(child_->read_line().value_or("{}")), (ordered_json{{"status", "idle"}}))
        << file;
    return ordered_json::parse(child_->read_line().value_or("{}"));
  }

  // The best match's path for a query of `outdir`.
  std::string best(const std::string& text, const std::string& outdir) {
    // A query also writes two status lines before its reply; both are skipped unchecked.
    child_->send(
        ordered_json({{"action", "query"}, {"id", "q"}, {"query", text}, {"outdir", outdir}}).dump());
    child_->read_line();
    child_->read_line();
    const auto reply = ordered_json::parse(child_->read_line().value_or("{}"));
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    // An empty answer makes the caller's comparison fail instead of indexing a missing element.
    if (!reply.contains("results") || reply["results"].empty()) return "";
    return reply["results"][0]["fullPath"];
  }

  mf::test::TempDir work_;
  // The time of all the waits of one test together, well inside its time-out of 600 s.
  const mf::test::TimeBudget budget_{std::chrono::seconds(480)};
  std::unique_ptr<ChildService> child_;
};

// Every supported format must index successfully, record the expected slide or row counts, and
// later come first for a query of its own words.
TEST_F(OfficeEndToEnd, EveryFormatIsIndexedWithItsRecordAndFoundFirstByItsWords) {
  mf::test::TempDir files;
  const fs::path csv = files.write("orchards.csv", "food,count\nchocolate cake,120\nbread cheese,80\n");
  const fs::path tsv = files.write("tides.tsv", "port\ttide\nsummer weather morning\thigh\n");
  // The \xF6 byte is not valid UTF-8 on its own. The summary check at the end expects it stored as
  // two-byte UTF-8.
  const fs::path latin = files.write("latin.csv", "stadt\nK\xF6ln cathedral\n");
  const std::string pres = (work_.path() / "pres_embedding").string();
  const std::string sheets = (work_.path() / "sheet_embedding").string();

  // Expected slide counts; each slide must give exactly one chunk.
  const std::pair<fs::path, int> presentations[] = {
      {office("deck.pptx"), 3}, {office("deck.odp"), 3}, {office("legacy.ppt"), 1}};
  for (const auto& [file, slides] : presentations) {
    const auto reply = index(file, "presentation", pres, {{"directory_id", 4}});
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    EXPECT_EQ(reply["embedding_dim"], 768);
    const auto& record = reply["record"];
    EXPECT_EQ(record["fileType"], "presentation");
    EXPECT_EQ(record["slideCount"], slides);
    EXPECT_EQ(record["chunks"].size(), static_cast<std::size_t>(slides));
    // The record's members must start with "type" and end with "sha256"; the order in the reply is
    // checked.
    EXPECT_EQ(record.items().begin().key(), "type");
    EXPECT_EQ((--record.end()).key(), "sha256");
  }
  // Expected data rows, with the header row not counted. orchards.csv has a header and 2 rows, so
  // 2; tides.tsv and latin.csv have one row each.
  const std::pair<fs::path, int> workbooks[] = {{office("book.xlsx"), 6},
                                                {office("openpyxl.xlsx"), 2},
                                                {office("book.xls"), 3},
                                                {office("book.xlsb"), 4},
                                                {office("book.ods"), 3},
                                                {csv, 2},
                                                {tsv, 1},
                                                {latin, 1}};
  for (const auto& [file, rows] : workbooks) {
    const auto reply = index(file, "spreadsheet", sheets);
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    const auto& record = reply["record"];
    EXPECT_EQ(record["fileType"], "spreadsheet");
    EXPECT_EQ(record["totalRowCount"], rows) << file;
    EXPECT_EQ(record["chunks"].size(), static_cast<std::size_t>(rows)) << file;
    EXPECT_EQ((--record.end()).key(), "sha256");
  }
  // The extension of the request chooses the reader, whatever the file is called.
  const fs::path renamed = files.path() / "export.dat";
  fs::copy_file(csv, renamed);
  // ".CSV" in capitals still selects the CSV reader, giving the same 2 rows as orchards.csv.
  EXPECT_EQ(index(renamed, "spreadsheet", sheets, {{"extension", ".CSV"}})["record"]["totalRowCount"], 2);

  // Each query uses words expected to match one indexed file best; the bag-of-words model ranks
  // them by the words they share.
  EXPECT_EQ(best("quarterly budget results", pres), office("deck.pptx").string());
  EXPECT_EQ(best("mountain hiking trail", pres), office("deck.odp").string());
  EXPECT_EQ(best("coffee and green tea", sheets), office("openpyxl.xlsx").string());
  EXPECT_EQ(best("chocolate cake bread cheese", sheets), csv.string());
  EXPECT_EQ(best("summer weather morning", sheets), tsv.string());

  // Rows come back with columns joined by '|'. 3072 bytes is 768 dimensions of 4 bytes each, and 4
  // is the `directory_id` sent with every presentation.
  mf::test::RawDb pres_db(fs::path(pres) / "embeddings.db");
  EXPECT_EQ(
      pres_db.rows("SELECT name, dim, length(vector), directory_id FROM items ORDER BY id"),
      (std::vector<std::string>{"deck.pptx|768|3072|4", "deck.odp|768|3072|4", "legacy.ppt|768|3072|4"}));
  // legacy.ppt is indexed successfully, with a fixed notice as its only text.
  const auto summaries = pres_db.rows("SELECT summary FROM items WHERE name = 'legacy.ppt'");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0],
            "Legacy .ppt extraction requires PowerPoint/COM or conversion; not available in this build.");
  mf::test::RawDb sheet_db(fs::path(sheets) / "embeddings.db");
  // The header "food,count" is absent; the cells of the data rows are joined by single spaces.
  EXPECT_EQ(sheet_db.rows("SELECT summary FROM items WHERE name = 'orchards.csv'"),
            (std::vector<std::string>{"chocolate cake 120 bread cheese 80"}));
  EXPECT_EQ(sheet_db.rows("SELECT summary FROM items WHERE name = 'latin.csv'"),
            (std::vector<std::string>{"K\xC3\xB6ln cathedral"}));
}

// Each bad file must fail its own request with the expected error text. The same service must then
// still index a good file.
TEST_F(OfficeEndToEnd, BrokenAndHostileFilesFailAloneAndTheServiceGoesOn) {
  mf::test::TempDir files;
  const fs::path empty_csv = files.write("empty.csv", "");
  const std::string pres = (work_.path() / "pres").string();
  const std::string sheets = (work_.path() / "sheets").string();
  // Each entry holds the file, its category and a piece of text the error must contain.
  const std::tuple<fs::path, const char*, std::string> failures[] = {
      {office("truncated.pptx"), "presentation",
       "Package not found at '" + office("truncated.pptx").string() + "'"},
      {office("bomb.pptx"), "presentation", "past the size caps"},
      {office("empty.pptx"), "presentation", "No text to embed"},
      {office("bomb.odp"), "presentation", "past the size caps"},
      {office("truncated.xlsx"), "spreadsheet", "Package not found"},
      {office("bomb.xlsx"), "spreadsheet", "past the size caps"},
      {office("corner.xlsx"), "spreadsheet", "column 16384"},
      {office("merged_sheet.xlsx"), "spreadsheet", "merged range"},
      {office("corner.xlsb"), "spreadsheet", "xlsb read failed: "},
      {office("broken.xlsb"), "spreadsheet", "xlsb read failed: "},
      {office("broken.xls"), "spreadsheet", "corrupt file"},
      {office("bomb.ods"), "spreadsheet", "content.xml not readable in ODS"},
      {office("malformed.ods"), "spreadsheet", "ODS XML parse failed: "},
      {empty_csv, "spreadsheet", "csv/tsv read failed: No columns to parse from file"},
      {office("book.xlsx"), "spreadsheet", "No text to embed"},  // read as an unknown kind
  };
  for (const auto& [file, category, error] : failures) {
    // Only book.xlsx gets the ".numbers" extension, making a valid workbook fail as an unknown
    // kind.
    const ordered_json extra =
        file == office("book.xlsx") ? ordered_json{{"extension", ".numbers"}} : ordered_json::object();
    const auto reply = index(file, category, std::string(category) == "presentation" ? pres : sheets, extra);
    // Defaulting to true makes a reply without `success` fail this check.
    EXPECT_EQ(reply.value("success", true), false) << file;
    EXPECT_NE(reply.value("error", "").find(error), std::string::npos) << file << ": " << reply.dump();
  }
  EXPECT_FALSE(fs::exists(fs::path(sheets) / "embeddings.db")) << "nothing stored for a failed file";
  // A good workbook after all the failures shows the service still answers.
  const auto reply = index(office("book.ods"), "spreadsheet", sheets);
  EXPECT_EQ(reply.value("success", false), true) << reply.dump();
}

}  // namespace
}  // namespace corvane
