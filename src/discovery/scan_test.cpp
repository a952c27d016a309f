/*
 * Tests scan_folder on real temporary folders registered through PipelineRig, then reads back what
 * the gate queued. Stored rows are written under the database lock before a scan, so each test
 * controls which files look new, changed, unchanged or gone. The cases cover an unregistered
 * folder, a mix of new, changed and gone files, links, an absent root, a folder inside that cannot
 * be read, and names that are not valid UTF-8.
 */
#include "discovery/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/support/in_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::PipelineRig;
using test::write_text_file;

// Long enough that the size rule passes these files, so only the rule under test decides.
const std::string kText = "enough text to pass the size rule";

// Seconds only; a failed stat leaves the zeroed struct, which gives 0.
std::int64_t mtime_of(const std::string& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_mtim.tv_sec;
}

// A processed row with a chosen mtime, so a scan can find the file changed (an older time) or gone
// (no file on disk).
FileUpsert stored(const std::string& path, std::int64_t dir, std::int64_t mtime) {
  FileUpsert f;
  f.file_path = path;
  f.file_name = "x";
  f.file_type = "txt";
  f.modified_time = mtime;
  f.directory_id = dir;
  f.status = FileStatus::Processed;
  return f;
}

FileUpsert stored_as_on_disk(const std::string& path, std::int64_t dir) {
  return PipelineRig::processed_as_on_disk(path, dir);
}

TEST(ScanFolder, ReportsAFolderThatIsNotRegistered) {
  PipelineRig rig;
  const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, (rig.tmp / "nowhere").string());
  // The dump checks the key order of to_json as well as the single error text.
  EXPECT_EQ(
      to_json(summary).dump(),
      R"({"directory":")" + (rig.tmp / "nowhere").string() +
          R"(","total_on_disk":0,"enqueued":0,"skipped":0,"deleted":0,"errors":["Directory not in database"]})");
}

TEST(ScanFolder, OffersNewChangedAndGoneFiles) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  // An empty registered folder gives all zero counts and no error.
  EXPECT_EQ(scan_folder(rig.file_db, *rig.gate, folder), (ScanSummary{folder, 0, 0, 0, 0, {}}));

  write_text_file(folder + "/new.txt", kText);
  write_text_file(folder + "/sub/deeper/nested.md", kText);
  write_text_file(folder + "/same.txt", kText);
  write_text_file(folder + "/changed.txt", kText);
  write_text_file(folder + "/tool.exe", kText);
  write_text_file(folder + "/~$lock.docx", kText);
  {
    auto db = rig.file_db->lock();
    ASSERT_OK(db->upsert_file(stored_as_on_disk(folder + "/same.txt", dir)));
    // Ten seconds older than the file on disk, and the test expects the file queued again.
    ASSERT_OK(db->upsert_file(stored(folder + "/changed.txt", dir, mtime_of(folder + "/changed.txt") - 10)));
    ASSERT_OK(db->upsert_file(stored(folder + "/gone.txt", dir, 5)));
  }
  const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, folder);
  // Six files are on disk. new, nested and changed are enqueued; same, tool.exe and ~$lock.docx
  // are skipped, three each. gone.txt is the one removal, counted apart from both.
  EXPECT_EQ(summary, (ScanSummary{folder, 6, 3, 3, 1, {}}));
  std::map<std::string, ChangeKind> jobs;
  while (auto job = rig.queue->try_pop()) {
    EXPECT_EQ(job->directory_id, dir);
    jobs[job->path] = job->kind;
  }
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{folder + "/new.txt", ChangeKind::Created},
                                                     {folder + "/sub/deeper/nested.md", ChangeKind::Created},
                                                     {folder + "/changed.txt", ChangeKind::Created},
                                                     {folder + "/gone.txt", ChangeKind::Removed}}));
}

TEST(ScanFolder, FollowsLinksToFilesButNotToFolders) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  write_text_file(rig.tmp / "elsewhere/target.txt", kText);
  write_text_file(rig.tmp / "elsewhere/inside.txt", kText);
  std::filesystem::create_symlink(rig.tmp / "elsewhere/target.txt", folder + "/link.txt");
  std::filesystem::create_directory_symlink(rig.tmp / "elsewhere", folder + "/linked_dir");
  std::filesystem::create_symlink(rig.tmp / "nothing", folder + "/dangling.txt");
  const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, folder);
  // Only link.txt counts: the dangling link yields nothing, and nothing under linked_dir is
  // reached.
  EXPECT_EQ(summary.total_on_disk, 1u);
  // The job carries the link's own path, not its target's.
  EXPECT_EQ(rig.queue->try_pop()->path, folder + "/link.txt");
  EXPECT_TRUE(rig.queue->is_empty());
}

