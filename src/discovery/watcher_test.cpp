#include "discovery/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "discovery/scan.h"
#include "tests/support/in_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loop_drive.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/result_assert.h"
#include "tests/support/root_hands.h"
#include "tests/support/threads.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using test::PipelineRig;
using test::thread_ids;
using test::thread_name;
using test::threads_named;
using test::write_text_file;

TEST(Debounce, ABurstBecomesOneOfferWithTheLastKindAndSize) {
  DebounceState state;
  const auto t0 = WatchClock::now();
  for (int i = 0; i < 10; ++i)
    debounce_event(state.pending, "/d/a.txt", ChangeKind::Modified, 100 + i, t0 + i * 30ms);
  debounce_event(state.pending, "/d/b.txt", ChangeKind::Created, 50, t0 + 100ms);
  debounce_event(state.pending, "/d/b.txt", ChangeKind::Modified, 60, t0 + 200ms);
  debounce_event(state.pending, "/d/c.txt", ChangeKind::Created, 70, t0 + 100ms);
  debounce_event(state.pending, "/d/c.txt", ChangeKind::Removed, 0, t0 + 150ms);

  EXPECT_TRUE(drain_debounced(state, t0 + 499ms).empty());
  auto first = drain_debounced(state, t0 + 500ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/d/a.txt");
  EXPECT_EQ(first[0].kind, ChangeKind::Modified);
  EXPECT_EQ(first[0].size, 109u);
  EXPECT_EQ(first[0].first_seen, t0);

  std::map<std::string, PendingEvent> rest;
  for (auto& e : drain_debounced(state, t0 + 600ms)) rest[e.path] = e;
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest["/d/b.txt"].kind, ChangeKind::Modified);  // created then modified
  EXPECT_EQ(rest["/d/b.txt"].size, 60u);
  EXPECT_EQ(rest["/d/c.txt"].kind, ChangeKind::Removed);  // created then deleted
  EXPECT_EQ(rest["/d/c.txt"].size, 0u);
  EXPECT_TRUE(state.pending.empty());

  // A notification after the drain starts a new entry.
  debounce_event(state.pending, "/d/a.txt", ChangeKind::Modified, 1, t0 + 700ms);
  EXPECT_EQ(state.pending.at("/d/a.txt").first_seen, t0 + 700ms);
}

TEST(Debounce, NotificationKindsMapToChanges) {
  EXPECT_EQ(change_kind_of(FsNotification::Kind::Create), ChangeKind::Created);
  EXPECT_EQ(change_kind_of(FsNotification::Kind::RenamedTo), ChangeKind::Created);
  EXPECT_EQ(change_kind_of(FsNotification::Kind::Remove), ChangeKind::Removed);
  EXPECT_EQ(change_kind_of(FsNotification::Kind::RenamedFrom), ChangeKind::Removed);
  EXPECT_EQ(change_kind_of(FsNotification::Kind::Modify), ChangeKind::Modified);
  EXPECT_EQ(change_kind_of(FsNotification::Kind::Other), ChangeKind::Modified);
}

// Ignored names and undecodable paths never enter the map. A file too small to index does: the
// gate removes it from the index when it was indexed before it shrank.
TEST(Debounce, IgnoredAndUndecodablePathsNeverEnterTheMap) {
  test::TempDir tmp;
  const auto big = (tmp / "kept.txt").string();
  write_text_file(big, "long enough to be kept by the size rule");
  write_text_file(tmp / "small.txt", "tiny");
  Locked<DebounceState> state;
  FsNotification event{
      FsNotification::Kind::Modify,
      {big, (tmp / "small.txt").string(), (tmp / "~$report.docx").string(), (tmp / "movie.part").string(),
       (tmp / ".#lock.txt").string(), (tmp / "bad\xff.txt").string(), (tmp / "gone.txt").string()}};
  handle_watch_event(state, event, WatchClock::now());
  auto guard = state.lock();
  std::vector<std::string> kept;
  for (const auto& [path, e] : guard->pending) kept.push_back(path);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{(tmp / "gone.txt").string(), big, (tmp / "small.txt").string()}));
}

// The jobs the gate queued, by path (the last one wins).
std::map<std::string, ChangeKind> drain_jobs(JobQueue& queue) {
  std::map<std::string, ChangeKind> out;
  while (auto job = queue.try_pop()) out[job->path] = job->kind;
  return out;
}

// Waits until every change made in watched folders before the call has been offered, adding the
// jobs queued meanwhile to `jobs`. Two marker files written one after the other into `folder` show
// it: notifications are handled in the order they happened, and a feeder cycle hands on everything
// noticed up to the first marker; the second marker, written once the first one was queued, can
// only be handed on by a later cycle. The markers' own jobs are left out of `jobs`.
void wait_until_offered(JobQueue& queue, std::map<std::string, ChangeKind>& jobs, const std::string& folder) {
  for (const char* name : {"/zz-marker-1.txt", "/zz-marker-2.txt"}) {
    const std::string marker = folder + name;
    write_text_file(marker, "a marker long enough to pass the size rule");
    ASSERT_TRUE(test::wait_until_true([&] {
      for (auto& [p, k] : drain_jobs(queue)) jobs[p] = k;
      return jobs.count(marker) > 0;
    })) << marker;
    jobs.erase(marker);
  }
}

