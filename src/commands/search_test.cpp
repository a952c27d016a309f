// The search's choice of stores, merge, order and cut, driven through a recording stand-in for the
// service's query request over real store folders.

#include "commands/search.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using mf::test::TempDir;
using nlohmann::json;

// Answers each store with a fixed list (or a failure) and records which stores were asked.
struct FakeStores {
  // Keyed by the store folder's last path component; a store without an entry answers an empty
  // list, so a test sets only the stores it cares about.
  std::map<std::string, Result<std::vector<json>>> answers;
  // Folder names in call order, recorded before the lookup, so failing and unset stores are
  // counted too.
  std::vector<std::string> asked;
  // One entry per call, parallel to asked.
  std::vector<std::uint32_t> top_ks;

  void set(const std::string& store, Result<std::vector<json>> answer) {
    // insert_or_assign lets a test replace a store's answer between searches.
    answers.insert_or_assign(store, std::move(answer));
  }

  StoreQuery query() {
    // Captures this, so the FakeStores must outlive every search given this query; the query text
    // is ignored.
    return [this](const std::filesystem::path& dir, std::string_view,
                  std::uint32_t top_k) -> Result<std::vector<json>> {
      asked.push_back(dir.filename().string());
      top_ks.push_back(top_k);
      const auto it = answers.find(dir.filename().string());
      if (it == answers.end()) return std::vector<json>();
      return it->second;
    };
  }
};

json item(std::string name, json score) {
  json out = {{"name", std::move(name)}};
  // A discarded score leaves the "score" key out entirely, unlike nullptr, which stores a null
  // score.
  if (!score.is_discarded()) out["score"] = std::move(score);
  return out;
}

std::vector<std::string> names(const std::vector<json>& items) {
  std::vector<std::string> out;
  for (const json& i : items)
    out.push_back(i.is_object() ? i.value("name", std::string("?")) : std::string("?"));
  return out;
}

// Also the order in which an unfiltered search is expected to ask the stores.
const std::vector<std::string> kAllStores = {"doc_embedding", "image_embedding", "video_embedding",
                                             "sheet_embedding", "pres_embedding"};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every folder is created, since the search does not ask a store whose folder is missing.
    for (const auto& store : kAllStores) std::filesystem::create_directories(root() / store);
  }
  std::filesystem::path root() const { return tmp_ / "Embeddings"; }

  TempDir tmp_;
};

TEST_F(SearchTest, FilterWordsChooseOneStoreAnythingElseSearchesAll) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> stores;
  };
  const std::vector<std::string> image = {"image_embedding"};
  // Matching ignores case and takes singular or plural, but not surrounding spaces or extra
  // letters; anything unmatched, "" and no filter all search every store.
  const std::vector<Case> cases = {
      {"document", {"doc_embedding"}},
      {"Documents", {"doc_embedding"}},
      {"Images", image},
      {"IMAGES", image},
      {"image", image},
      {"video", {"video_embedding"}},
      {"videos", {"video_embedding"}},
      {"spreadsheet", {"sheet_embedding"}},
      {"SpreadSheets", {"sheet_embedding"}},
      {"presentation", {"pres_embedding"}},
      {"presentations", {"pres_embedding"}},
      {"image ", kAllStores},
      {" images", kAllStores},
      {"any", kAllStores},
      {"", kAllStores},
      {"all", kAllStores},
      {"pdf", kAllStores},
      {"imagess", kAllStores},
      {std::nullopt, kAllStores},
  };
  for (const Case& c : cases) {
    FakeStores stores;
    // The string_view points into c.filter, which outlives the call.
    const std::optional<std::string_view> filter =
        c.filter ? std::optional<std::string_view>(*c.filter) : std::nullopt;
    auto found = search_embeddings(stores.query(), root(), "q", std::nullopt, filter);
    ASSERT_OK(found);
    EXPECT_EQ(stores.asked, c.stores) << "filter " << c.filter.value_or("(none)");
    // Without a top_k, each store is asked for kDefaultTopK results.
    for (std::uint32_t k : stores.top_ks) EXPECT_EQ(k, kDefaultTopK);
  }
}

