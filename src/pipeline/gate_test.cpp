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
  f.directory_id = dir;
  f.status = status;
  return f;
}

// Each offer against an optional stored record: queued or not, and with which category.
TEST(Gate, DecidesEachOffer) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  {
    auto db = rig.file_db->lock();
    ASSERT_OK(db->upsert_file(stored(folder + "/done.txt", dir, FileStatus::Processed, 100)));
    ASSERT_OK(db->upsert_file(stored(folder + "/failed.txt", dir, FileStatus::Failed, 100)));
    ASSERT_OK(db->upsert_file(stored(folder + "/pending.txt", dir, FileStatus::Pending, 100)));
  }
  struct Case {
    std::string name;
    ChangeKind kind;
    std::int64_t mtime;
    std::uint64_t size;
    GateDecision expected;
  };
  const std::vector<Case> cases = {
      {"new.txt", ChangeKind::Created, 100, 500, GateDecision::Enqueued},
      {"tiny.txt", ChangeKind::Created, 100, 15, GateDecision::Skipped},
      {"~$lock.docx", ChangeKind::Created, 100, 500, GateDecision::Skipped},
      {"download.pdf.part", ChangeKind::Created, 100, 500, GateDecision::Skipped},
      {"clip.mp4", ChangeKind::Created, 100, 500, GateDecision::Skipped},  // disabled category
      {"tool.exe", ChangeKind::Created, 100, 500, GateDecision::Skipped},
      {"done.txt", ChangeKind::Modified, 100, 500, GateDecision::Skipped},
      {"done.txt", ChangeKind::Modified, 101, 500, GateDecision::Enqueued},
      {"failed.txt", ChangeKind::Created, 100, 500, GateDecision::Skipped},
      {"failed.txt", ChangeKind::Created, 99, 500, GateDecision::Enqueued},
      {"pending.txt", ChangeKind::Created, 100, 500, GateDecision::Enqueued},
      {"~$lock.docx", ChangeKind::Removed, 0, 0, GateDecision::Enqueued},
      {"tool.exe", ChangeKind::Removed, 0, 0, GateDecision::Enqueued},
  };
  std::uint64_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.name;
    EXPECT_EQ(rig.gate->admit_file(path, c.kind, c.mtime, c.size, std::nullopt), c.expected);
    if (c.expected == GateDecision::Enqueued) {
      ++queued;
      auto job = rig.queue->try_pop();
      ASSERT_TRUE(job);
      EXPECT_EQ(job->path, path);
      EXPECT_EQ(job->directory_id, dir);
      EXPECT_EQ(job->kind, c.kind);
      EXPECT_EQ(job->mtime, c.mtime);
      EXPECT_EQ(job->size, c.size);
      if (c.kind == ChangeKind::Removed) {
        EXPECT_FALSE(job->category);
      } else {
        EXPECT_EQ(job->category, "document");
      }
    }
    EXPECT_TRUE(rig.queue->is_empty());
  }
  EXPECT_EQ(rig.gate->enqueued.load(), queued);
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
