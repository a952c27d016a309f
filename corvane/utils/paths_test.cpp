/*
 * Checks normalize_path_text on repeated, leading and trailing separators, "." parts, empty input,
 * and ".." left as written.
 */
#include "corvane/utils/paths.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The "//" cases show that a doubled leading separator collapses to one.
TEST(NormalizePathText, FollowsTheReportedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"a/./b", "a/b"},
      {"./x", "x"},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"///a", "/a"},
      {"//a", "/a"},
      {"a/../b", "a/../b"},
      {"//", "/"},
      {"//tmp/a.txt", "/tmp/a.txt"},
      {"a//b", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path_text(in), want) << in;
}

}  // namespace
}  // namespace corvane
