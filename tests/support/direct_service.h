/*
 * Gives tests two embed services: one whose target can be swapped at run time, and one that runs
 * the service as a child and trades one JSON line per request over its pipes. In DirectService a
 * caller registers its id in waiting_, writes its line under write_mutex_, then waits on changed_.
 * The reader thread fills the matching slot, or sets dead_ once output ends, and wakes every
 * waiter. The child must exist before the reader starts, and the destructor closes stdin before
 * joining the reader so the child can end.
 */
#pragma once
// Test support: the real document service `corvane` (with the tiny generated embedding model)
// driven straight over its standard streams, as an embed service for the pipeline. Replies are
// matched by id on a reader thread; when the service's output ends, every request in flight ends
// as "died in flight" and later ones are not delivered. Any thread.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "integration/service_requests.h"
#include "pipeline/service_call.h"

namespace mf::test {

// The models information naming the tiny embedding model of the fixtures.
inline std::string tiny_models_info(const std::filesystem::path& fixture_dir) {
  nlohmann::ordered_json info;
  // ordered_json keeps the members in the order they are set here when dumped.
  info["embedding"] = {{"id", "bge-tiny"},
                       {"lazy_load", false},
                       {"name", "bge-tiny"},
                       {"path", (fixture_dir / "models/embedding/bge-tiny").string()},
                       {"runtime", "huggingface"}};
  // dump() with no indent yields one compact line, fit to be the value of a single environment
  // entry.
  return info.dump();
}

// An embed service whose target can be replaced (a service that is "back" after a crash). Calls
// while none is set are not delivered.
class SwitchableService : public mf::EmbedService, public mf::DetailedEmbedService {
 public:
  void set(std::shared_ptr<mf::DetailedEmbedService> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  mf::EmbedCall call_process_and_embed(const std::string& path, const std::string& category,
                                       const nlohmann::json& metadata) override {
    // The pointer is copied under the lock and used outside it, so a slow call does not block
    // set(), and a target replaced mid-call stays alive until that call returns.
    std::shared_ptr<mf::DetailedEmbedService> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (!target) return mf::EmbedCall{mf::EmbedCall::Ending::NotDelivered, nullptr, "Server not started"};
    return target->call_process_and_embed(path, category, metadata);
  }
  mf::Result<nlohmann::json> process_and_embed(const std::string& path, const std::string& category,
                                               const nlohmann::json& metadata) override {
    mf::EmbedCall call = call_process_and_embed(path, category, metadata);
    // NotDelivered and DiedInFlight both become a failure carrying the call's error text.
    if (call.ending != mf::EmbedCall::Ending::Replied) return mf::fail(call.error);
    return call.reply;
  }

 private:
  std::mutex mutex_;  // guards target_
  std::shared_ptr<mf::DetailedEmbedService> target_;
};

class DirectService : public mf::EmbedService, public mf::DetailedEmbedService {
 public:
  // Starts `program` --server in `work_dir` (its log goes there); the stores live in
  // `data_dir`/Embeddings. `extra_env` entries are "NAME=value".
  DirectService(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                const std::filesystem::path& work_dir, const std::filesystem::path& fixture_dir,
                std::vector<std::string> extra_env = {})
      : data_dir_(data_dir) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a dead service fails instead of ending the test
    std::filesystem::create_directories(work_dir);
    common::SpawnOptions options;
    options.stderr_mode = common::StdioMode::Null;
    options.working_dir = work_dir;
    options.extra_env = {"CORVANE_LOG_DIR=" + (work_dir / "logs").string(),
                         "CORVANE_MODELS_INFO=" + tiny_models_info(fixture_dir)};
    for (auto& e : extra_env) options.extra_env.push_back(std::move(e));
    auto spawned = common::ChildProcess::spawn({program.string(), "--server"}, options);
    if (!spawned.child) throw std::runtime_error(spawned.error);
    // The child is stored before the reader thread starts, because read_loop reads
    // child_->stdout_fd().
    child_.emplace(std::move(*spawned.child));
    reader_ = std::thread([this] { read_loop(); });
  }
  ~DirectService() {
    {
      // Taking write_mutex_ keeps the close from cutting a request line in half.
      std::lock_guard lock(write_mutex_);
      child_->close_stdin();
    }
    // The join returns only after the child's output ends, which the closed stdin is meant to
    // bring about; wait() then reaps the child.
    reader_.join();
    child_->wait();
  }

  pid_t pid() const { return child_->pid(); }
  // Ends the service at once (SIGKILL), as a crash would.
  void kill() { ::kill(child_->pid(), SIGKILL); }
  bool dead() const {
    std::lock_guard lock(mutex_);
    return dead_;
  }
  int requests() const { return requests_.load(); }

