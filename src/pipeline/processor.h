#pragma once
// The file processor: does the work of one job for a worker, judging by what is on disk when the
// job runs. A removal deletes the file's record and its vector, unless the file is back by then
// (an indexable file in a monitored folder), when it is handled like a change. A file that is now
// ignored (too small) is removed the same way. Any other job checks that the file still needs
// indexing (a processed record with the same stamp, or else the same content hash, needs none),
// records it as pending with its stamp, fingerprint and content hash, has the document service
// process and embed it, and records the outcome. When the file's folder left the monitored list
// while the service worked, the file's vector is deleted instead. Synchronous; each database step
// takes and releases the database lock by itself and no lock is held while the service works or a
// file is read. Shared by all workers; any thread; the workers never give it two jobs for one path
// at once.
//
// Outcome of a service call:
// - a reply whose "success" is true: processed;
// - any other reply of the service: failed with the reply's "error" ("unknown error" without one);
// - a failure of the transport with no request in flight (service not started, restart in
//   progress, time-out, write to a dead service): the file stays pending, so the next scan or
//   event retries it;
// - the service died while this file's request was in flight: the file stays pending the first
//   time and is marked failed with kServiceDiedError at the second such death (a file that kills
//   the service is not retried for ever). Success and a change on disk start the count again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "pipeline/queue.h"
#include "utils/locked.h"

namespace mf {

class FileDb;
class EmbedService;
struct EmbedCall;

inline constexpr std::string_view kServiceDiedError = "The document service stopped while reading this file";
// Deaths of the service with a file's request in flight after which the file is marked failed.
inline constexpr std::int64_t kServiceDeathLimit = 2;
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

enum class ProcessOutcome { Processed = 0, Skipped = 1 };

struct PipelineError {
  enum class Kind { FileNotFound, Db, Server };
  Kind kind = Kind::Server;
  std::string text;

  // "file not found: {}", "db error: {}" or "server error: {}".
  std::string display() const;
  friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

// The result of process_file: an outcome or an error.
using ProcessResult = std::variant<ProcessOutcome, PipelineError>;

class Processor {
 public:
  // `data_dir`: the application data directory whose Embeddings folder holds the category stores
  // (removed files lose their rows there).
  Processor(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<EmbedService> service,
            std::filesystem::path data_dir);
  // The same on app_data_dir().
  Processor(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<EmbedService> service);

  // Processes one job; blocks for the whole service call.
  ProcessResult process_file(const Job& job);

  const std::shared_ptr<Locked<FileDb>>& file_db() const { return file_db_; }

 private:
  std::shared_ptr<Locked<FileDb>> file_db_;
  ProcessResult record_outcome(const Job& job, const EmbedCall& call);
  // Deletes the file's record and its vector; Processed.
  ProcessResult remove_file(const std::string& path);

  std::shared_ptr<EmbedService> service_;
  std::filesystem::path data_dir_;
  // Held shared by every service call, and alone by the call of a file that was in flight when
  // the service died. Taken without any other lock held.
  std::shared_mutex service_gate_;
};

inline ProcessResult process_file(Processor& processor, const Job& job) {
  return processor.process_file(job);
}

}  // namespace mf
