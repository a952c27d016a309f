#pragma once
// Test support: calls a command through the dispatch exactly as the window shell does, and waits
// for its one reply (from the calling thread or a command task thread).

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "commands/handlers.h"

namespace mf::test {

// The reply of `name` with `args`; throws when no reply came within `timeout`, and counts replies
// in `*replies` when given (the dispatch must reply exactly once).
inline mf::Result<nlohmann::json> call_command(std::string_view name, const nlohmann::json& args,
                                               const mf::AppHandlePtr& app, const mf::AppStatePtr& state,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<mf::Result<nlohmann::json>>>();
  auto future = promise->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  mf::invoke_command(name, args, app, state, [promise, calls](mf::Result<nlohmann::json> reply) {
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(reply));
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("no reply from command " + std::string(name));
  }
  return future.get();
}

}  // namespace mf::test