// Real changes in a watched folder, and what reaches the queue for each.
TEST(Watcher, OffersEachChangeOnceSettled) {
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("watched");
  const std::string outside = (rig.tmp / "outside").string();
  const std::string text = "enough text to pass the size rule";
  write_text_file(folder + "/old.txt", text);
  write_text_file(folder + "/read.txt", text);
  write_text_file(folder + "/ren_a.txt", text);
  write_text_file(folder + "/del.txt", text);
  write_text_file(folder + "/out.txt", text);
  std::filesystem::create_directories(folder + "/existing/deep");
  write_text_file(folder + "/existing/deep/nested.txt", text);
  write_text_file(outside + "/moved_in/inside.txt", text);
  write_text_file(folder + "/leaving/stored.txt", text);
  {
    FileUpsert f;
    f.file_path = folder + "/leaving/stored.txt";
    f.file_name = "stored.txt";
    f.file_type = "txt";
    f.directory_id = dir;
    ASSERT_OK(rig.file_db->lock()->upsert_file(f));
  }

  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder}));

  write_text_file(folder + "/new.txt", text);
  std::ofstream(folder + "/old.txt", std::ios::app) << " more";
  { std::string ignored = test::read_bytes(folder + "/read.txt"); }
  std::filesystem::rename(folder + "/ren_a.txt", folder + "/ren_b.txt");
  std::filesystem::remove(folder + "/del.txt");
  std::filesystem::rename(folder + "/out.txt", outside + "/out.txt");
  std::ofstream(folder + "/existing/deep/nested.txt", std::ios::app) << " more";
  std::filesystem::create_directories(folder + "/made/sub");
  write_text_file(folder + "/made/sub/fresh.txt", text);
  std::filesystem::rename(outside + "/moved_in", folder + "/moved_in");
  std::filesystem::rename(folder + "/leaving", outside + "/left");
  write_text_file(folder + "/~$lock.docx", text);
  write_text_file(folder + "/small.txt", "tiny");

  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, folder);
  const std::map<std::string, ChangeKind> expected = {
      {folder + "/new.txt", ChangeKind::Modified},  // created, then written
      {folder + "/old.txt", ChangeKind::Modified},
      {folder + "/ren_a.txt", ChangeKind::Removed},
      {folder + "/ren_b.txt", ChangeKind::Created},
      {folder + "/del.txt", ChangeKind::Removed},
      {folder + "/out.txt", ChangeKind::Removed},
      {folder + "/existing/deep/nested.txt", ChangeKind::Modified},
      {folder + "/made/sub/fresh.txt", ChangeKind::Modified},
      {folder + "/moved_in/inside.txt", ChangeKind::Created},
      {folder + "/leaving/stored.txt", ChangeKind::Removed},  // its folder moved away
  };
  // fresh.txt may be found by the walk of its new folder (created) or by its own events (modified).
  auto got = jobs;
  if (got.count(folder + "/made/sub/fresh.txt")) got[folder + "/made/sub/fresh.txt"] = ChangeKind::Modified;
  EXPECT_EQ(got, expected);
  watcher.stop();
}

TEST(Watcher, StartsWithTheFoldersItCanWatch) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("here");
  const std::string missing = (rig.tmp / "missing").string();
  WatcherHandle watcher(rig.gate);
  EXPECT_OK((watcher.start({missing, folder})));
  EXPECT_TRUE(watcher.running());
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN [watcher] skip missing folder: " + missing),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG [watcher] watching: " + folder), lines.end());

  // Only missing folders: the watcher runs and waits for them.
  EXPECT_OK(watcher.start({missing}));
  EXPECT_TRUE(watcher.running());

  // A file where a folder should be can never be watched.
  write_text_file(rig.tmp / "plain.txt", "a file, not a folder");
  auto only_a_file = watcher.start({(rig.tmp / "plain.txt").string()});
  ASSERT_FALSE(only_a_file);
  EXPECT_EQ(only_a_file.error(), "No folders could be watched");
  EXPECT_FALSE(watcher.running());

  EXPECT_OK(watcher.start({}));
  EXPECT_FALSE(watcher.running());
}

TEST(Watcher, RestartsLeaveOneSetOfThreads) {
  PipelineRig rig;
  auto [a, a_id] = rig.add_folder("a");
  auto [b, b_id] = rig.add_folder("b");
  const std::set<std::string> earlier_threads = thread_ids();
  WatcherHandle watcher(rig.gate);
  for (int i = 0; i < 4; ++i) ASSERT_OK(watcher.start({i % 2 == 0 ? a : b}));
  // A new thread names itself as it starts: once every thread started since has a watcher's name,
  // none is left to take one later.
  EXPECT_TRUE(test::wait_until_true([&] {
    for (const auto& id : thread_ids()) {
      if (earlier_threads.count(id)) continue;
      const std::string name = thread_name(id);
      if (name != "watcher-events" && name != "watcher-feeder" && !name.empty()) return false;
    }
    return threads_named("watcher-events") == 1 && threads_named("watcher-feeder") == 1;
  }));
  EXPECT_EQ(threads_named("watcher-events"), 1);
  EXPECT_EQ(threads_named("watcher-feeder"), 1);
  // The last start watches b only.
  write_text_file(a + "/x.txt", "enough text to pass the size rule");
  write_text_file(b + "/y.txt", "enough text to pass the size rule");
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, b);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs.count(b + "/y.txt"));
  watcher.stop();
  // A joined thread can stay listed for a moment after the join returns.
  EXPECT_TRUE(test::wait_until_true(
      [] { return threads_named("watcher-events") == 0 && threads_named("watcher-feeder") == 0; }));
  EXPECT_EQ(threads_named("watcher-events"), 0);
  EXPECT_EQ(threads_named("watcher-feeder"), 0);
}

const std::string kText = "enough text to pass the size rule";

// Drains the queue into `jobs` until `done(jobs)` holds; gives whether it did in time.
template <class Done>
bool wait_for_jobs(JobQueue& queue, std::map<std::string, ChangeKind>& jobs, Done done) {
  return test::wait_until_true([&] {
    for (auto& [path, kind] : drain_jobs(queue)) jobs[path] = kind;
    return done(jobs);
  });
}

bool wait_for_line(const test::LogRecorder& log, const std::string& line) {
  return test::wait_until_true([&] { return log.contains(line); });
}

