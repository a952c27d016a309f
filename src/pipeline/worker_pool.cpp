/*
 * Runs a fixed set of worker threads that pull jobs from the shared queue, hand each to the
 * processor and count its outcome in the pool's counters. take_and_claim pops a job and claims its
 * path together under the claim lock. A job whose path another slot already holds is parked in
 * waiting_, and the holder drains that path's parked jobs through next_or_release before it clears
 * its slot. stop_ is checked by worker_loop and by next_or_release, so a stop lets the current job
 * finish and sends parked jobs back to the front of the queue.
 */
#include "pipeline/worker_pool.h"

#include <fmt/format.h>
#include <pthread.h>

#include "pipeline/processor.h"
#include "utils/logging.h"

namespace mf {

WorkerPool::WorkerPool(std::shared_ptr<JobQueue> queue, std::shared_ptr<Processor> processor,
                       std::size_t worker_count)
    : queue_(std::move(queue)), processor_(std::move(processor)), slots_(worker_count) {}

WorkerPool::~WorkerPool() {
  stop_workers();
}

void WorkerPool::spawn_workers() {
  std::lock_guard lock(threads_mutex_);
  // A non-empty thread list means the workers already run, so a second call returns here before
  // stop_ is touched.
  if (!threads_.empty()) return;
  // Cleared so that a pool stopped earlier can be started again.
  stop_.store(false);
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    try {
      threads_.emplace_back([this, index] {
        const std::string name = fmt::format("worker-{}", index);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        worker_loop(index);
      });
    } catch (const std::system_error& error) {
      stop_program(fmt::format("cannot start an indexing worker: {}", error.what()));
    }
  }
}

void WorkerPool::stop_workers() {
  std::lock_guard lock(threads_mutex_);
  if (threads_.empty()) return;
  stop_.store(true);
  // Wakes the workers waiting on the queue so that each one rechecks stop_ and leaves its loop;
  // without this, join could block until another job arrived.
  queue_->wake_all();
  // A worker returns after its current job only, because next_or_release hands out no parked job
  // once stop_ is set.
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::size_t WorkerPool::count_busy_workers() const {
  std::size_t busy = 0;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot.mutex);
    if (slot.path) ++busy;
  }
  return busy;
}

std::vector<std::string> WorkerPool::collect_in_flight_paths() const {
  std::vector<std::string> paths;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot.mutex);
    if (slot.path) paths.push_back(*slot.path);
  }
  return paths;
}

std::size_t WorkerPool::count_waiting_jobs() const {
  std::lock_guard claim_lock(claim_mutex_);
  std::size_t count = 0;
  for (const auto& [path, jobs] : waiting_) count += jobs.size();
  return count;
}

std::optional<Job> WorkerPool::take_and_claim(std::size_t index) {
  std::lock_guard claim_lock(claim_mutex_);
  // The pop happens under claim_mutex_, so no other worker can pop a later job for the same path
  // and claim it before this one is parked or claimed.
  std::optional<Job> job = queue_->try_pop();
  if (!job) return std::nullopt;  // another worker took it
  for (std::size_t other = 0; other < slots_.size(); ++other) {
    if (other == index) continue;
    std::lock_guard lock(slots_[other].mutex);
    // An empty slot's optional never equals a path, so idle slots never match.
    if (slots_[other].path == job->path) {
      // The job is parked behind that path's earlier parked jobs, in pop order. For example, while
      // slot 1 holds a.txt, two further a.txt jobs both land in waiting_["a.txt"], and slot 1 runs
      // them in that order.
      waiting_[job->path].push_back(std::move(*job));
      return std::nullopt;
    }
  }
  std::lock_guard lock(slots_[index].mutex);
  slots_[index].path = job->path;
  return job;
}

std::optional<Job> WorkerPool::next_or_release(std::size_t index) {
  std::deque<Job> put_back;
  {
    std::lock_guard claim_lock(claim_mutex_);
    std::lock_guard lock(slots_[index].mutex);
    if (slots_[index].path) {
      auto waiting = waiting_.find(*slots_[index].path);
      if (waiting != waiting_.end()) {
        // While running, the slot keeps its path and the next parked job is returned directly, so
        // no other worker can take the path in between.
        if (!stop_.load()) {
          Job next = std::move(waiting->second.front());
          waiting->second.pop_front();
          if (waiting->second.empty()) waiting_.erase(waiting);
          return next;
        }
        // When stopping, every job parked for this path is moved out so it can be requeued.
        put_back = std::move(waiting->second);
        waiting_.erase(waiting);
      }
    }
    // Reached when nothing is parked or when stopping; after this, take_and_claim can give the
    // path to any worker.
    slots_[index].path.reset();
  }
  // Stopping: the path's later jobs go back to the front of the queue, in order.
  queue_->push_front(std::move(put_back));
  return std::nullopt;
}

void WorkerPool::run_job(std::size_t index, const Job& job) {
  ProcessResult result = processor_->process_file(job);
  // Any outcome other than Processed counts as skipped; the other alternative of the result is a
  // PipelineError.
  if (const auto* outcome = std::get_if<ProcessOutcome>(&result)) {
    (*outcome == ProcessOutcome::Processed ? processed : skipped).fetch_add(1);
  } else {
    const auto& error = std::get<PipelineError>(result);
    log::warn(fmt::format("[worker-{}] error processing {}: {}", index, job.path, error.display()));
    failed.fetch_add(1);
  }
}

void WorkerPool::worker_loop(std::size_t index) {
  while (!stop_.load()) {
    // When no job is ready, the loop goes back and rechecks stop_.
    if (!queue_->wait_ready(stop_)) continue;
    std::optional<Job> job = take_and_claim(index);
    if (!job) continue;  // taken by another worker, or waiting for the worker that holds its path
    // The slot keeps its path across consecutive jobs for it, which keeps that path's parked jobs
    // in queue order.
    do {
      run_job(index, *job);
      job = next_or_release(index);
    } while (job);
  }
}

}  // namespace mf
