#include "corvane/search/vector_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

#include "corvane/core/errors.h"
#include "corvane/search/vector_search.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::RawDb;
using mf::test::TempDir;

using Hits = std::vector<std::pair<std::int64_t, float>>;

std::vector<float> random_vector(std::mt19937& rng, std::size_t width) {
  std::normal_distribution<float> dist;
  std::vector<float> v(width);
  float norm = 0;
  for (float& x : v) {
    x = dist(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// A store of `rows` random 768-wide unit vectors written in one transaction; every fifth row repeats
// an earlier vector, so that equal scores occur.
void fill_store(const fs::path& folder, int rows, unsigned seed = 5) {
  const SQLiteStore store(folder / "embeddings.db");
  std::mt19937 rng(seed);
  RawDb db(store.db_path());
  db.exec("BEGIN");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(
      db.get(),
      "INSERT INTO items (name, fullPath, summary, modifiedAt, lastMonitored, directory_id, dim, "
      "vector, metadata) VALUES ('n', ?, 's', '', '', ?, 768, ?, '{}')",
      -1, &stmt, nullptr);
  std::vector<std::vector<float>> written;
  for (int r = 0; r < rows; ++r) {
    written.push_back(r % 5 == 4 ? written[static_cast<std::size_t>(r / 2)] : random_vector(rng, 768));
    const std::string path = "/docs/" + std::to_string(r);
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, r % 3);
    sqlite3_bind_blob(stmt, 3, written.back().data(), 768 * 4, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  db.exec("COMMIT");
}

// A search that never keeps a copy: it reads the store row by row on every query.
VectorSearch streaming_search(const fs::path& folder, bool normalize = true) {
  return VectorSearch(folder, "sqlite", normalize, std::make_shared<VectorMemoryBudget>(0));
}

void expect_same_hits(const Hits& got, const Hits& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second))
        << what << " rank " << i;
  }
}

TEST(VectorCopy, SearchFromTheCopyEqualsReadingTheStore) {
  TempDir tmp;
  fill_store(tmp.path(), 3000);
  std::mt19937 rng(99);
  for (const bool normalize : {true, false}) {
    const auto budget = std::make_shared<VectorMemoryBudget>();
    const VectorSearch copied(tmp.path(), "sqlite", normalize, budget);
    const VectorSearch streamed = streaming_search(tmp.path(), normalize);
    for (const int top_k : {1, 20, 2999, 3000, 5000}) {
      std::vector<float> query = random_vector(rng, 768);
      if (!normalize)
        for (float& x : query) x *= 3.0f;
      const std::string what = "top_k " + std::to_string(top_k) + " normalize " + std::to_string(normalize);
      expect_same_hits(copied.search(query, top_k), streamed.search(query, top_k), what);
    }
    EXPECT_EQ(budget->in_use(), 3000u * (8 + 768 * 4));
  }
}

// Changes made through other connections (as the desktop program's delete by folder, or the
// service's own writes through a store object) are seen by the very next query.
TEST(VectorCopy, ChangesThroughOtherConnectionsAreSeenByTheNextQuery) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& db)> change;
    std::size_t rows_after;
  };
  const std::vector<float> probe(768, 1.0f / std::sqrt(768.0f));
  const std::vector<Case> cases = {
      {"insert", [&](const fs::path& db) { SQLiteStore(db).upsert_embedding("/new", "new", "", "", probe); },
       31},
      {"delete by folder",
       [](const fs::path& db) { RawDb(db).exec("DELETE FROM items WHERE directory_id = 1"); }, 20},
      {"vector replaced in place",
       [&](const fs::path& db) { SQLiteStore(db).upsert_embedding("/docs/7", "n", "", "", probe); }, 30},
      {"every row deleted", [](const fs::path& db) { RawDb(db).exec("DELETE FROM items"); }, 0},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fill_store(tmp.path(), 30);
    const fs::path db = tmp.path() / "embeddings.db";
    const VectorSearch search(tmp.path());
    ASSERT_EQ(search.search(probe, 100).size(), 30u) << c.name;
    c.change(db);
    const Hits hits = search.search(probe, 100);
    EXPECT_EQ(hits.size(), c.rows_after) << c.name;
    expect_same_hits(hits, streaming_search(tmp.path()).search(probe, 100), c.name);
  }
}

