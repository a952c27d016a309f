/*
 * Builds the long-lived processing objects in order of need: the file database first, then the
 * queue and gate over it, the service client, the processor over the database and the client, the
 * worker pool and the status view. The resulting handles are put into an AppState by
 * build_app_state. start_backend later uses the registered state to start the service, monitor,
 * emitter, workers and start-up scan, once per process, under a static mutex and flag.
 */
#include "app/assembly.h"

#include <mutex>
#include <thread>

#include "db/file_db.h"
#include "discovery/startup.h"
#include "discovery/watcher.h"
#include "integration/health_monitor.h"
#include "integration/unified_server.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "pipeline/queue.h"
#include "pipeline/resend.h"
#include "pipeline/status.h"
#include "pipeline/worker_pool.h"
#include "utils/data_dir.h"
#include "utils/logging.h"

namespace mf {

Result<PipelineHandles> assemble_pipeline() {
  // Default health settings and launch configuration.
  return assemble_pipeline(HealthMonitorConfig{}, ServiceLaunchConfig{});
}

Result<PipelineHandles> assemble_pipeline(const HealthMonitorConfig& health,
                                          const ServiceLaunchConfig& launch) {
  // One stop flag, shared between the service client and the handles that are returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto db = FileDb::open(app_data_dir() / std::string(kFileDbName));
  // Nothing has been built yet when this fails, so there is nothing to undo.
  if (!db) return fail("Failed to open FileDb: " + db.error());
  // The database sits behind a lock, because the gate, the processor and later callers share it.
  auto file_db = std::make_shared<Locked<FileDb>>(std::move(*db));
  auto job_queue = std::make_shared<JobQueue>();
  auto gate = std::make_shared<Gate>(file_db, job_queue);
  auto server = create_server_client(stop, health, launch);
  // The processor sees the client only through its EmbedService interface.
  auto processor = std::make_shared<Processor>(file_db, std::static_pointer_cast<EmbedService>(server));
  // What a service left pending goes back into the queue once a new one is ready.
  resend_when_service_ready(*server, processor, gate);
  auto worker_pool = std::make_shared<WorkerPool>(job_queue, processor, kPipelineWorkerCount);
  auto pipeline_status = std::make_shared<PipelineStatus>(
      gate, job_queue, worker_pool, std::static_pointer_cast<ServiceStatusSource>(server));
  // The store healer comes from the processor, so it is taken after the processor is built.
  return PipelineHandles{file_db,
                         job_queue,
                         gate,
                         worker_pool,
                         pipeline_status,
                         server,
                         std::move(stop),
                         processor->store_healer()};
}

AppStatePtr build_app_state(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue,
                            std::shared_ptr<Gate> gate, std::shared_ptr<WorkerPool> worker_pool,
                            std::shared_ptr<PipelineStatus> pipeline_status,
                            std::shared_ptr<UnifiedServerClient> server,
                            std::shared_ptr<StoreHealer> store_healer) {
  auto state = std::make_shared<AppState>();
  state->file_db = std::move(file_db);
  state->job_queue = std::move(job_queue);
  state->gate = std::move(gate);
  state->worker_pool = std::move(worker_pool);
  state->pipeline_status = std::move(pipeline_status);
  // The watcher slot starts empty; a watcher is stored there later.
  state->watcher = std::make_shared<Locked<std::optional<std::shared_ptr<WatcherHandle>>>>();
  state->server = std::move(server);
  state->store_healer = std::move(store_healer);
  state->monitored_folders = std::make_shared<Locked<std::vector<std::string>>>();
  state->quit_requested = std::make_shared<std::atomic<bool>>(false);
  state->app_handle = std::make_shared<Locked<AppHandlePtr>>();
  state->log_guard = std::make_shared<Locked<std::shared_ptr<LogGuard>>>();
  return state;
}

Result<void> start_backend(const AppHandlePtr& app) {
  // Guards `started`; held for the whole start so that two callers cannot both start the back end.
  static std::mutex start_mutex;
  static bool started = false;
  std::lock_guard lock(start_mutex);
  // A later call returns success without doing anything.
  if (started) return {};

  AppStatePtr state = registered_app_state();
  if (!state) stop_program("start_backend: no application state is registered");

  if (auto service = start_document_service(*state->server, app); !service) {
    // The shared service state is set before the event is sent, so the status in the event matches
    // the stored one.
    const ServiceState failed = ServiceState::error(service.error());
    *state->server->state->lock() = failed;
    app->emit("server:status", failed.to_json());
    // `started` stays false, so a later call tries again from the beginning.
    return fail(service.error());
  }
  spawn_health_monitor(state->server, app);
  // The emitter ends by itself once quit is requested; nothing waits for it.
  spawn_progress_emitter(state->pipeline_status, state->quit_requested, app).detach();
  // Workers start only after the service has started.
  state->worker_pool->spawn_workers();
  // The start-up scan runs to its end on its own; the process may end before it does.
  spawn_startup_scan(app, state).detach();
  // Set only after every step has run, so a failure earlier leaves the start open to retry.
  started = true;
  return {};
}

}  // namespace mf