// A monitored folder that is missing when the watcher starts is watched once it is made, and the
// files it was made with are offered.
TEST(WatcherAway, AFolderMissingAtStartIsWatchedOnceItIsMade) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [later, later_id] = rig.add_folder("later");
  std::filesystem::remove(later);
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({later}));
  // Named once: by the watcher, not again by the start-up scan.
  scan_folder(rig.file_db, *rig.gate, later);
  EXPECT_EQ(log.count(later), 1u);
  EXPECT_TRUE(log.contains("WARN [watcher] skip missing folder: " + later));

  for (const char* name : {"/a.txt", "/b.txt", "/sub/c.txt"}) write_text_file(later + name, kText);
  std::map<std::string, ChangeKind> jobs;
  EXPECT_TRUE(wait_for_jobs(*rig.queue, jobs, [&](const auto& j) { return j.size() >= 3; }));
  // It was never watched: there now, not back.
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + later + " is there now; watching it"));
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + later));
  EXPECT_FALSE(log.contains(later + " is back"));
  EXPECT_EQ(jobs.size(), 3u);
  for (const char* name : {"/a.txt", "/b.txt", "/sub/c.txt"}) EXPECT_TRUE(jobs.count(later + name)) << name;

  // Watched with its sub-folders (once what its making stirred up is handed on).
  wait_until_offered(*rig.queue, jobs, later);
  jobs.clear();
  write_text_file(later + "/sub/d.txt", kText);
  wait_until_offered(*rig.queue, jobs, later);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{later + "/sub/d.txt", ChangeKind::Modified}}));
  watcher.stop();
}

// A monitored folder removed by the user loses its files through their own removals; made again,
// it is watched again and its new files are offered.
TEST(WatcherAway, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  for (const char* name : {"/a.txt", "/sub/b.txt"}) {
    write_text_file(folder + name, kText);
    rig.store_as_on_disk(folder + name, dir);
  }
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder}));

  std::filesystem::remove_all(folder);
  std::map<std::string, ChangeKind> jobs;
  EXPECT_TRUE(wait_for_jobs(*rig.queue, jobs, [](const auto& j) { return j.size() >= 2; }));
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{folder + "/a.txt", ChangeKind::Removed},
                                                     {folder + "/sub/b.txt", ChangeKind::Removed}}));
  EXPECT_TRUE(wait_for_line(
      log, "WARN [watcher] " + folder + " is gone; its stored files are kept until it is back"));
  for (const auto& [path, kind] : jobs)
    ASSERT_OK(rig.file_db->lock()->delete_file(path));  // as the workers do

  jobs.clear();
  for (const char* name : {"/c.txt", "/new/d.txt"}) write_text_file(folder + name, kText);
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + folder + " is back; watching it again"));
  // Once its scan is done, so that the markers are not offered by the scan too.
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ":"));
  wait_until_offered(*rig.queue, jobs, folder);
  EXPECT_EQ(jobs.size(), 2u);
  for (const char* name : {"/c.txt", "/new/d.txt"}) EXPECT_TRUE(jobs.count(folder + name)) << name;
  watcher.stop();
}

// A monitored folder moved away keeps its stored files, and what happens to it elsewhere is not
// offered under its old paths; moved back, it is scanned: what changed meanwhile is offered once,
// what did not change is not.
TEST(WatcherAway, AFolderMovedAwayAndBackIsScannedForWhatChangedMeanwhile) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  auto [marks, marks_dir] = rig.add_folder("marks");
  for (const char* name : {"/same.txt", "/edited.txt", "/deleted.txt"}) {
    write_text_file(folder + name, kText);
    rig.store_as_on_disk(folder + name, dir);
  }
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder, marks}));

  const std::string away = (rig.tmp / "elsewhere").string();
  std::filesystem::rename(folder, away);
  EXPECT_TRUE(wait_for_line(
      log, "WARN [watcher] " + folder + " is gone; its stored files are kept until it is back"));
  std::ofstream(away + "/edited.txt", std::ios::app) << " and more";
  std::filesystem::remove(away + "/deleted.txt");
  write_text_file(away + "/added.txt", kText);
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_TRUE(jobs.empty()) << jobs.size() << " offers while the folder was away";

  std::filesystem::rename(away, folder);
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + folder + " is back; watching it again"));
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ": 2 enqueued, 1 skipped, 1 deleted"));
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{folder + "/edited.txt", ChangeKind::Created},
                                                     {folder + "/added.txt", ChangeKind::Created},
                                                     {folder + "/deleted.txt", ChangeKind::Removed}}));
  watcher.stop();
}

// Gives this test process a mount namespace of its own, so that the drives it mounts are its own
// and nothing outlives the test; why it cannot, or nothing when it has one now.
std::string own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("cannot have a mount namespace of its own (") + std::strerror(errno) +
           "); mounting a drive needs root";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private (") + std::strerror(errno) + ")";
  return {};
}

// Drives mounted and unmounted while the watcher runs, in a mount namespace of the test's own. A
// drive is a tmpfs filled on a folder of its own, then moved into place, so it arrives with its
// files.
class WatcherMounts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (const std::string why = own_mounts(); !why.empty()) GTEST_SKIP() << why;
  }

  // Mounts a drive holding `files` (name -> text) on the existing folder `where`.
  void mount_drive(const std::string& where, const std::map<std::string, std::string>& files) {
    const std::string staging = (rig.tmp / ("drive-" + std::to_string(++drives))).string();
    std::filesystem::create_directories(staging);
    ASSERT_EQ(::mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    for (const auto& [name, text] : files) write_text_file(staging + "/" + name, text);
    ASSERT_EQ(::mount(staging.c_str(), where.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
  }

  test::LogRecorder log;
  PipelineRig rig;
  int drives = 0;
};

// The drive is mounted on the monitored folder itself, or on a folder inside it. Mounted: watched
// and scanned. Unmounted: its stored files are kept. Mounted again with other files: scanned, so
// the files gone are offered as removed and the new and changed ones as created.
TEST_P(WatcherMounts, ADriveMountedUnmountedAndMountedAgain) {
  auto [folder, dir] = rig.add_folder("docs");
  auto [marks, marks_dir] = rig.add_folder("marks");
  const std::string point = folder + GetParam();
  if (point != folder) {
    // A file beside the drive's place, not touched by the drive's coming and going.
    write_text_file(folder + "/beside.txt", kText);
    rig.store_as_on_disk(folder + "/beside.txt", dir);
  }
  std::filesystem::create_directories(point);
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder, marks}));

  mount_drive(point, {{"x.txt", kText + " x"}, {"y.txt", kText + " y"}});
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] a drive was mounted on " + point + "; watching it"));
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ": 2 enqueued"));
  write_text_file(point + "/z.txt", kText + " z");  // the drive is watched
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{point + "/x.txt", ChangeKind::Created},
                                                     {point + "/y.txt", ChangeKind::Created},
                                                     {point + "/z.txt", ChangeKind::Modified}}));
  for (const char* name : {"/x.txt", "/y.txt", "/z.txt"}) rig.store_as_on_disk(point + name, dir);

  ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(
      wait_for_line(log, "WARN [watcher] " + point + " is gone; its stored files are kept until it is back"));
  jobs.clear();
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_TRUE(jobs.empty()) << jobs.size() << " offers after the drive was unmounted";

  mount_drive(point, {{"y.txt", kText + " y, written again elsewhere"}, {"w.txt", kText + " w"}});
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + point + " is back; watching it again"));
  EXPECT_TRUE(
      test::wait_until_true([&] { return log.count("INFO [watcher] scan of " + folder + ": ") >= 2; }));
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{point + "/x.txt", ChangeKind::Removed},
                                                     {point + "/y.txt", ChangeKind::Created},
                                                     {point + "/z.txt", ChangeKind::Removed},
                                                     {point + "/w.txt", ChangeKind::Created}}));
  watcher.stop();
}

