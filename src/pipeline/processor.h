#pragma once
// The file processor: does the work of one job for a worker, judging by what is on disk when the
// job runs. A file is there only under the name its folder lists, through folders as the walks
// meet them: on a file system that ignores the case of names, a path that finds the file under
// another case of a name below the job's monitored folder (renamed only in case, or another drive
// with the same names in another case) is gone, and so is one that reaches it through a link where
// a folder stood. A removal deletes the file's record and its vector (a vector that cannot be deleted at
// once is left to the processor's store healer, which finds it by its missing record and tries
// again on its own), unless the file is back by then
// (an indexable file in a monitored folder), when it is handled like a change, or unless it cannot
// be looked up for lack of permission (EACCES, EPERM: a folder above it closed): unreadable is not
// gone, so its record and vector stay until it can be read again. A file that is now ignored (too
// small) is removed the same way. Any other job checks that the file still needs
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
// - any other reply of the service: failed with the reply's "error" ("unknown error" without one),
//   unless the file is not there when the reply comes (its drive gone, its folder moved away or
//   deleted) or cannot be read now for lack of permission (made unreadable while it was sent): then
//   it stays pending, so that its first offer once it is back goes through (failed, the same version
//   would be skipped, and a drive plugged back or a folder's permissions coming back leave its stamp
//   as it was); a file deleted for good goes with its removal;
// - a failure of the transport with no request in flight (no service came within the wait for a
//   restart, write to a dead service): the file stays pending and is remembered, to be sent again
//   (take_left_pending; see pipeline/resend.h);
// - no reply within the time limit: the file stays pending and is remembered with its request,
//   whose reply may still come. Until that reply is settled, the service that had it ends or
//   kLateReplyWait passes, no new request is sent for the path (one request per path at a time): a
//   job that would send the file again is held instead (the latest one is kept), while removals,
//   too-small files and folders that left the list are handled at once. As soon as the reply comes,
//   take_waiting and take_left_pending give a removal job for the path, which always reaches the
//   processor; the next job for the path settles the reply first: recorded as above when the record
//   still describes the version sent; the file's vector removed when the file or its folder left the
//   index meanwhile (the service wrote it after that); the file sent again when another version is
//   recorded (an older version was written last). Then the job goes on with what is on disk (a
//   version that changed meanwhile is sent). Only when the service that had the request ends
//   without replying is the file sent again at once;
// - the service died while this file's request was in flight: the file stays pending the first
//   time and is marked failed with kServiceDiedError at the second such death (a file that kills
//   the service is not retried for ever). Success and a change on disk start the count again. A
//   file left pending this way is remembered like the ones above.
// A write to the file database that fails for the machine (a full disk, a busy or locked database)
// leaves the file remembered the same way (a removal too); when the service had already stored the
// file, the next try only records it as processed, as long as its pending record was not removed
// meanwhile (the file deleted, its folder dropped: its vector went with it). While the last such
// failure was a full disk and files wait, waiting() says so, until a file is recorded as processed
// again.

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

#include "filters/file_identity.h"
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
  // First come removal jobs for the paths whose late replies came meanwhile (each given once; the
  // path stays recorded until a job settles its reply); files whose request may still be answered
  // stay.
  std::vector<Job> take_left_pending();
  // The same for a retry while the service runs, with at most `at_most` files taken (0 gives only
  // the jobs for late replies).
  std::vector<Job> take_waiting(std::size_t at_most);

  // The files that wait to be sent again, and whether the last failure that left one waiting was a
  // full disk (cleared once a file is recorded as processed, or none waits).
  struct Waiting {
    std::size_t files = 0;
    bool disk_full = false;
  };
  Waiting waiting();

  // The files whose timed-out request may still be answered, or whose late reply waits to be
  // settled, and that still have a record: they are in flight for the progress shown. In the order
  // they were left.
  std::vector<std::string> awaiting_late_replies();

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
  // Deletes the file's record and its vector; Processed.
  ProcessResult remove_file(const Job& job);
  // The path of the monitored folder `directory_id`; empty when none is stored under it.
  std::string folder_path(std::optional<std::int64_t> directory_id);
  // The stamp of the job's file as it stands under the job's path: a path that its folders do not
  // list as named below the job's folder (found under another case of a name) fails like a file
  // that is not there (Gone).
  Result<FileStamp> stamp_as_named(const Job& job, ReadFailure* failure = nullptr);

  std::shared_ptr<EmbedService> service_;
  std::filesystem::path data_dir_;
  std::shared_ptr<StoreHealer> store_healer_;
  // Deletes the file's vector, leaving it to the store healer when a store kept it; the file is no
  // longer "stored but not marked".
  void remove_vector(const std::string& path);
  // Held shared by every service call, and alone by the call of a file that was in flight when
  // the service died. Taken without any other lock held.
  std::shared_mutex service_gate_;
  // Paths left pending, with their latest job and the order they were left in. A leaf lock (but
  // for the reply channels it polls).
  struct Left {
    std::uint64_t order = 0;
    Job job;
    WaitReason reason = WaitReason::Service;
    std::shared_ptr<ReplyChannel> late;  // a timed-out request whose reply may still come
    std::chrono::steady_clock::time_point late_until;
    std::string content_hash;              // of the version sent, for a late reply
    Job late_job;                          // the job whose request timed out
    std::optional<nlohmann::json> answer;  // its late reply, once it came, until a job settles it
    bool offered = false;                  // a job that settles it was given out
  };
  // What became of the timed-out request of an entry.
  enum class Late { None, Outstanding, Answered };
  // Polls the entry's late reply (moving it into `answer`); drops a request whose service ended or
  // whose wait is over. Called with left_pending_ held.
  static Late poll_late(Left& entry);
  // When the path's timed-out request may still be answered, keeps `job` as the path's latest job
  // instead of sending it; gives whether it did.
  bool hold_behind_late_request(const Job& job);
  // What settling a late reply leaves for the job that settles it.
  struct Settled {
    std::optional<ProcessResult> done;  // the job ends with this
    bool send_again = false;            // an older version may have been stored last
  };
  // Settles the late reply of `entry` (taken out of left_pending_) against the file database:
  // records it for the version sent, removes what it wrote for a file or folder that left the index,
  // or asks for the current version to be sent. `stamp`: the file's stamp now (none when gone).
  Settled settle_late_reply(const Left& entry, const FileStamp* stamp);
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
