/*
 * Starts child programs with posix_spawn from an argument vector, with each standard stream on a
 * pipe or /dev/null, every other descriptor closed and signal handling reset; ChildProcess owns
 * the pid and the parent's pipe ends and reaps or kills the child when it goes. run_process builds
 * on spawn: a single poll loop writes the input in non-blocking chunks and drains both outputs up
 * to a byte cap, checking the cancel callback and the deadline each turn, then closes every pipe
 * and waits. Two scope guards wrap that loop, SigpipeBlock for writes to a child that stopped
 * reading and GroupEnd for what an own process group leaves running. find_executable searches
 * PATH-style lists, and process_group_members scans /proc for living members of a group.
 */
#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/io_error.h"

// The process environment, copied into merged environments and passed as is when there are no
// extra entries.
extern char** environ;

namespace common {
namespace {

// Setting the descriptor to -1 makes a second close a no-op, which release() and the repeated
// close_stdin/close_stdout/close_stderr calls depend on.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// stat follows links and S_ISREG rejects folders and devices; access then checks execute
// permission for the real user.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The environment for a child: the inherited one with `extra` entries replacing those of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  // The name is everything before the first '='; an entry with no '=' is a name in full.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // Example: environ "A=1", "B=3" with extra "A=2" gives "B=3", "A=2"; extra entries always come
    // last, in their own order, duplicates among them included.
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers borrow from `items`, which must outlive the result and stay unchanged; the closing
// nullptr is the terminator posix_spawn expects.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE in the calling thread while a child's input is written, and swallows the
// SIGPIPE that writing to a closed pipe raises, so a child that stops reading cannot end us.
class SigpipeBlock {
 public:
  // The mask is changed before the pending set is read, so was_pending_ records a SIGPIPE that was
  // already pending before this scope, and the destructor leaves that one alone.
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // A zero timeout makes sigtimedwait take pending SIGPIPEs without waiting; they are taken while
  // still blocked, before the old mask comes back, because otherwise unblocking would deliver
  // them.
  ~SigpipeBlock() {
    if (broken_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_broken_pipe() { broken_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool broken_ = false;
};

// Only exit and death by signal are decoded; any other status keeps code -1 and signal 0.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Reads what is available on `fd` into `out` (keeping at most `cap` bytes). False at the stream's end.
bool drain_once(int fd, std::string& out, std::size_t cap, bool& truncated) {
  // Up to 64 KiB per call. Bytes beyond `cap` are still read so the child never blocks on a full
  // pipe; example: cap 1000, 900 kept, 4096 read gives room 100, keeps 100 and sets `truncated`.
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    const std::size_t room = out.size() < cap ? cap - out.size() : 0;
    const std::size_t take = std::min(room, static_cast<std::size_t>(n));
    out.append(buf, take);
    if (take < static_cast<std::size_t>(n)) truncated = true;
    return true;
  }
  // EINTR and EAGAIN count as "not ended" so the caller keeps the descriptor; a read of 0 or any
  // other error ends the stream.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

// `start <= size` lets the loop visit an empty last entry after a trailing ':' and the one empty
// entry of an empty list. Example: "::/bin:" gives "", "", "/bin", "", of which only "/bin" is
// searched.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    // After the last entry `end` is the size, so `start` passes it and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH searches nothing; no default list is used.
  if (path == nullptr) return std::nullopt;
  return find_executable(name, path);
}

SpawnResult ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  SpawnResult result;
  // An empty argv or program name is refused before any pipe is made.
  if (argv.empty() || argv.front().empty()) {
    result.error = "cannot start a program without a name";
    return result;
  }
  const std::string& program = argv.front();

  // pipes[i] = {read end, write end} for stdin, stdout, stderr; the child's end is dup'ed onto
  // 0, 1, 2 (which clears close-on-exec there), every other descriptor is closed in the child.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    // Close-on-exec on all six ends keeps them out of any program that other threads start
    // meanwhile; on failure the pipes made so far are closed.
    if (modes[i] == StdioMode::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      const int err = errno;
      close_all();
      result.error = program + ": " + io_error_text(err);
      return result;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Pipe) {
      // The child reads stdin from the read end and writes stdout and stderr to the write ends.
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else {
      // Null mode opens /dev/null in the child, read-only for stdin and write-only for the
      // outputs.
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // File actions run in order, so closing everything from 3 up after the dup2s removes the
  // original pipe descriptors and any inherited one opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions for every signal keep the child from inheriting the
  // calling thread's blocked or ignored signals, such as an ignored SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // `args` and `envp` point into `argv` and `env_storage`, which stay alive until posix_spawn
  // returns.
  const std::vector<char*> args = c_strings(argv);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  // With no extra entries `envp` stays empty and environ is passed unchanged.
  if (!options.extra_env.empty()) {
    env_storage = merged_environment(options.extra_env);
    envp = c_strings(env_storage);
  }

  pid_t pid = -1;
  // posix_spawn does not search PATH and returns its error number instead of setting errno; that
  // number is what the error text reports.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(),
                               envp.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // Both ends of every pipe are closed; no child exists to reap.
  if (rc != 0) {
    close_all();
    result.error = program + ": " + io_error_text(rc);
    return result;
  }

  ChildProcess child;
  child.pid_ = pid;
  // The parent must drop the child's ends: a held write end of stdout or stderr would hide the end
  // of the stream. Null-mode slots are -1, so these calls do nothing and the parent's fields stay
  // -1.
  close_fd(pipes[0][0]);
  close_fd(pipes[1][1]);
  close_fd(pipes[2][1]);
  child.stdin_fd_ = pipes[0][1];
  child.stdout_fd_ = pipes[1][0];
  child.stderr_fd_ = pipes[2][0];
  result.child.emplace(std::move(child));
  return result;
}

// The members start at their defaults, so the release() inside the assignment finds nothing to
// close or kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    // The moved-from object keeps no pid, descriptors or status, so its destructor neither closes
    // nor kills anything.
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

// A started child that was never reaped is killed with SIGKILL and waited for, so none is left
// running or as a zombie.
void ChildProcess::release() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}
void ChildProcess::close_stdout() {
  close_fd(stdout_fd_);
}
void ChildProcess::close_stderr() {
  close_fd(stderr_fd_);
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// waitpid is retried on EINTR; on any other failure a default status (code -1, signal 0) is
// stored, so later calls return it at once instead of blocking.
ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  // With no child a default status is returned rather than empty, so callers see it as ended.
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running; nothing is stored.
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
  return status_;
}

namespace {

// Kills what is left of a process group when it goes, and waits until nothing is (at most
// kGroupEndLimit: a process stuck in the kernel may not die at once).
class GroupEnd {
 public:
  explicit GroupEnd(pid_t group) : group_(group) {}
  GroupEnd(const GroupEnd&) = delete;
  GroupEnd& operator=(const GroupEnd&) = delete;
  // Group 0 disables the guard. Every 2 ms the whole group is sent SIGKILL until /proc shows no
  // living member or kGroupEndLimit has passed.
  ~GroupEnd() {
    if (group_ <= 0) return;
    const auto until = std::chrono::steady_clock::now() + kGroupEndLimit;
    while (!process_group_members(group_).empty() && std::chrono::steady_clock::now() < until) {
      ::kill(-group_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t group_;
};

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  SpawnOptions spawn_options;
  spawn_options.working_dir = options.working_dir;
  spawn_options.extra_env = options.extra_env;
  spawn_options.new_process_group = options.own_process_group;
  SpawnResult spawned = ChildProcess::spawn(argv, spawn_options);
  if (!spawned.child) {
    result.error = std::move(spawned.error);
    return result;
  }
  result.started = true;
  ChildProcess& child = *spawned.child;
  // With own_process_group the child's pid is also the group's id.
  const pid_t group = child.pid();
  // Ends the group once the child has been reaped: the group's id stays taken while a member lives.
  const GroupEnd group_end(options.own_process_group ? group : 0);
  // Signalling the group reaches what the child started; the direct kill covers the child when it
  // has no group of its own.
  const auto kill_child = [&] {
    if (options.own_process_group) ::kill(-group, SIGKILL);
    child.kill(SIGKILL);
  };

  // Declared after group_end, so it is destroyed first; it covers every write to the child's stdin
  // below.
  SigpipeBlock sigpipe;
  int in = child.stdin_fd();
  int out = child.stdout_fd();
  int err = child.stderr_fd();
  std::size_t written = 0;
  // Empty input closes stdin at once so the child sees its end; otherwise stdin is made
  // non-blocking so a write into a nearly full pipe returns short instead of stalling the loop.
  if (options.input.empty()) {
    child.close_stdin();
    in = -1;
  } else {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  }

  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;

  // The loop ends when all three pipe ends are closed, or on cancellation, timeout or a poll
  // failure.
  while (in >= 0 || out >= 0 || err >= 0) {
    int wait_ms = -1;
    if (options.cancelled && options.cancelled()) {
      result.cancelled = true;
      kill_child();
      break;
    }
    if (deadline) {
      // Rounding up keeps 0.4 ms left from becoming a 0 ms poll; the value is clamped to 2^30 so
      // it fits an int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        kill_child();
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (options.cancelled) {
      const int poll_ms = static_cast<int>(kCancelPollInterval.count());
      // With a cancel callback poll waits at most kCancelPollInterval: a deadline 250 ms away
      // gives 100, no deadline gives 100.
      wait_ms = wait_ms < 0 ? poll_ms : std::min(wait_ms, poll_ms);
    }
    // poll ignores negative descriptors, so closed streams drop out without rebuilding the array.
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    const int n = ::poll(fds, 3, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      kill_child();
      break;
    }
    // Any event, POLLERR or POLLHUP included, leads to a write, which then reports why the pipe
    // cannot take more.
    if (in >= 0 && fds[0].revents != 0) {
      const std::size_t chunk = std::min<std::size_t>(options.input.size() - written, 1 << 16);
      const ssize_t w = ::write(in, options.input.data() + written, chunk);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sigpipe.note_broken_pipe();
        written = options.input.size();
      }
      if (written >= options.input.size()) {
        child.close_stdin();
        in = -1;
      }
    }
    // A hangup after the child's last write still lets read return the remaining data first; only
    // the end of the stream or a read error closes the descriptor.
    if (out >= 0 && fds[1].revents != 0 &&
        !drain_once(out, result.out, options.max_output_bytes, result.out_truncated)) {
      child.close_stdout();
      out = -1;
    }
    if (err >= 0 && fds[2].revents != 0 &&
        !drain_once(err, result.err, options.max_output_bytes, result.err_truncated)) {
      child.close_stderr();
      err = -1;
    }
  }
  // After an early break these closes end the child's pipes before the wait.
  child.close_stdin();
  child.close_stdout();
  child.close_stderr();
  // The wait reaps the child; after a kill its status shows SIGKILL.
  result.status = child.wait();
  return result;
}

// Non-numeric /proc entries are skipped by requiring strtol to consume the whole name.
std::vector<pid_t> process_group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // "pid (name) state ppid pgrp ..."; the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // Zombies (Z) and dead entries (X) are not counted, so an ended but unreaped member leaves the
    // group empty; a process gone before its stat file is read yields no ')' and is skipped.
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

}  // namespace common
