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
//   restart, write to a dead service): the file stays pending and is remembered, to be sent again
//   (take_left_pending; see pipeline/resend.h);
// - no reply within the time limit: the file stays pending and is remembered with its request,
//   whose reply may still come; it is not sent again while that reply may come (so that it is
//   written once): a late reply is recorded as above (take_left_pending settles it), and only when
//   the service that had it ends without replying is the file sent again;
// - the service died while this file's request was in flight: the file stays pending the first
//   time and is marked failed with kServiceDiedError at the second such death (a file that kills
//   the service is not retried for ever). Success and a change on disk start the count again. A
//   file left pending this way is remembered like the ones above.
// A write to the file database that fails for the machine (a full disk, a busy or locked database)
// leaves the file remembered the same way; when the service had already stored the file, the next
// try only records it as processed. While the last such failure was a full disk and files wait,
// waiting() says so, until a file is recorded as processed again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
class ReplyChannel;
class StoreHealer;
struct EmbedCall;

// How long a file whose request timed out waits for the late reply of a service that is still there
// before it is sent again anyway.
inline constexpr std::chrono::minutes kLateReplyWait{10};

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

  // A new service is ready: the jobs whose files were left pending (see above) and may be sent
  // again now, one per path (the latest), in the order they were left; they leave the record.
  // First settles the late replies that came meanwhile (a file whose reply failed to be stored
  // comes back among the jobs); files whose request may still be answered stay.
  std::vector<Job> take_left_pending();
  // The same for a retry while the service runs, with at most `at_most` files taken (0 only
  // settles late replies).
  std::vector<Job> take_waiting(std::size_t at_most);

  // The files that wait to be sent again, and whether the last failure that left one waiting was a
  // full disk (cleared once a file is recorded as processed, or none waits).
  struct Waiting {
    std::size_t files = 0;
    bool disk_full = false;
  };
  Waiting waiting();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Where a job goes that is left pending after a take_left_pending that came while its request
  // was under way (a new service got ready meanwhile, so it would wait for the next one): it is
  // handed to `resend` at once instead of being kept. Set once, before the workers start.
  void set_late_resend(std::function<void(const Job&)> resend);

  // Removes the vectors of files that left the index when a delete could not; the program's state
  // shares it with the folder update and the start-up sync.
  const std::shared_ptr<StoreHealer>& store_healer() const { return store_healer_; }

 private:
  // Why a file waits to be sent again.
  enum class WaitReason { Service, DiskFull, Machine };

  std::vector<Job> take(std::size_t at_most, bool service_ready);
  std::shared_ptr<Locked<FileDb>> file_db_;
  ProcessResult record_outcome(const Job& job, const EmbedCall& call, const std::string& content_hash);
  // Records the call's outcome and remembers the file when it is left pending. `takes_before`: the
  // count of take_left_pending calls when the call began.
  ProcessResult finish_call(const Job& job, const EmbedCall& call, const std::string& content_hash,
                            std::uint64_t takes_before);
  // A database failure `text` of `db`: remembers the job when the machine caused it; Db.
  ProcessResult db_failed(FileDb& db, const Job& job, std::string text);
  // Remembers `job` as waiting (replacing an earlier entry of its path). Takes left_pending_.
  void remember(const Job& job, WaitReason reason, std::shared_ptr<ReplyChannel> late = nullptr,
                std::string content_hash = {});
  // Records a reply that came after its request timed out, when the file is still the version that
  // was sent; gives whether the file is to be sent again.
  bool settle_late_reply(const Job& job, const std::string& content_hash, nlohmann::json reply);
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
  // Paths left pending, with their latest job and the order they were left in. A leaf lock.
  struct Left {
    std::uint64_t order = 0;
    Job job;
    WaitReason reason = WaitReason::Service;
    std::shared_ptr<ReplyChannel> late;  // a timed-out request whose reply may still come
    std::chrono::steady_clock::time_point late_until;
    std::string content_hash;  // of the version sent, for a late reply
  };
  struct LeftPending {
    std::map<std::string, Left, std::less<>> jobs;
    std::uint64_t next = 0;
    std::uint64_t takes = 0;  // calls of take_left_pending so far
    bool disk_full = false;
    // Files the service stored whose processed mark could not be written: path -> content hash.
    std::map<std::string, std::string, std::less<>> stored_unmarked;
  };
  std::function<void(const Job&)> late_resend_;
  Locked<LeftPending> left_pending_;
};

}  // namespace mf
