#pragma once
// Test support for the service client: a client that runs the fake service (tests/support/
// fake_service.cpp) or the real one in a data directory of the test's own, a thread-safe log
// capture, and waits on a condition with a bound.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/unified_server.h"
#include "utils/logging.h"

namespace testing_support {

// The client with `launch` and health settings whose interval and time-out suit a test.
inline std::shared_ptr<mf::UnifiedServerClient> test_client(mf::ServiceLaunchConfig launch,
                                                            mf::HealthMonitorConfig health = {}) {
  return mf::create_server_client(std::make_shared<std::atomic<bool>>(false), health, std::move(launch));
}

// A launch of the fake service in `data_dir` with FAKE_SERVICE_MODE=`mode` and the extra
// "NAME=value" entries `env`.
inline mf::ServiceLaunchConfig fake_launch(const std::filesystem::path& fake_program,
                                           const std::filesystem::path& data_dir, const std::string& mode,
                                           std::vector<std::string> env = {}) {
  mf::ServiceLaunchConfig launch;
  launch.data_dir = data_dir;
  launch.command = std::vector<std::string>{fake_program.string(), "--server"};
  launch.extra_env = std::move(env);
  launch.extra_env.push_back("FAKE_SERVICE_MODE=" + mode);
  return launch;
}

// Polls `done` every 10 ms until it holds or `timeout` passes; gives whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True while the process `pid` exists (a zombie counts: it has not been reaped).
inline bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Collects every log message ("LEVEL message") from any thread while it lives.
class SharedLogCapture {
 public:
  SharedLogCapture() : lines_(std::make_shared<Lines>()) {
    auto lines = lines_;
    mf::log::set_sink([lines](mf::log::Level level, std::string_view message) {
      static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
    });
  }
  SharedLogCapture(const SharedLogCapture&) = delete;
  SharedLogCapture& operator=(const SharedLogCapture&) = delete;
  ~SharedLogCapture() { mf::log::set_sink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }

  // True when some line holds `text`.
  bool contains(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_;
};

}  // namespace testing_support
