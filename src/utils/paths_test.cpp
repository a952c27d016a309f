/*
 * Checks the path helpers against tables of cases. first_nested_pair is also compared with a
 * direct pairwise search over fixed cases and two thousand random lists, and run once on a hundred
 * thousand folders.
 */
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mf {
namespace {

// Brackets show where each component starts and ends, so the root "/" and any empty component
// would be visible in the expected text.
std::string joined(std::string_view path) {
  std::string out;
  for (auto part : path_components(path)) out += "[" + std::string(part) + "]";
  return out;
}

TEST(PathComponents, SplitsLikeThePlatform) {
  // ".hidden" shows that only a component that is exactly "." is dropped, and "a/../b" shows that
  // ".." stays.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/a", "[/][data][a]"},
      {"/data//a/", "[/][data][a]"},
      {"/data/./a/.", "[/][data][a]"},
      {"./a/b", "[.][a][b]"},
      {".", "[.]"},
      {"a/../b", "[a][..][b]"},
      {"/", "[/]"},
      {"//a", "[/][a]"},
      {"", ""},
      {"/./a", "[/][a]"},
      {"a/./", "[a]"},
      {".hidden/x", "[.hidden][x]"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(joined(path), want) << path;
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  // ".." is never folded, so "/data/../a" is not within "/a"; "a/b" is not within "./a" because
  // the leading dot is a component of its own.
  const Case cases[] = {
      {"/data/a/b", "/data/a", true},   {"/data/a/", "/data/a", true}, {"/data/a", "/data/a/", true},
      {"/data/ab", "/data/a", false},   {"/data/a", "/data/a", true},  {"/data", "/data/a", false},
      {"/DATA/a/b", "/data/a", false},  {"/data/a", "data/a", false},  {"data/a/b", "data/a", true},
      {"/data/./a/x", "/data/a", true}, {"/data/../a", "/a", false},   {"/data/a//b", "/data/a", true},
      {"/anything", "/", true},         {"./a/b", "./a", true},        {"a/b", "./a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

// The pair the pairwise definition gives: for each entry in order, the first other entry it lies in.
std::optional<std::pair<std::size_t, std::size_t>> nested_pair_by_definition(
    const std::vector<std::string>& paths) {
  // Compares every ordered pair, in time quadratic in the list length, giving the reference result
  // the tree version must match.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = 0; j < paths.size(); ++j) {
      if (i != j && path_within(paths[i], paths[j])) return std::make_pair(i, j);
    }
  }
  return std::nullopt;
}

TEST(FirstNestedPair, FindsThePairThePairwiseDefinitionFinds) {
  using Pair = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<std::string> paths;
    Pair pair;
  };
  // {"/x", ""} gives (0, 1) because "" has no components, so every path lies within it.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"/data/a", "/data/ab", "/data/b"}, std::nullopt},
      {{"/data/a/x", "/data/a"}, std::make_pair(0u, 1u)},
      {{"/data/a", "/data/a/x"}, std::make_pair(1u, 0u)},
      {{"/data/a", "/data/a/"}, std::make_pair(0u, 1u)},  // equal entries form a pair
      {{"/data/a/b/c", "/data/a/b", "/data/a"}, std::make_pair(0u, 1u)},
      {{"/z", "/data/a/b/c", "/data/a", "/data/a/b"}, std::make_pair(1u, 2u)},
      {{"/data/a", "data/a/b"}, std::nullopt},  // absolute and relative never meet
      {{"/", "/x"}, std::make_pair(1u, 0u)},
      {{"/x", ""}, std::make_pair(0u, 1u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_nested_pair(c.paths), c.pair) << ::testing::PrintToString(c.paths);
    EXPECT_EQ(nested_pair_by_definition(c.paths), c.pair) << ::testing::PrintToString(c.paths);
  }
  // Lists drawn from a pool of overlapping spellings agree with the definition.
  const std::vector<std::string> pool = {"/a",     "/a/", "/a/b", "/a//b/c", "/ab",
                                         "/a/./b", "/b",  "/",    "a",       "a/b"};
  // The fixed seed gives the same lists on every run, and random() % 6 makes lists of zero to five
  // entries.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> paths(random() % 6);
    for (auto& path : paths) path = pool[random() % pool.size()];
    ASSERT_EQ(first_nested_pair(paths), nested_pair_by_definition(paths)) << ::testing::PrintToString(paths);
  }
}

TEST(FirstNestedPair, AHundredThousandFoldersAreCheckedInOnePass) {
  std::vector<std::string> paths;
  // Distinct siblings give no pair; the inner folder appended at index 100000 lies within
  // "/data/folder-5" at index 5. The pairwise reference is not run on this list.
  for (int i = 0; i < 100000; ++i) paths.push_back("/data/folder-" + std::to_string(i));
  EXPECT_EQ(first_nested_pair(paths), std::nullopt);
  paths.push_back("/data/folder-5/inner");
  EXPECT_EQ(first_nested_pair(paths), std::make_pair(std::size_t{100000}, std::size_t{5}));
}

TEST(FileName, TakesTheLastNameComponent) {
  EXPECT_EQ(file_name("/x/report.pdf"), "report.pdf");
  // A trailing separator and a final "." are dropped as components, so the folder's own name comes
  // back.
  EXPECT_EQ(file_name("/x/dir/"), "dir");
  EXPECT_EQ(file_name("/x/dir/."), "dir");
  EXPECT_EQ(file_name("name"), "name");
  EXPECT_EQ(file_name("/"), std::nullopt);
  EXPECT_EQ(file_name("/x/.."), std::nullopt);
  EXPECT_EQ(file_name("."), std::nullopt);
  EXPECT_EQ(file_name(""), std::nullopt);
}

TEST(FileExtension, IsThePartAfterTheLastDot) {
  EXPECT_EQ(file_extension("/x/archive.tar.gz"), "gz");
  EXPECT_EQ(file_extension("/x/name."), "");
  // "..." counts as a name (only "." and ".." do not), and its last dot is not its first
  // character, so the extension is empty.
  EXPECT_EQ(file_extension("/x/..."), "");
  EXPECT_EQ(file_extension("/x/.bashrc"), std::nullopt);
  EXPECT_EQ(file_extension("/x/Makefile"), std::nullopt);
  EXPECT_EQ(file_extension("/x.d/Makefile"), std::nullopt);
  EXPECT_EQ(file_extension("/x/.."), std::nullopt);
}

}  // namespace
}  // namespace mf
