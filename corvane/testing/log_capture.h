#pragma once
// Test support: sends the service log to a file in a temporary folder while the object lives,
// then puts logging back to the process's default (warnings and worse, no file).

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "corvane/config/logging.h"
#include "corvane/testing/temp_folder.h"

namespace corvane::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "INFO") {
    log::setup_logging(level, false, std::nullopt, folder_.path());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::setup_logging("WARNING"); }

  // Everything logged so far.
  std::string text() const {
    log::flush();
    std::stringstream out;
    out << std::ifstream(folder_.path() / "corvane.log").rdbuf();
    return out.str();
  }

 private:
  TempFolder folder_;
};

}  // namespace corvane::testing
