#include "integration/unified_server.h"

namespace mf {

std::string_view ServiceState::name() const {
  switch (kind) {
    case Kind::Idle:
      return "idle";
    case Kind::Indexing:
      return "indexing";
    case Kind::Processing:
      return "processing";
    case Kind::Searching:
      return "searching";
    case Kind::ModelLoading:
      return "model_loading";
    case Kind::Error:
      return "error";
  }
  return "idle";
}

nlohmann::ordered_json ServiceState::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = std::string(name());
  return j;
}

void ReplyChannel::deliver(nlohmann::json) {}
void ReplyChannel::close() {}
std::optional<nlohmann::json> ReplyChannel::wait_for(std::chrono::milliseconds, bool*) {
  return std::nullopt;
}

ServerHandle::ServerHandle(common::ChildProcess child, std::shared_ptr<PendingRequests> pending,
                           std::filesystem::path log_path, std::chrono::milliseconds stop_grace,
                           std::chrono::milliseconds kill_grace)
    : child_(std::move(child)),
      pending_(std::move(pending)),
      log_path_(std::move(log_path)),
      stop_grace_(stop_grace),
      kill_grace_(kill_grace) {
  pid_ = child_->pid();
}
ServerHandle::~ServerHandle() = default;
Result<void> ServerHandle::write_line(std::string_view) {
  return fail("not yet");
}

UnifiedServerClient::UnifiedServerClient(std::shared_ptr<std::atomic<bool>> stop_flag,
                                         HealthMonitorConfig health, ServiceLaunchConfig launch)
    : health_config(health),
      launch_config(std::move(launch)),
      state(std::make_shared<Locked<ServiceState>>(ServiceState::model_loading())),
      ocr_available(std::make_shared<Locked<bool>>(false)),
      stop(std::move(stop_flag)),
      failures(0u) {}

std::optional<pid_t> UnifiedServerClient::service_pid() {
  return std::nullopt;
}

std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop) {
  return create_server_client(std::move(stop), HealthMonitorConfig{});
}
std::shared_ptr<UnifiedServerClient> create_server_client(std::shared_ptr<std::atomic<bool>> stop,
                                                          HealthMonitorConfig health,
                                                          ServiceLaunchConfig launch) {
  return std::make_shared<UnifiedServerClient>(std::move(stop), health, std::move(launch));
}
bool is_dev_mode() {
  return false;
}
Result<std::vector<std::string>> service_command(bool, const std::filesystem::path&) {
  return fail("not yet");
}
Result<void> start_document_service(UnifiedServerClient&, const AppHandlePtr&) {
  return fail("not yet");
}
Result<void> stop_document_service(UnifiedServerClient&) {
  return {};
}
std::string next_request_id() {
  return "req-0";
}
Result<std::pair<std::shared_ptr<ReplyChannel>, std::string>> send_service_request(ServerHandle&,
                                                                                   nlohmann::json) {
  return fail("not yet");
}
Result<nlohmann::json> call_service(ServerHandle&, nlohmann::json, std::chrono::milliseconds) {
  return fail("not yet");
}
void service_stdout_reader(int, std::shared_ptr<PendingRequests>, std::shared_ptr<Locked<ServiceState>>,
                           std::shared_ptr<std::atomic<std::uint64_t>>, AppHandlePtr) {}
void service_stderr_reader(int) {}

}  // namespace mf
