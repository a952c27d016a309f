/*
 * Tests VectorSearch and its two free helpers against real stores in temporary folders. Rows are
 * written through separately opened SQLiteStore objects, then searched. The tests check the
 * ranking order, the exact scores, the top_k cut, width mismatches, NaN and tie placement, and
 * that a search object sees rows written after it was built. A final test runs searches and writes
 * from several threads at once. Small helpers build unit vectors and reduce hits to their ids.
 */
#include "corvane/search/vector_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "corvane/core/errors.h"
#include "tests/support/again_while_busy.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::again_while_busy;
using mf::test::RawDb;
using mf::test::TempDir;

// A quiet NaN, planted in a stored row and in rank_scores inputs to check that NaN scores sort
// after every number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A unit vector of `width` pointing mostly along axis `axis`, tilted by `tilt` along the next axis.
std::vector<float> unit(std::size_t width, std::size_t axis, float tilt = 0.0f) {
  // With a width of at least two, the two set components lie on different axes, so sqrt(1 -
  // tilt²)² + tilt² = 1 and the vector has unit length. For example, tilt 0.6 gives 0.8 on `axis`
  // and 0.6 on the next axis, so its dot product with unit(width, axis) is 0.8.
  std::vector<float> v(width, 0.0f);
  v[axis] = std::sqrt(1.0f - tilt * tilt);
  v[(axis + 1) % width] = tilt;
  return v;
}

// Opens a store of its own on the folder's embeddings.db for this one write and returns the id the
// store assigns. Any VectorSearch already built must therefore notice the change in the file.
std::int64_t store_vector(const fs::path& folder, const std::string& path, std::span<const float> vector) {
  return SQLiteStore(folder / "embeddings.db").upsert_embedding(path, path, "", "", vector, nullptr);
}

// Drops the scores so that tests can compare result order as plain id lists.
std::vector<std::int64_t> ids_of(const std::vector<std::pair<std::int64_t, float>>& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.first);
  return ids;
}

TEST(VectorSearch, EmptyStoreGivesNoHitsAndCreatesTheStore) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "image";
  // The folder does not exist yet; constructing the search creates it along with an empty store.
  // "auto" is passed as the engine name, which is ignored.
  const VectorSearch search(folder, "auto", true);
  EXPECT_TRUE(fs::is_regular_file(folder / "embeddings.db"));
  EXPECT_TRUE(search.search(unit(768, 0)).empty());
  EXPECT_EQ(search.get_engine_used(), "sqlite");
}

TEST(VectorSearch, DotProductScoresBestFirstCutToTopK) {
  TempDir tmp;
  // Against the query unit(768, 0): a scores 0.8, b scores sqrt(0.99) ≈ 0.995, and c scores 0,
  // since c shares no axis with the query.
  const auto a = unit(768, 0, 0.6f);
  const auto b = unit(768, 0, 0.1f);
  const auto c = unit(768, 5);
  const std::int64_t ia = store_vector(tmp.path(), "/a", a);
  const std::int64_t ib = store_vector(tmp.path(), "/b", b);
  const std::int64_t ic = store_vector(tmp.path(), "/c", c);
  const auto query = unit(768, 0);
  const VectorSearch search(tmp.path());

  const auto all = search.search(query, 10);
  // Expected order by score: b (≈0.995), then a (0.8), then c (0).
  ASSERT_EQ(ids_of(all), (std::vector<std::int64_t>{ib, ia, ic}));
  EXPECT_FLOAT_EQ(all[0].second, dot_product(b.data(), query.data(), 768));
  EXPECT_FLOAT_EQ(all[1].second, 0.8f);
  // Exactly zero, because every product of c with the query multiplies by a zero.
  EXPECT_EQ(all[2].second, 0.0f);

  EXPECT_EQ(ids_of(search.search(query, 2)), (std::vector<std::int64_t>{ib, ia}));
  // The default top_k of 20 exceeds the three rows, so all three come back.
  EXPECT_EQ(search.search(query).size(), 3u);
  EXPECT_TRUE(search.search(query, 0).empty());
  // Both zero and a negative top_k give an empty result rather than an error.
  EXPECT_TRUE(search.search(query, -5).empty());
}

