#pragma once
// Test support for the indexing pipeline: a data directory in a temporary folder with a real
// file database, the queue, gate, processor, worker pool and status view over a scriptable fake of
// the document service, and an AppState that holds them. Nothing is started until a test asks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "db/file_db.h"
#include "filters/file_identity.h"
#include "integration/service_requests.h"
#include "pipeline/gate.h"
#include "pipeline/processor.h"
#include "pipeline/queue.h"
#include "pipeline/service_call.h"
#include "pipeline/status.h"
#include "pipeline/worker_pool.h"
#include "tests/support/temp_dir.h"
#include "utils/app_state.h"
#include "utils/locked.h"

namespace mf::test {

// Writes `bytes` to `file` (replacing it), creating its folder.
inline void write_text_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A document service that answers from a script: by default every file succeeds. Records every
// call; any thread.
class FakeEmbedService : public mf::EmbedService, public mf::DetailedEmbedService {
 public:
  using Script = std::function<mf::EmbedCall(const std::string& path, const std::string& category,
                                             const nlohmann::json& metadata)>;

  struct Call {
    std::string path;
    std::string category;
    nlohmann::json metadata;
  };

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Every call waits until release() (for tests that look at files in flight).
  void hold() { held_.store(true); }
  void release() {
    held_.store(false);
    released_.notify_all();
  }

  mf::EmbedCall call_process_and_embed(const std::string& path, const std::string& category,
                                       const nlohmann::json& metadata) override {
    Script script;
    {
      std::unique_lock lock(mutex_);
      calls_.push_back({path, category, metadata});
      released_.wait(lock, [&] { return !held_.load(); });
      script = script_;
    }
    if (script) return script(path, category, metadata);
    return replied({{"success", true}});
  }

  mf::Result<nlohmann::json> process_and_embed(const std::string& path, const std::string& category,
                                               const nlohmann::json& metadata) override {
    mf::EmbedCall call = call_process_and_embed(path, category, metadata);
    if (call.ending != mf::EmbedCall::Ending::Replied) return mf::fail(call.error);
    return call.reply;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  static mf::EmbedCall replied(nlohmann::json reply) {
    return mf::EmbedCall{mf::EmbedCall::Ending::Replied, std::move(reply), {}};
  }
  static mf::EmbedCall not_delivered(std::string error) {
    return mf::EmbedCall{mf::EmbedCall::Ending::NotDelivered, nullptr, std::move(error)};
  }
  static mf::EmbedCall died(std::string error = "server output ended before the reply") {
    return mf::EmbedCall{mf::EmbedCall::Ending::DiedInFlight, nullptr, std::move(error)};
  }

 private:
  mutable std::mutex mutex_;  // guards script_ and calls_
  std::condition_variable_any released_;
  std::atomic<bool> held_{false};
  Script script_;
  std::vector<Call> calls_;
};

// A service state that tests set directly.
class FakeStatusSource : public mf::ServiceStatusSource {
 public:
  std::atomic<bool> loading{false};
  std::atomic<bool> available{true};
  std::atomic<bool> ocr{false};
  void set_query(std::optional<std::string> q) {
    std::lock_guard lock(mutex_);
    query_ = std::move(q);
  }

  bool is_model_loading() override { return loading.load(); }
  bool is_searching() override { return current_query().has_value(); }
  std::optional<std::string> current_query() override {
    std::lock_guard lock(mutex_);
    return query_;
  }
  bool is_available() override { return available.load(); }
  bool is_ocr_available() override { return ocr.load(); }

