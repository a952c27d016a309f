#include "pipeline/gate.h"

#include <gtest/gtest.h>

#include "tests/support/pipeline_rig.h"
#include "tests/support/result_assert.h"

namespace mf {
namespace {

using test::PipelineRig;

FileUpsert stored(const std::string& path, std::int64_t dir, FileStatus status, std::int64_t mtime) {
  FileUpsert f;
  f.file_path = path;
  f.file_name = "x";
  f.file_type = "txt";
  f.file_category = "document";
  f.modified_time = mtime;
  f.file_size = 500;
  f.directory_id = dir;
  f.status = status;
  return f;
}

// A record with the full stamp of `stamp`.
FileUpsert stamped(const std::string& path, std::int64_t dir, FileStatus status, const FileStamp& stamp) {
  FileUpsert f = stored(path, dir, status, stamp.mtime_seconds());
  f.file_size = static_cast<std::int64_t>(stamp.size);
  f.modified_time_ns = stamp.mtime_ns;
  f.inode = static_cast<std::int64_t>(stamp.inode);
  f.change_time_ns = stamp.ctime_ns;
  return f;
}

FileStamp stamp(std::int64_t mtime_ns, std::uint64_t size = 500, std::uint64_t inode = 7,
                std::int64_t ctime_ns = 100'000'000'000) {
  FileStamp s;
  s.mtime_ns = mtime_ns;
  s.ctime_ns = ctime_ns;
  s.inode = inode;
  s.size = size;
  return s;
}

// Each offer against an optional stored record: queued or not, as what, and with which category.
TEST(Gate, DecidesEachOffer) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  const std::int64_t t = 100'000'000'000;  // 100 s
  {
    auto db = rig.file_db->lock();
    ASSERT_OK(db->upsert_file(stamped(folder + "/done.txt", dir, FileStatus::Processed, stamp(t + 100))));
    ASSERT_OK(db->upsert_file(stamped(folder + "/failed.txt", dir, FileStatus::Failed, stamp(t))));
    ASSERT_OK(db->upsert_file(stamped(folder + "/pending.txt", dir, FileStatus::Pending, stamp(t))));
    ASSERT_OK(db->upsert_file(stamped(folder + "/shrunk.txt", dir, FileStatus::Processed, stamp(t))));
    // Written before full stamps were kept.
    ASSERT_OK(db->upsert_file(stored(folder + "/old_done.txt", dir, FileStatus::Processed, 100)));
    ASSERT_OK(db->upsert_file(stored(folder + "/old_failed.txt", dir, FileStatus::Failed, 100)));
  }
  struct Case {
    std::string name;
    ChangeKind kind;
    FileStamp offer;
    GateDecision expected;
    ChangeKind queued_as;
  };
  const auto created = ChangeKind::Created;
  const auto modified = ChangeKind::Modified;
  const auto removed = ChangeKind::Removed;
  const std::vector<Case> cases = {
      {"new.txt", created, stamp(t), GateDecision::Enqueued, created},
      {"tiny.txt", created, stamp(t, 15), GateDecision::Skipped, created},
      {"~$lock.docx", created, stamp(t), GateDecision::Skipped, created},
      {"download.pdf.part", created, stamp(t), GateDecision::Skipped, created},
      {"clip.mp4", created, stamp(t), GateDecision::Skipped, created},  // disabled category
      {"tool.exe", created, stamp(t), GateDecision::Skipped, created},
      {"done.txt", modified, stamp(t + 100), GateDecision::Skipped, modified},
      // Within the same second: the nanoseconds, the change time, the inode or the size tell.
      {"done.txt", modified, stamp(t + 200), GateDecision::Enqueued, modified},
      {"done.txt", modified, stamp(t + 100, 500, 7, t + 1), GateDecision::Enqueued, modified},
      {"done.txt", modified, stamp(t + 100, 500, 8), GateDecision::Enqueued, modified},
      {"done.txt", modified, stamp(t + 100, 501), GateDecision::Enqueued, modified},
      {"failed.txt", created, stamp(t), GateDecision::Skipped, created},
      {"failed.txt", created, stamp(t - 1), GateDecision::Enqueued, created},
      {"pending.txt", created, stamp(t), GateDecision::Enqueued, created},
      // An indexed file that became too small leaves the index.
      {"shrunk.txt", modified, stamp(t + 5, 4), GateDecision::Enqueued, removed},
      // Old records: a processed one is queued (its content hash decides), an unchanged failed one
      // is not retried.
      {"old_done.txt", created, stamp(t), GateDecision::Enqueued, created},
      {"old_failed.txt", created, stamp(t + 5), GateDecision::Skipped, created},
      {"old_failed.txt", created, stamp(t + 1'000'000'000), GateDecision::Enqueued, created},
      {"~$lock.docx", removed, FileStamp{}, GateDecision::Enqueued, removed},
      {"tool.exe", removed, FileStamp{}, GateDecision::Enqueued, removed},
  };
  std::uint64_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.offer.mtime_ns));
    const std::string path = folder + "/" + c.name;
    EXPECT_EQ(rig.gate->admit_file(path, c.kind, c.offer, std::nullopt), c.expected);
    if (c.expected == GateDecision::Enqueued) {
      ++queued;
      auto job = rig.queue->try_pop();
      ASSERT_TRUE(job);
      EXPECT_EQ(job->path, path);
      EXPECT_EQ(job->directory_id, dir);
      EXPECT_EQ(job->kind, c.queued_as);
      if (c.queued_as == ChangeKind::Removed) {
        EXPECT_FALSE(job->category);
      } else {
        EXPECT_EQ(job->mtime, c.offer.mtime_seconds());
        EXPECT_EQ(job->size, c.offer.size);
        EXPECT_EQ(job->category, "document");
      }
    }
    EXPECT_TRUE(rig.queue->is_empty());
  }
  EXPECT_EQ(rig.gate->enqueued.load(), queued);
}

