#pragma once
// The service's server: owns the settings, the model registry, the index cache, the protocol and
// the request handler; reads requests from standard input and runs them on two pools.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/config/settings.h"
#include "corvane/core/records.h"
#include "corvane/server/cancellations.h"

namespace corvane {

class ModelRegistry;
class IndexCache;
class JSONLProtocol;
class RequestHandler;

class UnifiedServer {
 public:
  // Sets up logging and builds the registry, cache, protocol and handler. `models_info` must be an
  // object (an empty one when none was given). Throws on any failure (the fatal start-up path).
  // The protocol writes to `out_fd`.
  UnifiedServer(const Settings& settings, Record models_info, int out_fd = 1);
  ~UnifiedServer();

  // Serves lines of `in_fd` until it ends, then logs the statistics and lets every accepted request
  // finish. Returns when the last pool task has written its lines. The statistics count the
  // requests finished by then; a failed request is counted before its log line or its error reply
  // says that it failed.
  void run(int in_fd = 0);

  int indexing_workers() const { return indexing_workers_; }
  int query_workers() const { return query_workers_; }

  // Number of indexing threads for `processors` (0 when unknown): max(1, min(4, processors / 2)).
  static int indexing_workers_for(unsigned processors);

 private:
  void dispatch_request(const Record& request);
  void update_stats(const std::string& action, bool is_error = false);
  void preload_models();
  void shutdown_log();

  Settings settings_;
  Record models_info_;
  std::shared_ptr<ModelRegistry> model_registry_;
  std::unique_ptr<IndexCache> index_cache_;
  std::shared_ptr<JSONLProtocol> protocol_;
  std::unique_ptr<RequestHandler> handler_;

  struct Stats {
    std::int64_t requests_processed = 0;
    std::int64_t errors = 0;
    double start_time = 0;
    std::vector<std::pair<std::string, std::int64_t>> requests_by_action;  // in order first seen
  };
  std::mutex stats_lock_;  // guards stats_
  Stats stats_;

  Cancellations cancellations_;  // its lock is never held with stats_lock_

  int indexing_workers_ = 1;
  int query_workers_ = 2;
};

}  // namespace corvane
