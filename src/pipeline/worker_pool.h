#pragma once
// The indexing workers: a fixed number of dedicated threads, owned by the pool, that take jobs off
// the queue one at a time, hand each to the processor and count the outcome. Each worker publishes
// the path it works on in a slot of its own (read by the progress view). Jobs for one path run one
// at a time and in the order they were queued: a job whose path another worker is processing waits
// beside the pool, behind that path's earlier jobs, and the worker that holds the path runs them
// before it lets the path go. Workers run from spawn_workers() until stop_workers() or the pool's
// end; jobs still waiting then go back to the front of the queue, in order.
// Lock order: claim lock, then the queue lock (a job is taken off the queue and claimed in one step,
// so that two jobs for one path can never pass each other between the two) or one slot lock at a
// time; never a slot lock with the queue lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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

  // Jobs taken off the queue that wait for their path to be free.
  std::size_t count_waiting_jobs() const;

  std::size_t worker_count() const { return slots_.size(); }
  const std::shared_ptr<Processor>& processor() const { return processor_; }

  // Progress figures; reset with plain stores of 0 by the progress view and the start-up scan.
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> skipped{0};

 private:
  void worker_loop(std::size_t index);
  void run_job(std::size_t index, const Job& job);
  // Takes the front job off the queue and publishes its path in slot `index`, in one step; when
  // another slot holds the path, the job waits for it instead. Empty then, and when the queue is.
  std::optional<Job> take_and_claim(std::size_t index);
  // The next job waiting for the path of slot `index`; none empties the slot (the path is free).
  std::optional<Job> next_or_release(std::size_t index);

  std::shared_ptr<JobQueue> queue_;
  std::shared_ptr<Processor> processor_;
  std::vector<WorkerSlot> slots_;
  // Guards waiting_, and makes "no other slot holds the path" and "publish it" one step.
  mutable std::mutex claim_mutex_;
  std::unordered_map<std::string, std::deque<Job>> waiting_;  // by path, in queue order
  std::atomic<bool> stop_{false};
  std::mutex threads_mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace mf
