#pragma once
// The job queue between the admission gate (producer) and the indexing workers (consumers): one
// first-in-first-out list of jobs behind a mutex, with a condition variable that wakes one waiting
// worker per push. Jobs leave in the order they were pushed; the queue has no limit and never
// pushes back on producers. Every operation may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mf {

// What happened to a file.
enum class ChangeKind : std::uint8_t { Created = 0, Modified = 1, Removed = 2 };

// One unit of queued work.
struct Job {
  std::optional<std::int64_t> directory_id;  // the monitored folder's row id; empty when unknown
  std::string path;                          // full path of the file (UTF-8)
  std::optional<std::string> category;       // detected category; always empty for removals
  std::int64_t mtime = 0;                    // whole seconds since the Unix epoch, 0 when unknown
  std::uint64_t size = 0;                    // bytes as seen by whoever offered the file
  ChangeKind kind = ChangeKind::Created;

  friend bool operator==(const Job&, const Job&) = default;
};

class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends `job` at the back and wakes one waiting worker. Never fails.
  void push(Job job);

  // Puts `jobs` back at the front, in their order, ahead of every queued job (jobs a stopping
  // worker had taken but not run). Wakes the waiting workers.
  void push_front(std::deque<Job> jobs);

  // The number of queued jobs / whether none is queued.
  std::size_t len() const;
  bool is_empty() const;

  // The front job, removed; empty when none is queued. Never waits.
  std::optional<Job> try_pop();

  // The front job, removed, waiting for one as long as needed; empty once `stop` is set and
  // wake_all() was called (the owner's stop path). A push that comes between a worker's empty look
  // and its wait is never lost: the wait tests the queue under the same lock.
  std::optional<Job> wait_pop(const std::atomic<bool>& stop);

  // Waits until a job is queued, taking none; false once `stop` is set and wake_all() was called.
  // A caller that must take the front job together with a step of its own waits here, then takes
  // the job with try_pop under its own lock.
  bool wait_ready(const std::atomic<bool>& stop);

  // As wait_pop, but gives up after `timeout` (empty then).
  std::optional<Job> wait_pop_for(const std::atomic<bool>& stop, std::chrono::milliseconds timeout);

  // Wakes every waiting worker (they look at their stop flag).
  void wake_all();

 private:
  mutable std::mutex mutex_;  // guards jobs_; held for one push, pop or length read only
  std::condition_variable wakeup_;
  std::deque<Job> jobs_;
};

}  // namespace mf