// An offer known only by its whole seconds and size is never matched by a stamped record.
TEST(Gate, AnOfferWithoutAStampIsQueued) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  ASSERT_TRUE(rig.file_db->lock()->upsert_file(
      stamped(folder + "/done.txt", dir, FileStatus::Processed, stamp(100'000'000'000))));
  EXPECT_EQ(rig.gate->admit_file(folder + "/done.txt", ChangeKind::Modified, 100, 500, std::nullopt),
            GateDecision::Enqueued);
  EXPECT_EQ(rig.gate->admit_file(folder + "/never.txt", ChangeKind::Modified, 100, 4, std::nullopt),
            GateDecision::Skipped);
}

TEST(Gate, FindsTheInnermostFolderOrNone) {
  PipelineRig rig;
  auto [outer, outer_id] = rig.add_folder("a");
  auto [inner, inner_id] = rig.add_folder("a/b");
  rig.gate->admit_file(inner + "/x.txt", ChangeKind::Created, 1, 100, std::nullopt);
  EXPECT_EQ(rig.queue->try_pop()->directory_id, inner_id);
  rig.gate->admit_file(outer + "/x.txt", ChangeKind::Created, 1, 100, std::nullopt);
  EXPECT_EQ(rig.queue->try_pop()->directory_id, outer_id);
  rig.gate->admit_file((rig.tmp / "elsewhere/x.txt").string(), ChangeKind::Created, 1, 100, std::nullopt);
  EXPECT_EQ(rig.queue->try_pop()->directory_id, std::nullopt);
  // A folder id given by the caller is kept.
  rig.gate->admit_file(inner + "/y.txt", ChangeKind::Created, 1, 100, outer_id);
  EXPECT_EQ(rig.queue->try_pop()->directory_id, outer_id);
}

}  // namespace
}  // namespace mf