INSTANTIATE_TEST_SUITE_P(Where, WatcherMounts, ::testing::Values("", "/usb"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? "OnTheFolder" : "OnAFolderInside";
                         });

// The same drive (an ext2 image on a loop device: the same device, folders and files each time it
// is mounted) unmounted and mounted again while the event thread holds still, then changed: once
// the thread reads again, the drive is gone and back at once, watched again and scanned, on the
// monitored folder itself and on a folder inside it. The kernel gives the mount the id it just
// freed, so the mount table reads the same before and after.
class WatcherSameDrive : public WatcherMounts {};

TEST_P(WatcherSameDrive, UnmountedAndMountedAgainWhileTheEventsWait) {
  auto [folder, dir] = rig.add_folder("docs");
  auto [marks, marks_dir] = rig.add_folder("marks");
  const std::string point = folder + GetParam();
  std::filesystem::create_directories(point);
  test::LoopDrive drive(rig.tmp / "drive.img");
  if (!drive.ok()) GTEST_SKIP() << "no loop drive here: " << drive.error();
  ASSERT_TRUE(drive.mount(point)) << std::strerror(errno);
  for (const char* name : {"/x.txt", "/y.txt", "/sub/s.txt"}) {
    write_text_file(point + name, kText + name);
    rig.store_as_on_disk(point + name, dir);
  }
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder, marks}));

  watcher.pause_reading(true);
  bool went = false;
  ASSERT_TRUE(drive.unmount(point, &went)) << std::strerror(errno);
  if (!went) {
    watcher.pause_reading(false);
    GTEST_SKIP() << "the drive stayed in use elsewhere after its unmount, so it never went";
  }
  ASSERT_TRUE(drive.mount(point)) << std::strerror(errno);
  // Changed through a second place it is mounted on for a moment: the watches of the drive as first
  // mounted went with it and nothing watches it yet, so only a scan finds these changes.
  const std::string elsewhere = (rig.tmp / "elsewhere").string();
  std::filesystem::create_directories(elsewhere);
  ASSERT_TRUE(drive.mount(elsewhere)) << std::strerror(errno);
  std::filesystem::remove(elsewhere + "/x.txt");
  write_text_file(elsewhere + "/y.txt", kText + " y, changed elsewhere");
  write_text_file(elsewhere + "/w.txt", kText + " w");
  ASSERT_TRUE(drive.unmount(elsewhere)) << std::strerror(errno);
  watcher.pause_reading(false);

  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + point + " is back; watching it again"));
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ":"));
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{point + "/x.txt", ChangeKind::Removed},
                                                     {point + "/y.txt", ChangeKind::Created},
                                                     {point + "/w.txt", ChangeKind::Created}}));
  EXPECT_EQ(log.count("WARN [watcher] " + point + " is gone"), 1u);

  // Watched again, with its folders.
  jobs.clear();
  write_text_file(point + "/sub/z.txt", kText + " z");
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{point + "/sub/z.txt", ChangeKind::Modified}}));
  watcher.stop();
}

INSTANTIATE_TEST_SUITE_P(Where, WatcherSameDrive, ::testing::Values("", "/usb"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? "OnTheFolder" : "OnAFolderInside";
                         });

// Access checks pass for root: these run as an ordinary user, in a child process.
class WatcherUnreadable : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::cannot_run_as_ordinary_user();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

const std::string kDenied = "Permission denied (os error 13)";

// The line that says `place` cannot be read and keeps its stored files.
std::string unreadable_line(const std::string& place) {
  return "WARN [watcher] " + place + " cannot be read (" + kDenied +
         "); its stored files are kept until it can be";
}

// Checks that nothing reaches the queue now, once the markers written into `marks` have.
void expect_nothing_offered(JobQueue& queue, const std::string& marks) {
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(queue, jobs, marks);
  EXPECT_TRUE(jobs.empty()) << jobs.size() << " offers while it could not be read";
}

