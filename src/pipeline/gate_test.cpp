#include "pipeline/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "filters/file_identity.h"
#include "tests/support/in_child.h"
#include "tests/support/index_check.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/raw_db.h"
#include "tests/support/result_assert.h"

namespace mf {
namespace {

using test::FakeEmbedService;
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

// A file whose folder cannot be searched (mode 000) cannot have its status read, so the watcher
// offers it without a stamp and with size 0; a scan that cannot walk the folder offers its stored
// files as removed. Neither is a file too small or gone: their records and vectors stay. Once the
// folder can be read, the file changed meanwhile is admitted by its new stamp and indexed again,
// and a file that is gone (whether offered as removed or, read now, as changed) leaves the index.
// Root reads every file, so the check runs as an ordinary user.
TEST(Gate, AFileThatCannotBeReadForLackOfPermissionIsNotGone) {
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  MF_EXPECT_AS_ORDINARY_USER({
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    const test::ModeRestored restored(folder);
    // The service stores a vector of every file it is sent, made from the file's content.
    rig.service->set_script([&, dir = dir](const std::string& path, auto&&...) {
      test::write_document_row(rig.data_dir, path, dir, test::read_bytes(path));
      return FakeEmbedService::replied({{"success", true}});
    });
    // Offers `path` as the watcher's feeder does: with its stamp read now, else with none and the
    // size of an unreadable file, 0.
    auto offer = [&](const std::string& path, ChangeKind kind) {
      if (auto read = read_file_stamp(path)) return rig.gate->admit_file(path, kind, *read, std::nullopt);
      return rig.gate->admit_file(path, kind, 0, 0, std::nullopt);
    };
    auto run_queued = [&] {
      while (auto job = rig.queue->try_pop()) (void)rig.processor->process_file(*job);
    };
    const std::string changed = folder + "/changed.txt";
    const std::string kept = folder + "/kept.txt";
    const std::string gone = folder + "/gone.txt";
    const std::string vanished = folder + "/vanished.txt";
    for (const std::string& path : {changed, kept, gone, vanished}) {
      test::write_text_file(path, "the first version of " + path);
      ASSERT_EQ(offer(path, ChangeKind::Created), GateDecision::Enqueued);
    }
    run_queued();
    ASSERT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));

    // Changed, and the folder made unreadable before the watcher looks at the file.
    test::write_text_file(changed, "the second version, written before the folder was closed");
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    ASSERT_FALSE(read_file_stamp(changed));
    EXPECT_EQ(offer(changed, ChangeKind::Modified), GateDecision::Skipped);
    EXPECT_TRUE(rig.queue->is_empty());
    for (const std::string& path : {kept, gone})
      EXPECT_EQ(offer(path, ChangeKind::Removed), GateDecision::Enqueued);
    run_queued();
    for (const std::string& path : {changed, kept, gone, vanished}) {
      SCOPED_TRACE(path);
      const auto record = rig.record(path);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->status, FileStatus::Processed);
    }
    EXPECT_EQ(test::stored_paths(rig.data_dir / "Embeddings/doc_embedding/embeddings.db"),
              (std::vector<std::string>{changed, gone, kept, vanished}));

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::filesystem::remove(gone);
    std::filesystem::remove(vanished);
    EXPECT_EQ(offer(changed, ChangeKind::Modified), GateDecision::Enqueued);
    EXPECT_EQ(offer(kept, ChangeKind::Modified), GateDecision::Skipped);  // unchanged
    EXPECT_EQ(offer(gone, ChangeKind::Removed), GateDecision::Enqueued);
    EXPECT_EQ(offer(vanished, ChangeKind::Modified), GateDecision::Enqueued);
    run_queued();
    EXPECT_TRUE(test::index_equals_disk(rig.data_dir, {folder}));
  });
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
