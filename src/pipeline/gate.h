#pragma once
// The admission gate: decides for one file offered by the watcher or a folder scan whether it
// becomes a job. Removals always pass; other files pass the ignore rules, detection by extension
// (an enabled category) and the stored record (a processed or failed file with the same
// modification time is not queued again). Never reads file content, never talks to the service.
// Every call may come from any thread (the watcher's feeder, scans, commands) at the same time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pipeline/queue.h"
#include "utils/locked.h"

namespace mf {

class FileDb;

enum class GateDecision { Enqueued = 0, Skipped = 1 };

class Gate {
 public:
  Gate(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue);

  // Offers one file. `mtime` in whole seconds since the epoch (0 when unknown), `size` in bytes;
  // without `directory_id` the stored folder holding the path is looked up. Database failures count
  // as "folder unknown" / "no record". The database lock is released before the queue is touched.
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
