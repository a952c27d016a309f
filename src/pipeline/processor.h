#pragma once
// The file processor: does the work of one job for a worker, judging by what is on disk when the
// job runs. A removal deletes the file's record and its vector (a vector that cannot be deleted at
// once is left to the processor's store healer, which finds it by its missing record and tries
// again on its own), unless the file is back by then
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
// - a reply that failed for the machine, not the file (a full disk, a locked store: its
//   "error_kind" is "machine"): the file stays pending and is remembered like the ones below;
// - any other reply of the service: failed with the reply's "error" ("unknown error" without one);
// - a failure of the transport with no request in flight (no service came within the wait for a
//   restart, time-out, write to a dead service): the file stays pending and is remembered, to be
//   sent again once a service answers (take_left_pending; see pipeline/resend.h);
// - the service died while this file's request was in flight: the file stays pending the first
//   time and is marked failed with kServiceDiedError at the second such death (a file that kills
//   the service is not retried for ever). Success and a change on disk start the count again. A
//   file left pending this way is remembered like the ones above.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/queue.h"
#include "utils/locked.h"

namespace mf {

class FileDb;
class EmbedService;
class StoreHealer;
struct EmbedCall;

inline constexpr std::string_view kServiceDiedError = "The document service stopped while reading this file";
// Deaths of the service with a file's request in flight after which the file is marked failed.
inline constexpr std::int64_t kServiceDeathLimit = 2;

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

  // The jobs whose files a failed delivery or a death of the service left pending since the last
  // call, one per path (the latest), in the order they were left; the record is emptied.
  std::vector<Job> take_left_pending();
  // Where a job goes that is left pending after a take_left_pending that came while its request
  // was under way (a new service got ready meanwhile, so it would wait for the next one): it is
  // handed to `resend` at once instead of being kept. Set once, before the workers start.
  void set_late_resend(std::function<void(const Job&)> resend);

  // Removes the vectors of files that left the index when a delete could not; the program's state
  // shares it with the folder update and the start-up sync.
  const std::shared_ptr<StoreHealer>& store_healer() const { return store_healer_; }

 private:
  std::shared_ptr<Locked<FileDb>> file_db_;
  ProcessResult record_outcome(const Job& job, const EmbedCall& call);
  // Deletes the file's record and its vector; Processed.
  ProcessResult remove_file(const std::string& path);

  std::shared_ptr<EmbedService> service_;
  std::filesystem::path data_dir_;
  std::shared_ptr<StoreHealer> store_healer_;
  // Deletes the file's vector, leaving it to the store healer when a store kept it.
  void remove_vector(const std::string& path);
  // Held shared by every service call, and alone by the call of a file that was in flight when
  // the service died. Taken without any other lock held.
  std::shared_mutex service_gate_;
  // Paths left pending by the service, with their latest job and the order they were left in. A
  // leaf lock.
  struct LeftPending {
    std::map<std::string, std::pair<std::uint64_t, Job>, std::less<>> jobs;
    std::uint64_t next = 0;
    std::uint64_t takes = 0;  // calls of take_left_pending so far
  };
  std::function<void(const Job&)> late_resend_;
  Locked<LeftPending> left_pending_;
};

}  // namespace mf
