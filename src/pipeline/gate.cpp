#include "pipeline/gate.h"

#include "db/file_db.h"
#include "filters/file_type.h"
#include "filters/ignore.h"

namespace mf {
namespace {

// Whether `stored` describes the file version of `stamp`, so that the offer needs no work.
bool same_version(const FileRecord& stored, const FileStamp& stamp) {
  if (stored.status != FileStatus::Processed && stored.status != FileStatus::Failed) return false;
  if (!stored.modified_time_ns || !stored.inode || !stored.change_time_ns) {
    // Written before stamps were kept.
    return stored.status == FileStatus::Failed && stored.modified_time &&
           *stored.modified_time == stamp.mtime_seconds();
  }
  return stamp.inode != 0 && *stored.modified_time_ns == stamp.mtime_ns &&
         *stored.change_time_ns == stamp.ctime_ns &&
         *stored.inode == static_cast<std::int64_t>(stamp.inode) && stored.file_size &&
         *stored.file_size == static_cast<std::int64_t>(stamp.size);
}

}  // namespace

Gate::Gate(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue)
    : file_db_(std::move(file_db)), job_queue_(std::move(job_queue)) {}

GateDecision Gate::admit_file(std::string_view path, ChangeKind kind, std::int64_t mtime, std::uint64_t size,
                              std::optional<std::int64_t> directory_id) {
  FileStamp stamp;
  stamp.mtime_ns = mtime * 1'000'000'000;
  stamp.size = size;
  return admit_file(path, kind, stamp, directory_id);
}

GateDecision Gate::admit_file(std::string_view path, ChangeKind kind, const FileStamp& stamp,
                              std::optional<std::int64_t> directory_id) {
  if (!directory_id) {
    auto db = file_db_->lock();
    auto found = db->directory_for_file(path);
    if (found) directory_id = *found;
  }

  std::optional<std::string> category;
  std::int64_t mtime = stamp.mtime_seconds();
  std::uint64_t size = stamp.size;
  if (kind != ChangeKind::Removed) {
    FileStamp judged = stamp;
    IgnoreReason ignored = ignore_reason(path, true, judged.size);
    FileTypeInfo info = detect_file_type(path);
    std::optional<FileRecord> stored;
    {
      auto db = file_db_->lock();
      auto record = db->get_file_by_path(path);
      if (record) stored = std::move(*record);
    }
    if (ignored.kind == IgnoreReason::Kind::TooSmall && stored && info.supported &&
        ignore_reason(path, false, 0).is_keep()) {
      // A caller that could not read the file offers it with size 0. Before a stored file leaves
      // the index for being too small, its size is read again: one that cannot be looked up for
      // lack of permission (a folder above it closed) may well be unchanged, so it stays as stored.
      ReadFailure failure = ReadFailure::Other;
      const auto now = read_file_stamp(std::string(path), &failure);
      if (!now && failure == ReadFailure::Denied) return GateDecision::Skipped;
      if (now && now->regular) {
        judged = *now;
        ignored = ignore_reason(path, true, judged.size);
        mtime = judged.mtime_seconds();
        size = judged.size;
      }
    }
    if (!ignored.is_keep() || !info.supported) {
      // A file that is no longer indexed leaves the index like a removed one.
      if (!stored) return GateDecision::Skipped;
      kind = ChangeKind::Removed;
      mtime = 0;
      size = 0;
    } else {
      if (stored && same_version(*stored, judged)) return GateDecision::Skipped;
      category = std::move(info.category);
    }
  }

  job_queue_->push(Job{directory_id, std::string(path), std::move(category), mtime, size, kind});
  enqueued.fetch_add(1);
  return GateDecision::Enqueued;
}

}  // namespace mf
