#include "pipeline/worker_pool.h"

#include <fmt/format.h>
#include <pthread.h>

#include "pipeline/processor.h"
#include "utils/logging.h"

namespace mf {
namespace {

// How long a worker that put back a path busy elsewhere waits for a slot to free before it looks
// at the queue again.
constexpr std::chrono::milliseconds kBusyPathWait{100};

}  // namespace

WorkerPool::WorkerPool(std::shared_ptr<JobQueue> queue, std::shared_ptr<Processor> processor,
                       std::size_t worker_count)
    : queue_(std::move(queue)), processor_(std::move(processor)), slots_(worker_count) {}

WorkerPool::~WorkerPool() {
  stop_workers();
}

void WorkerPool::spawn_workers() {
  std::lock_guard lock(threads_mutex_);
  if (!threads_.empty()) return;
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
  queue_->wake_all();
  { std::lock_guard claim_lock(claim_mutex_); }
  slot_freed_.notify_all();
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

bool WorkerPool::claim(std::size_t index, const std::string& path) {
  std::lock_guard claim_lock(claim_mutex_);
  for (std::size_t other = 0; other < slots_.size(); ++other) {
    if (other == index) continue;
    std::lock_guard lock(slots_[other].mutex);
    if (slots_[other].path == path) return false;
  }
  std::lock_guard lock(slots_[index].mutex);
  slots_[index].path = path;
  return true;
}

void WorkerPool::release(std::size_t index) {
  {
    std::lock_guard claim_lock(claim_mutex_);
    std::lock_guard lock(slots_[index].mutex);
    slots_[index].path.reset();
  }
  slot_freed_.notify_all();
}

void WorkerPool::worker_loop(std::size_t index) {
  while (!stop_.load()) {
    std::optional<Job> job = queue_->wait_pop(stop_);
    if (!job) continue;
    if (!claim(index, job->path)) {
      // Another worker is processing this path: put it back at the tail and give that worker a
      // moment before looking at the queue again.
      const std::string path = job->path;
      queue_->push(std::move(*job));
      std::unique_lock claim_lock(claim_mutex_);
      slot_freed_.wait_for(claim_lock, kBusyPathWait, [&] {
        if (stop_.load()) return true;
        for (const auto& slot : slots_) {
          std::lock_guard lock(slot.mutex);
          if (slot.path == path) return false;
        }
        return true;
      });
      continue;
    }

    ProcessResult result = processor_->process_file(*job);
    if (const auto* outcome = std::get_if<ProcessOutcome>(&result)) {
      (*outcome == ProcessOutcome::Processed ? processed : skipped).fetch_add(1);
    } else {
      const auto& error = std::get<PipelineError>(result);
      log::warn(fmt::format("[worker-{}] error processing {}: {}", index, job->path, error.display()));
      failed.fetch_add(1);
    }
    release(index);
  }
}

}  // namespace mf
