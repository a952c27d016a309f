#pragma once
// Test support: an embed service in front of another that can hold the calls for chosen files
// before they reach it, so a test decides exactly when the service reads a file (a slow service on
// cue). Any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "integration/service_requests.h"
#include "pipeline/service_call.h"
#include "tests/support/direct_service.h"

namespace mf::test {

class HoldingService : public SwitchableService {
 public:
  explicit HoldingService(std::shared_ptr<mf::DetailedEmbedService> target = nullptr) {
    set(std::move(target));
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

  // Waits until a call for `path` is being held; false after `limit`.
  bool wait_held(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_.count(path) > 0; });
  }

  mf::EmbedCall call_process_and_embed(const std::string& path, const std::string& category,
                                       const nlohmann::json& metadata) override {
    {
      std::unique_lock lock(mutex_);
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
  std::mutex mutex_;  // guards held_paths_ and waiting_
  std::condition_variable changed_;
  std::set<std::string> held_paths_;
  std::multiset<std::string> waiting_;  // paths whose calls are being held now
};

}  // namespace mf::test
