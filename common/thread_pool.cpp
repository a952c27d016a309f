#include "common/thread_pool.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace common {

ThreadPool::ThreadPool(std::size_t threads, std::string name_prefix, TaskFailureReport report)
    : report_(std::move(report)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { worker(); });
    // Thread names are limited to 15 bytes by the kernel.
    const std::string name = (name_prefix + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  shutdown();
  join();
}

bool ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  wake_.notify_all();
}

void ThreadPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || !accepting_; });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A throwing task must not take the process down with it (an exception leaving a thread's
    // function calls std::terminate).
    try {
      task();
    } catch (const std::exception& e) {
      if (report_) report_(e.what());
    } catch (...) {
      if (report_) report_("unknown exception");
    }
  }
}

}  // namespace common