 private:
  std::mutex mutex_;
  std::optional<std::string> query_;
};

// The pipeline over a fake service in a temporary data directory.
struct PipelineRig {
  TempDir tmp;
  std::filesystem::path data_dir = tmp / "data";
  std::shared_ptr<mf::Locked<mf::FileDb>> file_db;
  std::shared_ptr<mf::JobQueue> queue = std::make_shared<mf::JobQueue>();
  std::shared_ptr<mf::Gate> gate;
  std::shared_ptr<FakeEmbedService> service = std::make_shared<FakeEmbedService>();
  std::shared_ptr<FakeStatusSource> status_source = std::make_shared<FakeStatusSource>();
  std::shared_ptr<mf::Processor> processor;
  std::shared_ptr<mf::WorkerPool> pool;
  std::shared_ptr<mf::PipelineStatus> status;

  explicit PipelineRig(std::size_t workers = mf::kPipelineWorkerCount) {
    std::filesystem::create_directories(data_dir);
    auto opened = mf::FileDb::open(data_dir / "job_log.db");
    if (!opened) throw std::runtime_error(opened.error());
    file_db = std::make_shared<mf::Locked<mf::FileDb>>(std::move(*opened));
    gate = std::make_shared<mf::Gate>(file_db, queue);
    processor = std::make_shared<mf::Processor>(file_db, service, data_dir);
    pool = std::make_shared<mf::WorkerPool>(queue, processor, workers);
    status = std::make_shared<mf::PipelineStatus>(gate, queue, pool, status_source);
  }
  ~PipelineRig() { pool->stop_workers(); }

  // Puts `embed` in place of the fake service (before the workers start).
  void use_service(std::shared_ptr<mf::EmbedService> embed) {
    processor = std::make_shared<mf::Processor>(file_db, std::move(embed), data_dir);
    pool = std::make_shared<mf::WorkerPool>(queue, processor, pool->worker_count());
    status = std::make_shared<mf::PipelineStatus>(gate, queue, pool, status_source);
  }

  // A folder below the temporary folder, created and registered; gives its path and id.
  std::pair<std::string, std::int64_t> add_folder(const std::string& name) {
    const std::string path = (tmp / name).string();
    std::filesystem::create_directories(path);
    auto db = file_db->lock();
    std::vector<std::string> wanted;
    auto stored = db->list_directories();
    if (stored) {
      for (const auto& d : *stored) wanted.push_back(d.path);
    }
    wanted.push_back(path);
    (void)db->sync_directories(wanted);
    return {path, **db->directory_id_for_path(path)};
  }

  // Records the file as processed, as it is on disk now (its full stamp), in folder `dir`.
  void store_as_on_disk(const std::string& path, std::int64_t dir) {
    (void)file_db->lock()->upsert_file(processed_as_on_disk(path, dir));
  }

  // A processed record of the file as it is on disk now (its full stamp).
  static mf::FileUpsert processed_as_on_disk(const std::string& path, std::int64_t dir) {
    const mf::FileStamp stamp = *mf::read_file_stamp(path);
    mf::FileUpsert f;
    f.file_path = path;
    f.file_name = "x";
    f.file_type = "txt";
    f.modified_time = stamp.mtime_seconds();
    f.directory_id = dir;
    f.status = mf::FileStatus::Processed;
    f.file_size = static_cast<std::int64_t>(stamp.size);
    f.modified_time_ns = stamp.mtime_ns;
    f.inode = static_cast<std::int64_t>(stamp.inode);
    f.change_time_ns = stamp.ctime_ns;
    return f;
  }

  std::optional<mf::FileRecord> record(const std::string& path) {
    auto db = file_db->lock();
    auto found = db->get_file_by_path(path);
    return found ? *found : std::nullopt;
  }

  // Waits until the queue is empty and no worker is busy (after at least `settle` of quiet).
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < end) {
      quiet = status->is_idle() ? quiet + 1 : 0;
      if (quiet >= 3) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The program's state record over this pipeline (with the processor's store healer), without a
  // service client.
  std::shared_ptr<mf::AppState> app_state() {
    return mf::build_app_state(file_db, queue, gate, pool, status, nullptr, processor->store_healer());
  }
};

// Waits until `done()` holds or `timeout` passes; gives whether it held.
template <class Done>
bool wait_until_true(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace mf::test
