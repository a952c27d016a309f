#pragma once
// Turns one request object into one reply object. Writes only the status lines `processing`,
// `searching` and `idle` itself; the server writes the reply.

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/config/settings.h"
#include "corvane/core/records.h"

namespace corvane {

class ModelRegistry;
class IndexCache;
class JSONLProtocol;
class Cancellations;

class RequestHandler {
 public:
  RequestHandler(ModelRegistry& model_registry, IndexCache& index_cache, const Settings& settings);

  // Set once by the server before any request; both may stay unset (no status lines, no
  // cancellation tests).
  void set_protocol(JSONLProtocol* protocol) { protocol_ = protocol; }
  void set_cancellations(Cancellations* cancellations) { cancellations_ = cancellations; }

  // The complete reply for any request: `id`, `success`, the action's members or `error`, and
  // `elapsed_ms` last. A failure inside an action becomes an error reply; never throws for one.
  Record handle(const Record& request);

 private:
  Record handle_process_and_embed(const std::string& req_id, const Record& request);
  Record do_process_and_embed(const std::string& req_id, const Record& request,
                              const std::filesystem::path& file_path, const std::string& category,
                              const std::filesystem::path& outdir);
  Record handle_query(const std::string& req_id, const Record& request);
  Record handle_health(const std::string& req_id);
  Record handle_clear_cache(const std::string& req_id);
  Record handle_cancel_directory(const std::string& req_id, const Record& request);
  Record handle_cancel_request(const std::string& req_id, const Record& request);

  void push_status(Record status);

  // Writes the `idle` line when it goes out of scope, whatever happened in between.
  class IdleOnExit {
   public:
    explicit IdleOnExit(RequestHandler& handler) : handler_(handler) {}
    IdleOnExit(const IdleOnExit&) = delete;
    IdleOnExit& operator=(const IdleOnExit&) = delete;
    ~IdleOnExit() { handler_.push_status(Record{{"status", "idle"}}); }

   private:
    RequestHandler& handler_;
  };

  ModelRegistry& model_registry_;
  IndexCache& index_cache_;
  const Settings& settings_;
  JSONLProtocol* protocol_ = nullptr;
  Cancellations* cancellations_ = nullptr;
};

// The text of a handling time: milliseconds with two decimals followed by "ms".
std::string elapsed_text(std::chrono::steady_clock::time_point start);

// The text embedded for a presentation or spreadsheet record, cut after kEmbedMaxBytes bytes (the
// handler cuts it further before tokenising).
std::string presentation_text(const Record& record);
std::string spreadsheet_text(const Record& record);

}  // namespace corvane