// A folder that is absent for now (an unplugged disk) keeps its inventory.
TEST(ScanFolder, AnUnwalkableRootKeepsTheStoredFiles) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("disk");
  {
    auto db = rig.file_db->lock();
    ASSERT_OK(db->upsert_file(stored(folder + "/a.txt", dir, 5)));
  }
  // The root now cannot be looked at, so root_walked is never set and the stored a.txt is not
  // offered.
  std::filesystem::remove(folder);
  const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, folder);
  EXPECT_EQ(summary.deleted, 0u);
  ASSERT_EQ(summary.errors.size(), 1u);
  // With ENOENT no warning is logged; the error appears in the summary only.
  EXPECT_TRUE(summary.errors[0].starts_with("walk error: ")) << summary.errors[0];
  EXPECT_TRUE(rig.queue->is_empty());
  // A file where the folder should be is no folder either.
  write_text_file(folder, kText);
  // The root is now a regular file, never an FTS_D entry, so again no removal pass runs.
  EXPECT_EQ(scan_folder(rig.file_db, *rig.gate, folder).deleted, 0u);
  EXPECT_TRUE(rig.queue->is_empty());
}

// A folder inside that cannot be read (the scan runs as an ordinary user: root reads everything)
// is not gone: its stored files are not offered as removed; what can be seen still is.
TEST(ScanFolder, AFolderInsideThatCannotBeReadKeepsItsStoredFiles) {
  // Root ignores permission bits, so the test would prove nothing when run as root.
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  MF_EXPECT_AS_ORDINARY_USER({
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    for (const char* name : {"/locked/a.txt", "/locked/deep/b.txt", "/open.txt", "/gone.txt"}) {
      write_text_file(folder + name, kText);
      rig.store_as_on_disk(folder + name, dir);
    }
    std::filesystem::remove(folder + "/gone.txt");
    for (const mode_t mode : {0000, 0300, 0600}) {
      SCOPED_TRACE(mode);
      // 0000 and 0300 deny listing the folder; 0600 lists it but denies entering it. In each case
      // locked/a.txt and locked/deep/b.txt must be kept.
      ASSERT_EQ(::chmod((folder + "/locked").c_str(), mode), 0);
      const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, folder);
      // Restored before any check, so a failed expectation cannot leave the folder locked for the
      // next mode or for the removal of the temporary tree.
      ASSERT_EQ(::chmod((folder + "/locked").c_str(), 0755), 0);
      // Only gone.txt is offered as removed; open.txt is unchanged and the locked files are
      // spared.
      EXPECT_EQ(summary.deleted, 1u);
      std::set<std::string> removed;
      while (auto job = rig.queue->try_pop()) {
        if (job->kind == ChangeKind::Removed) removed.insert(job->path);
      }
      EXPECT_EQ(removed, std::set<std::string>{folder + "/gone.txt"});
      // The unreadable folder still shows up as a walk error.
      EXPECT_FALSE(summary.errors.empty());
    }
  });
}

// A file or folder whose name is not UTF-8 cannot be recorded or sent to the service: it is left out
// and named in the log at WARN, escaped, once per scan (a folder once, not each file in it).
TEST(ScanFolder, NamesWhatItLeavesOutForItsName) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  write_text_file(folder + "/latin\xe9.txt", kText);
  // This folder's files are pruned along with it, so neither file reaches the gate or the log.
  write_text_file(folder + "/caf\xe9/inside.txt", kText);
  write_text_file(folder + "/caf\xe9/second.txt", kText);
  write_text_file(folder + "/plain.txt", kText);
  {
    test::LogRecorder log;
    for (std::size_t scan = 1; scan <= 2; ++scan) {
      SCOPED_TRACE(scan);
      const ScanSummary summary = scan_folder(rig.file_db, *rig.gate, folder);
      // Only plain.txt is offered in each scan, and left-out names add no summary error.
      EXPECT_EQ(summary.enqueued + summary.skipped, 1u);
      EXPECT_TRUE(summary.errors.empty());
      // The recorder keeps the lines of both scans, so a count equal to the scan number means one
      // warning per scan.
      EXPECT_EQ(
          log.count("WARN [scan] " + folder + "/latin\xe9.txt is left out: its name is not valid UTF-8"),
          scan);
      EXPECT_EQ(log.count("WARN [scan] " + folder +
                          "/caf\xe9 and everything in it are left out: the name is not valid UTF-8"),
                scan);
      // No log line names a file inside the pruned folder.
      EXPECT_EQ(log.count("inside.txt"), 0u);
    }
  }
  std::vector<std::string> queued;
  while (auto job = rig.queue->try_pop()) queued.push_back(job->path);
  // Nothing is drained or stored between the scans, so both scans queue plain.txt.
  EXPECT_EQ(queued, (std::vector<std::string>{folder + "/plain.txt", folder + "/plain.txt"}));

  // The log file names it with the byte written out.
  test::TempDir logs;
  // Logs to files in a fresh folder, to check how the left-out name is written there.
  auto guard = init_logging_in(logs.path(), "marrowfind=info,warn");
  ASSERT_OK(guard);
  scan_folder(rig.file_db, *rig.gate, folder);
  // Flushed, and the sink reset, before the files are read, so the scan's lines are on disk.
  log::flush();
  log::set_sink({});
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
    text += test::read_bytes(entry.path());
  // The file holds the escape as written-out characters, not the raw byte.
  EXPECT_NE(text.find("WARN [scan] " + folder + "/latin\\xe9.txt is left out"), std::string::npos) << text;
}

}  // namespace
}  // namespace mf
