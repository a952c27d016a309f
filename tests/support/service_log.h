#pragma once
// Test support: sends the service log to `corvane.log` in a temporary folder while the object
// lives, then puts logging back to the process's default (warnings and worse, no file).

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/logging.h"
#include "tests/support/temp_dir.h"

namespace mf::test {

class ServiceLog {
 public:
  explicit ServiceLog(std::string_view level = "INFO") {
    corvane::log::setup_logging(level, false, std::nullopt, folder_.path());
  }
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;
  ~ServiceLog() { corvane::log::setup_logging("WARNING"); }

  std::filesystem::path file() const { return folder_.path() / "corvane.log"; }

  // Everything logged so far.
  std::string text() const {
    corvane::log::flush();
    return read_bytes(file());
  }

  // The messages of `logger` logged so far, in order.
  std::vector<std::string> messages(std::string_view logger) const {
    std::istringstream lines(text());
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(logger) == std::string::npos) continue;
      const auto bar = line.rfind(" | ");
      out.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
    }
    return out;
  }

  // How many log lines contain `needle`.
  int count(std::string_view needle) const {
    std::istringstream lines(text());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  TempDir folder_;
};

}  // namespace mf::test
