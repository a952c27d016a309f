/*
 * Checks ignore_reason's outcomes and their order: the size test before any name rule, each
 * literal and expression by the rule it matches, the kept cases, and calls from many threads at
 * once. Expected values come from the IgnoreReason factories and its defaulted equality, so a
 * wrong literal or pattern index fails just as a wrong kind does.
 */
#include "filters/ignore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mf {
namespace {

using R = IgnoreReason;

// 15 is below kMinimumFileSize and 16 is not. With check_size the size decides before the name, so
// a lock file of 0 bytes gives TooSmall; with check_size false a size of 0 is not looked at.
TEST(IgnoreReason, SizeTestComesFirst) {
  EXPECT_EQ(ignore_reason("/x/report.pdf", true, 15), R::too_small(15));
  EXPECT_EQ(ignore_reason("/x/~$report.docx", true, 0), R::too_small(0));
  EXPECT_EQ(ignore_reason("/x/report.pdf", true, 16), R::keep());
  EXPECT_EQ(ignore_reason("/x/~$report.docx", true, 16), R::name_pattern("~$"));
  EXPECT_EQ(ignore_reason("/x/report.pdf", false, 0), R::keep());
  EXPECT_EQ(ignore_reason("/x/notes.txt~", false, 0), R::name_pattern("~"));
}

// Only the last component is judged, so folders named like ignored files keep their contents and a
// trailing slash still judges the name before it. Prefixes are tested before suffixes, so
// "~$budget.tmp" reports "~$".
TEST(IgnoreReason, NamesByRule) {
  const std::pair<const char*, R> cases[] = {
      {"/d/~$report.docx", R::name_pattern("~$")},
      {"/d/.~lock.sheet.ods#", R::name_pattern(".~lock.")},
      {"/d/._photo.jpg", R::name_pattern("._")},
      {"/d/download.pdf.part", R::name_pattern(".part")},
      {"/d/file.crdownload", R::name_pattern(".crdownload")},
      {"/d/notes.txt~", R::name_pattern("~")},
      {"/d/~", R::name_pattern("~")},
      {"/d/x.tmp", R::name_pattern(".tmp")},
      {"/d/~$budget.tmp", R::name_pattern("~$")},
      {"/d/.#notes.md", R::ignore_pattern(0)},
      {"/d/data.sb-3fa9c1-Xy7", R::ignore_pattern(1)},
      {"/d/data.sb-XYZ-", R::keep()},
      {"/d/data.sb--x", R::keep()},
      {"/d/x.#notes.md", R::keep()},
      {"/d/report.TMP", R::keep()},
      {"/d/.tmp/report.pdf", R::keep()},
      {"/d/~$dir/report.pdf", R::keep()},
      {"/d/report.pdf/", R::keep()},
      {"/d/x.tmp/", R::name_pattern(".tmp")},
      {"/d/..", R::keep()},
      {"/", R::keep()},
      {"", R::keep()},
      {"/d/~$\xFF.docx", R::keep()},  // a name that is not UTF-8 is kept
      {"/\xFF/~$x.docx", R::name_pattern("~$")},
      {"/d/.part", R::name_pattern(".part")},
      {"/d/tmp", R::keep()},
      {"/d/\xC3\xA9t\xC3\xA9.sb-0-", R::ignore_pattern(1)},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ignore_reason(path, false, 0), want) << path;
}

// Each of 8 threads writes only its own counter, so the counts need no lock, and every one must
// reach 200.
TEST(IgnoreReason, IsSafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> kept(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&kept, t] {
      for (int i = 0; i < 200; ++i) {
        if (ignore_reason("/d/data.sb-3fa9c1-Xy7", false, 0) == R::ignore_pattern(1) &&
            ignore_reason("/d/plain.pdf", true, 100).is_keep()) {
          ++kept[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int n : kept) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace mf
