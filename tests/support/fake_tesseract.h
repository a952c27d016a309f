#pragma once
// Test support for code that runs the OCR engine: temp folders, a PATH override and a fake
// `tesseract` script. Used by tests only.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/utils/ocr.h"
#include "tests/support/temp_dir.h"

namespace mf::test {

// Sets the OCR engine's time limit for a page for the scope and puts the built-in one back.
class ScopedOcrLimit {
 public:
  explicit ScopedOcrLimit(std::chrono::milliseconds limit) {
    corvane::set_ocr_page_time_limit_for_tests(limit);
  }
  ~ScopedOcrLimit() { corvane::set_ocr_page_time_limit_for_tests(std::chrono::milliseconds(0)); }
};

// Sets PATH for the scope and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A shell script named "tesseract" in a temp folder that is first on PATH (then /usr/bin:/bin).
// The script reads the PPM header from its standard input into $w and $h, sets
// $page = ($w - 400) / 20 (the page index of the 20-page fixture, whose page i is rendered
// 400 + 20 i pixels wide), appends "start $page $w $h" to calls.log, runs `body` in a subshell
// (it must read or drop the rest of the image, e.g. with kDrain), then appends "end $page" and
// exits with the body's status. $D is the script's folder.
class FakeTesseract {
 public:
  static constexpr const char* kDrain = "cat > /dev/null\n";

  explicit FakeTesseract(const std::string& body) : path_(dir_.path().string() + "/bin:/usr/bin:/bin") {
    std::filesystem::create_directories(bin());
    const std::filesystem::path script = bin() / "tesseract";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "D='" << dir_.path().string() << "'\n"
                          << "read magic\nread w h\nread maxval\n"
                          << "page=$(( (w - 400) / 20 ))\n"
                          << "echo \"start $page $w $h\" >> \"$D/calls.log\"\n"
                          << "(\n"
                          << body << "\n)\nstatus=$?\n"
                          << "echo \"end $page\" >> \"$D/calls.log\"\n"
                          << "exit $status\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // The lines of calls.log so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_bytes(dir_.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::string path_;
  ScopedPath scoped_{path_};
};

}  // namespace mf::test
