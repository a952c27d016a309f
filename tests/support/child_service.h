#pragma once
// Test support: runs a program as a child with piped standard streams, for tests that speak to
// the real service binary line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/line_reader.h"
#include "common/process.h"
#include "tests/support/time_budget.h"

namespace mf::test {

class ChildService {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value counts as unset for
  // the service), in `cwd` when given.
  ChildService(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& cwd = "") {
    common::SpawnOptions options;
    for (const auto& [k, v] : env) options.extra_env.push_back(k + "=" + v);
    if (!cwd.empty()) options.working_dir = cwd;
    auto spawned = common::ChildProcess::spawn(argv, options);
    if (!spawned.child) throw std::runtime_error(spawned.error);
    child_.emplace(std::move(*spawned.child));
    pid_ = child_->pid();
    in_ = child_->stdin_fd();
    out_.emplace(child_->stdout_fd());
    err_ = child_->stderr_fd();
  }

  ~ChildService() = default;

  // From now on each wait for this child (its lines, its end) also ends once `budget` is spent, so
  // that the waits of a test together stay inside its time-out.
  void share_budget(const TimeBudget& budget) { budget_ = budget; }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t n = write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to child failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void close_input() {
    if (in_ >= 0) {
      child_->close_stdin();
      in_ = -1;
    }
  }

  // Closes our end of the child's standard output: its later writes fail (broken pipe).
  void close_output() {
    if (out_) {
      child_->close_stdout();
      out_.reset();
    }
  }

  // The next line of standard output, or empty when none came within `timeout` or output ended.
  // Standard error is drained meanwhile, so the child never blocks on it.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + within_budget(timeout);
    for (;;) {
      if (!unread_.empty()) {
        std::string line = std::move(unread_.front());
        unread_.erase(unread_.begin());
        return line;
      }
      if (!out_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string line;
      const auto got = out_->next(line, std::clamp(left, std::chrono::milliseconds(0), kSlice));
      if (got == common::LineReader::Status::Line) return line;
      if (got == common::LineReader::Status::End) return std::nullopt;
      if (!err_eof_) drain_nonblocking(err_, err_buf_, err_eof_);
      if (left.count() <= 0) return std::nullopt;
    }
  }

  // Every remaining line of standard output until it ends.
  std::vector<std::string> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> lines;
    while (auto line = read_line(timeout)) lines.push_back(*line);
    return lines;
  }

  // Waits for the child to end and returns its exit status (-1 when it was killed by a signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within_budget(timeout);
    while (!exit_status_) {
      if (const auto st = child_->try_wait()) {
        exit_status_ = st->signal == 0 ? st->code : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        child_->kill(SIGKILL);
        child_->wait();
        exit_status_ = -1;
        break;
      }
      if (!err_eof_) drain_nonblocking(err_, err_buf_, err_eof_);
      // Output is kept as lines for later reads, so the child never blocks on a full pipe.
      for (std::string line;
           out_ && out_->next(line, std::chrono::milliseconds(0)) == common::LineReader::Status::Line;) {
        unread_.push_back(std::move(line));
      }
      usleep(10000);
    }
    return *exit_status_;
  }

  // Everything read from standard error so far (complete after wait()).
  std::string stderr_text() {
    while (!err_eof_) drain(err_, err_buf_, err_eof_);
    return err_buf_;
  }

  pid_t pid() const { return pid_; }

 private:
  std::chrono::milliseconds within_budget(std::chrono::milliseconds timeout) const {
    return budget_ ? budget_->left(timeout) : timeout;
  }

  static void drain(int fd, std::string& buf, bool& eof) {
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      eof = true;
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }

  static void drain_nonblocking(int fd, std::string& buf, bool& eof) {
    pollfd p{fd, POLLIN, 0};
    while (!eof && poll(&p, 1, 0) > 0) drain(fd, buf, eof);
  }

  std::optional<common::ChildProcess> child_;
  pid_t pid_ = -1;
  static constexpr std::chrono::milliseconds kSlice{50};  // longest wait before standard error is drained
  int in_ = -1, err_ = -1;
  std::optional<common::LineReader> out_;
  std::vector<std::string> unread_;  // lines taken while waiting for the child to end
  std::string err_buf_;
  bool err_eof_ = false;
  std::optional<int> exit_status_;
  std::optional<TimeBudget> budget_;  // bounds every wait when set
};

}  // namespace mf::test