  mf::EmbedCall call_process_and_embed(const std::string& path, const std::string& category,
                                       const nlohmann::json& metadata) override {
    // Metadata members go out with the request, but any of them named like the fields set below
    // are overwritten.
    nlohmann::json request = metadata;
    // Ids run "req-1", "req-2", … for each object and never repeat.
    const std::string id = "req-" + std::to_string(next_id_.fetch_add(1));
    request["id"] = id;
    request["action"] = "process_and_embed";
    request["file_path"] = path;
    request["category"] = category;
    // For data_dir "/d" and category "image" this gives "/d/Embeddings/image_embedding".
    request["outdir"] = (data_dir_ / "Embeddings" / store_folder(category)).string();
    request["normalize"] = true;
    std::unique_lock lock(mutex_);
    // dead_ is checked under the same lock that registers the id, so no registration slips in
    // after the reader's final wake-up.
    if (dead_) return not_delivered("service not running");
    // Registering before the write means a fast reply finds its slot; read_loop drops replies
    // whose id is not in waiting_.
    waiting_[id] = std::nullopt;
    lock.unlock();
    const std::string line = request.dump() + "\n";
    bool written = true;
    {
      std::lock_guard write_lock(write_mutex_);
      std::size_t done = 0;
      while (done < line.size()) {
        // Writes may be partial, so the loop resumes at `done`; with SIGPIPE ignored, a dead
        // reader makes write return -1.
        const ssize_t n = ::write(child_->stdin_fd(), line.data() + done, line.size() - done);
        if (n <= 0) {
          written = false;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // Counted on every write attempt, failed ones included.
    requests_.fetch_add(1);
    lock.lock();
    if (!written) {
      waiting_.erase(id);
      return not_delivered("Broken pipe (os error 32)");
    }
    const bool answered =
        changed_.wait_for(lock, std::chrono::seconds(90), [&] { return waiting_[id] || dead_; });
    // The reply is checked first, so one that arrived just before the output ended still counts as
    // Replied.
    std::optional<nlohmann::json> reply = std::move(waiting_[id]);
    waiting_.erase(id);
    if (reply) return mf::EmbedCall{mf::EmbedCall::Ending::Replied, std::move(*reply), {}};
    // Woken without a reply can only mean dead_ was set.
    if (answered) return mf::EmbedCall{mf::EmbedCall::Ending::DiedInFlight, nullptr, "service output ended"};
    return not_delivered("server timeout");
  }

  mf::Result<nlohmann::json> process_and_embed(const std::string& path, const std::string& category,
                                               const nlohmann::json& metadata) override {
    mf::EmbedCall call = call_process_and_embed(path, category, metadata);
    if (call.ending != mf::EmbedCall::Ending::Replied) return mf::fail(call.error);
    return call.reply;
  }

 private:
  static mf::EmbedCall not_delivered(std::string error) {
    return mf::EmbedCall{mf::EmbedCall::Ending::NotDelivered, nullptr, std::move(error)};
  }

  static std::string store_folder(const std::string& category) {
    static const std::map<std::string, std::string> kFolders = {{"document", "doc_embedding"},
                                                                {"presentation", "pres_embedding"},
                                                                {"image", "image_embedding"},
                                                                {"spreadsheet", "sheet_embedding"},
                                                                {"video", "video_embedding"}};
    auto it = kFolders.find(category);
    // A category not in the table is used as the folder name itself.
    return it == kFolders.end() ? category : it->second;
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      // n == 0 is end of output; any other negative result also ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Only whole lines are taken; a partial line stays in buffer until its newline arrives.
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        // Parsing without exceptions gives a discarded value on bad text, which is not an object
        // and so is skipped with lines lacking a string id.
        nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string()) continue;
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(reply["id"].get<std::string>());
        // A reply whose caller already gave up has no entry left and is dropped.
        if (it != waiting_.end()) it->second = std::move(reply);
        // Every waiter is woken because each checks only its own id.
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    // Once set, dead_ stays true: waiters without replies end as died in flight and later calls
    // are not delivered.
    dead_ = true;
    changed_.notify_all();
  }

  std::filesystem::path data_dir_;
  std::optional<common::ChildProcess> child_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards waiting_ and dead_
  std::condition_variable changed_;
  // nullopt while a request awaits its reply; holds the reply once read_loop finds it.
  std::map<std::string, std::optional<nlohmann::json>> waiting_;
  bool dead_ = false;
  std::mutex write_mutex_;  // makes each request line whole
  std::atomic<int> next_id_{1};
  std::atomic<int> requests_{0};
};

}  // namespace mf::test
