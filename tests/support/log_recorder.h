#pragma once
// Test support: collects every log message of the desktop program while it lives (as
// "LEVEL message"), then drops them again.

#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.h"

namespace mf::test {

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

}  // namespace mf::test
