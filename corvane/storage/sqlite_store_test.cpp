/*
 * Exercises SQLiteStore against real database files in temporary folders. Each test checks the
 * store through its own methods and through a separate raw SQLite connection (RawDb), which reads
 * and alters rows behind the store's back. Together the tests fix the on-disk contract: the exact
 * items schema and indexes, packed float vectors, stable ids on re-upsert, JSON metadata and the
 * integer affinity of directory_id. They also cover rollback on failure, error texts, the
 * lastMonitored format and concurrent writers, readers and openers. The helpers ramp and put build
 * predictable vectors and rows, so every expected value can be worked out by hand.
 */
#include "corvane/storage/sqlite_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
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

// Builds n floats start, start+step, …; with the defaults ramp(3) is 0, 0.25, 0.5, so element i
// can be checked as start + step*i.
std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 0.25f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Upserts a row whose name is the path's last component, whose summary is derived from the path
// and whose modifiedAt is fixed, with no metadata, so tests can predict every column; returns the
// id the store gives.
std::int64_t put(const SQLiteStore& store, const std::string& path, std::span<const float> vector,
                 const nlohmann::json& directory_id = nullptr) {
  return store.upsert_embedding(path, fs::path(path).filename().string(), "summary of " + path,
                                "2025-01-02T03:04:05Z", vector, directory_id);
}

TEST(SQLiteStore, CreatesFolderFileAndExactSchema) {
  TempDir tmp;
  // Three folder levels are missing, so the constructor must create all of them before the file
  // can appear.
  const fs::path db = tmp.path() / "a" / "b" / "document" / "embeddings.db";
  const SQLiteStore store(db);
  ASSERT_TRUE(fs::is_regular_file(db));

  RawDb raw(db);
  const std::vector<std::string> columns = {
      "0|id|INTEGER|0|<null>|1",           "1|name|TEXT|0|<null>|0",       "2|fullPath|TEXT|0|<null>|0",
      "3|summary|TEXT|0|<null>|0",         "4|modifiedAt|TEXT|0|<null>|0", "5|lastMonitored|TEXT|0|<null>|0",
      "6|directory_id|INTEGER|0|<null>|0", "7|dim|INTEGER|0|<null>|0",     "8|vector|BLOB|0|<null>|0",
      "9|metadata|TEXT|0|'{}'|0"};
  // table_info rows read cid|name|type|notnull|default|pk: only id is the primary key and only
  // metadata has a default.
  EXPECT_EQ(raw.rows("PRAGMA table_info(items)"), columns);
  EXPECT_EQ(raw.value("SELECT count(*) FROM items"), "0");
  // AUTOINCREMENT keeps SQLite's own sequence table; fullPath is UNIQUE.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_items_1'"), "1");
  // Automatic indexes have a NULL sql, so this lists only the two explicit indexes, ordered by
  // name.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"CREATE INDEX idx_items_directory_id ON items(directory_id)",
                                      "CREATE INDEX idx_items_fullPath ON items(fullPath)"}));

  // Opening a second store on an existing file must leave every schema object and its SQL text
  // exactly as it was.
  const auto before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const SQLiteStore again(db);
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

TEST(SQLiteStore, SecondUpsertOfAPathKeepsTheIdAndReplacesEverythingElse) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  const auto v1 = ramp(768);
  const auto v2 = ramp(4, 9.0f);
  // The first write sets directory_id 3 and non-empty metadata, so the second write can be seen to
  // clear both.
  const std::int64_t first = store.upsert_embedding("/m/a.txt", "a.txt", "one", "2025-01-01T00:00:00Z", v1, 3,
                                                    nlohmann::ordered_json{{"k", 1}});
  const std::int64_t other = put(store, "/m/b.txt", v1);
  RawDb raw(store.db_path());
  // Stamps lastMonitored by hand so the last assertion can tell that the rewrite set it afresh.
  raw.exec("UPDATE items SET lastMonitored = 'old' WHERE id = " + std::to_string(first));

  const std::int64_t second =
      store.upsert_embedding("/m/a.txt", "renamed", "two", "2025-02-02T00:00:00Z", v2, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_NE(other, first);
  EXPECT_EQ(raw.value("SELECT count(*) FROM items"), "2");
  // v2 holds 4 floats, so dim is 4 and the blob is 4*4 = 16 bytes; the null directory_id and the
  // omitted metadata read back as NULL and {}.
  EXPECT_EQ(
      raw.value("SELECT id, name, fullPath, summary, modifiedAt, directory_id, dim, length(vector), metadata "
                "FROM items WHERE fullPath = '/m/a.txt'"),
      std::to_string(first) + "|renamed|/m/a.txt|two|2025-02-02T00:00:00Z|<null>|4|16|{}");
  EXPECT_NE(raw.value("SELECT lastMonitored FROM items WHERE id = " + std::to_string(first)), "old");
}

