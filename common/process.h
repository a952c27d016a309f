#pragma once
// Child processes: started from an argument vector (never through a shell), standard input,
// output and error always pipes or /dev/null (a child never writes to our own standard output),
// every descriptor close-on-exec, every child reaped. Both programs start their outside programs
// through this module.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The executable named `name` on the search path `path_value` (a PATH-style list). Only absolute
// entries are searched (empty and relative entries are skipped); a match is a regular file (after
// following links) that may be executed. A name holding a '/' is never searched. Empty when none.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_value);

// The same on the PATH of this process (an unset PATH searches nothing).
std::optional<std::filesystem::path> find_executable(std::string_view name);

// What a child's standard stream is connected to.
enum class StdioMode {
  Pipe,  // a pipe whose other end the parent holds
  Null,  // /dev/null
};

struct SpawnOptions {
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child's working folder; the parent's when empty.
  std::optional<std::filesystem::path> working_dir;
  // "NAME=value" entries set in the child's environment on top of (or replacing) the inherited ones.
  std::vector<std::string> extra_env;
  // The child leads a process group of its own (its id is the child's), so that everything it
  // starts can be signalled together.
  bool new_process_group = false;
};

struct SpawnResult;

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit status when the child exited, else -1
  int signal = 0;  // the signal that ended the child, else 0
  bool success() const { return signal == 0 && code == 0; }
};

// A running child process. The child starts with the default disposition for every signal and an
// empty signal mask. Move-only; the destructor closes the parent's pipe ends and, when the child
// has not been waited for, kills it (SIGKILL) and reaps it. Not thread-safe: one owner at a time.
class ChildProcess {
 public:
  // Starts `argv[0]` (a path; no search) with the arguments `argv`. Gives the child, or the error
  // text ("<program>: <system message> (os error N)") when it cannot be started.
  static SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's pipe ends (close-on-exec, blocking); -1 when not a pipe or already closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Sends `signal` to the child unless it has been reaped.
  void kill(int signal);
  // Waits for the child to end and reaps it; later calls return the same status.
  ExitStatus wait();
  // The status when the child has ended (it is then reaped), empty while it runs.
  std::optional<ExitStatus> try_wait();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

struct SpawnResult {
  std::optional<ChildProcess> child;  // empty when the child could not be started
  std::string error;                  // why it could not be started
};

// How often run_process asks RunOptions::cancelled.
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

struct RunOptions {
  // Written to the child's standard input, which is then closed. A child that stops reading
  // early is not an error (the rest is dropped).
  std::string_view input;
  // At most this many bytes of each output are kept; the rest is read and dropped.
  std::size_t max_output_bytes = 64u << 20;
  // The child is killed (SIGKILL) when it runs longer; no limit when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Asked at least every kCancelPollInterval while the child runs (on the calling thread); the
  // child is killed (SIGKILL) as soon as it answers true.
  std::function<bool()> cancelled;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::string> extra_env;
  // The child leads a process group of its own, and the whole group is killed with it (time limit,
  // cancellation); once the child has ended, whatever it left running in its group is killed too,
  // and run_process returns only when the group is empty (or after kGroupEndLimit).
  bool own_process_group = false;
};

// How long run_process waits for the killed members of an own process group to end.
inline constexpr std::chrono::seconds kGroupEndLimit{10};

struct RunResult {
  bool started = false;
  std::string error;  // why the child could not be started (when `started` is false)
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;  // killed because `cancelled` answered true
  std::string out;         // standard output
  std::string err;         // standard error
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs `argv` to its end: writes the input, reads both outputs at the same time (no deadlock
// whatever the amounts), reaps the child. Safe to call from several threads at once; a SIGPIPE
// from a child that closed its input early never reaches the process.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// The processes of process group `group` that have not ended, read from /proc (zombies do not
// count). Any thread.
std::vector<pid_t> process_group_members(pid_t group);

}  // namespace common