TEST(VectorSearch, CosineScoresWithoutNormalizeAndZeroRowsScoreZero) {
  TempDir tmp;
  const std::vector<float> zero(4, 0.0f);
  const std::vector<float> scaled = {3.0f, 4.0f, 0.0f, 0.0f};
  const std::vector<float> other = {0.0f, 2.0f, 0.0f, 0.0f};
  const std::int64_t iz = store_vector(tmp.path(), "/z", zero);
  const std::int64_t is = store_vector(tmp.path(), "/s", scaled);
  const std::int64_t io = store_vector(tmp.path(), "/o", other);
  const std::vector<float> query = {6.0f, 8.0f, 0.0f, 0.0f};

  // With normalize off, scores are cosines. The scaled row gives 50 / (5·10 + 1e-8) ≈ 1, other
  // gives 16 / (2·10) = 0.8, and the zero row gives 0 / 1e-8 = 0.
  const auto hits = VectorSearch(tmp.path(), "sqlite", false).search(query, 20);
  ASSERT_EQ(ids_of(hits), (std::vector<std::int64_t>{is, io, iz}));
  EXPECT_NEAR(hits[0].second, 1.0f, 1e-6);
  EXPECT_NEAR(hits[1].second, 0.8f, 1e-6);
  EXPECT_EQ(hits[2].second, 0.0f);

  // The same rows with normalize on score by plain dot product.
  const auto dots = VectorSearch(tmp.path(), "sqlite", true).search(query, 20);
  // The same row with normalize on scores the raw dot product: 3·6 + 4·8 = 50.
  EXPECT_EQ(dots[0].second, 50.0f);
}

TEST(VectorSearch, QueryWidthDifferentFromStoredWidthFails) {
  TempDir tmp;
  store_vector(tmp.path(), "/a", unit(768, 0));
  const VectorSearch search(tmp.path());
  try {
    // A query of 384 values against stored rows of 768.
    search.search(unit(384, 0));
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Query vector has 384 values but the stored vectors have 768");
  }

  // Rows that disagree among themselves fail with the store's error, whatever the query's width.
  store_vector(tmp.path(), "/b", unit(384, 0));
  // The store now holds rows of 768 and 384 values. Its own error comes first, even though the
  // query matches the older rows.
  try {
    search.search(unit(768, 0));
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("differ in width"), std::string::npos) << e.what();
  }
}

TEST(VectorSearch, NaNScoresComeLastAndTiesByAscendingId) {
  TempDir tmp;
  // Any NaN component makes the row's dot product NaN, even where the query is 0, because 0 · NaN
  // is NaN.
  std::vector<float> nan_row = unit(8, 0);
  nan_row[3] = kNaN;
  const std::int64_t i1 = store_vector(tmp.path(), "/nan", nan_row);
  const std::int64_t i2 = store_vector(tmp.path(), "/tie1", unit(8, 0, 0.6f));
  const std::int64_t i3 = store_vector(tmp.path(), "/low", unit(8, 4));
  const std::int64_t i4 = store_vector(tmp.path(), "/tie2", unit(8, 0, 0.6f));
  const std::int64_t i5 = store_vector(tmp.path(), "/best", unit(8, 0));
  const VectorSearch search(tmp.path());

  // Scores: best 1, tie1 and tie2 0.8 each (ordered by ascending id, i2 before i4), low 0, and the
  // NaN row last.
  const auto hits = search.search(unit(8, 0), 10);
  ASSERT_EQ(ids_of(hits), (std::vector<std::int64_t>{i5, i2, i4, i3, i1}));
  EXPECT_TRUE(std::isnan(hits.back().second));
  // The cut happens after ranking, so small top_k values drop the NaN row first and keep the
  // earlier tie.
  EXPECT_EQ(ids_of(search.search(unit(8, 0), 2)), (std::vector<std::int64_t>{i5, i2}));
  EXPECT_EQ(ids_of(search.search(unit(8, 0), 4)), (std::vector<std::int64_t>{i5, i2, i4, i3}));
}

