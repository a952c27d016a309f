#pragma once
// Test support: assertions on a desktop `Result` that print its error text when they fail.
//
//   ASSERT_OK(FileDb::open(path));        // fails with "FileDb::open(path) failed: <message>"
//   EXPECT_OK(db.mark_processed(p)) << p; // extra context streams as with any assertion

#include <gtest/gtest.h>

namespace mf::test {

template <class R>
::testing::AssertionResult result_is_ok(const char* text, const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << result.error();
}

}  // namespace mf::test

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::mf::test::result_is_ok, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::mf::test::result_is_ok, expr)
