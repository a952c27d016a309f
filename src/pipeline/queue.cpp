/*
 * Guards a FIFO of Job values with one mutex and one condition variable shared by producers and
 * consumers. Consumers take jobs without blocking, blocking, or with a timeout; blocking waits
 * also end on the caller's stop flag, which wake_all must follow.
 */
#include "pipeline/queue.h"

#include <iterator>

namespace mf {

void JobQueue::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wakeup_.notify_one();
}

void JobQueue::push_front(std::deque<Job> jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // The batch keeps its own order ahead of existing jobs, so pushing {a,b} onto {c} gives a,b,c.
    jobs_.insert(jobs_.begin(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
  }
  // Several jobs may arrive, so every waiter is woken.
  wakeup_.notify_all();
}

std::size_t JobQueue::len() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

bool JobQueue::is_empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

std::optional<Job> JobQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Job> JobQueue::wait_pop(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  wakeup_.wait(lock, [&] { return !jobs_.empty() || stop.load(); });
  // A set stop flag wins even when jobs remain queued; they stay queued.
  if (stop.load()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

bool JobQueue::wait_ready(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  wakeup_.wait(lock, [&] { return !jobs_.empty() || stop.load(); });
  return !stop.load();
}

std::optional<Job> JobQueue::wait_pop_for(const std::atomic<bool>& stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False means the timeout passed with the queue empty and stop unset.
  if (!wakeup_.wait_for(lock, timeout, [&] { return !jobs_.empty() || stop.load(); })) return std::nullopt;
  if (stop.load()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::wake_all() {
  // Taking the lock orders the caller's stop flag before any waiter's test of it.
  { std::lock_guard lock(mutex_); }
  wakeup_.notify_all();
}

}  // namespace mf