TEST(VectorSearch, RankScoresOrdersNumbersThenNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    int top_k;
    std::vector<std::size_t> want;
  };
  // Each case checks one rule. 0.0 and -0.0 compare equal, so they tie and keep position order.
  // -inf still ranks above NaN. A negative top_k and an empty input both give nothing.
  const Case cases[] = {
      {{0.5f, kNaN, 0.9f, -inf, 0.5f}, 10, {2, 0, 4, 3, 1}},
      {{0.5f, kNaN, 0.9f, -inf, 0.5f}, 2, {2, 0}},
      {{kNaN, kNaN, 0.1f}, 2, {2, 0}},
      {{1.0f, 1.0f, 1.0f, 1.0f}, 3, {0, 1, 2}},
      {{inf, 0.0f, -0.0f}, 3, {0, 1, 2}},
      {{0.3f}, -1, {}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_scores(c.scores, c.top_k), c.want);
}

TEST(VectorSearch, DotProductMatchesAPlainSumForEveryTailLength) {
  // Covers every length from 0 to 39, so each short remainder is compared against a
  // double-precision reference sum. The tolerance grows with the sum's size.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<float> a(n), b(n);
    double want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = 0.5f + static_cast<float>(i % 7);
      b[i] = 1.0f - 0.25f * static_cast<float>(i % 3);
      want += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_NEAR(dot_product(a.data(), b.data(), n), want, 1e-4 * (1 + want)) << n;
  }
}

TEST(VectorSearch, EveryQueryReadsTheStoreAfresh) {
  TempDir tmp;
  // The search is built before any row exists, so every result here comes from rereading the file.
  const VectorSearch search(tmp.path());
  store_vector(tmp.path(), "/a", unit(16, 1));
  // The stored row is orthogonal to the query and scores 0, yet it is still returned: every row is
  // scored, with no threshold.
  EXPECT_EQ(search.search(unit(16, 0)).size(), 1u);
  const std::int64_t ib = store_vector(tmp.path(), "/b", unit(16, 0));
  const auto hits = search.search(unit(16, 0));
  ASSERT_EQ(hits.size(), 2u);
  // The row written after the first query is seen and ranks first with a score of 1.
  EXPECT_EQ(hits[0].first, ib);
}

// Searches and writes from many threads at once: every search sees whole rows and every write
// lands. A store held past its busy limit (a machine busy with other work can starve the holder
// that long) answers with a machine error, which says the same request may succeed when sent
// again; it is sent again, a few times at most.
TEST(VectorSearch, SearchesRunConcurrentlyWithWrites) {
  TempDir tmp;
  // Twenty seed rows guarantee that every search has at least five hits before any write lands.
  for (int i = 0; i < 20; ++i) store_vector(tmp.path(), "/seed" + std::to_string(i), unit(64, i % 64));
  const VectorSearch search(tmp.path());
  std::vector<std::string> failures(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop variable changes. Each thread writes only its own
    // failures slot, so the strings need no lock.
    threads.emplace_back([&, t] {
      try {
        for (int round = 0; round < 15; ++round) {
          // Even threads write and odd threads search. Three writers × 15 rows plus 20 seeds gives
          // the 65 rows counted at the end.
          if (t % 2 == 0) {
            again_while_busy([&] {
              return store_vector(tmp.path(), "/w" + std::to_string(t) + "-" + std::to_string(round),
                                  unit(64, round));
            });
          } else if (again_while_busy([&] { return search.search(unit(64, round), 5); }).size() != 5) {
            // Fewer than five hits would mean the search saw too few rows.
            failures[t] = "short result";
          }
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  // An empty slot means the thread finished all its rounds without an error or a short result.
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Counted through a separate raw connection after all threads have joined. It equals 65 only if
  // every write landed under its own distinct path.
  EXPECT_EQ(RawDb(tmp.path() / "embeddings.db").value("SELECT count(*) FROM items"), "65");
}

}  // namespace
}  // namespace corvane
