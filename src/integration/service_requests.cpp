#include "integration/service_requests.h"

#include "integration/unified_server.h"

namespace mf {

std::string_view health_status_name(HealthStatus status) {
  switch (status) {
    case HealthStatus::Healthy:
      return "Healthy";
    case HealthStatus::Degraded:
      return "Degraded";
    case HealthStatus::Unhealthy:
      return "Unhealthy";
    case HealthStatus::NotRunning:
      return "NotRunning";
  }
  return "NotRunning";
}
std::string embedding_folder_name(std::string_view category) {
  return std::string(category);
}
std::chrono::seconds process_timeout(std::string_view, std::optional<std::uintmax_t>) {
  return std::chrono::seconds(90);
}
Result<HealthStatus> check_service_health(UnifiedServerClient&) {
  return HealthStatus::NotRunning;
}
Result<void> cancel_directory_request(UnifiedServerClient&, std::string_view) {
  return {};
}
Result<nlohmann::json> request_process_and_embed(UnifiedServerClient&, const std::string&, const std::string&,
                                                 const nlohmann::json&) {
  return fail("Server not started");
}
Result<std::vector<nlohmann::json>> request_query(UnifiedServerClient&, const std::filesystem::path&,
                                                  const std::string&, std::uint64_t) {
  return fail("Server not started");
}

Result<nlohmann::json> UnifiedServerClient::process_and_embed(const std::string& file_path,
                                                              const std::string& category,
                                                              const nlohmann::json& metadata) {
  return request_process_and_embed(*this, file_path, category, metadata);
}
bool UnifiedServerClient::is_model_loading() {
  return false;
}
bool UnifiedServerClient::is_searching() {
  return false;
}
std::optional<std::string> UnifiedServerClient::current_query() {
  return std::nullopt;
}
bool UnifiedServerClient::is_available() {
  return true;
}
bool UnifiedServerClient::is_ocr_available() {
  return false;
}

}  // namespace mf
