#pragma once
// The indexing workers: a fixed number of dedicated threads, owned by the pool, that take jobs off
// the queue one at a time, hand each to the processor and count the outcome. Each worker publishes
// the path it works on in a slot of its own (read by the progress view). A path that another
// worker is processing at that moment is put back at the tail of the queue instead of being
// processed twice at once. Workers run from spawn_workers() until stop_workers() or the pool's end.
// Lock order: claim lock, then one slot lock at a time; never a slot lock with the queue lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/queue.h"

namespace mf {

class Processor;

// The number of indexing workers the program runs.
inline constexpr std::size_t kPipelineWorkerCount = 4;

// One worker's published path; empty while the worker waits ("busy" when it holds a path).
struct WorkerSlot {
  mutable std::mutex mutex;  // guards path
  std::optional<std::string> path;
};

class WorkerPool {
 public:
  WorkerPool(std::shared_ptr<JobQueue> queue, std::shared_ptr<Processor> processor, std::size_t worker_count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // stop_workers()

  // Starts the workers (threads "worker-0" ...); a second call starts nothing.
  void spawn_workers();

  // Stops the workers after their current job and joins them. Queued jobs stay queued.
  void stop_workers();

  // Busy slots, each examined under its own lock / their paths in slot order.
  std::size_t count_busy_workers() const;
  std::vector<std::string> collect_in_flight_paths() const;

  std::size_t worker_count() const { return slots_.size(); }

  // Progress figures; reset with plain stores of 0 by the progress view and the start-up scan.
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> skipped{0};

 private:
  void worker_loop(std::size_t index);
  // Publishes `path` in slot `index` unless another slot holds it; false then.
  bool claim(std::size_t index, const std::string& path);
  void release(std::size_t index);

  std::shared_ptr<JobQueue> queue_;
  std::shared_ptr<Processor> processor_;
  std::vector<WorkerSlot> slots_;
  std::mutex claim_mutex_;  // makes "no other slot holds the path" and "publish it" one step
  std::condition_variable slot_freed_;
  std::atomic<bool> stop_{false};
  std::mutex threads_mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace mf
