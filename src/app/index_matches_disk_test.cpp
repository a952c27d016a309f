// Once the disk is quiet and the queue is empty, the file database and the stores hold exactly the
// files on disk, each with its latest content: each case runs the real pipeline (start-up sync and
// scan, the watcher, four workers) against the real document service, makes its change, lets the
// pipeline settle and ends with one "index equals disk" check. Races are set up with a service
// that holds chosen files on cue and a watcher whose reading can be paused, never with sleeps.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "app/folder_update.h"
#include "discovery/startup.h"
#include "discovery/watcher.h"
#include "pipeline/resend.h"
#include "tests/support/direct_service.h"
#include "tests/support/fat_drive.h"
#include "tests/support/holding_service.h"
#include "tests/support/index_check.h"
#include "tests/support/log_recorder.h"
#include "tests/support/loop_drive.h"
#include "tests/support/pipeline_rig.h"
#include "tests/support/raw_db.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/small_fs.h"
#include "tests/support/time_budget.h"
#include "utils/settings.h"

namespace mf {
namespace {

using namespace std::chrono_literals;
using test::write_text_file;

// Sets the modification time of `file` to `seconds` and `nanoseconds` past the epoch.
void set_mtime_ns(const std::string& file, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class IndexMatchesDisk : public ::testing::Test {
 public:  // the cases of the table reach it
  test::LogRecorder log;
  test::PipelineRig rig;
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::HoldingService> service = std::make_shared<test::HoldingService>();
  std::shared_ptr<test::DirectService> corvane;
  std::string folder;                // the first monitored folder
  std::vector<std::string> folders;  // the monitored folders the final check compares
  int sentinels = 0;
  std::uint64_t time_outs = 0;  // calls a case let time out
  // The time of all the waits of one case together, well inside its time-out of 600 s.
  const test::TimeBudget budget{480s};
  // Files a busy store or a slow reply stopped are sent again, as in the program.
  std::unique_ptr<Resender> resender;
  std::vector<std::unique_ptr<test::SmallFs>> drives;  // unmounted when the case ends
  std::unique_ptr<test::LoopDrive> same_drive;         // unmounted and let go when the case ends
  std::unique_ptr<test::FatDrive> fat_drive;           // unmounted when the case ends

  void SetUp() override {
    rig.use_service(service);
    state = rig.app_state();
    folder = (rig.tmp / "docs").string();
    std::filesystem::create_directories(folder);
    folders = {folder};
    std::filesystem::create_directories(rig.tmp / "work");
    corvane =
        std::make_shared<test::DirectService>(CORVANE_BIN, rig.data_dir, rig.tmp / "work", MF_FIXTURE_DIR);
    service->set_target(corvane);
    resender = std::make_unique<Resender>(rig.processor, rig.gate);
  }

  void TearDown() override {
    service->release_all();  // a case that failed may have left a file held
    if (auto running = watcher()) running->pause_reading(false);
    stop();
    drives.clear();
    same_drive.reset();
    fat_drive.reset();
  }

  std::shared_ptr<WatcherHandle> watcher() {
    auto slot = state->watcher->lock();
    return *slot ? **slot : nullptr;
  }

  // Start-up as the program does it: folder sync and watcher, workers, start-up scan; then waits
  // until everything found is done.
  void start() {
    StoredSettings settings = load_settings(rig.data_dir);
    settings.monitored_folders = folders;
    ASSERT_TRUE(save_settings(rig.data_dir, settings));
    sync_directories_at_startup(*state, rig.data_dir);
    rig.pool->spawn_workers();
    auto app = test::RecordingApp::make();
    startup_scan_all(*app, *state, rig.data_dir);
    ASSERT_TRUE(rig.wait_idle(budget.left(120s)));
  }

  // The program stops: the watcher and the workers end.
  void stop() {
    if (auto running = watcher()) running->stop();
    rig.pool->stop_workers();
  }

  // Waits until the call for `path` timed out while its request goes on (held by the service) and
  // the processor waits for its reply.
  void wait_timed_out(const std::string& path) {
    ++time_outs;  // each counts as a failed job
    ASSERT_TRUE(service->wait_held(path, budget.left(60s)));
    ASSERT_TRUE(test::wait_until_true([&] { return rig.processor->waiting().files > 0; }, budget.left(60s)));
  }

  // Waits until the service's late reply for `path`, which stored a vector after the file left the
  // index, was settled by removing that vector.
  void wait_late_write_undone(const std::string& path) {
    ASSERT_TRUE(test::wait_until_true(
        [&] {
          return log.contains("[processor] late reply for " + path +
                              ": the file left the index meanwhile; its vector is removed");
        },
        budget.left(60s)));
  }

  // Waits until the log holds `count` lines with `text`.
  void wait_log(const std::string& text, std::size_t count = 1) {
    ASSERT_TRUE(test::wait_until_true([&] { return log.count(text) >= count; }, budget.left(60s)))
        << log.count(text) << " lines with: " << text;
  }

  // A monitored folder beside the first one (before it in the list, so that the sentinels still go
  // into the first one's folder).
  std::string monitor(const std::string& name) {
    const std::string path = (rig.tmp / name).string();
    folders.insert(folders.begin(), path);
    return path;
  }

  // Mounts a new tmpfs on `where` (the program sees a drive mounted there); skips the test when
  // this machine refuses to mount.
  void mount_drive(const std::string& where) {
    drives.push_back(std::make_unique<test::SmallFs>(where, 8 << 20));
    if (!drives.back()->ok()) GTEST_SKIP() << "cannot mount a tmpfs here (" << drives.back()->error() << ")";
  }

  // Mounts on `where` a drive that is the same drive each time it is mounted again, holding
  // `files`; skips the test when this machine has no loop devices or refuses to mount.
  void mount_same_drive(const std::string& where, const std::vector<std::string>& files) {
    same_drive = std::make_unique<test::LoopDrive>(rig.tmp / "same-drive.img");
    if (!same_drive->ok()) GTEST_SKIP() << "no loop drive here: " << same_drive->error();
    if (!same_drive->mount(where)) GTEST_SKIP() << "cannot mount a loop drive here: " << std::strerror(errno);
    for (const std::string& name : files) write_text_file(where + "/" + name, "on the drive: " + name);
  }

  // Mounts on `where` a FAT drive (a file system that ignores the case of names) holding `files`,
  // written through a first mount elsewhere; skips the test when this machine cannot mount one.
  void mount_fat_drive(const std::string& where, const std::vector<std::string>& files) {
    fat_drive = std::make_unique<test::FatDrive>(rig.tmp / "fat-drive.img");
    if (!fat_drive->ok()) GTEST_SKIP() << "no FAT drive here: " << fat_drive->error();
    const std::string filling = (rig.tmp / "filling").string();
    std::filesystem::create_directories(filling);
    if (!fat_drive->mount(filling))
      GTEST_SKIP() << "cannot mount a FAT drive through FUSE here: " << fat_drive->error();
    for (const std::string& name : files) write_text_file(filling + "/" + name, "on the FAT drive: " + name);
    ASSERT_TRUE(fat_drive->unmount(filling)) << std::strerror(errno);
    ASSERT_TRUE(fat_drive->mount(where)) << fat_drive->error();
  }

  // With the watcher's reading held, the same drive is unmounted from `where` and mounted there
  // again, then changed through a second place it is mounted on for a moment (what nothing
  // watches yet); then the watcher reads again.
  void remount_same_drive_unseen(const std::string& where) {
    auto running = watcher();
    ASSERT_TRUE(running);
    running->pause_reading(true);
    bool went = false;
    ASSERT_TRUE(same_drive->unmount(where, &went)) << std::strerror(errno);
    if (!went) {
      running->pause_reading(false);
      GTEST_SKIP() << "the drive stayed in use elsewhere after its unmount, so it never went";
    }
    ASSERT_TRUE(same_drive->mount(where)) << std::strerror(errno);
    const std::string elsewhere = (rig.tmp / "elsewhere").string();
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(same_drive->mount(elsewhere)) << std::strerror(errno);
    std::filesystem::remove(elsewhere + "/x.txt");
    write_text_file(elsewhere + "/y.txt", "on the drive: y, changed while nothing watched it");
    write_text_file(elsewhere + "/sub/w.txt", "on the drive: w, added while nothing watched it");
    ASSERT_TRUE(same_drive->unmount(elsewhere)) << std::strerror(errno);
    running->pause_reading(false);
    wait_log("INFO [watcher] " + where + " is back; watching it again");
  }

  // Waits until the file database holds no record of `path`.
  void wait_record_gone(const std::string& path) {
    ASSERT_TRUE(test::wait_until_true([&] { return !rig.record(path); }, budget.left(60s))) << path;
  }

  // Waits until the gate has queued `count` more jobs than `before`.
  void wait_enqueued(std::uint64_t before, std::uint64_t count) {
    ASSERT_TRUE(
        test::wait_until_true([&] { return rig.gate->enqueued.load() >= before + count; }, budget.left(60s)));
  }

  // Waits until every change made so far went through the watcher and the workers: a first
  // sentinel file is indexed once every earlier notification was offered (they are older), a
  // second once the feeder cycle that offered them has ended; then the pipeline goes idle.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      const std::string sentinel = folders.back() + "/sentinel-" + std::to_string(++sentinels) + ".txt";
      write_text_file(sentinel, "sentinel file number " + std::to_string(sentinels));
      ASSERT_TRUE(test::wait_until_true(
          [&] {
            auto record = rig.record(sentinel);
            return record && record->status == FileStatus::Processed;
          },
          budget.left(120s)))
          << sentinel;
    }
    ASSERT_TRUE(rig.wait_idle(budget.left(120s)));
    // A file a busy store or a slow reply stopped waits for its next try: settled once none waits.
    ASSERT_TRUE(test::wait_until_true(
        [&] { return rig.processor->waiting().files == 0 && rig.status->is_idle(); }, budget.left(120s)))
        << rig.processor->waiting().files << " files wait to be sent again";
  }
};

// The paths of the vectors in the document store; a store that cannot be read fails the test.
std::set<std::string> doc_vector_paths(const std::filesystem::path& data_dir) {
  std::set<std::string> paths;
  const auto store = data_dir / "Embeddings/doc_embedding/embeddings.db";
  const auto rows = test::index_check_detail::read_rows(store, "SELECT fullPath FROM items");
  if (!rows) {
    ADD_FAILURE() << "the document store cannot be read: " << store;
    return paths;
  }
  for (const auto& row : *rows) paths.insert(row[0].value_or(""));
  return paths;
}

// How many of `files` still have a vector in the document store.
std::size_t vectors_left(const std::filesystem::path& data_dir, const std::vector<std::string>& files) {
  const std::set<std::string> stored = doc_vector_paths(data_dir);
  return static_cast<std::size_t>(std::count_if(
      files.begin(), files.end(), [&](const std::string& file) { return stored.contains(file); }));
}

// Waits until none of `files` has a vector in the document store (a healing pass may wait for its
// retry).
::testing::AssertionResult vectors_go(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& files,
                                      std::chrono::milliseconds timeout) {
  if (test::wait_until_true([&] { return vectors_left(data_dir, files) == 0; }, timeout))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << vectors_left(data_dir, files) << " of " << files.size() << " vectors left";
}

// A connection holding the document store under a write transaction until it ends one.
std::unique_ptr<test::RawDb> hold_doc_store(const std::filesystem::path& data_dir) {
  auto holder = std::make_unique<test::RawDb>(data_dir / "Embeddings/doc_embedding/embeddings.db");
  holder->exec("BEGIN IMMEDIATE");
  return holder;
}

// One change to a folder whose files are indexed.
struct Case {
  std::string name;
  std::function<void(IndexMatchesDisk&)> before;  // files in place before the program starts
  std::function<void(IndexMatchesDisk&)> change;  // made once they are indexed
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class IndexMatchesDiskCases : public IndexMatchesDisk, public ::testing::WithParamInterface<Case> {};

TEST_P(IndexMatchesDiskCases, AfterTheChange) {
  if (GetParam().before) GetParam().before(*this);
  if (IsSkipped() || HasFatalFailure()) return;
  start();
  ASSERT_TRUE(test::index_equals_disk(rig.data_dir, folders));
  GetParam().change(*this);
  if (IsSkipped() || HasFatalFailure()) return;
  settle();
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
  EXPECT_EQ(rig.pool->failed.load(), time_outs);
}

const std::string kLongText = "a long document about the tides, the moon and the harbour of the old town";

const Case kCases[] = {
    {"DeletedAndWrittenAgainWhileItsFirstVersionIsRead", nullptr,
     [](IndexMatchesDisk& t) {
       // The first version is held on its way to the service; meanwhile the file is deleted and
       // written again, and the two later jobs for the path queue up behind it.
       const std::string path = t.folder + "/moving.txt";
       t.service->hold(path);
       write_text_file(path, kLongText + "\n" + std::string(20000, 'x'));
       ASSERT_TRUE(t.service->wait_held(path, t.budget.left(60s)));
       const auto before = t.rig.gate->enqueued.load();
       std::filesystem::remove(path);
       t.wait_enqueued(before, 1);
       write_text_file(path, "the second version, one short line");
       t.wait_enqueued(before, 2);
       t.service->release(path);
     }},
    {"EditedTwiceWithinOneSecond",
     [](IndexMatchesDisk& t) {
       write_text_file(t.folder + "/same.txt", "version one of a note about apples");
       set_mtime_ns(t.folder + "/same.txt", 1'700'000'000, 100'000'000);
     },
     [](IndexMatchesDisk& t) {
       // Same size, same whole second: only the nanoseconds (and the change time) tell.
       write_text_file(t.folder + "/same.txt", "version two of a note about pears!");
       set_mtime_ns(t.folder + "/same.txt", 1'700'000'000, 900'000'000);
     }},
    {"ShrunkBelowTheSmallestSize",
     [](IndexMatchesDisk& t) { write_text_file(t.folder + "/shrinks.txt", kLongText); },
     [](IndexMatchesDisk& t) { write_text_file(t.folder + "/shrinks.txt", "tiny"); }},
    {"ShrunkBelowTheSmallestSizeWhileTheProgramWasStopped",
     [](IndexMatchesDisk& t) { write_text_file(t.folder + "/shrinks.txt", kLongText); },
     [](IndexMatchesDisk& t) {
       t.stop();
       write_text_file(t.folder + "/shrinks.txt", "tiny");
       t.start();
     }},
    {"AFolderWithLinksMovedIn", nullptr,
     [](IndexMatchesDisk& t) {
       const auto outside = t.rig.tmp / "outside";
       write_text_file(outside / "target.txt", "a file outside the monitored folder, reached by a link");
       write_text_file(outside / "moving/plain.txt", "a plain file inside the folder that moves in");
       write_text_file(outside / "elsewhere/behind.txt", "a file behind a link to a folder, never entered");
       std::filesystem::create_symlink(outside / "target.txt", outside / "moving/link.txt");
       std::filesystem::create_directory_symlink(outside / "elsewhere", outside / "moving/folder-link");
       std::filesystem::rename(outside / "moving", t.folder + "/moved");
     }},
    {"AFolderRemovedWhileItsFilesAreRead",
     [](IndexMatchesDisk& t) {
       const std::string other = (t.rig.tmp / "other").string();
       t.folders = {t.folder, other};
       write_text_file(t.folder + "/a1.txt", "the first file of the folder that is removed");
       write_text_file(t.folder + "/a2.txt", "the second file of the folder that is removed");
       write_text_file(other + "/b1.txt", "a file of the folder that stays");
     },
     [](IndexMatchesDisk& t) {
       // The service reads a file of the folder only after the folder was removed and its vectors
       // pruned: it was past the service's own cancellation test (no cancel reaches it here).
       const std::string late = t.folder + "/late.txt";
       t.service->hold(late);
       write_text_file(late, "a file written just before its folder is removed");
       ASSERT_TRUE(t.service->wait_held(late, t.budget.left(60s)));
       const std::string other = t.folders.back();
       ASSERT_TRUE(sync_monitored_folders({other}, *t.state, t.rig.data_dir));
       t.folders = {other};
       t.service->release(late);
     }},
    {"AFolderDroppedFromTheSettingsWhileTheProgramWasStopped",
     [](IndexMatchesDisk& t) {
       const std::string other = (t.rig.tmp / "other").string();
       t.folders = {t.folder, other};
       for (int i = 0; i < 12; ++i)
         write_text_file(t.folder + "/dropped" + std::to_string(i) + ".txt",
                         "a file of the folder that leaves the settings, number " + std::to_string(i));
       write_text_file(other + "/kept.txt", "a file of the folder that stays");
     },
     [](IndexMatchesDisk& t) {
       t.stop();
       t.folders = {t.folders.back()};
       t.start();
     }},
    {"EmptiedBelowTheIndexedSizeAfterItsRequestTimedOut", nullptr,
     [](IndexMatchesDisk& t) {
       // The file's record and vector go while the service still has its request; the service reads
       // what is left and writes a vector after that, then answers late.
       const std::string path = t.folder + "/emptied.txt";
       t.service->time_out(path);
       write_text_file(path, kLongText);
       t.wait_timed_out(path);
       write_text_file(path, "tiny");
       t.wait_record_gone(path);
       t.service->release(path);
       t.wait_late_write_undone(path);
     }},
    {"ItsFolderDroppedAfterItsRequestTimedOut",
     [](IndexMatchesDisk& t) {
       const std::string other = (t.rig.tmp / "other").string();
       t.folders = {t.folder, other};
       write_text_file(t.folder + "/a1.txt", "a file of the folder that is dropped");
       write_text_file(other + "/b1.txt", "a file of the folder that stays");
     },
     [](IndexMatchesDisk& t) {
       // The folder's vectors are pruned while the service still has the request; its vector is
       // written after that.
       const std::string path = t.folder + "/late.txt";
       t.service->time_out(path);
       write_text_file(path, "a file whose reading outlives its time limit and its folder");
       t.wait_timed_out(path);
       const std::string other = t.folders.back();
       ASSERT_TRUE(sync_monitored_folders({other}, *t.state, t.rig.data_dir));
       t.folders = {other};
       t.service->release(path);
       t.wait_late_write_undone(path);
     }},
    {"ChangesLostInAWatcherOverflow",
     [](IndexMatchesDisk& t) {
       write_text_file(t.folder + "/kept.txt", "a file that stays as it is");
       write_text_file(t.folder + "/edited.txt", "a file that is edited while changes are lost");
       write_text_file(t.folder + "/deleted.txt", "a file that is deleted while changes are lost");
     },
     [](IndexMatchesDisk& t) {
       std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
       long limit = 0;
       limit_file >> limit;
       if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "inotify queue limit " << limit;
       auto watcher = t.watcher();
       ASSERT_TRUE(watcher);
       watcher->pause_reading(true);
       // Flood the kernel's queue with notifications for ignored files (two, so that none merge),
       // then make the changes that the full queue drops.
       const std::string flood_a = t.folder + "/flood-a.tmp";
       const std::string flood_b = t.folder + "/flood-b.tmp";
       write_text_file(flood_a, "ignored by its name");
       write_text_file(flood_b, "ignored by its name");
       for (long i = 0; i <= limit / 2 + 100; ++i) {
         ASSERT_EQ(::chmod(flood_a.c_str(), i % 2 == 0 ? 0644 : 0640), 0);
         ASSERT_EQ(::chmod(flood_b.c_str(), i % 2 == 0 ? 0644 : 0640), 0);
       }
       write_text_file(t.folder + "/edited.txt", "the edited file, written while its notification was lost");
       std::filesystem::remove(t.folder + "/deleted.txt");
       write_text_file(t.folder + "/created.txt", "a file created while its notification was lost");
       write_text_file(t.folder + "/new-folder/inside.txt",
                       "a file in a folder made while changes were lost");
       watcher->pause_reading(false);
       ASSERT_TRUE(test::wait_until_true([&] { return t.log.contains("[watcher] rescan of " + t.folder); },
                                         t.budget.left(120s)));
       EXPECT_TRUE(t.log.contains("WARN [watcher] error: event queue overflow, some changes were missed"));
       EXPECT_TRUE(
           t.log.contains("INFO [watcher] rescanning " + t.folder + " after an event queue overflow"));
       // The folder made meanwhile is watched again.
       write_text_file(t.folder + "/new-folder/later.txt", "a file written in that folder after the rescan");
     }},
    {"AFolderMissingAtStartMadeWithFiles", [](IndexMatchesDisk& t) { t.monitor("later"); },
     [](IndexMatchesDisk& t) {
       const std::string later = t.folders.front();
       for (int i = 0; i < 3; ++i)
         write_text_file(later + "/note" + std::to_string(i) + ".txt",
                         "a note in a folder made after the start, number " + std::to_string(i));
       t.wait_log("INFO [watcher] scan of " + later + ":");
     }},
    {"AFolderRemovedAndMadeAgainWithOtherFiles",
     [](IndexMatchesDisk& t) {
       const std::string other = t.monitor("other");
       for (int i = 0; i < 3; ++i)
         write_text_file(other + "/old" + std::to_string(i) + ".txt",
                         "an old note, number " + std::to_string(i));
     },
     [](IndexMatchesDisk& t) {
       const std::string other = t.folders.front();
       std::filesystem::remove_all(other);
       t.wait_log("WARN [watcher] " + other + " is gone");
       for (int i = 0; i < 3; ++i)
         write_text_file(other + "/new" + std::to_string(i) + ".txt",
                         "a new note, number " + std::to_string(i));
       t.wait_log("INFO [watcher] scan of " + other + ":");
     }},
    {"AFolderMovedAwayChangedAndMovedBack",
     [](IndexMatchesDisk& t) {
       const std::string other = t.monitor("other");
       for (const char* name : {"same", "edited", "deleted"})
         write_text_file(other + "/" + name + ".txt", std::string("the note called ") + name);
     },
     [](IndexMatchesDisk& t) {
       const std::string other = t.folders.front();
       const auto away = t.rig.tmp / "moved-away";
       std::filesystem::rename(other, away);
       t.wait_log("WARN [watcher] " + other + " is gone");
       write_text_file(away / "edited.txt", "the note called edited, edited while it was away");
       std::filesystem::remove(away / "deleted.txt");
       write_text_file(away / "added.txt", "a note added while the folder was away");
       std::filesystem::rename(away, other);
       t.wait_log("INFO [watcher] scan of " + other + ":");
     }},
    {"ADriveMountedUnmountedAndMountedAgain",
     [](IndexMatchesDisk& t) { std::filesystem::create_directories(t.monitor("drive")); },
     [](IndexMatchesDisk& t) {
       const std::string drive = t.folders.front();
       t.mount_drive(drive);
       if (t.IsSkipped()) return;
       t.wait_log("INFO [watcher] a drive was mounted on " + drive);
       const std::vector<std::string> first = {drive + "/x.txt", drive + "/y.txt"};
       for (const std::string& file : first) write_text_file(file, "on the first drive: " + file);
       t.settle();
       ASSERT_TRUE(test::index_equals_disk(t.rig.data_dir, t.folders));

       // Unmounted: its files keep their records and vectors.
       ASSERT_EQ(::umount2(drive.c_str(), 0), 0) << std::strerror(errno);
       t.wait_log("WARN [watcher] " + drive + " is gone; its stored files are kept until it is back");
       t.settle();
       for (const std::string& file : first) EXPECT_TRUE(t.rig.record(file)) << file;
       EXPECT_EQ(vectors_left(t.rig.data_dir, first), first.size());

       // Mounted again with other files.
       t.mount_drive(drive);
       write_text_file(drive + "/y.txt", "on the second drive: y, another text");
       write_text_file(drive + "/w.txt", "on the second drive: w");
       t.wait_log("INFO [watcher] " + drive + " is back; watching it again");
       t.wait_log("INFO [watcher] scan of " + drive + ":", 2);
     }},
    {"TheSameDriveUnmountedAndMountedAgainUnseenOnTheFolder",
     [](IndexMatchesDisk& t) {
       const std::string drive = t.monitor("drive");
       std::filesystem::create_directories(drive);
       t.mount_same_drive(drive, {"x.txt", "y.txt", "sub/z.txt"});
     },
     [](IndexMatchesDisk& t) { t.remount_same_drive_unseen(t.folders.front()); }},
    {"TheSameDriveUnmountedAndMountedAgainUnseenInsideTheFolder",
     [](IndexMatchesDisk& t) {
       write_text_file(t.folder + "/beside.txt", "beside the drive, never touched");
       std::filesystem::create_directories(t.folder + "/usb");
       t.mount_same_drive(t.folder + "/usb", {"x.txt", "y.txt", "sub/z.txt"});
     },
     [](IndexMatchesDisk& t) { t.remount_same_drive_unseen(t.folder + "/usb"); }},
    {"AFileRenamedOnlyInCaseOnAFatDriveWhileMountedAndWhileUnplugged",
     [](IndexMatchesDisk& t) {
       std::filesystem::create_directories(t.folder + "/usb");
       t.mount_fat_drive(t.folder + "/usb",
                         {"notes-today.txt", "other-notes.txt", "Sub/inside-the-folder.txt"});
     },
     [](IndexMatchesDisk& t) {
       const std::string usb = t.folder + "/usb";
       std::filesystem::rename(usb + "/notes-today.txt", usb + "/Notes-Today.txt");
       t.settle();
       ASSERT_TRUE(test::index_equals_disk(t.rig.data_dir, t.folders));
       // Unplugged, renamed in case on another machine, file and folder, and plugged back.
       ASSERT_TRUE(t.fat_drive->unmount(usb)) << std::strerror(errno);
       t.wait_log("WARN [watcher] " + usb + " is gone; its stored files are kept until it is back");
       ASSERT_TRUE(t.fat_drive->rename_unmounted("/Notes-Today.txt", "/NOTES-TODAY.txt"))
           << t.fat_drive->error();
       ASSERT_TRUE(t.fat_drive->rename_unmounted("/Sub", "/SUB")) << t.fat_drive->error();
       const std::size_t scans = t.log.count("INFO [watcher] scan of " + t.folder + ":");
       ASSERT_TRUE(t.fat_drive->mount(usb)) << t.fat_drive->error();
       t.wait_log("INFO [watcher] " + usb + " is back; watching it again");
       t.wait_log("INFO [watcher] scan of " + t.folder + ":", scans + 1);
     }},
    {"ADriveReplacedByAFatDriveWithTheSameNamesInAnotherCase",
     [](IndexMatchesDisk& t) {
       std::filesystem::create_directories(t.folder + "/usb");
       std::vector<std::string> names;
       for (int i = 0; i < 200; ++i) names.push_back(fmt::format("a-{:03}.txt", i));
       t.mount_same_drive(t.folder + "/usb", names);
     },
     [](IndexMatchesDisk& t) {
       const std::string usb = t.folder + "/usb";
       ASSERT_TRUE(t.same_drive->unmount(usb)) << std::strerror(errno);
       t.wait_log("WARN [watcher] " + usb + " is gone; its stored files are kept until it is back");
       std::vector<std::string> names;
       for (int i = 0; i < 100; ++i) names.push_back(fmt::format("A-{:03}.TXT", i));
       for (int i = 100; i < 200; ++i) names.push_back(fmt::format("b-{:03}.txt", i));
       const std::size_t scans = t.log.count("INFO [watcher] scan of " + t.folder + ":");
       t.mount_fat_drive(usb, names);
       if (t.IsSkipped() || t.HasFatalFailure()) return;
       t.wait_log("INFO [watcher] " + usb + " is back; watching it again");
       t.wait_log("INFO [watcher] scan of " + t.folder + ":", scans + 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, IndexMatchesDiskCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A database written before full stamps were kept: on the first start after the upgrade nothing
// whose content is unchanged is sent to the service again; a file whose content changed within
// the same second is.
TEST_F(IndexMatchesDisk, AnUpgradeSendsOnlyWhatChanged) {
  for (int i = 0; i < 4; ++i) {
    write_text_file(folder + "/note" + std::to_string(i) + ".txt",
                    "note number " + std::to_string(i) + " about the garden");
    set_mtime_ns(folder + "/note" + std::to_string(i) + ".txt", 1'700'000'000 + i, 200'000'000);
  }
  start();
  stop();
  {
    test::RawDb raw(rig.data_dir / "job_log.db");
    for (const char* column : {"modified_time_ns", "inode", "change_time_ns"})
      raw.exec(std::string("ALTER TABLE files DROP COLUMN ") + column);
  }
  auto reopened = FileDb::open(rig.data_dir / "job_log.db");
  ASSERT_OK(reopened);
  *rig.file_db->lock() = std::move(*reopened);

  // Same size, same whole second, other content.
  write_text_file(folder + "/note2.txt", "note number 2 about the forest");
  set_mtime_ns(folder + "/note2.txt", 1'700'000'002, 700'000'000);
  const int requests = corvane->requests();
  start();
  EXPECT_EQ(corvane->requests(), requests + 1);
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
  // The next start finds full stamps and sends nothing.
  stop();
  start();
  EXPECT_EQ(corvane->requests(), requests + 1);
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
}

// Another connection holds the document store under a write transaction while files are deleted:
// every delete of a vector meets a locked store and gives up; once the store is free again, the
// vectors go all the same, without a new scan or start.
TEST_F(IndexMatchesDisk, VectorsDeletedWhileTheStoreIsHeldGoOnceItIsFree) {
  std::vector<std::string> gone;
  for (int i = 0; i < 12; ++i) {
    const std::string file = folder + "/letter" + std::to_string(i) + ".txt";
    write_text_file(file, "letter number " + std::to_string(i) + " about the harbour");
    if (i % 2 == 0) gone.push_back(file);
  }
  start();
  ASSERT_EQ(vectors_left(rig.data_dir, gone), gone.size());

  const auto holder = hold_doc_store(rig.data_dir);
  for (const std::string& file : gone) std::filesystem::remove(file);
  // The removals ran: the records are gone, and the store refused the deletes.
  ASSERT_TRUE(test::wait_until_true(
      [&] {
        return std::none_of(gone.begin(), gone.end(),
                            [&](const std::string& file) { return rig.record(file); });
      },
      budget.left(90s)));
  ASSERT_TRUE(test::wait_until_true([&] { return log.contains("[cleanup] could not delete from"); },
                                    budget.left(30s)));
  EXPECT_GT(vectors_left(rig.data_dir, gone), 0u);
  holder->exec("ROLLBACK");

  EXPECT_TRUE(vectors_go(rig.data_dir, gone, budget.left(120s)));
  settle();
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
}

// Files deleted while as many others are added, the service writing beside the deletes, twice
// over: no vector of a deleted file is left.
TEST_F(IndexMatchesDisk, FilesDeletedWhileOthersAreAddedLeaveNoVector) {
  constexpr int kFiles = 100;
  std::vector<std::string> present;
  for (int i = 0; i < kFiles; ++i) {
    present.push_back(folder + "/first" + std::to_string(i) + ".txt");
    write_text_file(present.back(), "first note " + std::to_string(i) + " about the river");
  }
  start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> added;
    for (int i = 0; i < kFiles; ++i) {
      std::filesystem::remove(present[static_cast<std::size_t>(i)]);
      added.push_back(folder + "/round" + std::to_string(round) + "-" + std::to_string(i) + ".txt");
      write_text_file(added.back(), "note " + std::to_string(i) + " of round " + std::to_string(round));
    }
    settle();
    // A delete that met the store busy with the service's writes is done by a healing pass later.
    EXPECT_TRUE(vectors_go(rig.data_dir, present, budget.left(180s)));
    EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
    present = std::move(added);
  }
}

// A folder dropped from the list while the store is held keeps no vector once the store is free.
TEST_F(IndexMatchesDisk, AFolderDroppedWhileTheStoreIsHeldLosesItsVectorsOnceItIsFree) {
  const std::string dropped = (rig.tmp / "old").string();
  std::filesystem::create_directories(dropped);
  folders = {folder, dropped};
  std::vector<std::string> gone;
  for (int i = 0; i < 6; ++i) {
    write_text_file(folder + "/kept" + std::to_string(i) + ".txt", "kept note " + std::to_string(i));
    gone.push_back(dropped + "/old" + std::to_string(i) + ".txt");
    write_text_file(gone.back(), "old note " + std::to_string(i) + " about the orchard");
  }
  start();
  ASSERT_EQ(vectors_left(rig.data_dir, gone), gone.size());

  const auto holder = hold_doc_store(rig.data_dir);
  folders = {folder};
  ASSERT_OK(sync_monitored_folders(folders, *state, rig.data_dir));
  EXPECT_TRUE(log.contains("[cleanup] could not delete from"));
  EXPECT_EQ(vectors_left(rig.data_dir, gone), gone.size());
  holder->exec("ROLLBACK");

  EXPECT_TRUE(vectors_go(rig.data_dir, gone, budget.left(120s)));
  settle();
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
}

// A settings file without a folder list: the start keeps the stored folder and scans nothing; then
// the folder list is saved again (the page restores its cached one), and that save scans the folder
// as a start would: the files deleted and added while the program was closed leave and join the
// index, without a restart.
TEST_F(IndexMatchesDisk, AFolderListThatWasNotKnownIsScannedOnceItIsSaved) {
  std::vector<std::string> gone;
  for (int i = 0; i < 10; ++i) {
    const std::string file = folder + "/note" + std::to_string(i) + ".txt";
    write_text_file(file, "note number " + std::to_string(i) + " about the lighthouse");
    if (i < 5) gone.push_back(file);
  }
  start();
  stop();
  write_text_file(rig.data_dir / "settings.json", R"({"eulaAcceptedVersion": "1.0"})");
  for (const std::string& file : gone) std::filesystem::remove(file);
  for (int i = 0; i < 5; ++i) {
    write_text_file(folder + "/added" + std::to_string(i) + ".txt",
                    "a note added while the program was closed, number " + std::to_string(i));
  }

  sync_directories_at_startup(*state, rig.data_dir);
  ASSERT_TRUE(log.contains("[startup] Settings hold no folder list; the stored directories are kept"));
  rig.pool->spawn_workers();
  auto app = test::RecordingApp::make();
  startup_scan_all(*app, *state, rig.data_dir);
  EXPECT_TRUE(app->payloads("scan:complete").empty());
  ASSERT_OK(sync_monitored_folders(folders, *state, rig.data_dir));
  settle();
  EXPECT_TRUE(vectors_go(rig.data_dir, gone, budget.left(180s)));
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
}

// The check of the vectors looks at the store: one that cannot be read fails the test instead of
// reading as empty.
TEST(IndexCheckSupport, AStoreThatCannotBeReadFailsTheTest) {
  test::TempDir data;
  write_text_file(data / "Embeddings/doc_embedding/embeddings.db", std::string(4096, 'x'));
  EXPECT_NONFATAL_FAILURE(doc_vector_paths(data.path()), "the document store cannot be read");
  EXPECT_NONFATAL_FAILURE(test::stored_paths(data / "Embeddings/doc_embedding/embeddings.db"),
                          "cannot be read");
  EXPECT_NONFATAL_FAILURE(test::stored_paths(data / "Embeddings/no_such_store/embeddings.db"),
                          "cannot be read");
}

// Vectors whose files lost their records while the vectors stayed (what an older version left
// after a failed delete) are removed at the next start; the others stay.
TEST_F(IndexMatchesDisk, VectorsWithoutARecordAreHealedAtStart) {
  std::vector<std::string> gone;
  for (int i = 0; i < 8; ++i) {
    const std::string file = folder + "/page" + std::to_string(i) + ".txt";
    write_text_file(file, "page number " + std::to_string(i) + " about the meadow");
    if (i < 3) gone.push_back(file);
  }
  start();
  stop();
  for (const std::string& file : gone) {
    std::filesystem::remove(file);
    ASSERT_OK(rig.file_db->lock()->delete_file(file));
  }
  ASSERT_EQ(vectors_left(rig.data_dir, gone), gone.size());

  start();
  EXPECT_TRUE(vectors_go(rig.data_dir, gone, budget.left(120s)));
  // The healing pass says what it removed only after its deletes are written: waited for too.
  wait_log("[cleanup] Removed 3 vector(s) of files that are no longer indexed");
  EXPECT_TRUE(test::index_equals_disk(rig.data_dir, folders));
}

}  // namespace
}  // namespace mf