// A monitored folder, then a folder inside one, that cannot be read for a while (writable and
// searchable, so its files change meanwhile): away, nothing of it offered and its stored files
// kept; readable again, it is watched and scanned, so that what changed meanwhile is offered.
TEST_F(WatcherUnreadable, AFolderThatCannotBeReadForAWhileIsScannedOnceItCanBe) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    for (const char* name : {"/edited.txt", "/deleted.txt", "/same.txt", "/sub/inner.txt", "/sub/gone.txt"}) {
      write_text_file(folder + name, kText + name);
      rig.store_as_on_disk(folder + name, dir);
    }
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));

    const std::string sub = folder + "/sub";
    struct Step {
      std::string place;
      std::function<void()> change;
      std::map<std::string, ChangeKind> offered;
    };
    const Step steps[] = {
        {folder,
         [&] {
           write_text_file(folder + "/edited.txt", kText + " edited while it could not be read");
           std::filesystem::remove(folder + "/deleted.txt");
           write_text_file(folder + "/added.txt", kText + " added");
         },
         {{folder + "/edited.txt", ChangeKind::Created},
          {folder + "/deleted.txt", ChangeKind::Removed},
          {folder + "/added.txt", ChangeKind::Created}}},
        {sub,
         [&] {
           std::filesystem::remove(sub + "/gone.txt");
           write_text_file(sub + "/new.txt", kText + " new");
         },
         {{sub + "/gone.txt", ChangeKind::Removed}, {sub + "/new.txt", ChangeKind::Created}}},
    };
    std::size_t scans = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.place);
      ASSERT_EQ(::chmod(step.place.c_str(), 0300), 0);
      ASSERT_TRUE(wait_for_line(log, unreadable_line(step.place)));
      step.change();
      expect_nothing_offered(*rig.queue, marks);
      std::map<std::string, ChangeKind> jobs;

      ASSERT_EQ(::chmod(step.place.c_str(), 0755), 0);
      EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + step.place + " can be read now; watching it"));
      ++scans;
      EXPECT_TRUE(test::wait_until_true(
          [&] { return log.count("INFO [watcher] scan of " + folder + ":") >= scans; }));
      wait_until_offered(*rig.queue, jobs, marks);
      EXPECT_EQ(jobs, step.offered);
      for (const auto& [path, kind] : jobs) {  // as the workers do
        if (kind == ChangeKind::Removed) {
          ASSERT_OK(rig.file_db->lock()->delete_file(path));
        } else {
          rig.store_as_on_disk(path, dir);
        }
      }
      EXPECT_EQ(log.count(step.place + " cannot be read"), 1u);
      EXPECT_EQ(log.count(step.place + " can be read now"), 1u);
    }
    // Watched again.
    std::map<std::string, ChangeKind> jobs;
    write_text_file(sub + "/later.txt", kText + " later");
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{sub + "/later.txt", ChangeKind::Modified}}));
    watcher.stop();
  });
}

// A folder that cannot be read at start, and one missing at start and made without read
// permission: each is watched and scanned once it can be read.
TEST_F(WatcherUnreadable, AFolderUnreadableAtStartIsWatchedOnceItCanBeRead) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [locked, locked_dir] = rig.add_folder("locked");
    auto [later, later_dir] = rig.add_folder("later");
    auto [marks, marks_dir] = rig.add_folder("marks");
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) write_text_file(locked + name, kText + name);
    std::filesystem::remove(later);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({locked, later, marks}));
    EXPECT_TRUE(log.contains("ERROR [watcher] watch failed for " + locked + ": " + kDenied));

    ASSERT_EQ(::mkdir(later.c_str(), 0300), 0);
    write_text_file(later + "/n.txt", kText + " n");
    ASSERT_TRUE(wait_for_line(log, unreadable_line(later)));
    expect_nothing_offered(*rig.queue, marks);
    std::map<std::string, ChangeKind> jobs;

    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
    for (const std::string& folder : {locked, later}) {
      EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + folder + " can be read now; watching it"));
      EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ":"));
    }
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{locked + "/a.txt", ChangeKind::Created},
                                                       {locked + "/b.txt", ChangeKind::Created},
                                                       {locked + "/c.txt", ChangeKind::Created},
                                                       {later + "/n.txt", ChangeKind::Created}}));
    // Watched.
    jobs.clear();
    write_text_file(locked + "/d.txt", kText + " d");
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{locked + "/d.txt", ChangeKind::Modified}}));
    watcher.stop();
  });
}

// Marks every offered file as the workers leave it: a removal takes its record, anything else is
// stored as it is on disk now.
void record_as_the_workers_do(PipelineRig& rig, const std::map<std::string, ChangeKind>& jobs,
                              std::int64_t dir) {
  for (const auto& [path, kind] : jobs) {
    if (kind == ChangeKind::Removed) {
      ASSERT_OK(rig.file_db->lock()->delete_file(path));
    } else {
      rig.store_as_on_disk(path, dir);
    }
  }
}

// A folder that arrives in a watched folder already unreadable (moved in closed, made closed, or
// closed as soon as it was made, as an unpacking tool or another account does) is away, named once;
// nothing of it is offered while it stays so. Readable, it is watched and scanned: its files are
// offered, and what is written into it later too.
TEST_F(WatcherUnreadable, AFolderThatArrivesUnreadableIsIndexedOnceItCanBeRead) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    const std::string outside = (rig.tmp / "outside").string();
    std::filesystem::create_directories(outside);
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));

    // Each brings the folder `place` with the files a.txt and sub/b.txt, unreadable.
    struct Case {
      std::string name;
      std::function<void(const std::string& place)> arrive;
    };
    const auto fill = [](const std::string& at) {
      write_text_file(at + "/a.txt", kText + " a");
      write_text_file(at + "/sub/b.txt", kText + " b");
    };
    // Filled outside, closed to `mode` and moved in. Moving a folder to another parent takes write
    // permission on it (for its ".."), so this user moves one that it can neither read nor search
    // with mode 0200, as root would move one of mode 000.
    int moved = 0;
    const auto moved_in = [&](mode_t mode) {
      return [&, mode](const std::string& place) {
        const std::string staged = outside + "/m" + std::to_string(++moved);
        fill(staged);
        ASSERT_EQ(::chmod(staged.c_str(), mode), 0);
        std::filesystem::rename(staged, place);
      };
    };
    const std::vector<Case> cases = {
        {"moved in with write permission only", moved_in(0200)},
        {"moved in writable and searchable only", moved_in(0300)},
        {"moved in readable but not searchable", moved_in(0600)},
        {"made closed, then filled",
         [&](const std::string& place) {
           ASSERT_EQ(::mkdir(place.c_str(), 0300), 0);
           ASSERT_EQ(::mkdir((place + "/sub").c_str(), 0755), 0);
           fill(place);
         }},
        {"made, closed at once, then filled",
         [&](const std::string& place) {
           ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
           ASSERT_EQ(::chmod(place.c_str(), 0300), 0);
           ASSERT_EQ(::mkdir((place + "/sub").c_str(), 0755), 0);
           fill(place);
         }},
    };
    std::size_t scans = 0;
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string place = folder + "/arrived-" + std::to_string(++n);
      const test::ModeRestored restored(place);
      c.arrive(place);
      ASSERT_TRUE(wait_for_line(log, unreadable_line(place)));
      expect_nothing_offered(*rig.queue, marks);
      std::map<std::string, ChangeKind> jobs;

      ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
      EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + place + " can be read now; watching it"));
      ++scans;
      EXPECT_TRUE(test::wait_until_true(
          [&] { return log.count("INFO [watcher] scan of " + folder + ":") >= scans; }));
      wait_until_offered(*rig.queue, jobs, marks);
      EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{place + "/a.txt", ChangeKind::Created},
                                                         {place + "/sub/b.txt", ChangeKind::Created}}));
      record_as_the_workers_do(rig, jobs, dir);
      EXPECT_EQ(log.count(place + " cannot be read"), 1u);

      // Watched, with its folders.
      jobs.clear();
      write_text_file(place + "/sub/later.txt", kText + " later");
      wait_until_offered(*rig.queue, jobs, marks);
      EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{place + "/sub/later.txt", ChangeKind::Modified}}));
      record_as_the_workers_do(rig, jobs, dir);
    }
    watcher.stop();
  });
}

