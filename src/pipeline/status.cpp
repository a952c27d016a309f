/*
 * Builds views of the indexing pipeline from the gate's, the worker pool's and the processor's
 * counters and from the job queue: a ServerStatus with one state and a ProgressSnapshot, plus
 * their JSON forms. The pipeline counts as idle only when no worker is busy, the queue is empty
 * and no path awaits a late reply. A background emitter thread repeatedly takes snapshots and
 * sends them to the app as "indexing:progress" events, skipping idle snapshots equal to the last
 * one sent and pausing after a run of idle rounds. progress_snapshot resets the counters on the
 * first idle look after a busy one.
 */
#include "pipeline/status.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "integration/service_requests.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "pipeline/queue.h"
#include "pipeline/resend.h"
#include "pipeline/worker_pool.h"
#include "utils/logging.h"

namespace mf {

// Each state writes only its own keys; current_file is null when no path is known.
nlohmann::ordered_json to_json(const ServerStatus& status) {
  nlohmann::ordered_json out;
  switch (status.state) {
    case ServerStatus::State::Idle:
      out["state"] = "idle";
      break;
    case ServerStatus::State::Indexing:
      out["state"] = "indexing";
      out["total"] = status.total;
      out["done"] = status.done;
      out["failed"] = status.failed;
      out["current_file"] = status.current_file ? nlohmann::ordered_json(*status.current_file) : nullptr;
      break;
    case ServerStatus::State::Searching:
      out["state"] = "searching";
      out["query"] = status.query;
      break;
    case ServerStatus::State::ModelLoading:
      out["state"] = "model_loading";
      break;
    case ServerStatus::State::Error:
      out["state"] = "error";
      out["reason"] = status.reason;
      break;
  }
  return out;
}

nlohmann::ordered_json to_json(const ProgressSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["total"] = snapshot.total;
  out["queued"] = snapshot.queued;
  out["in_flight"] = snapshot.in_flight;
  out["in_flight_files"] = snapshot.in_flight_files;
  out["done"] = snapshot.done;
  out["failed"] = snapshot.failed;
  out["skipped"] = snapshot.skipped;
  out["waiting"] = snapshot.waiting;
  // paused is null while nothing is paused.
  out["paused"] = snapshot.paused ? nlohmann::ordered_json(*snapshot.paused) : nullptr;
  return out;
}

PipelineStatus::PipelineStatus(std::shared_ptr<Gate> gate, std::shared_ptr<JobQueue> job_queue,
                               std::shared_ptr<WorkerPool> worker_pool,
                               std::shared_ptr<ServiceStatusSource> status_source)
    : gate_(std::move(gate)),
      job_queue_(std::move(job_queue)),
      worker_pool_(std::move(worker_pool)),
      status_source_(std::move(status_source)) {}

// With no processor there are no late replies, so an empty list.
std::vector<std::string> PipelineStatus::awaiting_late_replies() const {
  const auto& processor = worker_pool_->processor();
  return processor ? processor->awaiting_late_replies() : std::vector<std::string>{};
}

bool PipelineStatus::is_idle() const {
  // A path awaiting a late reply keeps the pipeline busy, since its reply may still arrive.
  return worker_pool_->count_busy_workers() == 0 && job_queue_->is_empty() && awaiting_late_replies().empty();
}

// Merges worker paths with late-reply paths, skipping duplicates; the count starts at the
// busy-worker count and rises per added path. Example: 2 busy workers on a and b, late replies for
// b and c, gives a, b, c and a count of 3.
std::vector<std::string> PipelineStatus::in_flight_paths(std::uint64_t* count) const {
  std::vector<std::string> paths = worker_pool_->collect_in_flight_paths();
  if (count != nullptr) *count = worker_pool_->count_busy_workers();
  for (std::string& path : awaiting_late_replies()) {
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(std::move(path));
    if (count != nullptr) ++*count;
  }
  return paths;
}

// Checked in priority: service unavailable, model loading, a search, then indexing or idle.
ServerStatus PipelineStatus::compute_server_status() const {
  ServerStatus status;
  if (status_source_) {
    if (!status_source_->is_available()) {
      status.state = ServerStatus::State::Error;
      status.reason = status_source_->unavailable_reason();
      // An empty reason is replaced so the error state always carries text.
      if (status.reason.empty()) status.reason = "Server unhealthy";
      return status;
    }
    if (status_source_->is_model_loading()) {
      status.state = ServerStatus::State::ModelLoading;
      return status;
    }
    if (auto query = status_source_->current_query()) {
      status.state = ServerStatus::State::Searching;
      status.query = std::move(*query);
      return status;
    }
  }
  // When idle, the default-constructed status is returned with no counters filled.
  if (is_idle()) return status;
  status.state = ServerStatus::State::Indexing;
  status.total = gate_->enqueued.load();
  status.done = worker_pool_->processed.load();
  status.failed = worker_pool_->failed.load();
  auto paths = in_flight_paths(nullptr);
  // The first path wins, and worker paths come before late-reply paths.
  if (!paths.empty()) status.current_file = std::move(paths.front());
  return status;
}

void PipelineStatus::reset_counters() {
  gate_->enqueued.store(0);
  worker_pool_->processed.store(0);
  worker_pool_->failed.store(0);
  worker_pool_->skipped.store(0);
}

ProgressSnapshot PipelineStatus::progress_snapshot() {
  // Counters are reset only on the first idle look after a busy one, before they are read, so that
  // snapshot reports zeros; later idle looks reset nothing.
  if (is_idle()) {
    if (was_busy_.exchange(false)) reset_counters();
  } else {
    was_busy_.exchange(true);
  }
  ProgressSnapshot snapshot;
  snapshot.total = gate_->enqueued.load();
  snapshot.queued = job_queue_->len();
  snapshot.in_flight_files = in_flight_paths(&snapshot.in_flight);
  snapshot.done = worker_pool_->processed.load();
  snapshot.failed = worker_pool_->failed.load();
  snapshot.skipped = worker_pool_->skipped.load();
  if (const auto& processor = worker_pool_->processor()) {
    const Processor::Waiting waiting = processor->waiting();
    snapshot.waiting = waiting.files;
    // Paused for a full disk only while files wait and either the processor saw a full disk or the
    // data disk is nearly full now.
    if (waiting.files > 0 && (waiting.disk_full || data_disk_nearly_full(processor->data_dir())))
      snapshot.paused = std::string(kPausedDiskFull);
  }
  return snapshot;
}

void PipelineStatus::reset_progress_if_idle() {
  // Resets whenever idle, whether or not a busy period came before, and leaves was_busy_ as it is.
  if (is_idle()) reset_counters();
}

void progress_emitter_loop(PipelineStatus& status, const std::atomic<bool>& quit, AppHandle& app,
                           ProgressEmitterTiming timing) {
  int idle_count = 0;
  // The last snapshot sent: an idle one equal to it would tell the page nothing new.
  std::optional<ProgressSnapshot> last_sent;
  for (;;) {
    // The sleep comes first, so a quit is noticed only after up to one interval, or one idle
    // pause.
    std::this_thread::sleep_for(timing.interval);
    if (quit.load()) {
      log::info("[progress-emitter] Thread exiting");
      return;
    }
    ProgressSnapshot snapshot = status.progress_snapshot();
    // Waiting files alone do not make a round active; it needs a nonzero total and something
    // queued or in flight.
    const bool active = snapshot.total > 0 && (snapshot.queued > 0 || snapshot.in_flight > 0);
    if (active) {
      idle_count = 0;
    } else if (idle_count < timing.idle_emits) {
      ++idle_count;
    } else {
      if (timing.on_idle_pause) timing.on_idle_pause();
      std::this_thread::sleep_for(timing.idle_pause);
      idle_count = 0;
      continue;
    }
    // Active snapshots are always sent, even when unchanged.
    if (!active && snapshot == last_sent) continue;
    app.emit("indexing:progress", to_json(snapshot));
    last_sent = std::move(snapshot);
  }
}

std::thread spawn_progress_emitter(std::shared_ptr<PipelineStatus> status,
                                   std::shared_ptr<std::atomic<bool>> quit, AppHandlePtr app,
                                   ProgressEmitterTiming timing) {
  try {
    // The lambda holds shares of the status, quit flag and app, so they stay alive while the
    // thread runs.
    return std::thread([status = std::move(status), quit = std::move(quit), app = std::move(app), timing] {
      ::pthread_setname_np(::pthread_self(), "progress-emit");
      progress_emitter_loop(*status, *quit, *app, timing);
    });
  } catch (const std::system_error& error) {
    stop_program(fmt::format("cannot start the progress emitter: {}", error.what()));
  }
}

}  // namespace mf
