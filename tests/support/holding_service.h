#pragma once
// Test support: an embed service in front of another that can hold the calls for chosen files
// before they reach it, so a test decides exactly when the service reads a file (a slow service on
// cue), and can let a call time out while its request goes on and is answered late (a service
// slower than the time limit). Any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_requests.h"
#include "integration/unified_server.h"
#include "pipeline/service_call.h"
#include "tests/support/direct_service.h"

namespace mf::test {

class HoldingService : public SwitchableService {
 public:
  explicit HoldingService(std::shared_ptr<mf::DetailedEmbedService> target = nullptr) {
    set(std::move(target));
  }
  HoldingService(const HoldingService&) = delete;
  HoldingService& operator=(const HoldingService&) = delete;
  // Lets every held call go and waits for the late requests to end.
  ~HoldingService() override {
    release_all();
    std::vector<std::thread> late;
    {
      std::lock_guard lock(mutex_);
      late.swap(late_requests_);
    }
    for (auto& thread : late) thread.join();
  }

  void set_target(std::shared_ptr<mf::DetailedEmbedService> target) { set(std::move(target)); }

  // Calls for `path` from now on wait until release(path).
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_paths_.insert(path);
  }
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      held_paths_.erase(path);
    }
    changed_.notify_all();
  }

  // Lets every held call go, and holds none from now on (a test's way out when it fails).
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_paths_.clear();
    }
    changed_.notify_all();
  }

  // The next call for `path` times out at once with a reply channel, as the client's call does when
  // the service does not answer in time; its request goes on, held until release(path): it then
  // reaches the target, and the target's reply is delivered on that channel (a reply that is not one
  // closes it, as a service that ended would).
  void time_out(const std::string& path) {
    std::lock_guard lock(mutex_);
    timing_out_.insert(path);
  }

  // Waits until a call for `path` is being held; false after `limit`.
  bool wait_held(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_.count(path) > 0; });
  }

  mf::EmbedCall call_process_and_embed(const std::string& path, const std::string& category,
                                       const nlohmann::json& metadata) override {
    {
      std::unique_lock lock(mutex_);
      if (timing_out_.erase(path) > 0) {
        held_paths_.insert(path);
        auto channel = std::make_shared<mf::ReplyChannel>();
        late_requests_.emplace_back([this, path, category, metadata, channel] {
          mf::EmbedCall late = call_process_and_embed(path, category, metadata);
          if (late.ending == mf::EmbedCall::Ending::Replied) {
            channel->deliver(std::move(late.reply));
          } else {
            channel->close();
          }
        });
        mf::EmbedCall timed_out{mf::EmbedCall::Ending::TimedOut, nullptr, "server timeout"};
        timed_out.late_reply = std::move(channel);
        return timed_out;
      }
      if (held_paths_.count(path) > 0) {
        waiting_.insert(path);
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_paths_.count(path) == 0; });
        waiting_.erase(waiting_.find(path));
      }
    }
    return SwitchableService::call_process_and_embed(path, category, metadata);
  }

 private:
  std::mutex mutex_;  // guards held_paths_, waiting_, timing_out_ and late_requests_
  std::condition_variable changed_;
  std::set<std::string> held_paths_;
  std::multiset<std::string> waiting_;  // paths whose calls are being held now
  std::set<std::string> timing_out_;
  std::vector<std::thread> late_requests_;  // requests that go on after their call timed out
};

}  // namespace mf::test
