#pragma once
// A value and the mutex that guards it, shared between threads as one handle
// (`std::shared_ptr<Locked<T>>`). The value is reached only through a guard that holds the lock.

#include <mutex>
#include <utility>

namespace mf {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Access to the value while the guard lives; the lock is released when it goes.
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Releases the lock early (for example around a slow call); the guard is unusable after.
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Blocks until the lock is free.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace mf