TEST(SQLiteStore, IdsAreNeverReused) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  const auto v = ramp(3);
  put(store, "/a", v);
  const std::int64_t b = put(store, "/b", v);
  EXPECT_TRUE(store.delete_by_path("/b"));
  // A second delete of the same path finds no row and reports false.
  EXPECT_FALSE(store.delete_by_path("/b"));
  // /b had the highest id and was deleted; the id given to /c must still exceed it, so deletes
  // never rewind the sequence.
  EXPECT_GT(put(store, "/c", v), b);
}

TEST(SQLiteStore, VectorIsStoredAsPackedLittleEndianFloatsBitForBit) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // Values run from -3 in steps of 0.01; then the first five are replaced by floats (negative
  // zero, NaN, infinity, the smallest denormal) that a lossy round trip would alter.
  auto v = ramp(768, -3.0f, 0.01f);
  v[0] = 1.0f;
  v[1] = -0.0f;
  v[2] = std::numeric_limits<float>::quiet_NaN();
  v[3] = std::numeric_limits<float>::infinity();
  v[4] = std::numeric_limits<float>::denorm_min();
  const std::int64_t id = put(store, "/x", v);

  RawDb raw(store.db_path());
  // 768 floats at 4 bytes each make a 3072-byte blob.
  EXPECT_EQ(raw.value("SELECT dim, typeof(vector), length(vector) FROM items"), "768|blob|3072");
  const std::string bytes = raw.blob("SELECT vector FROM items");
  ASSERT_EQ(bytes.size(), 3072u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f, little-endian

  const StoredVectors all = store.get_all_vectors();
  ASSERT_EQ(all.ids, std::vector<std::int64_t>{id});
  ASSERT_EQ(all.dim, 768u);
  // Compares bit patterns, not values, because NaN never equals itself and -0.0f compares equal to
  // 0.0f.
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(all.values[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

TEST(SQLiteStore, EmptyVectorIsAnEmptyBlob) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // An empty span must still be stored as a blob, not NULL, with dim 0.
  const std::int64_t id = put(store, "/e", std::span<const float>());
  RawDb raw(store.db_path());
  EXPECT_EQ(raw.value("SELECT dim, typeof(vector), length(vector) FROM items"), "0|blob|0");
  const StoredVectors all = store.get_all_vectors();
  EXPECT_EQ(all.ids, std::vector<std::int64_t>{id});
  EXPECT_EQ(all.dim, 0u);
  EXPECT_TRUE(all.values.empty());
}

TEST(SQLiteStore, GetAllVectorsGivesIdsAscendingWithTheirRows) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // On an empty table the result has no ids, no values and width 0.
  const StoredVectors none = store.get_all_vectors();
  EXPECT_TRUE(none.ids.empty());
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.dim, 0u);

  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(put(store, "/f" + std::to_string(i), ramp(768, static_cast<float>(i))));
  // Rewriting the first path keeps its id and its place.
  put(store, "/f0", ramp(768, 10.0f));
  const StoredVectors all = store.get_all_vectors();
  // The rewrite of /f0 kept the smallest id, so /f0 stays first in ascending order.
  ASSERT_EQ(all.ids, ids);
  ASSERT_EQ(all.dim, 768u);
  ASSERT_EQ(all.values.size(), 3u * 768u);
  // values is row-major with width 768: index 0 is /f0's new start 10, index 768 is row 1's start
  // 1, and 2*768+1 is row 2's second value, 2 + 0.25 = 2.25.
  EXPECT_EQ(all.values[0], 10.0f);
  EXPECT_EQ(all.values[768], 1.0f);
  EXPECT_EQ(all.values[2 * 768 + 1], 2.25f);
}

