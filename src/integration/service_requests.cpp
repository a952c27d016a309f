/*
 * Builds the JSON requests sent to the document service and turns the replies into results for
 * callers. Each request function first takes the client's server_lock for reading, so anything
 * that takes it exclusively waits until the call returns. process_and_embed gets its server
 * through await_service with that lock held. Health, cancel and query use whatever server is
 * present at that moment. The data directory comes from the launch config or the application
 * default, and settings.json supplies the analysis options. The status getters only read the
 * client's shared state under its own lock.
 */
#include "integration/service_requests.h"

#include <shared_mutex>
#include <system_error>

#include "common/utf8.h"
#include "integration/unified_server.h"
#include "utils/data_dir.h"
#include "utils/settings.h"

namespace mf {
namespace {

// Queries get one fixed time-out; only process_and_embed scales with file size.
constexpr std::chrono::seconds kQueryTimeout(30);
// Both thresholds are compared with >, so a file of exactly this many bytes keeps the smaller
// time-out.
constexpr std::uintmax_t kDoubleTimeoutAbove = 50'000'000;
constexpr std::uintmax_t kTripleTimeoutAbove = 100'000'000;

// An empty data_dir in the launch config means the application's default directory; both the
// settings and the outdir follow it.
std::filesystem::path data_dir_of(const UnifiedServerClient& client) {
  return client.launch_config.data_dir.empty() ? app_data_dir() : client.launch_config.data_dir;
}

// A text member of `levels` when it is one, else `fallback`.
std::string text_or(const nlohmann::json* levels, const char* key, const char* fallback) {
  // Missing settings, a non-object, an absent key or a non-text value all give the fallback: a
  // numeric vision_quality of 3 is sent as medium.
  if (levels == nullptr || !levels->is_object()) return fallback;
  const auto it = levels->find(key);
  return it != levels->end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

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
  // Reached only for a value outside the four enumerators, as a cast could produce.
  return "NotRunning";
}

std::string embedding_folder_name(std::string_view category) {
  if (category == "document") return "doc_embedding";
  if (category == "presentation") return "pres_embedding";
  if (category == "image") return "image_embedding";
  if (category == "spreadsheet") return "sheet_embedding";
  if (category == "video") return "video_embedding";
  // An unmapped category is its own folder name, e.g. archive gives Embeddings/archive.
  return std::string(category);
}

std::chrono::seconds process_timeout(std::string_view category, std::optional<std::uintmax_t> file_size) {
  // Sizes are checked from the largest threshold down. A 60,000,000-byte presentation gets 180 s
  // doubled to 360 s. A 100,000,000-byte document is not above the triple threshold, so it gets 90
  // s doubled to 180 s.
  std::chrono::seconds base(90);
  if (category == "presentation") base = std::chrono::seconds(180);
  if (category == "spreadsheet" || category == "image") base = std::chrono::seconds(120);
  if (category == "video") base = std::chrono::seconds(300);
  if (file_size && *file_size > kTripleTimeoutAbove) return base * 3;
  if (file_size && *file_size > kDoubleTimeoutAbove) return base * 2;
  return base;
}

Result<HealthStatus> check_service_health(UnifiedServerClient& client) {
  // Health checks may run alongside other requests but not while the lock is held exclusively.
  std::shared_lock lock(client.server_lock);
  if (!client.server) return HealthStatus::NotRunning;
  auto reply = call_service(*client.server, {{"action", "health"}}, client.health_config.check_timeout);
  // A failed call becomes Unhealthy as a value, so no path of this function returns a failure.
  if (!reply) return HealthStatus::Unhealthy;
  const auto status = reply->find("status");
  // A missing status or any text other than healthy counts as Degraded and returns before the OCR
  // flag is read.
  if (status == reply->end() || !status->is_string() || status->get_ref<const std::string&>() != "healthy") {
    return HealthStatus::Degraded;
  }
  const auto ocr = reply->find("ocr_available");
  // Only a boolean member updates the flag; an absent one leaves the value the client already
  // holds.
  if (ocr != reply->end() && ocr->is_boolean()) *client.ocr_available->lock() = ocr->get<bool>();
  return HealthStatus::Healthy;
}

Result<void> cancel_directory_request(UnifiedServerClient& client, std::string_view directory_id) {
  std::shared_lock lock(client.server_lock);
  // With no server there is nothing to cancel, so it succeeds without sending.
  if (!client.server) return {};
  auto sent = send_service_request(
      *client.server, {{"action", "cancel_directory"}, {"directory_id", std::string(directory_id)}});
  if (!sent) return fail(sent.error());
  return {};
}

Result<nlohmann::json> request_process_and_embed(UnifiedServerClient& client, const std::string& file_path,
                                                 const std::string& category,
                                                 const nlohmann::json& metadata) {
  std::shared_lock lock(client.server_lock);
  // The only request that goes through await_service with the held lock; it fails only when that
  // gives no server.
  ServerHandle* live = client.await_service(lock);
  if (live == nullptr) return fail("Server not started");
  const auto data_dir = data_dir_of(client);
  const auto outdir = data_dir / kEmbeddingsDirName / embedding_folder_name(category);
  // Folder creation errors are ignored and the request is sent anyway.
  std::error_code ignored;
  std::filesystem::create_directories(outdir, ignored);

  // Settings are read from disk on every call, so a change applies to the next file processed.
  const StoredSettings settings = load_settings(data_dir);
  const nlohmann::json* levels =
      settings.analysis_detail_levels ? &*settings.analysis_detail_levels : nullptr;
  nlohmann::json request = {{"action", "process_and_embed"},
                            {"file_path", file_path},
                            {"category", category},
                            {"outdir", common::repair_utf8(outdir.string())},
                            {"ocr_mode", text_or(levels, "ocr_mode", "auto")},
                            {"ocr_lang", text_or(levels, "ocr_lang", "eng")},
                            {"quality", text_or(levels, "vision_quality", "medium")},
                            {"models", nlohmann::json::object()},
                            {"normalize", true}};
  if (metadata.is_object()) {
    // Only these four keys are copied, null values included; any other metadata member is dropped,
    // and an absent key is not sent at all.
    for (const char* key : {"extension", "mime_type", "directory_id", "content_hash"}) {
      const auto it = metadata.find(key);
      if (it != metadata.end()) request[key] = *it;
    }
  }
  std::error_code size_error;
  // On error file_size returns (uintmax_t)-1, so the error code must be checked; a missing file
  // gets the category base time-out.
  const auto size = std::filesystem::file_size(file_path, size_error);
  const auto timeout =
      process_timeout(category, size_error ? std::nullopt : std::optional<std::uintmax_t>(size));
  return call_service(*live, std::move(request), timeout);
}

Result<std::vector<nlohmann::json>> request_query(UnifiedServerClient& client,
                                                  const std::filesystem::path& outdir,
                                                  const std::string& query, std::uint64_t top_k) {
  std::shared_lock lock(client.server_lock);
  // No waiting for a server here: without one the query fails at once.
  if (!client.server) return fail("Server not started");
  nlohmann::json request = {{"action", "query"},  {"outdir", common::repair_utf8(outdir.string())},
                            {"query", query},     {"topK", top_k},
                            {"engine", "sqlite"}, {"normalize", true}};
  // A reply with success false comes back as call_service's failure, whose text (e.g. no index) is
  // passed on.
  auto reply = call_service(*client.server, std::move(request), kQueryTimeout);
  if (!reply) return fail(reply.error());
  std::vector<nlohmann::json> results;
  const auto found = reply->find("results");
  // A missing results member, or one that is not an array, yields an empty list rather than a
  // failure.
  if (found != reply->end() && found->is_array()) {
    results.reserve(found->size());
    // Rows are moved out of the reply, which is discarded when the function returns.
    for (auto& row : *found) results.push_back(std::move(row));
  }
  return results;
}

Result<nlohmann::json> UnifiedServerClient::process_and_embed(const std::string& file_path,
                                                              const std::string& category,
                                                              const nlohmann::json& metadata) {
  // The pipeline's EmbedService entry point and the free function share a single code path.
  return request_process_and_embed(*this, file_path, category, metadata);
}

bool UnifiedServerClient::is_model_loading() {
  // Each getter takes the state lock once, so its answer is a snapshot that can be stale by the
  // time it is used.
  return state->lock()->kind == ServiceState::Kind::ModelLoading;
}

bool UnifiedServerClient::is_searching() {
  return state->lock()->kind == ServiceState::Kind::Searching;
}

std::optional<std::string> UnifiedServerClient::current_query() {
  auto current = state->lock();
  if (current->kind != ServiceState::Kind::Searching) return std::nullopt;
  // Outside Searching the stored query is never reported.
  return current->query;
}

bool UnifiedServerClient::is_available() {
  // Every kind but Error counts as available, ModelLoading included.
  return state->lock()->kind != ServiceState::Kind::Error;
}

std::string UnifiedServerClient::unavailable_reason() {
  auto current = state->lock();
  // A reason is given only in the Error state, otherwise an empty string.
  return current->kind == ServiceState::Kind::Error ? current->reason : std::string();
}

bool UnifiedServerClient::is_ocr_available() {
  return *ocr_available->lock();
}

}  // namespace mf