// With a write-ahead log the store file itself stays as it is while rows are written to the log:
// SQLite's data version alone tells the copy that it is out of date.
TEST(VectorCopy, RowsWrittenThroughAWriteAheadLogAreSeenByTheNextQuery) {
  TempDir tmp;
  fill_store(tmp.path(), 10);
  const fs::path db = tmp.path() / "embeddings.db";
  RawDb writer(db);
  writer.exec("PRAGMA journal_mode=WAL");
  const VectorSearch search(tmp.path());
  const std::vector<float> probe(768, 1.0f / std::sqrt(768.0f));
  ASSERT_EQ(search.search(probe, 100).size(), 10u);
  const StoreFileState before = store_file_state(db);
  for (int round = 0; round < 3; ++round) {
    writer.exec("DELETE FROM items WHERE id = (SELECT min(id) FROM items)");
    EXPECT_EQ(search.search(probe, 100).size(), 9u - round) << round;
  }
  EXPECT_TRUE(store_file_state(db) == before) << "the writes stayed in the log";
}

// The store file changed behind SQLite's back between two queries: the query fails with an error
// (or reads the new file when it is a sound store), and the process lives on.
TEST(VectorCopy, FileDeletedReplacedOrCutShortFailsTheQuery) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& db)> damage;
    std::string error_part;  // empty: the query succeeds
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& db) { fs::remove(db); }, "No such file or directory"},
      {"cut to half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }, "malformed"},
      {"cut to nothing", [](const fs::path& db) { fs::resize_file(db, 0); }, "no such table"},
      {"overwritten with text",
       [](const fs::path& db) { std::ofstream(db, std::ios::trunc) << std::string(9000, 'x'); },
       "not a database"},
      {"replaced by another file",
       [](const fs::path& db) {
         fs::path other = db.parent_path() / "other";
         fill_store(other, 12, 77);
         fs::rename(other / "embeddings.db", db);
       },
       ""},
  };
  const std::vector<float> probe(768, 1.0f / std::sqrt(768.0f));
  for (const Case& c : cases) {
    TempDir tmp;
    fill_store(tmp.path(), 200);
    const VectorSearch search(tmp.path());
    ASSERT_EQ(search.search(probe, 500).size(), 200u) << c.name;
    c.damage(tmp.path() / "embeddings.db");
    if (c.error_part.empty()) {
      EXPECT_EQ(search.search(probe, 500).size(), 12u) << c.name;
      continue;
    }
    for (int round = 0; round < 2; ++round) {  // the old copy is never served again
      try {
        search.search(probe, 500);
        ADD_FAILURE() << c.name << ": the query succeeded";
      } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.name << ": " << e.what();
      }
    }
    // A store written afresh is searched again by the same object.
    fs::remove(tmp.path() / "embeddings.db");
    fill_store(tmp.path(), 9, 3);
    EXPECT_EQ(search.search(probe, 500).size(), 9u) << c.name;
  }
}

TEST(VectorCopy, StoreBeyondTheBudgetIsReadRowByRowWithTheSameHits) {
  TempDir tmp;
  fill_store(tmp.path() / "small", 100);
  fill_store(tmp.path() / "large", 2500);
  const std::size_t row = 8 + 768 * 4;
  // Room for the small store and a part of the large one only.
  const auto budget = std::make_shared<VectorMemoryBudget>(1500 * row);
  const VectorSearch small(tmp.path() / "small", "sqlite", true, budget);
  const VectorSearch large(tmp.path() / "large", "sqlite", true, budget);
  std::mt19937 rng(4);
  for (int round = 0; round < 3; ++round) {
    const std::vector<float> query = random_vector(rng, 768);
    expect_same_hits(small.search(query, 10), streaming_search(tmp.path() / "small").search(query, 10),
                     "small");
    expect_same_hits(large.search(query, 10), streaming_search(tmp.path() / "large").search(query, 10),
                     "large");
    EXPECT_EQ(budget->in_use(), 100 * row);
  }
}

TEST(VectorCopy, DroppedSearchGivesItsMemoryBack) {
  TempDir tmp;
  fill_store(tmp.path(), 50);
  const auto budget = std::make_shared<VectorMemoryBudget>();
  {
    const VectorSearch search(tmp.path(), "sqlite", true, budget);
    search.search(std::vector<float>(768, 0.1f));
    EXPECT_EQ(budget->in_use(), 50u * (8 + 768 * 4));
  }
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(VectorCopy, BudgetTakesOnlyWhatIsLeft) {
  VectorMemoryBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_TRUE(budget.take(40));
  EXPECT_EQ(budget.available(), 0u);
  EXPECT_FALSE(budget.take(std::numeric_limits<std::size_t>::max()));
  budget.give_back(100);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace corvane
