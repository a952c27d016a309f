// The search command against the real service with the tiny generated embedding model: a folder
// indexed through the pipeline (scan command, gate, workers, processor, service) and found again
// through `search_embeddings` by name, over one category and over all of them.

#include <gtest/gtest.h>

#include "commands/handlers.h"
#include "integration/unified_server.h"
#include "pipeline/worker_pool.h"
#include "tests/support/command_call.h"
#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_backend.h"
#include "utils/data_dir.h"

namespace mf {
namespace {

using mf::test::call_command;
using mf::test::eventually;
using mf::test::make_test_backend;
using mf::test::TempDir;
using mf::test::TestBackend;
using mf::test::write_bytes;
using nlohmann::json;

// Collects each row's name member, with an empty text for a row that has none, so a whole list can
// be compared in one expectation.
std::vector<std::string> names(const json& rows) {
  std::vector<std::string> out;
  for (const json& row : rows) out.push_back(row.value("name", ""));
  return out;
}

// Indexes four text files through the real scan and worker pipeline, then searches by meaning over
// one category, over every category under three filters that name none, with a top-k of one, and
// with a filter naming an empty category.
TEST(SearchCommand, FindsAnIndexedFileByMeaning) {
  TempDir tmp;
  const std::string folder = (tmp.path() / "notes").string();
  // The subfolder makes cake.txt's fullPath differ from its name, and the one-category check
  // compares both.
  std::filesystem::create_directories(folder + "/kitchen");
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"kitchen/cake.txt", "chocolate cake recipe with butter and sugar, baked in the oven"},
      {"revenue.md", "quarterly revenue report for the board, profit and sales figures"},
      {"hiking.txt", "hiking trail along the mountain river through the forest"},
      {"garden.txt", "planting tomatoes and herbs in the garden in spring"},
  };
  for (const auto& [name, text] : documents)
    write_bytes(folder + "/" + name, text + std::string(200, ' ') + text);

  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "data");
    // The tiny model stands in for the embedding model in this test's own data directory.
    std::filesystem::create_directories(app_data_dir() / "models/embedding");
    std::filesystem::copy(std::filesystem::path(MF_FIXTURE_DIR) / "models/embedding/bge-tiny",
                          app_data_dir() / "models/embedding/bge-base-en-v1.5",
                          std::filesystem::copy_options::recursive);
    TestBackend backend = make_test_backend(app_data_dir(), std::vector<std::string>{MF_CORVANE, "--server"});
    const auto call = [&](std::string_view name, const json& args) {
      // Every command goes through the same app and state, so the folders, queue and service that
      // one call sets up are seen by the next.
      return call_command(name, args, backend.app, backend.state);
    };
    auto started = start_document_service(*backend.state->server, backend.app);
    ASSERT_OK(started);
    ASSERT_TRUE(
        eventually([&] { return !backend.state->server->is_model_loading(); }, std::chrono::seconds(60)));

    ASSERT_OK(call("set_monitored_folders", {{"folders", {folder}}}));
    backend.state->worker_pool->spawn_workers();
    const Result<json> scanned = call("scan_directory", {{"dirPath", folder}});
    ASSERT_OK(scanned);
    ASSERT_EQ((*scanned)["enqueued"], documents.size());
    ASSERT_TRUE(eventually(
        [&] {
          // Waits until every enqueued file is either processed or failed and the pipeline is
          // idle, so the store is complete before searching; the next assertion then requires that
          // none failed.
          return backend.state->worker_pool->processed + backend.state->worker_pool->failed >=
                     documents.size() &&
                 backend.state->pipeline_status->is_idle();
        },
        std::chrono::seconds(120)));
    ASSERT_EQ(backend.state->worker_pool->processed, documents.size());

    // One category: the service's list as it came.
    const Result<json> one = call("search_embeddings", {{"query", "recipe for a chocolate cake"},
                                                        {"topK", 2},
                                                        {"fileFilter", "documents"},
                                                        {"file_filter", "images"}});
    ASSERT_OK(one);
    ASSERT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[0]["name"], "cake.txt");
    EXPECT_EQ((*one)[0]["fullPath"], folder + "/kitchen/cake.txt");
    EXPECT_GE((*one)[0]["score"].get<double>(), (*one)[1]["score"].get<double>());

    // All categories: the other stores exist but hold nothing; the merge keeps the best first.
    for (const auto& dir :
         {image_embedding_dir(), video_embedding_dir(), sheet_embedding_dir(), pres_embedding_dir()}) {
      // The other stores must exist because run_embedding_search skips a missing folder without
      // asking the service; created empty, they make the merge query the service and receive empty
      // lists.
      std::filesystem::create_directories(dir);
    }
    for (const json& filter : {json("any"), json(nullptr), json("")}) {
      // "any", null and the empty text all name no store, so each of the three is expected to go
      // through the merge over all five stores.
      const Result<json> all =
          call("search_embeddings", {{"query", "mountain river hiking"}, {"fileFilter", filter}});
      ASSERT_OK(all);
      // With the default top-k of 20 and only four indexed files, all four must come back; a
      // smaller count would mean the merge dropped results.
      ASSERT_EQ(all->size(), documents.size()) << filter;
      // hiking.txt is expected to score highest for this query, so it must lead after the score
      // sort.
      EXPECT_EQ((*all)[0]["name"], "hiking.txt") << filter;
      // Checks the descending order that the stable score sort gives across the merged lists.
      for (std::size_t i = 1; i < all->size(); ++i) {
        EXPECT_GE((*all)[i - 1]["score"].get<double>(), (*all)[i]["score"].get<double>());
      }
    }
    const Result<json> cut = call("search_embeddings", {{"query", "profit and sales"}, {"topK", 1}});
    ASSERT_OK(cut);
    EXPECT_EQ(names(*cut), std::vector<std::string>{"revenue.md"});

    const Result<json> images = call("search_embeddings", {{"query", "cake"}, {"fileFilter", "Images"}});
    ASSERT_OK(images);
    EXPECT_EQ(*images, json::array());

    backend.state->worker_pool->stop_workers();
    ASSERT_OK(stop_document_service(*backend.state->server));
  });
}

}  // namespace
}  // namespace mf
