#pragma once
// The four requests the desktop program sends to the document service (health, cancel_directory,
// process_and_embed, query) and the two interfaces through which the indexing pipeline and the
// status views reach the service. Every operation may be called from any thread; each holds the
// client's `server` lock for reading until it returns, so a restart waits for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf {

class UnifiedServerClient;

// Result of a health check. Log lines show the name.
enum class HealthStatus { Healthy, Degraded, Unhealthy, NotRunning };
std::string_view health_status_name(HealthStatus status);

// Has one file extracted and embedded by the service (the processor's view of the client).
class EmbedService {
 public:
  virtual ~EmbedService() = default;
  // The service's reply object, or the failure text. `metadata` may hold extension, mime_type,
  // directory_id and content_hash (copied to the request when present).
  virtual Result<nlohmann::json> process_and_embed(const std::string& file_path, const std::string& category,
                                                   const nlohmann::json& metadata) = 0;
};

// Read-only view of the service state (the status views' view of the client). Each call reads the
// current value under its lock.
class ServiceStatusSource {
 public:
  virtual ~ServiceStatusSource() = default;
  virtual bool is_model_loading() = 0;
  virtual bool is_searching() = 0;
  // The query of a searching state, else none.
  virtual std::optional<std::string> current_query() = 0;
  // True unless the service is in its error state (a failed start or model preload, or a service
  // that died and has no ready successor yet).
  virtual bool is_available() = 0;
  // The error state's reason while is_available is false; empty when there is none to give.
  virtual std::string unavailable_reason() { return {}; }
  // The OCR flag of the last healthy health reply (false until one carried it).
  virtual bool is_ocr_available() = 0;
};

// The folder below `Embeddings` that holds a category's embeddings.db: doc_embedding,
// pres_embedding, image_embedding, sheet_embedding, video_embedding, else the category itself.
std::string embedding_folder_name(std::string_view category);

// The process_and_embed time-out: by category (presentation 180 s, spreadsheet and image 120 s,
// video 300 s, others 90 s), doubled above 50,000,000 bytes and tripled above 100,000,000.
std::chrono::seconds process_timeout(std::string_view category, std::optional<std::uintmax_t> file_size);

// Health: NotRunning without a child, Unhealthy when the request fails, Healthy for a reply whose
// status is "healthy" (its boolean ocr_available, when present, is stored), else Degraded.
Result<HealthStatus> check_service_health(UnifiedServerClient& client);

// Asks the service to cancel the work of a folder without waiting for the reply. `directory_id` is
// the decimal text of the folder id. Succeeds without a child (nothing is sent).
Result<void> cancel_directory_request(UnifiedServerClient& client, std::string_view directory_id);

// Has `file_path` extracted and embedded into the category's embedding folder (created) with the
// analysis settings of settings.json. "Server not started" without a child.
Result<nlohmann::json> request_process_and_embed(UnifiedServerClient& client, const std::string& file_path,
                                                 const std::string& category, const nlohmann::json& metadata);

// Searches the embeddings in `outdir`: the reply's `results` (empty when it has none).
// "Server not started" without a child.
Result<std::vector<nlohmann::json>> request_query(UnifiedServerClient& client,
                                                  const std::filesystem::path& outdir,
                                                  const std::string& query, std::uint64_t top_k);

}  // namespace mf