// An unreadable folder inside a folder that cannot be read either: when the outer one can be read
// again, the inner one is a place of its own, named once, and indexed once it can be read too.
TEST_F(WatcherUnreadable, AnUnreadableFolderInsideAReturningOneIsIndexedOnceItCanBeRead) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    const std::string outer = folder + "/outer";
    const std::string inner = outer + "/inner";
    write_text_file(outer + "/o.txt", kText + " o");
    rig.store_as_on_disk(outer + "/o.txt", dir);
    const test::ModeRestored outer_restored(outer);
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));

    ASSERT_EQ(::chmod(outer.c_str(), 0300), 0);
    ASSERT_TRUE(wait_for_line(log, "WARN [watcher] " + outer + " cannot be read"));
    ASSERT_EQ(::mkdir(inner.c_str(), 0300), 0);
    const test::ModeRestored inner_restored(inner);
    write_text_file(inner + "/i.txt", kText + " i");

    ASSERT_EQ(::chmod(outer.c_str(), 0755), 0);
    EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + outer + " can be read now; watching it"));
    EXPECT_TRUE(wait_for_line(log, unreadable_line(inner)));
    EXPECT_TRUE(wait_for_line(log, "INFO [watcher] scan of " + folder + ":"));
    expect_nothing_offered(*rig.queue, marks);
    std::map<std::string, ChangeKind> jobs;

    ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
    EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + inner + " can be read now; watching it"));
    EXPECT_TRUE(
        test::wait_until_true([&] { return log.count("INFO [watcher] scan of " + folder + ":") >= 2; }));
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{inner + "/i.txt", ChangeKind::Created}}));
    record_as_the_workers_do(rig, jobs, dir);

    jobs.clear();
    write_text_file(inner + "/j.txt", kText + " j");
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{inner + "/j.txt", ChangeKind::Modified}}));
    EXPECT_EQ(log.count(inner + " cannot be read"), 1u);
    watcher.stop();
  });
}

// A folder inside a monitored one deleted while it cannot be read loses its stored files: each is
// offered as removed, whatever depth it lies at, and the folder is said to be gone once. (Closed to
// listing only, so that the test's ordinary user can delete it by the names it knows, as root would.)
TEST_F(WatcherUnreadable, AFolderDeletedWhileUnreadableLosesItsStoredFiles) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    write_text_file(folder + "/beside.txt", kText + " beside");
    rig.store_as_on_disk(folder + "/beside.txt", dir);
    struct Case {
      std::string name;
      std::vector<std::string> files;  // below the case's folder
    };
    const std::vector<Case> cases = {
        {"three files", {"a.txt", "b.txt", "c.txt"}},
        {"three files and three in a folder",
         {"a.txt", "b.txt", "c.txt", "sub/d.txt", "sub/e.txt", "sub/f.txt"}},
    };
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string place = folder + "/closed-" + std::to_string(++n);
      const test::ModeRestored restored(place);
      std::map<std::string, ChangeKind> expected;
      for (const std::string& file : c.files) {
        write_text_file(place + "/" + file, kText + file);
        rig.store_as_on_disk(place + "/" + file, dir);
        expected[place + "/" + file] = ChangeKind::Removed;
      }
      std::map<std::string, ChangeKind> jobs;
      wait_until_offered(*rig.queue, jobs, marks);  // what writing them stirred up
      jobs.clear();
      ASSERT_EQ(::chmod(place.c_str(), 0300), 0);
      ASSERT_TRUE(wait_for_line(log, "WARN [watcher] " + place + " cannot be read"));

      for (const std::string& file : c.files)
        ASSERT_TRUE(std::filesystem::remove(place + "/" + file)) << file;
      if (std::filesystem::exists(place + "/sub")) {
        ASSERT_TRUE(std::filesystem::remove(place + "/sub"));
      }
      ASSERT_EQ(::rmdir(place.c_str()), 0) << std::strerror(errno);
      EXPECT_TRUE(wait_for_line(
          log, "INFO [watcher] " + place + " is no longer there; its stored files are removed"));
      EXPECT_TRUE(
          wait_for_jobs(*rig.queue, jobs, [&](const auto& j) { return j.size() >= expected.size(); }));
      wait_until_offered(*rig.queue, jobs, marks);
      EXPECT_EQ(jobs, expected);
      record_as_the_workers_do(rig, jobs, dir);
      EXPECT_EQ(log.count(place + " is no longer there"), 1u);
    }
    EXPECT_TRUE(rig.record(folder + "/beside.txt"));
    watcher.stop();
  });
}

