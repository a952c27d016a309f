#pragma once
// Test support for the service client: a client that runs the fake service (tests/support/
// fake_service.cpp) or the real one in a data directory of the test's own, and waits on a
// condition with a bound.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/unified_server.h"

namespace mf::test {

// The client with `launch` and health settings whose interval and time-out suit a test.
inline std::shared_ptr<mf::UnifiedServerClient> test_client(mf::ServiceLaunchConfig launch,
                                                            mf::HealthMonitorConfig health = {}) {
  return mf::create_server_client(std::make_shared<std::atomic<bool>>(false), health, std::move(launch));
}

// A launch of the fake service in `data_dir` with FAKE_SERVICE_MODE=`mode` and the extra
// "NAME=value" entries `env`.
inline mf::ServiceLaunchConfig fake_launch(const std::filesystem::path& fake_program,
                                           const std::filesystem::path& data_dir, const std::string& mode,
                                           std::vector<std::string> env = {}) {
  mf::ServiceLaunchConfig launch;
  launch.data_dir = data_dir;
  launch.command = std::vector<std::string>{fake_program.string(), "--server"};
  launch.extra_env = std::move(env);
  launch.extra_env.push_back("FAKE_SERVICE_MODE=" + mode);
  return launch;
}

// Polls `done` every 10 ms until it holds or `timeout` passes; gives whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once `client` has seen the end of its service `pid`: that service's output has ended, or the
// client holds it no longer (dropped after its end, or replaced). A sign of this very service, which
// a log line is not: the reader thread of an earlier service of the process may write its line late.
inline bool service_end_seen(mf::UnifiedServerClient& client, pid_t pid) {
  std::shared_lock lock(client.server_lock);
  return !client.server || client.server->pid() != pid || client.server->output_ended();
}

// True while the process `pid` exists (a zombie counts: it has not been reaped).
inline bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// True once the process `pid` ignores SIGTERM (its SigIgn mask in /proc).
inline bool ignores_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// True once the process `pid` has ended: a zombie, or reaped (its /proc entry gone).
inline bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z' ||
         stat[name_end + 2] == 'X';
}

// The lines of a text file (a fake service's record of its requests); empty when it is missing.
inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mf::test
