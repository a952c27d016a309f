#pragma once
// The file watcher: turns inotify notifications under the monitored folders into offers to the
// gate. Notifications are collected per path in a debounce map and handed on once the path's first
// notification is at least 500 ms old. One event thread polls the inotify descriptor (and a stop
// eventfd) and fills the map; one feeder thread drains it every 600 ms into the gate. Both threads
// are owned by the handle and joined when it stops, restarts or goes away.
//
// Watched: creation, deletion, writes closed, attribute changes and moves, never reads (a file the
// pipeline reads must not queue itself again). A move gives a removal of the old path and a
// creation of the new one; a folder created or moved into a watched tree is watched and its files
// are offered. Symbolic links are never followed while walking. When the system's limit of watches
// is reached, one line names the limit and the rest of the folder stays unwatched (scans cover it).
// When the kernel's event queue overflows (notifications were dropped), the watches are renewed at
// once and every watched folder is rescanned as at start once no overflow came for the debounce
// time (the feeder thread scans; the log says so).
//
// Each monitored folder, and each place inside one where a drive is mounted or a folder cannot be
// read, is watched or away (discovery/places.h): missing, deleted, moved away, its drive unmounted,
// or unreadable. An away place keeps its stored files, and no scan of the watcher removes them; a
// place inside a monitored folder whose folder is deleted or moved away meanwhile loses them. What
// becomes of a place is decided by what stands at it when the news is handled: its own watch ended
// (deleted, moved, its drive unmounted; a drive already mounted there again is gone and back at
// once), a mode change of a watched folder, a folder made, moved, deleted or its mode changed where
// a place is kept, a change of the mount table, and every few seconds (on wakes the threads have
// anyway) a look at the monitored folders and the away places. A folder that arrives (made or moved
// in) unreadable is away from the start. Back (made, moved back, a drive mounted, readable again), a
// place is watched again and its monitored folder scanned as at start; so is a drive mounted on a
// watched folder or on a place inside one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pipeline/queue.h"
#include "utils/locked.h"
#include "utils/result.h"

namespace mf {

class Gate;

using WatchClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kDebounceMs = 500;
inline constexpr std::chrono::milliseconds kFeederInterval{600};
inline constexpr std::chrono::milliseconds kWatcherPollTimeout{500};
// How often the monitored folders and the away places are looked at: whether an away one is back,
// whether a watched one is still the folder watched (a parent renamed or removed) and can be read.
inline constexpr std::chrono::seconds kFolderCheckInterval{2};
// The longest a pause of reading waits for the event thread to hold still.
inline constexpr std::chrono::seconds kPauseAcknowledgeLimit{30};

// One path's notifications since its first one.
struct PendingEvent {
  std::string path;
  WatchClock::time_point first_seen;       // never moved by later notifications
  std::uint64_t size = 0;                  // length at the latest notification, 0 when unreadable
  ChangeKind kind = ChangeKind::Modified;  // of the latest notification
};

struct DebounceState {
  std::unordered_map<std::string, PendingEvent> pending;  // at most one entry per path
  std::uint64_t debounce_ms = kDebounceMs;
};

// One notification as the watcher reports it.
struct FsNotification {
  enum class Kind { Create, Remove, RenamedTo, RenamedFrom, Modify, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;
};

ChangeKind change_kind_of(FsNotification::Kind kind);

// Files each path of `event` that passes the ignore rules (size test when the file is readable)
// and is valid UTF-8 in the debounce map, at time `now`.
void handle_watch_event(Locked<DebounceState>& state, const FsNotification& event,
                        WatchClock::time_point now);

// Records one notification: an existing entry takes the new kind and size and keeps first_seen;
// else a new entry starts at `now`. `size` is the file's length now (0 when unreadable).
void debounce_event(std::unordered_map<std::string, PendingEvent>& pending, std::string path, ChangeKind kind,
                    std::uint64_t size, WatchClock::time_point now);

// Removes and returns the entries whose first notification is at least debounce_ms old at `now`.
// Called with the debounce lock held.
std::vector<PendingEvent> drain_debounced(DebounceState& state, WatchClock::time_point now);

// One feeder cycle: drains the settled entries under the lock, then offers each to the gate with
// the modification time read now and no folder id.
void admit_settled_events(Locked<DebounceState>& state, Gate& gate, WatchClock::time_point now);

class WatcherHandle {
 public:
  explicit WatcherHandle(std::shared_ptr<Gate> gate);
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;
  ~WatcherHandle();  // stop()

  // Stops what runs, then watches `folders` recursively. A missing folder is logged and away until
  // it is there; one that cannot be read is logged and away until it can be. Fails with "Failed to
  // create watcher: {}", or "No folders could be watched" when none is watched, missing or
  // unreadable (a file in each folder's place). An empty list stops and succeeds with nothing
  // running. Calls are serialised by the handle.
  Result<void> start(const std::vector<std::string>& folders);

  // Stops the event and feeder threads and joins them; pending entries stay for the next start.
  void stop();

  bool running() const;

  // While paused, the event thread reads no notifications: they pile up in the kernel's queue, as
  // while the program is stopped. For tests. A pause returns once the running event thread has
  // stopped reading (at the latest after one wait for notifications).
  void pause_reading(bool paused);

  const std::shared_ptr<Locked<DebounceState>>& debounce() const { return debounce_; }

 private:
  struct Running;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Locked<DebounceState>> debounce_;
  mutable std::mutex mutex_;  // guards running_; serialises start and stop
  std::unique_ptr<Running> running_;

  // Whether a pause is asked for, telling the asker that it holds (event thread).
  bool reading_held();
  std::mutex pause_mutex_;  // guards pause_requested_ and pause_held_; taken alone
  std::condition_variable pause_changed_;
  bool pause_requested_ = false;
  bool pause_held_ = false;
};

std::shared_ptr<WatcherHandle> watcher_handle_new(std::shared_ptr<Gate> gate);
Result<void> start_file_watcher(WatcherHandle& handle, const std::vector<std::string>& folders);
Result<void> restart_file_watcher(WatcherHandle& handle, const std::vector<std::string>& folders);

}  // namespace mf
