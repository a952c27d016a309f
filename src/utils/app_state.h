#pragma once
// The one shared state record of the desktop program: shared handles to the long-lived services
// and a few slots and flags. Built once during setup, registered with the shell, and never torn
// down; every holder may keep a copy of any handle. Each object synchronises itself; each slot
// has its own mutex (through `Locked`). Lock order: `file_db` before any slot; no slot is held
// while calling the service client.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/app_handle.h"
#include "utils/locked.h"
#include "utils/result.h"

namespace mf {

class FileDb;
class JobQueue;
class Gate;
class WorkerPool;
class PipelineStatus;
class UnifiedServerClient;
class WatcherHandle;
class LogGuard;
struct HealthMonitorConfig;
struct ServiceLaunchConfig;

struct AppState {
  std::shared_ptr<Locked<FileDb>> file_db;
  std::shared_ptr<JobQueue> job_queue;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<WorkerPool> worker_pool;
  std::shared_ptr<PipelineStatus> pipeline_status;
  // Empty until the start-up synchronisation starts the watcher; replaced by the folder update.
  std::shared_ptr<Locked<std::optional<std::shared_ptr<WatcherHandle>>>> watcher;
  std::shared_ptr<UnifiedServerClient> server;
  std::shared_ptr<Locked<std::vector<std::string>>> monitored_folders;
  std::shared_ptr<std::atomic<bool>> quit_requested;
  std::shared_ptr<Locked<AppHandlePtr>> app_handle;
  std::shared_ptr<Locked<std::shared_ptr<LogGuard>>> log_guard;
};

using AppStatePtr = std::shared_ptr<AppState>;

// The long-lived pipeline objects, as assemble_pipeline builds them.
struct PipelineHandles {
  std::shared_ptr<Locked<FileDb>> file_db;
  std::shared_ptr<JobQueue> job_queue;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<WorkerPool> worker_pool;
  std::shared_ptr<PipelineStatus> pipeline_status;
  std::shared_ptr<UnifiedServerClient> server;
  std::shared_ptr<std::atomic<bool>> stop;  // the service client's stop flag
};

// Opens job_log.db in the data directory and builds the queue, the gate, the service client (its
// default health settings, state model_loading), the processor, a pool of four workers and the
// pipeline status, and has files the service left pending sent again once a new service is ready.
// Fails with "Failed to open FileDb: " and the database's error; nothing else is built then.
Result<PipelineHandles> assemble_pipeline();
// The same with the service client's health settings and launch given (tests).
Result<PipelineHandles> assemble_pipeline(const HealthMonitorConfig& health,
                                          const ServiceLaunchConfig& launch);

// The state record over the six handles, with an empty watcher slot, an empty folder list,
// quit_requested false and empty application-handle and log-guard slots.
AppStatePtr build_app_state(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue,
                            std::shared_ptr<Gate> gate, std::shared_ptr<WorkerPool> worker_pool,
                            std::shared_ptr<PipelineStatus> pipeline_status,
                            std::shared_ptr<UnifiedServerClient> server);

// The process-wide registered state: set once by the setup step, read by every handler.
// Thread-safe. `registered_app_state()` is empty until then.
void register_app_state(AppStatePtr state);
AppStatePtr registered_app_state();

// Brings the processing side to life once: the document service, the health monitor, the
// progress emitter, the indexing workers and the start-up scan. A later call does nothing and
// succeeds; a failed call starts nothing and may be retried. When the service cannot be started,
// the service state becomes `error` with the reason, `server:status` is sent, and the reason is
// returned. Main thread only. Stops the program when no state is registered.
Result<void> start_backend(const AppHandlePtr& app);

}  // namespace mf
