#pragma once
// The pipeline status: a read-only view over the gate's counter, the job queue, the worker pool
// and the service's state. It answers what the system is doing (ServerStatus, the body of
// get_server_status) and how far indexing has got (ProgressSnapshot, sent as `indexing:progress`
// by the progress emitter thread). A snapshot that finds the pipeline idle after it was busy
// resets the progress counters, so each burst of work counts from zero. A file whose timed-out
// request may still be answered is in flight until its reply is settled or the wait for it ends
// (while it still has a record). Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/app_handle.h"

namespace mf {

class Gate;
class JobQueue;
class WorkerPool;
class ServiceStatusSource;

// The reply of get_server_status: JSON {"state": ..., variant fields in order}.
struct ServerStatus {
  enum class State { Idle, Indexing, Searching, ModelLoading, Error };
  State state = State::Idle;
  std::uint64_t total = 0;                  // Indexing
  std::uint64_t done = 0;                   // Indexing
  std::uint64_t failed = 0;                 // Indexing
  std::optional<std::string> current_file;  // Indexing; null when no slot is busy
  std::string query;                        // Searching
  std::string reason;                       // Error

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

nlohmann::ordered_json to_json(const ServerStatus& status);

// The `paused` reason of a progress snapshot while the data disk is full and files wait.
inline constexpr std::string_view kPausedDiskFull = "disk_full";

struct ProgressSnapshot {
  // Busy slots' paths in slot order, then the files that wait for a late reply.
  std::vector<std::string> in_flight_files;
  std::uint64_t total = 0;      // the gate's enqueued
  std::uint64_t queued = 0;     // queue length
  std::uint64_t in_flight = 0;  // busy slots and files that wait for a late reply
  std::uint64_t done = 0;       // processed
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t waiting = 0;  // files left pending that are sent again later
  // Why indexing waits, when it does: "disk_full" while the data disk is full and files wait.
  std::optional<std::string> paused;

  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// The `indexing:progress` payload: total, queued, in_flight, in_flight_files, done, failed, skipped,
// waiting, paused (null when indexing does not wait).
nlohmann::ordered_json to_json(const ProgressSnapshot& snapshot);

class PipelineStatus {
 public:
  PipelineStatus(std::shared_ptr<Gate> gate, std::shared_ptr<JobQueue> job_queue,
                 std::shared_ptr<WorkerPool> worker_pool, std::shared_ptr<ServiceStatusSource> status_source);

  // Error (with the service's reason, else "Server unhealthy"), model_loading, searching, idle, or
  // indexing, first match wins.
  ServerStatus compute_server_status() const;

  // Reads the figures; resets the counters first when the pipeline is idle after being busy.
  ProgressSnapshot progress_snapshot();

  // Resets the counters when the pipeline is idle (the scan commands call it before scanning).
  void reset_progress_if_idle();

  // Sets the gate's enqueued and the pool's processed, failed and skipped to 0.
  void reset_counters();

  // No busy worker, an empty queue and no file that waits for a late reply.
  bool is_idle() const;

  const std::shared_ptr<ServiceStatusSource>& status_source() const { return status_source_; }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<JobQueue> job_queue_;
  std::shared_ptr<WorkerPool> worker_pool_;
  std::shared_ptr<ServiceStatusSource> status_source_;
  std::atomic<bool> was_busy_{false};

  // Files whose timed-out request may still be answered (processor order).
  std::vector<std::string> awaiting_late_replies() const;
  // The busy slots' paths, then the files waiting for a late reply; `count` takes how many.
  std::vector<std::string> in_flight_paths(std::uint64_t* count) const;
};

// The emitter's rhythm (tests shorten it).
struct ProgressEmitterTiming {
  std::chrono::milliseconds interval{500};     // between snapshots
  std::chrono::milliseconds idle_pause{2000};  // after kIdleEmits inactive snapshots
  int idle_emits = 4;
  std::function<void()> on_idle_pause;  // tests: runs on the emitter's thread as each idle pause begins
};

// The emitter thread's body: every interval, ends when `quit` is set ("[progress-emitter] Thread
// exiting"), else takes a snapshot and sends it as `indexing:progress` while work goes on, and in
// groups of four separated by pauses while none does. An idle snapshot equal to the last one sent
// is not sent again, so an idle program sends nothing until the figures change.
void progress_emitter_loop(PipelineStatus& status, const std::atomic<bool>& quit, AppHandle& app,
                           ProgressEmitterTiming timing = {});

// Starts progress_emitter_loop on a thread of its own ("progress-emitter"); the caller owns it.
// The thread holds its own references; it ends when `quit` is set.
std::thread spawn_progress_emitter(std::shared_ptr<PipelineStatus> status,
                                   std::shared_ptr<std::atomic<bool>> quit, AppHandlePtr app,
                                   ProgressEmitterTiming timing = {});

}  // namespace mf
