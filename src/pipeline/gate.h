#pragma once
// The admission gate: decides for one file offered by the watcher or a folder scan whether it
// becomes a job. Removals always pass. A file that the ignore rules (with its size) or detection by
// extension (an enabled category) reject is not indexed: when the file database still holds it
// (it shrank below the smallest size, say), it is queued as removed, so its record and vector go;
// otherwise nothing is queued. Unreadable is not gone: a caller that could not read a file offers
// it with size 0, so before a stored file leaves for being too small its status is read again, and
// one that cannot be looked up for lack of permission (EACCES, EPERM: a folder above it closed) is
// not queued and keeps its record, to be offered again once it can be read (by a scan, or by the
// event of the permission change). Any other file passes unless its stored record is processed or
// failed and describes the same version: the same stamp at full precision (modification and
// status change times in nanoseconds, inode and size). A record written before stamps were kept
// matches only when it is failed with the same whole-second time (an unchanged file that failed is
// not retried); a processed one is queued and the processor's content hash decides. Never reads
// file content, never talks to the service. Every call may come from any thread (the watcher's
// feeder, scans, commands) at the same time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "filters/file_identity.h"
#include "pipeline/queue.h"
#include "utils/locked.h"

namespace mf {

class FileDb;

enum class GateDecision { Enqueued = 0, Skipped = 1 };

class Gate {
 public:
  Gate(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue);

  // Offers one file with its stamp as read by the caller; without `directory_id` the stored folder
  // holding the path is looked up. Database failures count as "folder unknown" / "no record". The
  // database lock is released before the queue is touched.
  GateDecision admit_file(std::string_view path, ChangeKind kind, const FileStamp& stamp,
                          std::optional<std::int64_t> directory_id);

  // The same for a file known only by `mtime` in whole seconds since the epoch (0 when unknown) and
  // `size` in bytes: its record never matches by stamp.
  GateDecision admit_file(std::string_view path, ChangeKind kind, std::int64_t mtime, std::uint64_t size,
                          std::optional<std::int64_t> directory_id);

  const std::shared_ptr<Locked<FileDb>>& file_db() const { return file_db_; }

  // Jobs queued since the last reset (the progress total). Reset by the progress view and the
  // start-up scan with plain stores of 0.
  std::atomic<std::uint64_t> enqueued{0};

 private:
  std::shared_ptr<Locked<FileDb>> file_db_;
  std::shared_ptr<JobQueue> job_queue_;
};

}  // namespace mf
