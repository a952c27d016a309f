#pragma once
// A fixed pool of named threads taking tasks in the order submitted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

class ThreadPool {
 public:
  // Starts `threads` threads named `name_prefix` followed by their index.
  ThreadPool(std::size_t threads, std::string name_prefix);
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

  std::mutex mutex_;  // guards queue_ and accepting_; no other lock is taken under it
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace common
