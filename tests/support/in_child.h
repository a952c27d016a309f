#pragma once
// Test support: runs a test body in a forked child process, for behaviour of process-wide
// set-once values (the data directory), so that every test starts from a process in which they
// are still unset; in a fresh process, for a test that ends what a process ends only once (the
// program's end); or as an ordinary user, for behaviour that depends on access checks (root
// passes them all).

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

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

// The user and group that a body run as an ordinary user takes when the tests run as root.
inline constexpr uid_t kOrdinaryUser = 65534;

// Drops this (child) process from root to the ordinary user; true when it runs as one now.
inline bool become_ordinary_user() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOrdinaryUser) == 0 && ::setuid(kOrdinaryUser) == 0;
}

// Why a body cannot run as an ordinary user here; empty when it can (the tests run as one, or a
// child can drop root).
inline std::string cannot_run_as_ordinary_user() {
  if (::geteuid() != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) ::_exit(become_ordinary_user() ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "cannot start a child process";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "a child cannot drop root to an ordinary user (setuid refused)";
}

// Gives a folder whose permissions a body run as an ordinary user takes away its mode 0755 back
// when it goes (also when an assertion ends the body early), so that its temporary folder can be
// removed.
class ModeRestored {
 public:
  explicit ModeRestored(std::string folder) : folder_(std::move(folder)) {}
  ModeRestored(const ModeRestored&) = delete;
  ModeRestored& operator=(const ModeRestored&) = delete;
  ~ModeRestored() { ::chmod(folder_.c_str(), 0755); }

 private:
  std::string folder_;
};

}  // namespace mf::test

// Runs the braced block in a forked child process and expects it to end without a failed
// assertion.
#define MF_EXPECT_IN_CHILD(...)                                                             \
  do {                                                                                      \
    auto mf_child_body = [&]() __VA_ARGS__;                                                 \
    EXPECT_EXIT(::mf::test::run_and_exit(mf_child_body), ::testing::ExitedWithCode(0), ""); \
  } while (0)

// Runs the braced block in a fresh process (the test binary started again for this one test, its
// fixture set up there anew, up to the block, which then runs) and expects it to end without a
// failed assertion. For a test that leaves its process in a state that no later test of it may
// meet, such as the program's end; unlike a fork, the fresh process has no thread of an earlier test.
#define MF_EXPECT_IN_FRESH_PROCESS(...)                            \
  do {                                                             \
    const std::string mf_style = GTEST_FLAG_GET(death_test_style); \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                \
    MF_EXPECT_IN_CHILD(__VA_ARGS__);                               \
    GTEST_FLAG_SET(death_test_style, mf_style);                    \
  } while (0)

// Runs the braced block in a forked child process as an ordinary user (dropping root first when
// the tests run as root) and expects it to end without a failed assertion. The caller skips first
// when cannot_run_as_ordinary_user() gives a reason.
#define MF_EXPECT_AS_ORDINARY_USER(...)                                                     \
  do {                                                                                      \
    auto mf_user_body = [&]() __VA_ARGS__;                                                  \
    auto mf_child_body = [&] {                                                              \
      ASSERT_TRUE(::mf::test::become_ordinary_user()) << "cannot drop root";                \
      mf_user_body();                                                                       \
    };                                                                                      \
    EXPECT_EXIT(::mf::test::run_and_exit(mf_child_body), ::testing::ExitedWithCode(0), ""); \
  } while (0)
