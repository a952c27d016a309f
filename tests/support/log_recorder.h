#pragma once
// Test support: collects every log message of the desktop program from any thread while it lives
// (as "LEVEL message"), then drops them again.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.h"

namespace mf::test {

class LogRecorder {
 public:
  LogRecorder() : lines_(std::make_shared<Lines>()) {
    // The sink holds the lines itself, so a thread that logs late never reaches a dead recorder.
    auto lines = lines_;
    log::set_sink([lines](log::Level level, std::string_view message) {
      static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
    });
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  ~LogRecorder() { log::set_sink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }

  // True when some line holds `text`.
  bool contains(std::string_view text) const { return count(text) > 0; }

  // How many lines hold `text`.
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

}  // namespace mf::test
