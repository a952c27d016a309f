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
class StoreHealer;

struct AppState {
  std::shared_ptr<Locked<FileDb>> file_db;
  std::shared_ptr<JobQueue> job_queue;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<WorkerPool> worker_pool;
  std::shared_ptr<PipelineStatus> pipeline_status;
  // Empty until the start-up synchronisation starts the watcher; replaced by the folder update.
  std::shared_ptr<Locked<std::optional<std::shared_ptr<WatcherHandle>>>> watcher;
  std::shared_ptr<UnifiedServerClient> server;
  // Removes vectors whose files have no record (the processor's; empty in some tests).
  std::shared_ptr<StoreHealer> store_healer;
  std::shared_ptr<Locked<std::vector<std::string>>> monitored_folders;
  std::shared_ptr<std::atomic<bool>> quit_requested;
  std::shared_ptr<Locked<AppHandlePtr>> app_handle;
  std::shared_ptr<Locked<std::shared_ptr<LogGuard>>> log_guard;
};

using AppStatePtr = std::shared_ptr<AppState>;

// The process-wide registered state: set once by the setup step, read by every handler.
// Thread-safe. `registered_app_state()` is empty until then.
void register_app_state(AppStatePtr state);
AppStatePtr registered_app_state();

}  // namespace mf