TEST_F(SearchTest, OneStoreAnswerComesBackAsItCame) {
  FakeStores stores;
  // Out of order, more than top_k, and with a failure text for another store: none of it touched.
  stores.set("image_embedding", std::vector<json>{item("low", 0.1), item("high", 0.9), item("mid", 0.5)});
  // A single chosen store's answer is neither sorted nor cut, although top_k 2 is below its 3
  // items; top_k is still passed to the store.
  auto found = search_embeddings(stores.query(), root(), "q", 2, "images");
  ASSERT_OK(found);
  EXPECT_EQ(names(*found), (std::vector<std::string>{"low", "high", "mid"}));
  EXPECT_EQ(stores.top_ks, std::vector<std::uint32_t>{2});

  // The chosen store's failure becomes the search's error, text unchanged, unlike in a merged
  // search.
  stores.set("image_embedding", fail("server timeout"));
  auto failed = search_embeddings(stores.query(), root(), "q", 2, "image");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "server timeout");
}

TEST_F(SearchTest, MergedSearchOrdersStablyByScoreAndCuts) {
  FakeStores stores;
  stores.set("doc_embedding", std::vector<json>{item("doc", 0.9), item("doc-low", 0.2)});
  stores.set("image_embedding", std::vector<json>{item("img", 0.9)});
  stores.set("pres_embedding", std::vector<json>{item("pres", 0.95)});
  stores.set("sheet_embedding", fail("service error"));  // skipped without a word

  // Sorted by descending score, ties kept in store order: pres 0.95, then doc and img both 0.9
  // with doc first since doc_embedding is asked first, then doc-low 0.2.
  auto all = search_embeddings(stores.query(), root(), "q", std::nullopt, "any");
  ASSERT_OK(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"pres", "doc", "img", "doc-low"}));
  EXPECT_EQ(stores.asked, kAllStores);

  // The cut to 3 comes after sorting, so doc-low is dropped.
  auto three = search_embeddings(stores.query(), root(), "q", 3, std::nullopt);
  ASSERT_OK(three);
  EXPECT_EQ(names(*three), (std::vector<std::string>{"pres", "doc", "img"}));

  // top_k 0 is no error; it gives an empty list.
  auto none = search_embeddings(stores.query(), root(), "q", 0, "any");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, ItemsWithoutANumericScoreSortAsZero) {
  FakeStores stores;
  stores.set("doc_embedding", std::vector<json>{item("text-score", "0.99"), item("negative", -0.5),
                                                item("no-score", json(json::value_t::discarded))});
  stores.set("image_embedding",
             std::vector<json>{json("not an object"), item("positive", 0.01), item("null-score", nullptr),
                               item("integer", 1), item("unsigned", json(std::uint64_t{2}))});
  auto found = search_embeddings(stores.query(), root(), "q", std::nullopt, std::nullopt);
  ASSERT_OK(found);
  // Strings, missing scores, nulls and non-objects score 0 and keep arrival order (doc store
  // before image store) between positive 0.01 and negative -0.5; integers compare as numbers,
  // unsigned 2 above integer 1.
  EXPECT_EQ(names(*found), (std::vector<std::string>{"unsigned", "integer", "positive", "text-score",
                                                     "no-score", "?", "null-score", "negative"}));
}

TEST_F(SearchTest, EveryStoreFailingGivesAnEmptyList) {
  FakeStores stores;
  for (const auto& store : kAllStores) stores.set(store, fail("Server not started"));
  // With every store failing, a merged search still succeeds, with nothing found.
  auto found = search_embeddings(stores.query(), root(), "q", 5, "any");
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(SearchTest, MissingStoreFoldersAreNotAsked) {
  std::filesystem::remove_all(root() / "video_embedding");
  std::filesystem::remove_all(root() / "sheet_embedding");
  FakeStores stores;
  // Every remaining store fails, and a merged search drops failures silently, so asked is what
  // shows which stores were queried; doc_embedding is then unset so it answers empty.
  for (const auto& store : kAllStores) stores.set(store, fail("must not be asked for a missing folder"));
  stores.answers.erase("doc_embedding");

  // The only chosen store has no folder: an empty success without asking it, although its answer
  // is set to fail.
  auto video = search_embeddings(stores.query(), root(), "q", 5, "video");
  ASSERT_OK(video);
  EXPECT_TRUE(video->empty());
  EXPECT_TRUE(stores.asked.empty());

  auto all = search_embeddings(stores.query(), root(), "q", 5, "any");
  ASSERT_OK(all);
  // Only the three existing folders are asked, still in kAllStores order.
  EXPECT_EQ(stores.asked, (std::vector<std::string>{"doc_embedding", "image_embedding", "pres_embedding"}));
}

}  // namespace
}  // namespace mf
