/*
 * Runs a loop that sleeps one interval, checks the service, and counts Unhealthy or NotRunning
 * results in the client's locked failure counter. At the threshold, with auto_restart, it restarts
 * the service and clears the count if that succeeds. A check that returns an error counts nothing.
 * Degraded leaves the count unchanged and Healthy clears it. The loop ends only when the client's
 * stop flag is seen set.
 */
#include "integration/health_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "integration/unified_server.h"
#include "utils/logging.h"

namespace mf {
namespace {

// The interval is slept in slices so that a set stop flag ends the thread within one of them; a
// slice is long enough that the idle program hardly ever wakes for it.
constexpr std::chrono::milliseconds kStopPoll(1000);

void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.load()) return;
    // A 2500 ms interval sleeps 1000, 1000, then 500 ms, so a stop is seen within one slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kStopPoll, deadline - now));
  }
}

Result<void> restart(UnifiedServerClient& client, const AppHandlePtr& app) {
  log::error("[health-monitor] Threshold reached, restarting...");
  // Requests for files wait through the restart's pause instead of failing.
  return restart_document_service(client, app);
}

}  // namespace

void spawn_health_monitor(const std::shared_ptr<UnifiedServerClient>& client, const AppHandlePtr& app) {
  try {
    // std::thread copies both shared pointers, so the client stays alive for the detached loop.
    std::thread(service_health_monitor, client, app).detach();
  } catch (const std::system_error&) {
    stop_program("failed to spawn thread");
  }
}

void service_health_monitor(std::shared_ptr<UnifiedServerClient> client, AppHandlePtr app) {
  const auto interval = client->health_config.check_interval;
  log::info(fmt::format("[health-monitor] Started with {}s interval",
                        std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  for (;;) {
    sleep_unless_stopped(*client->stop, interval);
    if (client->stop->load()) {
      log::info("[health-monitor] Thread exiting");
      return;
    }
    const auto checked = check_service_health(*client);
    if (!checked) {
      log::error("[health-monitor] Check error: " + checked.error());
      continue;
    }
    const HealthStatus status = *checked;
    log::debug(fmt::format("[health-monitor] Status: {}", health_status_name(status)));
    switch (status) {
      case HealthStatus::Unhealthy:
      case HealthStatus::NotRunning: {
        bool due = false;
        {
          // The lock is released before the restart so that the count is not held through its
          // pause. A failed restart leaves the count at or above the threshold, so the next failed
          // check tries again.
          auto failures = client->failures.lock();
          *failures += 1;
          due = client->health_config.auto_restart && *failures >= client->health_config.failure_threshold;
        }
        if (!due) break;
        if (auto restarted = restart(*client, app); restarted) {
          log::info("[health-monitor] Restarted successfully");
          *client->failures.lock() = 0;
        } else {
          log::error("[health-monitor] Restart failed: " + restarted.error());
        }
        break;
      }
      case HealthStatus::Degraded:
        log::warn("[health-monitor] Server degraded but operational");
        break;
      case HealthStatus::Healthy:
        *client->failures.lock() = 0;
        break;
    }
  }
}

}  // namespace mf
