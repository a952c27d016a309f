#pragma once
// Test support: a process that stays root beside a test body that runs as an ordinary user, and
// does on request what only root may (mounting and unmounting the test's drives). Its actions are
// given before the body drops root; each takes one text and tells whether it worked. Made in the
// (child) process that then drops root; the helper ends when the object goes.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mf::test {

class RootHands {
 public:
  using Action = std::function<bool(const std::string& argument)>;

  explicit RootHands(std::vector<Action> actions) {
    int requests[2] = {-1, -1};
    int answers[2] = {-1, -1};
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(actions, requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    if (pid_ < 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      return;
    }
    to_ = requests[1];
    from_ = answers[0];
  }
  RootHands(const RootHands&) = delete;
  RootHands& operator=(const RootHands&) = delete;
  ~RootHands() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool ok() const { return to_ >= 0; }

  // Runs action `index` with `argument` as root; false with errno set as the action left it.
  bool operator()(std::size_t index, const std::string& argument) {
    const std::string request =
        std::to_string(index) + " " + std::to_string(argument.size()) + " " + argument;
    if (!write_all(to_, request)) return false;
    int reply[2] = {0, EIO};
    if (!read_all(from_, reply, sizeof reply)) return false;
    errno = reply[1];
    return reply[0] != 0;
  }

 private:
  [[noreturn]] static void serve(const std::vector<Action>& actions, int in, int out) {
    for (;;) {
      std::string head;
      char c = 0;
      int spaces = 0;
      while (spaces < 2 && ::read(in, &c, 1) == 1) {
        if (c == ' ') ++spaces;
        head.push_back(c);
      }
      if (spaces < 2) ::_exit(0);  // the body is done
      std::size_t index = 0;
      std::size_t length = 0;
      std::sscanf(head.c_str(), "%zu %zu", &index, &length);
      std::string argument(length, '\0');
      if (length > 0 && !read_all(in, argument.data(), length)) ::_exit(1);
      int reply[2] = {0, EINVAL};
      if (index < actions.size()) {
        errno = 0;
        reply[0] = actions[index](argument) ? 1 : 0;
        reply[1] = errno;
      }
      if (!write_all(out, reply, sizeof reply)) ::_exit(1);
    }
  }

  static bool write_all(int fd, const std::string& bytes) {
    return write_all(fd, bytes.data(), bytes.size());
  }
  static bool write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool read_all(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace mf::test
