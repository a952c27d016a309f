#pragma once
// Turns one request object into one reply object. Writes only the status lines `processing`,
// `searching` and `idle` itself; the server writes the reply.
//
// Threads: one handler serves the indexing pool and the query pool at the same time, so handle()
// runs on several threads at once (`process_and_embed` next to `query`, `health` and the
// cancellations). The handler keeps no state of its own after construction; everything it shares
// guards itself: the model registry and the index cache (each role or folder is loaded once), the
// cancellation sets (their own lock) and the protocol (its write lock).
//
// Lifetime: the handler keeps references to the registry, the index cache, the settings, the
// protocol and the cancellation sets, which must stay alive as long as any call of handle() may
// run. The server owns all of them together with the handler and joins both pools before it lets
// them go.

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/config/settings.h"
#include "corvane/core/records.h"
#include "corvane/storage/sqlite_store.h"
#include "corvane/storage/store_writer.h"

namespace corvane {

class ModelRegistry;
class IndexCache;
class JSONLProtocol;
class Cancellations;

class RequestHandler {
 public:
  // Keeps references to all five; see the file comment for how long they must live. Status lines
  // go to `protocol`; the cancellation tests and the cancel actions use `cancellations`.
  RequestHandler(ModelRegistry& model_registry, IndexCache& index_cache, const Settings& settings,
                 JSONLProtocol& protocol, Cancellations& cancellations);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // The complete reply for any request: `id`, `success`, the action's members or `error`, and
  // `elapsed_ms` last. A failure inside an action becomes an error reply; never throws for one.
  // Any pool thread, several at once.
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
  JSONLProtocol& protocol_;
  Cancellations& cancellations_;
  StoreWriters store_writers_;  // the write path of every store this service wrote to
};

// The text of a handling time: milliseconds with two decimals followed by "ms".
std::string elapsed_text(std::chrono::steady_clock::time_point start);

// The text embedded for a presentation or spreadsheet record, cut after kEmbedMaxBytes bytes (the
// handler cuts it further before tokenising).
std::string presentation_text(const Record& record);
std::string spreadsheet_text(const Record& record);

}  // namespace corvane
