#pragma once
// Test support: the desktop back end as the commands see it, built on a real file database in a
// given data directory: the shared state (made by the program's own build_app_state) with the
// queue, gate, worker pool of the program's size, pipeline status and a service client (started
// only when a test asks), and a recording application handle. Workers are not started unless a
// test starts them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/assembly.h"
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
  auto file_db = std::make_shared<mf::Locked<mf::FileDb>>(std::move(*opened));
  auto job_queue = std::make_shared<mf::JobQueue>();
  auto gate = std::make_shared<mf::Gate>(file_db, job_queue);
  mf::ServiceLaunchConfig launch;
  launch.data_dir = data_dir;
  launch.command = std::move(service_command);
  launch.stop_grace = std::chrono::seconds(2);
  launch.kill_grace = std::chrono::seconds(1);
  auto server = mf::create_server_client(std::make_shared<std::atomic<bool>>(false),
                                         mf::HealthMonitorConfig{}, std::move(launch));
  auto processor = std::make_shared<mf::Processor>(file_db, server, data_dir);
  auto worker_pool = std::make_shared<mf::WorkerPool>(job_queue, processor, mf::kPipelineWorkerCount);
  auto pipeline_status = std::make_shared<mf::PipelineStatus>(gate, job_queue, worker_pool, server);
  return {RecordingApp::make(),
          mf::build_app_state(file_db, job_queue, gate, worker_pool, pipeline_status, std::move(server))};
}

}  // namespace mf::test
