#pragma once
// Test support: the desktop back end as the commands see it, built on a real file database in a
// given data directory: the shared state with the queue, gate, four-slot worker pool, pipeline
// status and a service client (started only when a test asks), and a recording application handle.
// Workers are not started unless a test starts them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/file_db.h"
#include "discovery/watcher.h"
#include "integration/unified_server.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "pipeline/queue.h"
#include "pipeline/status.h"
#include "pipeline/worker_pool.h"
#include "tests/support/recording_app.h"
#include "utils/app_state.h"
#include "utils/data_dir.h"

namespace mf::test {

struct TestBackend {
  std::shared_ptr<RecordingApp> app;
  mf::AppStatePtr state;
};

// `service_command`: the argument vector the client runs for the service (the real `corvane` in
// the search tests); none leaves the program's own choice.
inline TestBackend make_test_backend(const std::filesystem::path& data_dir,
                                     std::optional<std::vector<std::string>> service_command = std::nullopt) {
  auto opened = mf::FileDb::open(data_dir / mf::kFileDbName);
  if (!opened) throw std::runtime_error("file database: " + opened.error());
  auto state = std::make_shared<mf::AppState>();
  state->file_db = std::make_shared<mf::Locked<mf::FileDb>>(std::move(*opened));
  state->job_queue = std::make_shared<mf::JobQueue>();
  state->gate = std::make_shared<mf::Gate>(state->file_db, state->job_queue);
  mf::ServiceLaunchConfig launch;
  launch.data_dir = data_dir;
  launch.command = std::move(service_command);
  launch.stop_grace = std::chrono::seconds(2);
  launch.kill_grace = std::chrono::seconds(1);
  state->server = mf::create_server_client(std::make_shared<std::atomic<bool>>(false),
                                           mf::HealthMonitorConfig{}, std::move(launch));
  auto processor = std::make_shared<mf::Processor>(state->file_db, state->server, data_dir);
  state->worker_pool = std::make_shared<mf::WorkerPool>(state->job_queue, processor, 4);
  state->pipeline_status =
      std::make_shared<mf::PipelineStatus>(state->gate, state->job_queue, state->worker_pool, state->server);
  state->watcher = std::make_shared<mf::Locked<std::optional<std::shared_ptr<mf::WatcherHandle>>>>();
  state->monitored_folders = std::make_shared<mf::Locked<std::vector<std::string>>>();
  state->quit_requested = std::make_shared<std::atomic<bool>>(false);
  state->app_handle = std::make_shared<mf::Locked<mf::AppHandlePtr>>();
  state->log_guard = std::make_shared<mf::Locked<std::shared_ptr<mf::LogGuard>>>();
  return {RecordingApp::make(), std::move(state)};
}

}  // namespace mf::test
