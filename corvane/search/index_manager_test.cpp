/*
 * Tests IndexCache only through its public calls, on category folders made under a temporary
 * directory. They check the keys in least-recently-used order, whether returned objects are the
 * same, and the lines logged under "corvane.search.index_manager". Separate tests cover eviction,
 * a hit that ignores engine and normalize, the key taken as path text, invalidate, clear, capacity
 * bounds and a failed creation. Two tests call the cache from several threads and check only the
 * shared object and key invariants.
 */
#include "corvane/search/index_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/config/logging.h"
#include "corvane/utils/paths.h"
#include "tests/support/raw_db.h"
#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::TempDir;

// Folder paths "cat0" to "cat<n-1>" as strings, so they can be compared directly with the text of
// keys() and of log lines.
std::vector<std::string> folders(const TempDir& tmp, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back((tmp.path() / ("cat" + std::to_string(i))).string());
  return out;
}

// With the default capacity of five, the sixth miss evicts dirs[0], and the eviction is logged
// before the sixth "Cached new index" line: seven lines in all.
TEST(IndexCache, SixthFolderEvictsTheFirstBeforeItIsReported) {
  TempDir tmp;
  const mf::test::ServiceLog capture;
  IndexCache cache;
  const auto dirs = folders(tmp, 6);
  for (const auto& d : dirs) cache.get(d, "auto", true);

  EXPECT_EQ(cache.keys(), std::vector<std::string>(dirs.begin() + 1, dirs.end()));
  const auto logged = capture.messages("corvane.search.index_manager");
  ASSERT_EQ(logged.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(logged[i], "Cached new index: " + dirs[i]);
  EXPECT_EQ(logged[5], "Evicted index from cache: " + dirs[0]);
  EXPECT_EQ(logged[6], "Cached new index: " + dirs[5]);
}

TEST(IndexCache, LeastRecentlyUsedIsEvictedFirst) {
  TempDir tmp;
  IndexCache cache;
  const auto dirs = folders(tmp, 6);
  const auto a = cache.get(dirs[0], "auto", true);
  cache.get(dirs[1], "auto", true);
  // Touching dirs[0] again moves it behind dirs[1], so the order becomes dirs[1], dirs[0]; the
  // later misses for dirs[2] to dirs[5] then evict dirs[1] instead of dirs[0].
  EXPECT_EQ(cache.get(dirs[0], "auto", true), a);
  for (int i = 2; i < 6; ++i) cache.get(dirs[i], "auto", true);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{dirs[0], dirs[2], dirs[3], dirs[4], dirs[5]}));
  EXPECT_EQ(cache.get(dirs[0], "auto", true), a);
}

// A hit keeps the settings of the first get: normalize stays true, and the engine reported is
// "sqlite" whatever was asked for.
TEST(IndexCache, HitReturnsTheFirstObjectWhateverEngineOrNormalize) {
  TempDir tmp;
  IndexCache cache;
  const auto first = cache.get(tmp.path(), "auto", true);
  const auto again = cache.get(tmp.path(), "something", false);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again->normalize());
  EXPECT_EQ(again->get_engine_used(), "sqlite");
}

TEST(IndexCache, KeyIsThePathTextAsGiven) {
  TempDir tmp;
  IndexCache cache;
  const fs::path absolute = tmp.path() / "doc";
  // With and without a trailing separator, the normalized texts are expected to give one key,
  // equal to absolute.string().
  const auto one = cache.get(normalize_path_text(absolute.string() + "/"), "auto", true);
  EXPECT_EQ(cache.get(normalize_path_text(absolute.string()), "auto", true), one);
  EXPECT_EQ(cache.keys().size(), 1u);

  const fs::path old_cwd = fs::current_path();
  // The working directory is process-wide, so it is changed only around the one get that opens
  // "doc" relative to it, then restored at once.
  fs::current_path(tmp.path());
  const auto relative = cache.get("doc", "auto", true);
  fs::current_path(old_cwd);
  // "doc" names the same folder on disk, but its text differs, so it becomes a second entry with
  // its own object.
  EXPECT_NE(relative, one);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{absolute.string(), "doc"}));
}

