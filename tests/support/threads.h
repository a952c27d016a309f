#pragma once
// Test support: what the threads of this process are doing, read from /proc, so that a test can wait
// until a thread is blocked or named instead of sleeping for a while. Used by tests only.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace mf::test {

// The ids of this process's threads.
inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored))
    ids.insert(task.path().filename().string());
  return ids;
}

// The name of thread `id` ("" once it is gone).
inline std::string thread_name(const std::string& id) {
  std::ifstream comm("/proc/self/task/" + id + "/comm");
  std::string line;
  std::getline(comm, line);
  return line;
}

// How many threads of this process are named `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& id : thread_ids()) {
    if (thread_name(id) == name) ++count;
  }
  return count;
}

// The system call that thread `tid` of process `pid` sleeps in, -1 while it runs, or nothing when
// its state cannot be read (the thread is gone, or another process's threads are hidden from us).
inline std::optional<long> sleeping_in(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first)) return std::nullopt;
  if (first == "running") return -1;
  try {
    return std::stol(first);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True while thread `tid` of process `pid` sleeps in a futex wait: it waits on a lock or a condition.
inline bool waits_on_futex(pid_t pid, pid_t tid) {
  return sleeping_in(pid, tid) == SYS_futex;
}

// True while thread `tid` of this process sleeps in a futex wait.
inline bool waits_on_futex(pid_t tid) {
  return waits_on_futex(::getpid(), tid);
}

// Waits until the thread whose id lands in `tid` (0 until it is known) sleeps in a futex wait, or
// `timeout` passes; gives whether it did.
inline bool wait_until_blocked(const std::atomic<pid_t>& tid,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (tid.load() != 0 && waits_on_futex(tid.load())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace mf::test
