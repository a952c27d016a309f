#pragma once
// Test support. TempDir: a fresh folder under the system's temporary directory, removed with everything in
// it when the object goes away.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "utils/logging.h"

namespace mf::testing {

using testing_support::TempDir;

// Writes `bytes` to `file`, replacing it.
inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testing_support::read_bytes;

// Collects every log message while it lives (as "LEVEL message"), then drops them again.
class LogRecorder {
 public:
  LogRecorder() {
    log::set_sink([this](log::Level level, std::string_view message) {
      static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
      lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
    });
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  ~LogRecorder() { log::set_sink({}); }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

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

}  // namespace mf::testing

// Runs the braced block in a forked child process and expects it to end without a failed
// assertion. For behaviour of the process-wide set-once values (the data directory), so that
// every test starts from a process in which they are still unset.
#define MF_EXPECT_IN_CHILD(...)                                                                \
  do {                                                                                         \
    auto mf_child_body = [&]() __VA_ARGS__;                                                    \
    EXPECT_EXIT(::mf::testing::run_and_exit(mf_child_body), ::testing::ExitedWithCode(0), ""); \
  } while (0)
