#pragma once
// Test support: stand-in outside programs in a folder of their own, put on the PATH while the
// object lives (nothing else is on it then). A recorder writes the arguments it was started with,
// one per line, to "<name>.args" in the folder, so a test sees what would have been opened without
// anything being opened.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mf::test {

class FakePrograms {
 public:
  FakePrograms() {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;
  ~FakePrograms() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // A program `name` that runs the shell script `body`.
  void add(const std::string& name, const std::string& body) {
    const auto file = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  // A program `name` that records its process id in "<name>.pid" and its arguments, then exits
  // with `status`.
  void add_recorder(const std::string& name, int status = 0) {
    const std::string record = (dir_.path() / name).string();
    add(name, "echo $$ > '" + record +
                  ".pid'\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '<end>'; } > '" + record +
                  ".args'\nexit " + std::to_string(status));
  }

  // The process id a recorder that ran wrote (after `recorded` saw it end its record); -1 when none.
  pid_t recorded_pid(const std::string& name) const {
    const std::string text = read_bytes(dir_.path() / (name + ".pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  // The arguments a recorder was started with, waiting up to `timeout` for it to run; empty when it
  // did not run.
  std::optional<std::vector<std::string>> recorded(
      const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto file = dir_.path() / (name + ".args");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string text = read_bytes(file);
      if (text.size() >= 6 && text.ends_with("<end>\n")) {
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
          args.push_back(text.substr(start, nl - start));
        }
        args.pop_back();  // the end mark
        return args;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // True when a recorder ran (after waiting `wait` for it).
  bool ran(const std::string& name, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) const {
    return recorded(name, wait).has_value();
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_path_;
};

}  // namespace mf::test
