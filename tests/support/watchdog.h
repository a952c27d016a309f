#pragma once
// Test support: keeps a test that waits on something from hanging when that something never comes.
// Used by tests only.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mf::test {

// Runs `on_expiry` on a thread of its own once `deadline` has passed, unless disarmed (or destroyed)
// before. The deadline is only there to end a wait that would otherwise never end: a test that
// reaches it fails, it never decides a test that passes.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds deadline, std::function<void()> on_expiry)
      : thread_([this, deadline, on_expiry = std::move(on_expiry)] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, deadline, [this] { return disarmed_; })) {
            lock.unlock();
            fired_ = true;
            on_expiry();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  // Stops the watch; returns once `on_expiry` has run or will never run.
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // True when the deadline passed; read after disarm().
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;  // guards disarmed_; the only lock taken here
  std::condition_variable wake_;
  bool disarmed_ = false;
  bool fired_ = false;  // written by the watch thread, read after it was joined
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace mf::test