TEST(IndexCache, InvalidateDropsOnlyACachedFolder) {
  TempDir tmp;
  const mf::test::ServiceLog capture;
  IndexCache cache;
  const auto dirs = folders(tmp, 2);
  const auto first = cache.get(dirs[0], "auto", true);
  cache.get(dirs[1], "auto", true);

  // A path with no entry changes no keys and logs no line; the expected log below has no line for
  // it.
  cache.invalidate(tmp.path() / "never-cached");
  EXPECT_EQ(cache.keys(), dirs);
  cache.invalidate(dirs[0]);
  EXPECT_EQ(cache.keys(), std::vector<std::string>{dirs[1]});
  // After invalidation the same folder gets a newly made object, not the dropped one.
  EXPECT_NE(cache.get(dirs[0], "auto", true), first);

  const auto logged = capture.messages("corvane.search.index_manager");
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Cached new index: " + dirs[0], "Cached new index: " + dirs[1],
                                      "Invalidated index: " + dirs[0], "Cached new index: " + dirs[0]}));
}

TEST(IndexCache, ClearDropsEverything) {
  TempDir tmp;
  const mf::test::ServiceLog capture;
  IndexCache cache;
  for (const auto& d : folders(tmp, 3)) cache.get(d, "auto", true);
  cache.clear();
  EXPECT_TRUE(cache.keys().empty());
  EXPECT_EQ(capture.messages("corvane.search.index_manager").back(), "Cleared all cached indices");
}

TEST(IndexCache, CapacityBoundsTheEntries) {
  TempDir tmp;
  const auto dirs = folders(tmp, 3);
  // Capacity 0 and -1 both still return a usable object but keep no entry.
  for (const int capacity : {0, -1}) {
    IndexCache none(capacity);
    EXPECT_NE(none.get(dirs[0], "auto", true), nullptr);
    EXPECT_TRUE(none.keys().empty()) << capacity;
  }
  IndexCache one(1);
  for (const auto& d : dirs) one.get(d, "auto", true);
  EXPECT_EQ(one.keys(), std::vector<std::string>{dirs[2]});
}

TEST(IndexCache, FailedCreationCachesNothing) {
  TempDir tmp;
  IndexCache cache;
  const auto dirs = folders(tmp, 1);
  cache.get(dirs[0], "auto", true);
  // A regular file where a directory is needed makes creating the store under "blocker/cat" fail;
  // the existing entry must survive the throw.
  std::ofstream(tmp.path() / "blocker") << "x";
  EXPECT_ANY_THROW(cache.get(tmp.path() / "blocker" / "cat", "auto", true));
  EXPECT_EQ(cache.keys(), dirs);
}

// Eight threads are released together to miss the same folder; every caller must get the one
// object that ends up cached.
TEST(IndexCache, ConcurrentMissesOfOneFolderShareOneObject) {
  TempDir tmp;
  IndexCache cache;
  const fs::path folder = tmp.path() / "shared";
  std::vector<std::shared_ptr<VectorSearch>> got(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[t] = cache.get(folder, "auto", true);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.keys(), std::vector<std::string>{folder.string()});
}

TEST(IndexCache, ConcurrentGetInvalidateAndClearKeepTheCacheConsistent) {
  TempDir tmp;
  IndexCache cache(3);
  const auto dirs = folders(tmp, 5);
  for (const auto& d : dirs) cache.get(d, "auto", true);  // create the stores up front
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread walks the five folders, offset by its own number, so different threads hit
        // different folders at the same moment.
        const auto& dir = dirs[static_cast<std::size_t>(i + t) % dirs.size()];
        // Thread 0 clears every 50th step, odd threads invalidate, and the even threads get.
        if (t == 0 && i % 50 == 0) {
          cache.clear();
        } else if (t % 2 == 1) {
          cache.invalidate(dir);
        } else {
          EXPECT_NE(cache.get(dir, "auto", true), nullptr);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto keys = cache.keys();
  // Only invariants are checked, because the final contents depend on timing: no more keys than
  // the capacity of 3, and no key twice.
  EXPECT_LE(keys.size(), 3u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

}  // namespace
}  // namespace corvane