// A closed folder exchanged at once for a link to a readable folder outside every monitored
// folder: the link is not the folder coming back. The closed folder's stored files go, as when it
// is deleted, and nothing of the folder the link leads to is watched or offered.
TEST_F(WatcherUnreadable, AClosedFolderExchangedForALinkIsNeverFollowed) {
  MF_EXPECT_AS_ORDINARY_USER({
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    const std::string place = folder + "/r7";
    std::map<std::string, ChangeKind> expected;
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) {
      write_text_file(place + name, kText + name);
      rig.store_as_on_disk(place + name, dir);
      expected[place + name] = ChangeKind::Removed;
    }
    const std::string outside = (rig.tmp / "outside").string();
    write_text_file(outside + "/x.txt", kText + " x");
    write_text_file(outside + "/sub/y.txt", kText + " y");
    const std::string swap = (rig.tmp / "swap").string();
    std::filesystem::create_directories(swap);
    std::filesystem::create_directory_symlink(outside, swap + "/r7");
    const test::ModeRestored restored(swap + "/r7");  // where the closed folder goes
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));

    // Closed to listing, so that this user can move it to another folder (its ".." changes).
    ASSERT_EQ(::chmod(place.c_str(), 0300), 0);
    ASSERT_TRUE(wait_for_line(log, unreadable_line(place)));
    std::map<std::string, ChangeKind> jobs;
    wait_until_offered(*rig.queue, jobs, marks);
    jobs.clear();

    ASSERT_EQ(::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, (swap + "/r7").c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    EXPECT_TRUE(
        wait_for_line(log, "INFO [watcher] " + place + " is no longer there; its stored files are removed"));
    EXPECT_TRUE(wait_for_jobs(*rig.queue, jobs, [&](const auto& j) { return j.size() >= expected.size(); }));
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_EQ(jobs, expected);
    record_as_the_workers_do(rig, jobs, dir);

    // Nothing through the link is watched.
    jobs.clear();
    write_text_file(outside + "/later.txt", kText + " later");
    write_text_file(outside + "/sub/later.txt", kText + " later");
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_TRUE(jobs.empty()) << jobs.begin()->first << " was offered through the link";
    EXPECT_FALSE(log.contains(place + " can be read now"));
    watcher.stop();
  });
}

// Drives unplugged inside a monitored folder, in a mount namespace of the test's own: what stands
// at their places meanwhile (the folder a drive was mounted on, removed or made again, or nothing
// at all below a drive that is away) is no reason to drop their stored files. Back unchanged,
// nothing of them is offered again. The drives are ext2 images on loop devices (the same drive each
// time it is mounted).
class WatcherDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = own_mounts(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Unmounts `drive` from `where`; why the test cannot go on, or nothing once its file system went
// (so that the watches on it heard of it).
std::string unplug(test::LoopDrive& drive, const std::string& where) {
  bool went = false;
  if (!drive.unmount(where, &went)) return std::string("the unmount failed: ") + std::strerror(errno);
  if (!went) return "the drive stayed in use elsewhere after its unmount, so it never went";
  return {};
}

// Scans that found every stored file of `folder` unchanged and removed none.
std::string unchanged_scan(const std::string& folder, int files) {
  return "INFO [watcher] scan of " + folder + ": 0 enqueued, " + std::to_string(files) +
         " skipped, 0 deleted";
}

// Checks that `place` in the monitored `folder` is watched again, and that the scan that follows
// found its `files` stored files unchanged, so that nothing of it is offered again.
void expect_back_unchanged(const test::LogRecorder& log, JobQueue& queue, const std::string& place,
                           const std::string& folder, int files, const std::string& marks) {
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + place + " is back; watching it again"));
  EXPECT_TRUE(wait_for_line(log, unchanged_scan(folder, files)));
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(queue, jobs, marks);
  EXPECT_TRUE(jobs.empty()) << jobs.begin()->first << " was offered again";
}

// A drive mounted on a drive, unplugged first and then the outer one (a drive inside a monitored
// folder), or both at once, the outer one first (the monitored folder's own drive detached with the
// inner one on it, whose unmount comes once the file held open on it is closed).
class WatcherDriveOnADrive : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string why = own_mounts(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(WatcherDriveOnADrive, BothKeepTheirFilesWhileAway) {
  const bool at_once = GetParam();
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  auto [marks, marks_dir] = rig.add_folder("marks");
  const std::string outer = at_once ? folder : folder + "/outer";
  const std::string inner = outer + "/inner";
  std::filesystem::create_directories(outer);
  test::LoopDrive outer_drive(rig.tmp / "outer.img");
  test::LoopDrive inner_drive(rig.tmp / "inner.img");
  if (!outer_drive.ok() || !inner_drive.ok())
    GTEST_SKIP() << "no loop drive here: " << outer_drive.error() << inner_drive.error();
  ASSERT_TRUE(outer_drive.mount(outer)) << std::strerror(errno);
  std::filesystem::create_directories(inner);
  ASSERT_TRUE(inner_drive.mount(inner)) << std::strerror(errno);
  for (const std::string& file : {outer + "/o.txt", inner + "/i.txt", inner + "/sub/s.txt"}) {
    write_text_file(file, kText + file);
    rig.store_as_on_disk(file, dir);
  }
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder, marks}));

  if (at_once) {
    const int held = ::open((inner + "/i.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    watcher.pause_reading(true);
    ASSERT_EQ(::umount2(outer.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ::close(held);
    watcher.pause_reading(false);
  }
  for (auto [drive, where] : {std::pair{&inner_drive, inner}, std::pair{&outer_drive, outer}}) {
    if (!at_once) {
      if (const std::string why = unplug(*drive, where); !why.empty()) GTEST_SKIP() << why;
    }
    ASSERT_TRUE(wait_for_line(
        log, "WARN [watcher] " + where + " is gone; its stored files are kept until it is back"));
  }
  // Nothing stands at the inner drive's place now. A mode change of the folder the outer drive was
  // mounted on asks at once what became of the places at and below it.
  if (!at_once) {
    ASSERT_EQ(::chmod(outer.c_str(), 0750), 0);
  }
  std::map<std::string, ChangeKind> jobs;
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_TRUE(jobs.empty()) << jobs.begin()->first << " was offered while its drive was away";
  EXPECT_FALSE(log.contains("is no longer there"));

  ASSERT_TRUE(outer_drive.mount(outer)) << std::strerror(errno);
  EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + outer + " is back; watching it again"));
  ASSERT_TRUE(inner_drive.mount(inner)) << std::strerror(errno);
  expect_back_unchanged(log, *rig.queue, inner, folder, 3, marks);

  // Both watched again.
  write_text_file(inner + "/sub/z.txt", kText + " z");
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{inner + "/sub/z.txt", ChangeKind::Modified}}));
  EXPECT_FALSE(log.contains("is no longer there"));
  watcher.stop();
}

