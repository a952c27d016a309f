#pragma once
// A fixed pool of named threads taking tasks in the order submitted.
//
// Threads: the pool owns its threads from the constructor until join() (or the destructor) has
// joined them. submit(), shutdown() and join() may be called from any thread except the pool's
// own (join() from a task would wait for itself). A task runs on one of the pool's threads;
// several tasks run at once when the pool has more than one thread, so what a task touches must
// guard itself.
//
// A task that throws does not end the process: the pool catches the exception, hands its text
// ("unknown exception" for one that is not a std::exception) to the failure report on the task's
// own thread, and goes on with the next task. The report must not throw; one that does ends the
// process.
//
// Lifetime: whatever a task refers to must outlive the task; after join() returns no task runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common {

// Tells the pool's owner that a task threw; called with the exception's text.
using TaskFailureReport = std::function<void(std::string_view what)>;

class ThreadPool {
 public:
  // Starts `threads` threads named `name_prefix` followed by their index. `report` is called for
  // every task that throws (the pool writes nothing itself; an empty report drops the text).
  ThreadPool(std::size_t threads, std::string name_prefix, TaskFailureReport report);
  // Stops accepting work, lets every submitted task finish and joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; false when the pool no longer accepts work.
  bool submit(std::function<void()> task);

  // Stops accepting work; tasks already submitted still run. Does not wait.
  void shutdown();

  // Waits until every submitted task has run and the threads have ended (after shutdown).
  void join();

 private:
  void worker();

  TaskFailureReport report_;  // set once in the constructor; read by every pool thread
  std::mutex mutex_;          // guards queue_ and accepting_; no other lock is taken under it
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace common
