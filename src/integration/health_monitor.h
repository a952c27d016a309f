#pragma once
// The health monitor: a thread that checks the service once per interval and restarts it after
// the configured number of failed checks in a row.

#include <memory>

#include "utils/app_handle.h"

namespace mf {

class UnifiedServerClient;

// Starts service_health_monitor on a detached thread that runs until the client's stop flag is
// set. Stops the program ("failed to spawn thread") when the thread cannot be started.
void spawn_health_monitor(const std::shared_ptr<UnifiedServerClient>& client, const AppHandlePtr& app);

// The thread body: one health check per `check_interval`; counts Unhealthy and NotRunning results
// in the client's `failures`, resets them on Healthy, and at the threshold (with auto_restart)
// replaces the service (restart_document_service: drop it, wait 500 ms, start a new one with
// `app`). A service that dies is replaced by the client itself, without waiting for these checks.
void service_health_monitor(std::shared_ptr<UnifiedServerClient> client, AppHandlePtr app);

}  // namespace mf