TEST(SQLiteStore, GetAllVectorsFailsOnMalformedRows) {
  // Each case spoils /b after two valid 8-float rows: 3 bytes cannot split into floats, 4 bytes
  // are one float against the other row's 8, and NULL is no blob.
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE items SET vector = x'000000' WHERE fullPath = '/b'", "not a multiple of 4"},
      {"UPDATE items SET vector = x'0000803f' WHERE fullPath = '/b'", "differ in width"},
      {"UPDATE items SET vector = NULL WHERE fullPath = '/b'", "is not a blob"},
  };
  // A fresh folder and store per case, so that one corruption cannot carry into the next.
  for (const auto& [sql, message] : cases) {
    TempDir tmp;
    const SQLiteStore store(tmp.path() / "embeddings.db");
    put(store, "/a", ramp(8));
    put(store, "/b", ramp(8));
    RawDb(store.db_path()).exec(sql);
    try {
      store.get_all_vectors();
      // Reached only when the read did not throw.
      ADD_FAILURE() << sql;
    } catch (const ServiceError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(SQLiteStore, ItemsByIdsComeInAscendingIdOrder) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(put(store, "/d/" + std::to_string(i), ramp(4)));
  const std::int64_t three = ids[2];
  const std::int64_t nine = ids[8];

  // The duplicate is collapsed and the id with no row is dropped, so four requested ids give two
  // items, ordered by id rather than by request.
  const auto items = store.get_items_by_ids({nine, three, nine, 424242});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], three);
  EXPECT_EQ(items[1]["id"], nine);
  // dump also compares key order; dim and lastMonitored are not among the returned keys.
  EXPECT_EQ(items[0].dump(), nlohmann::ordered_json({{"id", three},
                                                     {"name", "2"},
                                                     {"fullPath", "/d/2"},
                                                     {"summary", "summary of /d/2"},
                                                     {"modifiedAt", "2025-01-02T03:04:05Z"},
                                                     {"metadata", nlohmann::ordered_json::object()}})
                                 .dump());

  // A row deleted meanwhile is simply missing.
  store.delete_by_path("/d/2");
  const auto after = store.get_items_by_ids({three, nine});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], nine);
}

TEST(SQLiteStore, NoIdsGiveNoItemsWithoutTouchingTheFile) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // With the file gone, any attempt to open it would create it again; an empty id list must return
  // before that.
  fs::remove(store.db_path());
  EXPECT_TRUE(store.get_items_by_ids({}).empty());
  EXPECT_FALSE(fs::exists(store.db_path()));
}

TEST(SQLiteStore, MetadataIsStoredAsJsonTextAndReadBackAsAnObject) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // Putting zeta before alpha and including non-ASCII text checks that the stored JSON keeps
  // insertion order and UTF-8 as given.
  const nlohmann::ordered_json meta = {{"zeta", 1}, {"alpha", {1, 2}}, {"text", "é"}};
  const std::int64_t id = store.upsert_embedding("/m", "m", "", "", ramp(2), nullptr, meta);
  RawDb raw(store.db_path());
  // The stored text has a space after each colon and comma.
  EXPECT_EQ(raw.value("SELECT metadata FROM items"), "{\"zeta\": 1, \"alpha\": [1, 2], \"text\": \"é\"}");
  EXPECT_EQ(store.get_items_by_ids({id})[0]["metadata"].dump(), meta.dump());

  // NULL, the empty text and "{}" all read back as an empty object.
  for (const char* stored : {"NULL", "''", "'{}'"}) {
    raw.exec(std::string("UPDATE items SET metadata = ") + stored);
    const auto items = store.get_items_by_ids({id});
    EXPECT_EQ(items[0]["metadata"], nlohmann::ordered_json::object()) << stored;
    // get_by_path reads metadata by the same rule as get_items_by_ids.
    EXPECT_EQ(store.get_by_path("/m")->at("metadata"), nlohmann::ordered_json::object()) << stored;
  }
  // Upserting an empty object stores the text {}.
  store.upsert_embedding("/m", "m", "", "", ramp(2), nullptr, nlohmann::ordered_json::object());
  EXPECT_EQ(raw.value("SELECT metadata FROM items"), "{}");

  raw.exec("UPDATE items SET metadata = '{broken'");
  // Text that is not valid JSON fails the read with ServiceError instead of reading back as an
  // empty object.
  EXPECT_THROW(store.get_items_by_ids({id}), ServiceError);
}