INSTANTIATE_TEST_SUITE_P(Unplugged, WatcherDriveOnADrive, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AtOnce" : "InnerThenOuter";
                         });

// As a desktop's automounter does: the folder a drive was mounted on is removed when it is
// unplugged, and made again when it is plugged in.
TEST_F(WatcherDrives, ADriveWhoseMountPointIsRemovedAndMadeAgainKeepsItsFiles) {
  test::LogRecorder log;
  PipelineRig rig;
  auto [folder, dir] = rig.add_folder("docs");
  auto [marks, marks_dir] = rig.add_folder("marks");
  const std::string point = folder + "/auto";
  std::filesystem::create_directories(point);
  test::LoopDrive drive(rig.tmp / "drive.img");
  if (!drive.ok()) GTEST_SKIP() << "no loop drive here: " << drive.error();
  ASSERT_TRUE(drive.mount(point)) << std::strerror(errno);
  for (const char* name : {"/x.txt", "/sub/y.txt"}) {
    write_text_file(point + name, kText + name);
    rig.store_as_on_disk(point + name, dir);
  }
  WatcherHandle watcher(rig.gate);
  ASSERT_OK(watcher.start({folder, marks}));

  if (const std::string why = unplug(drive, point); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(
      wait_for_line(log, "WARN [watcher] " + point + " is gone; its stored files are kept until it is back"));
  std::map<std::string, ChangeKind> jobs;
  for (const auto& step : std::vector<std::function<int()>>{[&] { return ::rmdir(point.c_str()); },
                                                            [&] { return ::mkdir(point.c_str(), 0755); }}) {
    ASSERT_EQ(step(), 0) << std::strerror(errno);
    wait_until_offered(*rig.queue, jobs, marks);
    EXPECT_TRUE(jobs.empty()) << jobs.begin()->first << " was offered while its drive was away";
  }
  EXPECT_FALSE(log.contains(point + " is back"));
  EXPECT_FALSE(log.contains("is no longer there"));

  ASSERT_TRUE(drive.mount(point)) << std::strerror(errno);
  expect_back_unchanged(log, *rig.queue, point, folder, 2, marks);
  write_text_file(point + "/z.txt", kText + " z");
  wait_until_offered(*rig.queue, jobs, marks);
  EXPECT_EQ(jobs, (std::map<std::string, ChangeKind>{{point + "/z.txt", ChangeKind::Modified}}));
  watcher.stop();
}

// A folder closed to the watcher's user, on a drive inside a monitored folder, while the drive is
// unplugged and plugged back: its stored files stay, and once it can be read nothing of it is
// offered again. The drive is mounted and unmounted by a process that stays root; the watcher runs
// as an ordinary user, who owns the drive's files.
TEST_F(WatcherDrives, AClosedFolderOnADriveKeepsItsFilesWhileTheDriveIsAway) {
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir root_only;
  test::LoopDrive drive(root_only / "drive.img", 4 << 20, static_cast<int>(test::kOrdinaryUser));
  if (!drive.ok()) GTEST_SKIP() << "no loop drive here: " << drive.error();
  // Why the child could not go on, when it could not.
  const std::string skipped = (root_only / "skipped").string();
  std::filesystem::create_directories(skipped);
  ASSERT_EQ(::chmod(skipped.c_str(), 0777), 0);
  MF_EXPECT_IN_CHILD({
    enum { kMount, kUnmount };
    test::RootHands hands({[&](const std::string& where) { return drive.mount(where); },
                           [&](const std::string& where) {
                             const std::string why = unplug(drive, where);
                             if (!why.empty()) write_text_file(skipped + "/why", why);
                             return why.empty();
                           }});
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(test::become_ordinary_user()) << "cannot drop root";
    test::LogRecorder log;
    PipelineRig rig;
    auto [folder, dir] = rig.add_folder("docs");
    auto [marks, marks_dir] = rig.add_folder("marks");
    const std::string point = folder + "/drive";
    const std::string closed = point + "/closed";
    std::filesystem::create_directories(point);
    ASSERT_TRUE(hands(kMount, point)) << std::strerror(errno);
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) {
      write_text_file(closed + name, kText + name);
      rig.store_as_on_disk(closed + name, dir);
    }
    const test::ModeRestored restored(closed);
    WatcherHandle watcher(rig.gate);
    ASSERT_OK(watcher.start({folder, marks}));

    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    ASSERT_TRUE(wait_for_line(log, unreadable_line(closed)));
    if (!hands(kUnmount, point)) return;  // the parent says why
    ASSERT_TRUE(wait_for_line(
        log, "WARN [watcher] " + point + " is gone; its stored files are kept until it is back"));
    // Nothing stands at the closed folder's place now: the folder the drive was mounted on shows.
    // A mode change of it asks at once what became of the places at and below it.
    ASSERT_EQ(::chmod(point.c_str(), 0750), 0);
    expect_nothing_offered(*rig.queue, marks);

    ASSERT_TRUE(hands(kMount, point)) << std::strerror(errno);
    EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + point + " is back; watching it again"));
    EXPECT_TRUE(wait_for_line(log, unchanged_scan(folder, 0)));
    expect_nothing_offered(*rig.queue, marks);

    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    EXPECT_TRUE(wait_for_line(log, "INFO [watcher] " + closed + " can be read now; watching it"));
    EXPECT_TRUE(wait_for_line(log, unchanged_scan(folder, 3)));
    expect_nothing_offered(*rig.queue, marks);
    EXPECT_FALSE(log.contains("is no longer there"));
    EXPECT_EQ(log.count(closed + " cannot be read"), 1u);
    watcher.stop();
    ASSERT_TRUE(hands(kUnmount, point)) << std::strerror(errno);
  });
  if (std::filesystem::exists(skipped + "/why")) GTEST_SKIP() << test::read_bytes(skipped + "/why");
}

}  // namespace
}  // namespace mf
