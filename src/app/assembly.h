#pragma once
// The program's assembly: builds the long-lived pipeline objects and the state record over them,
// and brings the processing side to life. The one module that knows every subsystem below the
// commands; none of them includes it.

#include <atomic>
#include <memory>

#include "utils/app_handle.h"
#include "utils/app_state.h"
#include "utils/locked.h"
#include "utils/result.h"

namespace mf {

struct HealthMonitorConfig;
struct ServiceLaunchConfig;

// The long-lived pipeline objects, as assemble_pipeline builds them.
struct PipelineHandles {
  std::shared_ptr<Locked<FileDb>> file_db;
  std::shared_ptr<JobQueue> job_queue;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<WorkerPool> worker_pool;
  std::shared_ptr<PipelineStatus> pipeline_status;
  std::shared_ptr<UnifiedServerClient> server;
  std::shared_ptr<std::atomic<bool>> stop;    // the service client's stop flag
  std::shared_ptr<StoreHealer> store_healer;  // the processor's
};

// Opens job_log.db in the data directory and builds the queue, the gate, the service client (its
// default health settings, state model_loading), the processor, a pool of four workers and the
// pipeline status, and has files the service left pending sent again once a new service is ready.
// Fails with "Failed to open FileDb: " and the database's error; nothing else is built then.
Result<PipelineHandles> assemble_pipeline();
// The same with the service client's health settings and launch given (tests).
Result<PipelineHandles> assemble_pipeline(const HealthMonitorConfig& health,
                                          const ServiceLaunchConfig& launch);

// The state record over the six handles and the store healer (may be empty), with an empty watcher slot, an
// empty folder list, quit_requested false and empty application-handle and log-guard slots.
AppStatePtr build_app_state(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue,
                            std::shared_ptr<Gate> gate, std::shared_ptr<WorkerPool> worker_pool,
                            std::shared_ptr<PipelineStatus> pipeline_status,
                            std::shared_ptr<UnifiedServerClient> server,
                            std::shared_ptr<StoreHealer> store_healer = nullptr);

// Brings the processing side to life once: the document service, the health monitor, the
// progress emitter, the indexing workers and the start-up scan. A later call does nothing and
// succeeds; a failed call starts nothing and may be retried. When the service cannot be started,
// the service state becomes `error` with the reason, `server:status` is sent, and the reason is
// returned. Main thread only. Stops the program when no state is registered.
Result<void> start_backend(const AppHandlePtr& app);

}  // namespace mf
