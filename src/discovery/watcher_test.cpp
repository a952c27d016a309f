#include "discovery/watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/support/log_recorder.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/result_assert.h"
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

  auto only_missing = watcher.start({missing});
  ASSERT_FALSE(only_missing);
  EXPECT_EQ(only_missing.error(), "No folders could be watched");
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

}  // namespace
}  // namespace mf
