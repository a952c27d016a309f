#include "discovery/places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

const FolderId kCovered{1, 10};    // what a drive covered: its empty mount point
const FolderId kMadeAgain{1, 11};  // a folder made again where the drive was mounted
const FolderId kDrive{2, 2};       // the root of a drive
const FolderId kAnother{1, 12};    // another folder, with something in it

Place away_place(std::string path, std::string root, AwayWhy why, std::optional<FolderId> folder) {
  Place place;
  place.path = std::move(path);
  place.root = std::move(root);
  place.why = why;
  place.folder = folder;
  return place;
}

Place watched_place(std::string path, std::string root, FolderId folder, bool mount_root) {
  Place place;
  place.path = std::move(path);
  place.root = std::move(root);
  place.watched = true;
  place.folder = folder;
  place.mount_root = mount_root;
  return place;
}

Standing nothing(int error) {
  Standing now;
  now.error = error;
  return now;
}

Standing folder(FolderId id, bool readable = true, bool empty = false, bool mount_root = false) {
  Standing now;
  now.folder = id;
  now.readable = readable;
  now.empty = empty;
  now.mount_root = mount_root;
  if (!readable) now.error = EACCES;
  return now;
}

// A place that went with its drive waits for its drive, whatever becomes of the folder it was
// mounted on; a closed folder deleted, or a link put in its place, loses its files; a place whose
// monitored folder cannot be opened is not judged.
TEST(PlacesDecide, WhatBecomesOfAPlaceWithWhatStandsThere) {
  const std::string m = "/m";
  const std::string drive = "/m/drive";
  struct Case {
    const char* name;
    Place place;
    Standing now;
    Cue cue;
    Verdict verdict;
    AwayWhy why = AwayWhy::Gone;  // for Goes
  };
  Standing unreached = nothing(ENOENT);
  unreached.reached = false;
  const Case cases[] = {
      {"a drive's place, its mount point removed", away_place(drive, m, AwayWhy::Unplugged, kCovered),
       nothing(ENOENT), Cue::Look, Verdict::Stays},
      {"a drive's place, a link where its mount point was",
       away_place(drive, m, AwayWhy::Unplugged, kCovered), nothing(ENOTDIR), Cue::Look, Verdict::Stays},
      {"a drive's place, its mount point left", away_place(drive, m, AwayWhy::Unplugged, kCovered),
       folder(kCovered, true, true), Cue::Look, Verdict::Stays},
      {"a drive's place, its mount point made again empty",
       away_place(drive, m, AwayWhy::Unplugged, kCovered), folder(kMadeAgain, true, true), Cue::Look,
       Verdict::Stays},
      {"a drive's place, its mount point made again closed",
       away_place(drive, m, AwayWhy::Unplugged, kCovered), folder(kMadeAgain, false), Cue::Look,
       Verdict::Stays},
      {"a drive's place, the drive mounted again", away_place(drive, m, AwayWhy::Unplugged, kCovered),
       folder(kDrive, true, false, true), Cue::Mounted, Verdict::Returns},
      {"a drive's place, another folder holding files", away_place(drive, m, AwayWhy::Unplugged, kCovered),
       folder(kAnother), Cue::Look, Verdict::Returns},
      {"a monitored drive, its mount point made again empty", away_place(m, m, AwayWhy::Unplugged, kCovered),
       folder(kMadeAgain, true, true), Cue::Look, Verdict::Stays},
      {"a monitored folder deleted, made again empty", away_place(m, m, AwayWhy::Gone, kCovered),
       folder(kMadeAgain, true, true), Cue::Look, Verdict::Returns},
      {"a closed folder deleted", away_place("/m/closed", m, AwayWhy::Unreadable, kAnother), nothing(ENOENT),
       Cue::Look, Verdict::Dropped},
      {"a closed folder, a link in its place", away_place("/m/closed", m, AwayWhy::Unreadable, kAnother),
       nothing(ENOTDIR), Cue::Look, Verdict::Dropped},
      {"a folder deleted", away_place("/m/sub", m, AwayWhy::Gone, kAnother), nothing(ENOENT), Cue::Look,
       Verdict::Dropped},
      {"a closed folder whose monitored folder cannot be opened",
       away_place("/m/closed", m, AwayWhy::Unreadable, kAnother), unreached, Cue::Look, Verdict::Stays},
      {"a watched drive unmounted, its mount point showing", watched_place(drive, m, kDrive, true),
       folder(kCovered, true, true), Cue::LostUnmount, Verdict::Goes, AwayWhy::Unplugged},
      {"a watched drive unmounted with its mount point", watched_place(drive, m, kDrive, true),
       nothing(ENOENT), Cue::LostUnmount, Verdict::Goes, AwayWhy::Unplugged},
      {"a watched drive seen gone by a look", watched_place(drive, m, kDrive, true), nothing(ENOENT),
       Cue::Look, Verdict::Goes, AwayWhy::Unplugged},
      {"a watched drive, the mount table says unmounted", watched_place(drive, m, kDrive, true),
       folder(kCovered, true, true), Cue::Unmounted, Verdict::Goes, AwayWhy::Unplugged},
      {"a watched folder deleted", watched_place("/m/sub", m, kAnother, false), nothing(ENOENT), Cue::Look,
       Verdict::Goes, AwayWhy::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision decision = decide(c.place, c.now, c.cue);
    EXPECT_EQ(decision.verdict, c.verdict);
    if (c.verdict == Verdict::Goes) {
      EXPECT_EQ(decision.why, c.why);
    }
  }
}

// A monitored folder named as a link is the folder it leads to; a place inside one is reached
// without following a link, so a link at it or on the way to it is nothing there.
TEST(PlacesStanding, LinksAreFollowedOnlyForTheMonitoredFolder) {
  test::TempDir tmp;
  const std::string outside = (tmp / "outside").string();
  const std::string real = (tmp / "real").string();
  std::filesystem::create_directories(outside + "/sub");
  std::filesystem::create_directories(real + "/inner");
  std::filesystem::create_directories(real + "/empty");
  test::write_bytes(outside + "/sub/x.txt", "x");
  test::write_bytes(real + "/inner/x.txt", "x");
  const std::string root = (tmp / "chosen").string();
  std::filesystem::create_directory_symlink(real, root);
  std::filesystem::create_directory_symlink(outside, real + "/link");

  const Standing chosen = standing_at(root, root);
  ASSERT_TRUE(chosen.folder);
  EXPECT_TRUE(chosen.readable);
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(*chosen.folder, (FolderId{info.st_dev, info.st_ino}));

  const Standing inner = standing_at(root + "/inner", root, true);
  EXPECT_TRUE(inner.folder);
  EXPECT_TRUE(inner.readable);
  EXPECT_FALSE(inner.empty);
  EXPECT_FALSE(inner.mount_root);
  EXPECT_TRUE(standing_at(root + "/empty", root, true).empty);
  EXPECT_FALSE(standing_at(root + "/empty", root).empty) << "looked into only when asked";

  for (const std::string& through : {root + "/link", root + "/link/sub"}) {
    SCOPED_TRACE(through);
    const Standing now = standing_at(through, root);
    EXPECT_FALSE(now.folder);
    EXPECT_EQ(now.error, ENOTDIR);
    EXPECT_TRUE(now.reached);
  }
  const Standing missing = standing_at(root + "/missing", root);
  EXPECT_FALSE(missing.folder);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_TRUE(missing.reached);

  const std::string gone = (tmp / "gone").string();
  const Standing unreached = standing_at(gone + "/inner", gone);
  EXPECT_FALSE(unreached.folder);
  EXPECT_FALSE(unreached.reached);
}

// The watcher's side, as calls noted.
class NotedWatching : public Watching {
 public:
  int watch(const Place& place, const std::optional<FolderId>& expected, std::optional<FolderId>& found,
            int& error) override {
    watched.push_back(place.path);
    found = expected;
    error = 0;
    return next_wd++;
  }
  void unwatch(const std::string&, bool) override {}
  std::vector<std::string> drives_below(const std::string&) override { return {}; }
  void scan(const std::string& root) override { scanned.push_back(root); }
  void stored_files_gone(const std::string& path) override { gone.push_back(path); }
  void away_changed(std::vector<std::string> now_away) override { away = std::move(now_away); }

  std::vector<std::string> watched;
  std::vector<std::string> scanned;
  std::vector<std::string> gone;
  std::vector<std::string> away;
  int next_wd = 1;
};

// A place kept below a drive that went is set aside with it: nothing there is not taken for its
// deletion while the drive is away, and once the drive is back the place is asked again.
TEST(Places, APlaceBelowAnAwayOneIsSetAsideUntilThatOneIsBack) {
  test::LogRecorder log;
  test::TempDir tmp;
  const std::string m = (tmp / "m").string();
  const std::string drive = m + "/drive";
  const std::string closed = drive + "/closed";
  std::filesystem::create_directories(closed);
  NotedWatching watching;
  Places places(watching);
  ASSERT_TRUE(places.start({m}));
  places.unreadable_inside(closed, EACCES);

  // The drive goes, taking the closed folder and its own mount point with it.
  struct stat info {};
  ASSERT_EQ(::stat(drive.c_str(), &info), 0);
  std::filesystem::remove_all(drive);
  EXPECT_TRUE(places.ask_inside(drive, Cue::LostUnmount, FolderId{info.st_dev, info.st_ino}));
  EXPECT_EQ(watching.away, (std::vector<std::string>{closed, drive}));
  places.look();
  EXPECT_FALSE(places.look_at(m + "/other"));
  places.look_at(drive);
  EXPECT_TRUE(watching.gone.empty()) << watching.gone.front() << " was taken for deleted";
  EXPECT_EQ(watching.away, (std::vector<std::string>{closed, drive}));
  EXPECT_FALSE(log.contains("is no longer there"));

  // Back (a folder holding something), the drive is watched and the closed folder asked again:
  // readable now (the test runs as root, or it was opened meanwhile), it is watched too.
  std::filesystem::create_directories(closed);
  test::write_bytes(closed + "/a.txt", "a");
  places.look();
  EXPECT_EQ(watching.watched, (std::vector<std::string>{m, drive, closed}));
  EXPECT_TRUE(watching.away.empty());
  EXPECT_TRUE(watching.gone.empty());
}

}  // namespace
}  // namespace mf