TEST(SQLiteStore, DirectoryIdIsStoredUnderIntegerAffinity) {
  struct Case {
    nlohmann::json given;
    std::string stored;  // typeof|value
  };
  // Under INTEGER affinity SQLite turns text and reals holding exact integers ("12", "12.0", 3.0)
  // into integers, keeps 2.5 as real, stores true as 1 and leaves non-numeric text as text.
  const Case cases[] = {
      {nullptr, "null|<null>"}, {7, "integer|7"},    {0, "integer|0"},
      {"12", "integer|12"},     {3.0, "integer|3"},  {2.5, "real|2.5"},
      {true, "integer|1"},      {"abc", "text|abc"}, {"", "text|"},
      {"12.0", "integer|12"},
  };
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  RawDb raw(store.db_path());
  // Every case rewrites the same path, so the table holds one row and the query reads the latest
  // value.
  for (const auto& c : cases) {
    put(store, "/p", ramp(2), c.given);
    EXPECT_EQ(raw.value("SELECT typeof(directory_id), directory_id FROM items"), c.stored) << c.given.dump();
  }
}

TEST(SQLiteStore, FailedWriteLeavesTheTableUnchanged) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  const std::int64_t id = put(store, "/keep", ramp(3), 5);
  RawDb raw(store.db_path());
  // A snapshot of every column of every row, compared after each failed write.
  const auto before = raw.rows("SELECT * FROM items");

  // A value that cannot be bound fails inside the open transaction.
  EXPECT_THROW(put(store, "/new", ramp(3), nlohmann::json::array({1})), ServiceError);
  // The same failure on an existing path must also leave that path's earlier row untouched.
  EXPECT_THROW(put(store, "/keep", ramp(3), nlohmann::json::object({{"a", 1}})), ServiceError);
  EXPECT_EQ(raw.rows("SELECT * FROM items"), before);

  // A statement failing in SQLite passes its message up unchanged.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  // The trigger aborts the UPDATE of /keep's row; the error text must be SQLite's message alone.
  try {
    put(store, "/keep", ramp(3), 6);
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "refused by trigger");
  }
  EXPECT_EQ(raw.rows("SELECT * FROM items"), before);

  // Nothing stays locked: the next write goes through.
  raw.exec("DROP TRIGGER refuse");
  // With the trigger gone, the write succeeds and keeps /keep's id.
  EXPECT_EQ(put(store, "/keep", ramp(3), 6), id);
}

TEST(SQLiteStore, DesktopDeleteByFolderLeavesOtherRows) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  put(store, "/a", ramp(2), 7);
  // The text "7" is stored as integer 7 under the column's affinity, so the delete bound to the
  // integer 7 removes both /a and /b.
  put(store, "/b", ramp(2), "7");
  put(store, "/c", ramp(2), 8);
  put(store, "/d", ramp(2));
  RawDb raw(store.db_path());
  // Runs the delete through the raw handle with an int64 binding, as a separate program would, not
  // through the store.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "DELETE FROM items WHERE directory_id = ?1", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(stmt, 1, 7);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  EXPECT_EQ(raw.rows("SELECT fullPath FROM items ORDER BY fullPath"), (std::vector<std::string>{"/c", "/d"}));
}

TEST(SQLiteStore, GetByPathGivesTheRecordWithItsWidth) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  // A path with no row gives an empty optional, not an error.
  EXPECT_FALSE(store.get_by_path("/none").has_value());
  const std::int64_t id = put(store, "/g/file.pdf", ramp(5));
  const auto record = store.get_by_path("/g/file.pdf");
  ASSERT_TRUE(record.has_value());
  // Unlike get_items_by_ids, the record carries dim (5 floats here) between modifiedAt and
  // metadata.
  EXPECT_EQ(record->dump(), nlohmann::ordered_json({{"id", id},
                                                    {"name", "file.pdf"},
                                                    {"fullPath", "/g/file.pdf"},
                                                    {"summary", "summary of /g/file.pdf"},
                                                    {"modifiedAt", "2025-01-02T03:04:05Z"},
                                                    {"dim", 5},
                                                    {"metadata", nlohmann::ordered_json::object()}})
                                .dump());
}

