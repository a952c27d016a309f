#include "pipeline/gate.h"

#include "db/file_db.h"
#include "filters/file_type.h"
#include "filters/ignore.h"

namespace mf {

Gate::Gate(std::shared_ptr<Locked<FileDb>> file_db, std::shared_ptr<JobQueue> job_queue)
    : file_db_(std::move(file_db)), job_queue_(std::move(job_queue)) {}

GateDecision Gate::admit_file(std::string_view path, ChangeKind kind, std::int64_t mtime, std::uint64_t size,
                              std::optional<std::int64_t> directory_id) {
  if (!directory_id) {
    auto db = file_db_->lock();
    auto found = db->directory_for_file(path);
    if (found) directory_id = *found;
  }

  std::optional<std::string> category;
  if (kind != ChangeKind::Removed) {
    if (!ignore_reason(path, true, size).is_keep()) return GateDecision::Skipped;
    FileTypeInfo info = detect_file_type(path);
    if (!info.supported) return GateDecision::Skipped;
    {
      auto db = file_db_->lock();
      auto record = db->get_file_by_path(path);
      if (record && *record) {
        const FileRecord& stored = **record;
        if ((stored.status == FileStatus::Processed || stored.status == FileStatus::Failed) &&
            stored.modified_time && *stored.modified_time == mtime) {
          return GateDecision::Skipped;
        }
      }
    }
    category = std::move(info.category);
  }

  job_queue_->push(Job{directory_id, std::string(path), std::move(category), mtime, size, kind});
  enqueued.fetch_add(1);
  return GateDecision::Enqueued;
}

}  // namespace mf
