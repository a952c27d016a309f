#pragma once
// Test support: runs a test body in a forked child process, for behaviour of process-wide
// set-once values (the data directory), so that every test starts from a process in which they
// are still unset.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace mf::test {

// Runs `body` and ends the (child) process with status 0 when no assertion failed, else 1.
template <class Body>
[[noreturn]] void run_and_exit(Body& body) {
  body();
  // The child's own failures are not printed by the parent: hand them over on standard error.
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                   part.message());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace mf::test

// Runs the braced block in a forked child process and expects it to end without a failed
// assertion.
#define MF_EXPECT_IN_CHILD(...)                                                             \
  do {                                                                                      \
    auto mf_child_body = [&]() __VA_ARGS__;                                                 \
    EXPECT_EXIT(::mf::test::run_and_exit(mf_child_body), ::testing::ExitedWithCode(0), ""); \
  } while (0)