TEST(SQLiteStore, LastMonitoredIsLocalTimeWithMicrosecondsWhenNotZero) {
  using namespace std::chrono;
  // A whole second, so the formatted text has no fraction.
  const auto whole = system_clock::time_point(seconds(1741064767));
  const std::string base = format_last_monitored(whole);
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << base;
  // Microseconds are zero-padded to six digits: 5 µs gives .000005.
  EXPECT_EQ(format_last_monitored(whole + microseconds(123456)), base + ".123456");
  EXPECT_EQ(format_last_monitored(whole + microseconds(5)), base + ".000005");
  // 999 ns is less than one microsecond, so no fraction is appended.
  EXPECT_EQ(format_last_monitored(whole + nanoseconds(999)), base);

  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  put(store, "/t", ramp(2));
  const std::string stored = RawDb(store.db_path()).value("SELECT lastMonitored FROM items");
  // The store stamps the current clock, so the fraction may or may not be present.
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << stored;
}

// Eight threads upsert the same new paths at once: none fails on the path being new to it and
// taken by another, and all are given the same ids. A store held past its busy limit (a machine
// busy with other work can starve the holder that long) answers with a machine error, which says
// the same request may succeed when sent again; it is sent again, a few times at most.
TEST(SQLiteStore, ConcurrentUpsertsOfOneNewPathNeverFail) {
  TempDir tmp;
  const SQLiteStore store(tmp.path() / "embeddings.db");
  constexpr int kThreads = 8;
  constexpr int kPaths = 5;
  std::vector<std::vector<std::int64_t>> returned(kThreads);
  std::vector<std::string> failures(kThreads);
  // Threads spin until go is set, so that all eight start their upserts as nearly together as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      try {
        for (int p = 0; p < kPaths; ++p) {
          returned[t].push_back(again_while_busy(
              [&] { return put(store, "/same/" + std::to_string(p), ramp(768, static_cast<float>(t)), t); }));
          again_while_busy([&] { return store.get_all_vectors(); });  // readers in between the writers
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    // Every thread got the same id for each path, in the same order, whichever thread's insert
    // created the row.
    EXPECT_EQ(returned[t], returned[0]) << t;
  }
  RawDb raw(store.db_path());
  EXPECT_EQ(raw.value("SELECT count(*) FROM items"), std::to_string(kPaths));
  // Five distinct ids for five paths: no two paths shared a row.
  EXPECT_EQ(std::set<std::int64_t>(returned[0].begin(), returned[0].end()).size(), std::size_t{kPaths});
}

TEST(SQLiteStore, ConcurrentStoresOfANewFolderNeverFail) {
  TempDir tmp;
  // The folder fresh does not exist yet, so all eight constructors race to create the folder, the
  // file and the schema.
  const fs::path db = tmp.path() / "fresh" / "embeddings.db";
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      try {
        const SQLiteStore store(db);
        put(store, "/x" + std::to_string(t), ramp(4));
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Each thread's distinct path adds one row, eight in all.
  EXPECT_EQ(RawDb(db).value("SELECT count(*) FROM items"), "8");
}

TEST(SQLiteStore, OpeningFailuresAreServiceErrors) {
  TempDir tmp;
  // The folder cannot be made: a regular file stands in its way.
  std::ofstream(tmp.path() / "blocker") << "x";
  // Creating sub under a regular file fails, and that failure must surface as ServiceError.
  EXPECT_THROW(SQLiteStore(tmp.path() / "blocker" / "sub" / "embeddings.db"), ServiceError);

  // A file that is no database.
  const fs::path junk = tmp.path() / "junk" / "embeddings.db";
  fs::create_directories(junk.parent_path());
  // 4096 bytes with no valid header; SQLite's own message must come through unchanged.
  std::ofstream(junk) << std::string(4096, 'z');
  try {
    SQLiteStore store(junk);
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
}

TEST(SQLiteStore, PathTextsAreNeverReadAsUris) {
  TempDir tmp;
  // The working folder is saved and restored because the relative path below resolves against it.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  {
    // A relative name shaped like a SQLite URI with query parameters; the store must take it as a
    // literal folder name.
    const SQLiteStore store(fs::path("file:cat?mode=memory") / "embeddings.db");
    put(store, "/u", ramp(2));
  }
  fs::current_path(old_cwd);
  // The folder whose name has a colon and a question mark exists on disk and holds the row just
  // written.
  const fs::path real = tmp.path() / "file:cat?mode=memory" / "embeddings.db";
  ASSERT_TRUE(fs::is_regular_file(real));
  EXPECT_EQ(RawDb(real).value("SELECT fullPath FROM items"), "/u");
}

}  // namespace
}  // namespace corvane
