#pragma once
// Test support: an application handle that records every event sent through it, with waits for
// the events a background thread sends, a settable resource directory, and an exit that ends the
// process with the code (for tests run in a forked child or under EXPECT_EXIT).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/app_handle.h"

namespace mf::test {

class RecordingApp : public mf::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  explicit RecordingApp(std::filesystem::path resource_dir = {}) : resource_dir_(std::move(resource_dir)) {}

  static std::shared_ptr<RecordingApp> make(std::filesystem::path resource_dir = {}) {
    return std::make_shared<RecordingApp>(std::move(resource_dir));
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }

  std::filesystem::path resource_dir() const override {
    std::lock_guard lock(mutex_);
    return resource_dir_;
  }

  void set_resource_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    resource_dir_ = std::move(dir);
  }

  [[noreturn]] void exit(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

  // Every event so far, in the order sent.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of the events named `name`, in the order sent.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // Waits until `done(events)` holds or `timeout` passes; gives whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // Waits until at least `count` events named `name` were sent.
  bool wait_for_count(std::string_view name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return wait_until(
        [&](const std::vector<Event>& events) {
          std::size_t n = 0;
          for (const auto& e : events) n += e.name == name ? 1 : 0;
          return n >= count;
        },
        timeout);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards events_ and resource_dir_
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::filesystem::path resource_dir_;
};

}  // namespace mf::test
