#pragma once
// Test support: runs a program as a child with piped standard streams, for tests that speak to
// the real service binary line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"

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
    out_ = child_->stdout_fd();
    err_ = child_->stderr_fd();
  }

  ~ChildService() = default;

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
    if (out_ >= 0) {
      child_->close_stdout();
      out_ = -1;
      out_eof_ = true;
    }
  }

  // The next line of standard output, or empty when none came within `timeout` or output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (out_eof_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const int nfds = err_ >= 0 ? 2 : 1;
      if (poll(fds, nfds, static_cast<int>(left.count())) <= 0) continue;
      if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP))) drain(err_, err_buf_, err_eof_);
      if (fds[0].revents & (POLLIN | POLLHUP)) drain(out_, out_buf_, out_eof_);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
      if (!out_eof_) drain_nonblocking(out_, out_buf_, out_eof_);
      usleep(10000);
    }
    return *exit_status_;
  }

  // Everything read from standard error so far (complete after wait()).
  std::string stderr_text() {
    while (!err_eof_) drain(err_, err_buf_, err_eof_);
    return err_buf_;
  }

  // Output that was read but not yet taken as lines.
  std::string pending_output() {
    while (!out_eof_) drain(out_, out_buf_, out_eof_);
    return out_buf_;
  }

  pid_t pid() const { return pid_; }

 private:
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
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool out_eof_ = false, err_eof_ = false;
  std::optional<int> exit_status_;
};

}  // namespace mf::test
