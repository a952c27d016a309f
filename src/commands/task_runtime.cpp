#include "commands/task_runtime.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/thread_pool.h"
#include "utils/logging.h"

namespace mf::commands {
namespace {

// The pool of this process. A forked child (the tests run commands in forked children) has none of
// its parent's threads, so it makes a pool of its own. Pools are never destroyed: a task may still
// be waiting for the service when the process ends.
common::ThreadPool& pool() {
  static std::mutex mutex;  // guards the two values below; nothing else is taken under it
  static common::ThreadPool* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (current == nullptr || owner != ::getpid()) {
    current = new common::ThreadPool(kCommandTaskThreads, "cmd-task-", [](std::string_view what) {
      log::error("[cmd-task] task failed: " + std::string(what));
    });
    owner = ::getpid();
  }
  return *current;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  pool().submit(std::move(task));
}

}  // namespace mf::commands
