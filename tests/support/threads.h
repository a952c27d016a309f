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
#include <set>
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

// True while thread `tid` of this process sleeps in a futex wait: it waits on a lock or a condition.
inline bool waits_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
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
