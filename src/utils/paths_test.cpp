#include "utils/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace mf {
namespace {

std::string joined(std::string_view path) {
  std::string out;
  for (auto part : path_components(path)) out += "[" + std::string(part) + "]";
  return out;
}

TEST(PathComponents, SplitsLikeThePlatform) {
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

TEST(FileName, TakesTheLastNameComponent) {
  EXPECT_EQ(file_name("/x/report.pdf"), "report.pdf");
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
  EXPECT_EQ(file_extension("/x/..."), "");
  EXPECT_EQ(file_extension("/x/.bashrc"), std::nullopt);
  EXPECT_EQ(file_extension("/x/Makefile"), std::nullopt);
  EXPECT_EQ(file_extension("/x.d/Makefile"), std::nullopt);
  EXPECT_EQ(file_extension("/x/.."), std::nullopt);
}

}  // namespace
}  // namespace mf
