#include "integration/health_monitor.h"

#include "integration/unified_server.h"

namespace mf {

void spawn_health_monitor(const std::shared_ptr<UnifiedServerClient>&, const AppHandlePtr&) {}
void service_health_monitor(std::shared_ptr<UnifiedServerClient>, AppHandlePtr) {}

}  // namespace mf
