#include "discovery/watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fts.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "common/io_error.h"
#include "common/utf8.h"
#include "db/file_db.h"
#include "discovery/mount_table.h"
#include "discovery/places.h"
#include "discovery/scan.h"
#include "discovery/walk.h"
#include "filters/file_identity.h"
#include "filters/ignore.h"
#include "pipeline/gate.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

// Reads are never watched: a file the pipeline reads must not queue itself again.
// How often a paused event thread looks at its stop descriptor.
constexpr std::chrono::milliseconds kPausedPoll{50};

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;
// A monitored folder's own watch also tells when the folder itself is deleted or moved away.
constexpr std::uint32_t kMonitoredMask = kWatchMask | IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

ChangeKind change_kind_of(FsNotification::Kind kind) {
  switch (kind) {
    case FsNotification::Kind::Create:
    case FsNotification::Kind::RenamedTo:
      return ChangeKind::Created;
    case FsNotification::Kind::Remove:
    case FsNotification::Kind::RenamedFrom:
      return ChangeKind::Removed;
    case FsNotification::Kind::Modify:
    case FsNotification::Kind::Other:
      break;
  }
  return ChangeKind::Modified;
}

void debounce_event(std::unordered_map<std::string, PendingEvent>& pending, std::string path, ChangeKind kind,
                    std::uint64_t size, WatchClock::time_point now) {
  auto it = pending.find(path);
  if (it != pending.end()) {
    it->second.kind = kind;
    it->second.size = size;
    return;
  }
  PendingEvent event{path, now, size, kind};
  pending.emplace(std::move(path), std::move(event));
}

void handle_watch_event(Locked<DebounceState>& state, const FsNotification& event,
                        WatchClock::time_point now) {
  const ChangeKind kind = change_kind_of(event.kind);
  for (const std::string& path : event.paths) {
    const auto size = file_size(path);
    // A file too small to index still goes to the gate, which removes it from the index when it
    // was indexed before it shrank.
    const IgnoreReason reason = ignore_reason(path, size.has_value(), size.value_or(0));
    if (!reason.is_keep() && reason.kind != IgnoreReason::Kind::TooSmall) continue;
    if (!common::is_valid_utf8(path)) continue;
    auto guard = state.lock();
    debounce_event(guard->pending, path, kind, size.value_or(0), now);
  }
}

std::vector<PendingEvent> drain_debounced(DebounceState& state, WatchClock::time_point now) {
  std::vector<PendingEvent> settled;
  for (auto it = state.pending.begin(); it != state.pending.end();) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.first_seen).count();
    if (age >= 0 && static_cast<std::uint64_t>(age) >= state.debounce_ms) {
      settled.push_back(std::move(it->second));
      it = state.pending.erase(it);
    } else {
      ++it;
    }
  }
  return settled;
}

void admit_settled_events(Locked<DebounceState>& state, Gate& gate, WatchClock::time_point now) {
  std::vector<PendingEvent> settled;
  {
    auto guard = state.lock();
    settled = drain_debounced(*guard, now);
  }
  for (const PendingEvent& event : settled) {
    if (auto stamp = read_file_stamp(event.path)) {
      gate.admit_file(event.path, event.kind, *stamp, std::nullopt);
    } else {
      gate.admit_file(event.path, event.kind, 0, event.size, std::nullopt);
    }
  }
}

// The threads and descriptors of one start. The event thread reads the notifications and the mount
// table and asks the places what became of them; the feeder hands on what settled and runs the
// scans the places asked for.
struct WatcherHandle::Running : Watching {
  // A folder watched: its path and which folder it was when watched.
  struct Watched {
    std::string path;
    FolderId folder;
  };

  int inotify_fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, Watched> folders;  // watch descriptor -> folder; event thread only
  bool limit_logged = false;
  std::shared_ptr<Locked<DebounceState>> debounce;
  std::shared_ptr<Gate> gate;
  WatcherHandle* owner = nullptr;  // for the pause of reading; outlives this

  // Event thread only once running (set up before the threads start).
  Places places{*this};
  MountTable mounts;
  WatchClock::time_point next_check = WatchClock::now() + kFolderCheckInterval;

  // Why the feeder scans a monitored folder.
  enum class ScanReason { Overflow, Back };
  struct ScanWanted {
    ScanReason reason = ScanReason::Back;
    WatchClock::time_point since;  // scanned once this is the debounce time old
  };

  std::mutex feeder_mutex;  // guards feeder_stop, scans_wanted and kept; taken alone
  std::condition_variable feeder_wake;
  bool feeder_stop = false;
  std::map<std::string, ScanWanted> scans_wanted;  // by monitored folder
  std::vector<std::string> kept;  // the away places: no scan of the watcher removes their files

  ~Running() override {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds a watch on `folder` and every folder below it (links not followed); a monitored folder's
  // own watch also reports its deletion and its move. Only a monitored folder is followed when it
  // is a link; any other top is watched as the folder that lies there, and with `expected` only
  // when it is that folder (else -1 with ESTALE, as for a link that stands there now). With
  // `offer`, the regular files found are filed as created (a folder created or moved into the
  // tree). Gives the watch of the top folder and takes its identity into `top_id`, or -1 when it
  // cannot be watched or read (`error` takes why). A folder below that cannot be read or watched is
  // away until it can be.
  int watch_tree(const std::string& folder, bool offer, int* error = nullptr, bool monitored = false,
                 std::optional<FolderId>* top_id = nullptr, const std::optional<FolderId>& expected = {}) {
    const auto failed = [&](int code) {
      if (error != nullptr) *error = code;
      return -1;
    };
    const int no_folder = expected ? ESTALE : ENOTDIR;
    // The top is opened first and watched through its descriptor, so that the watch is on the very
    // folder looked at, whatever is put at its path meanwhile.
    const Place* holder = places.root_of(folder);
    const int top_fd =
        monitored || holder == nullptr
            ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (monitored ? 0 : O_NOFOLLOW))
            : open_place(folder, holder->path);
    if (top_fd < 0) return failed(errno == ENOTDIR || errno == ELOOP ? no_folder : errno);
    struct stat top_info {};
    const bool stated = ::fstat(top_fd, &top_info) == 0;
    const int stat_error = errno;
    const FolderId top_folder{top_info.st_dev, top_info.st_ino};
    const std::string top_handle = "/proc/self/fd/" + std::to_string(top_fd);
    const auto close_top = [&] { ::close(top_fd); };
    if (!stated) {
      close_top();
      return failed(stat_error);
    }
    if (expected && *expected != top_folder) {
      close_top();
      return failed(ESTALE);
    }

    std::string root = folder;
    char* roots[] = {root.data(), nullptr};
    FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | (monitored ? FTS_COMFOLLOW : 0), nullptr);
    if (walk == nullptr) {
      const int code = errno;
      close_top();
      return failed(code);
    }
    const auto give_up = [&](int code) {
      ::fts_close(walk);
      close_top();
      return failed(code);
    };
    int top_wd = -1;
    FsNotification created{FsNotification::Kind::Create, {}};
    std::vector<std::pair<std::string, int>> unreadable;
    while (FTSENT* entry = ::fts_read(walk)) {
      const bool top = entry->fts_level == FTS_ROOTLEVEL;
      switch (entry->fts_info) {
        case FTS_D: {
          const FolderId id{entry->fts_statp->st_dev, entry->fts_statp->st_ino};
          // The walk is of the folder opened, not of one put in its place since.
          if (top && id != top_folder) return give_up(ESTALE);
          // A folder that can be watched but not listed or looked into (read without search
          // permission) shows none of its files: it is away until it can be read.
          if (::faccessat(AT_FDCWD, entry->fts_accpath, R_OK | X_OK, AT_EACCESS) != 0 && denied(errno)) {
            const int code = errno;
            if (top) return give_up(code);
            unreadable.emplace_back(entry->fts_path, code);
            ::fts_set(walk, entry, FTS_SKIP);
            break;
          }
          int wd = -1;
          if (top) {
            const std::uint32_t mask =
                (monitored ? kMonitoredMask : kWatchMask) & ~std::uint32_t{IN_DONT_FOLLOW};
            wd = ::inotify_add_watch(inotify_fd, top_handle.c_str(), mask);
            // Without /proc, by its path (a link there is not followed but for a monitored folder).
            if (wd < 0 && errno == ENOENT)
              wd = ::inotify_add_watch(inotify_fd, entry->fts_path, monitored ? mask : kWatchMask);
          } else {
            wd = ::inotify_add_watch(inotify_fd, entry->fts_path, kWatchMask);
          }
          if (wd >= 0) {
            folders[wd] = Watched{entry->fts_path, id};
            if (top) {
              top_wd = wd;
              if (top_id != nullptr) *top_id = id;
            }
            break;
          }
          const int code = errno;
          if (code == ENOSPC) {
            if (!limit_logged) {
              log::warn(
                  fmt::format("[watcher] inotify watch limit reached (fs.inotify.max_user_watches); {} stays "
                              "partly unwatched",
                              folder));
              limit_logged = true;
            }
          } else if (!top && denied(code)) {
            unreadable.emplace_back(entry->fts_path, code);
          }
          if (top) return give_up(code);
          ::fts_set(walk, entry, FTS_SKIP);
          break;
        }
        case FTS_F:
        case FTS_SL:
        case FTS_SLNONE:
          // Something other than a folder stands at the top now.
          if (top) return give_up(no_folder);
          // The same files as a folder scan offers (links to files included).
          if (offer && walked_file(*entry)) created.paths.emplace_back(entry->fts_path);
          break;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
          if (top && error != nullptr) {
            *error = entry->fts_errno;
          } else if (!top && entry->fts_info != FTS_NS && denied(entry->fts_errno)) {
            unreadable.emplace_back(entry->fts_path, entry->fts_errno);
          }
          break;
        default:
          break;
      }
    }
    ::fts_close(walk);
    close_top();
    if (!monitored) {
      // Walked by its path: a folder put in its place while it was walked leads the walk astray.
      const int again = holder == nullptr
                            ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : open_place(folder, holder->path);
      struct stat now {};
      const bool same =
          again >= 0 && ::fstat(again, &now) == 0 && FolderId{now.st_dev, now.st_ino} == top_folder;
      if (again >= 0) ::close(again);
      if (!same) {
        unwatch_tree(folder);
        return failed(ESTALE);
      }
    }
    if (!created.paths.empty()) handle_watch_event(*debounce, created, WatchClock::now());
    for (const auto& [path, code] : unreadable) places.unreadable_inside(path, code);
    return top_wd;
  }

  // Drops the watches of `folder` and of every folder below it.
  void unwatch_tree(const std::string& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (path_within(it->second.path, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The folder watched at `path`, when one is.
  std::optional<FolderId> watched_at(const std::string& path) const {
    for (const auto& [wd, watched] : folders) {
      if (watched.path == path) return watched.folder;
    }
    return std::nullopt;
  }

  int watch(const Place& place, const std::optional<FolderId>& expected, std::optional<FolderId>& found,
            int& error) override {
    return watch_tree(place.path, false, &error, place.monitored(), &found, expected);
  }

  void unwatch(const std::string& path, bool forget) override {
    unwatch_tree(path);
    if (!forget) return;
    // What was noticed in a folder that cannot be read now cannot be told apart from what was lost:
    // the scan when it is back settles it.
    auto guard = debounce->lock();
    std::erase_if(guard->pending, [&](const auto& entry) { return path_within(entry.first, path); });
  }

  std::vector<std::string> drives_below(const std::string& path) override {
    std::unordered_map<std::string, dev_t> devices;
    for (const auto& [wd, watched] : folders) {
      if (path_within(watched.path, path)) devices.emplace(watched.path, watched.folder.device);
    }
    std::vector<std::string> drives;
    for (const auto& [folder, device] : devices) {
      const std::size_t slash = folder.find_last_of('/');
      if (folder == path || slash == std::string::npos || slash == 0) continue;
      const auto parent = devices.find(folder.substr(0, slash));
      if (parent != devices.end() && parent->second != device) drives.push_back(folder);
    }
    return drives;
  }

  void scan(const std::string& root) override { want_scan(root, ScanReason::Back); }

  void stored_files_gone(const std::string& path) override { offer_stored_removals(path); }

  void away_changed(std::vector<std::string> away) override {
    std::lock_guard lock(feeder_mutex);
    for (const std::string& place : away) scans_wanted.erase(place);
    kept = std::move(away);
  }

  // A folder moved away takes its files with it: each stored file below it is offered as removed.
  void offer_stored_removals(const std::string& folder) {
    std::vector<std::string> stored;
    {
      auto db = gate->file_db()->lock();
      auto paths = db->file_paths_under(folder);
      if (!paths) return;
      stored = std::move(*paths);
    }
    if (stored.empty()) return;
    handle_watch_event(*debounce, FsNotification{FsNotification::Kind::RenamedFrom, std::move(stored)},
                       WatchClock::now());
  }

  // Has the feeder scan `root` once the debounce time passed without another such wish.
  void want_scan(const std::string& root, ScanReason reason) {
    std::lock_guard lock(feeder_mutex);
    scans_wanted[root] = ScanWanted{reason, WatchClock::now()};
  }

  // The drive of the folder watched as `wd` was unmounted (every watch on that drive is told). The
  // place it was mounted on is the highest folder above it watched on the same drive.
  void drive_unmounted(int wd) {
    const auto it = folders.find(wd);
    if (it == folders.end()) return;
    std::unordered_map<std::string, dev_t> devices;
    for (const auto& [other, watched] : folders) devices.emplace(watched.path, watched.folder.device);
    std::string place = it->second.path;
    const dev_t device = it->second.folder.device;
    for (;;) {
      const std::size_t slash = place.find_last_of('/');
      if (slash == std::string::npos || slash == 0) break;
      const auto parent = devices.find(place.substr(0, slash));
      if (parent == devices.end() || parent->second != device) break;
      place = parent->first;
    }
    for (Place& root : places.roots()) {
      if (root.watched && root.path == place) {
        places.ask(root, Cue::LostUnmount);
        return;
      }
    }
    places.ask_inside(place, Cue::LostUnmount, watched_at(place));
  }

  // The kernel dropped notifications: every watched folder gets its watches back at once (folders
  // made meanwhile were never announced), and its files are rescanned once the burst has settled.
  void handle_overflow() {
    log::warn("[watcher] error: event queue overflow, some changes were missed");
    for (Place& root : places.roots()) {
      if (!root.watched) continue;
      const int wd = watch_tree(root.path, false, nullptr, true);
      if (wd >= 0) root.wd = wd;
      want_scan(root.path, ScanReason::Overflow);
    }
  }

  // One feeder cycle's share of the scans: each monitored folder wanted for the debounce time is
  // scanned as at start, keeping the stored files of the places that are away; the scans end early
  // when the watcher stops.
  void run_wanted_scans(WatchClock::time_point now) {
    std::vector<std::pair<std::string, ScanReason>> due;
    {
      std::lock_guard lock(feeder_mutex);
      for (auto it = scans_wanted.begin(); it != scans_wanted.end();) {
        if (now - it->second.since >= std::chrono::milliseconds(kDebounceMs)) {
          due.emplace_back(it->first, it->second.reason);
          it = scans_wanted.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [root, reason] : due) {
      {
        std::lock_guard lock(feeder_mutex);
        if (feeder_stop) return;
      }
      const bool overflow = reason == ScanReason::Overflow;
      if (overflow) log::info(fmt::format("[watcher] rescanning {} after an event queue overflow", root));
      const std::optional<FolderId> scanned = standing_at(root, root).folder;
      const ScanSummary summary = scan_folder(gate->file_db(), *gate, root, [&] {
        // A folder that went or changed its drive while it was walked keeps everything; it is
        // scanned again when it is back.
        if (standing_at(root, root).folder != scanned) return std::vector<std::string>{root};
        std::lock_guard lock(feeder_mutex);
        return kept;
      });
      log::info(fmt::format("[watcher] {} of {}: {} enqueued, {} skipped, {} deleted",
                            overflow ? "rescan" : "scan", root, summary.enqueued, summary.skipped,
                            summary.deleted));
    }
  }

  void handle_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      handle_overflow();
      return;
    }
    if (event.mask & IN_UNMOUNT) {
      drive_unmounted(event.wd);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      // A monitored folder itself was deleted or moved away (or lost its watch).
      if (Place* root = places.root_watched_as(event.wd)) {
        places.ask(*root, Cue::LostDeleted);
        if (event.mask & IN_IGNORED) folders.erase(event.wd);
        return;
      }
    }
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      return;
    }
    auto folder = folders.find(event.wd);
    if (folder == folders.end()) return;
    if (event.len == 0) {
      // A mode change of a watched folder itself: can it still be read?
      if (event.mask & IN_ATTRIB) {
        if (Place* root = places.root_watched_as(event.wd)) {
          places.ask(*root, Cue::Look);
        } else {
          places.ask_inside(folder->second.path, Cue::Look, folder->second.folder);
        }
      }
      return;
    }
    const std::string path = join(folder->second.path, std::string_view(event.name));
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (is_dir) {
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        // Where a place is kept, its decision settles what came.
        if (places.look_at(path)) return;
        int error = 0;
        // One that cannot be read or watched is away until it can be.
        if (watch_tree(path, true, &error) < 0 && denied(error)) places.unreadable_inside(path, error);
      } else if (event.mask & IN_MOVED_FROM) {
        unwatch_tree(path);
        // A place kept there settles its own files: gone, they go with it; there again, they stay.
        if (!places.look_at(path)) offer_stored_removals(path);
      } else if (event.mask & (IN_DELETE | IN_ATTRIB)) {
        // A place kept at or below it may be gone for good, or readable now.
        places.look_at(path);
      }
      return;
    }
    FsNotification notification;
    if (event.mask & IN_CREATE) {
      notification.kind = FsNotification::Kind::Create;
    } else if (event.mask & IN_DELETE) {
      notification.kind = FsNotification::Kind::Remove;
    } else if (event.mask & IN_MOVED_TO) {
      notification.kind = FsNotification::Kind::RenamedTo;
    } else if (event.mask & IN_MOVED_FROM) {
      notification.kind = FsNotification::Kind::RenamedFrom;
    } else {
      notification.kind = FsNotification::Kind::Modify;
    }
    notification.paths.push_back(path);
    handle_watch_event(*debounce, notification, WatchClock::now());
  }

  void event_loop() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 3> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0},
                              pollfd{mounts.fd(), POLLPRI, 0}};
    for (;;) {
      if (owner->reading_held()) {
        // Only the stop descriptor is looked at; notifications wait in the kernel's queue.
        if (::poll(&fds[1], 1, static_cast<int>(kPausedPoll.count())) > 0) return;
        continue;
      }
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kWatcherPollTimeout.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        log::warn(fmt::format("[watcher] error: {}", common::io_error_text(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          log::warn(fmt::format("[watcher] error: {}", common::io_error_text(errno)));
          return;
        }
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          handle_event(*event);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (fds[2].revents & (POLLPRI | POLLERR))
        places.mounts_changed(mounts.reread(), [this](const std::string& path) { return watched_at(path); });
      // Looked at on the wakes the poll has anyway: no wake of its own.
      if (const auto now = WatchClock::now(); now >= next_check) {
        places.look();
        next_check = now + kFolderCheckInterval;
      }
    }
  }

  void feeder_loop() {
    std::unique_lock lock(feeder_mutex);
    for (;;) {
      if (feeder_wake.wait_for(lock, kFeederInterval, [this] { return feeder_stop; })) return;
      lock.unlock();
      admit_settled_events(*debounce, *gate, WatchClock::now());
      run_wanted_scans(WatchClock::now());
      lock.lock();
    }
  }

  void stop() {
    if (stop_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(stop_fd, &one, sizeof(one));
    }
    {
      std::lock_guard lock(feeder_mutex);
      feeder_stop = true;
    }
    feeder_wake.notify_all();
    if (event_thread.joinable()) event_thread.join();
    if (feeder_thread.joinable()) feeder_thread.join();
  }

  std::thread event_thread;
  std::thread feeder_thread;
};

WatcherHandle::WatcherHandle(std::shared_ptr<Gate> gate)
    : gate_(std::move(gate)), debounce_(std::make_shared<Locked<DebounceState>>()) {}

WatcherHandle::~WatcherHandle() {
  stop();
}

void WatcherHandle::stop() {
  std::lock_guard lock(mutex_);
  if (running_) {
    running_->stop();
    running_.reset();
  }
}

void WatcherHandle::pause_reading(bool paused) {
  const bool thread_running = running();
  std::unique_lock lock(pause_mutex_);
  pause_requested_ = paused;
  if (!paused || !thread_running) {
    pause_held_ = false;
    return;
  }
  // The event thread may be waiting for notifications: wait until it holds still.
  pause_changed_.wait_for(lock, kPauseAcknowledgeLimit, [&] { return pause_held_; });
}

bool WatcherHandle::reading_held() {
  std::lock_guard lock(pause_mutex_);
  pause_held_ = pause_requested_;
  if (pause_held_) pause_changed_.notify_all();
  return pause_held_;
}

bool WatcherHandle::running() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

Result<void> WatcherHandle::start(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  if (running_) {
    running_->stop();
    running_.reset();
  }
  if (folders.empty()) return {};

  auto run = std::make_unique<Running>();
  run->debounce = debounce_;
  run->gate = gate_;
  run->owner = this;
  run->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (run->inotify_fd < 0)
    return fail(fmt::format("Failed to create watcher: {}", common::io_error_text(errno)));
  run->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->stop_fd < 0)
    return fail(fmt::format("Failed to create watcher: {}", common::io_error_text(errno)));

  // A folder that is missing is away until it is there; one that cannot be read until it can be.
  if (!run->places.start(folders)) return fail("No folders could be watched");

  Running* raw = run.get();
  try {
    run->event_thread = std::thread([raw] {
      ::pthread_setname_np(::pthread_self(), "watcher-events");
      raw->event_loop();
    });
    run->feeder_thread = std::thread([raw] {
      ::pthread_setname_np(::pthread_self(), "watcher-feeder");
      raw->feeder_loop();
    });
  } catch (const std::system_error& error) {
    stop_program(fmt::format("cannot start the file watcher: {}", error.what()));
  }
  running_ = std::move(run);
  return {};
}

std::shared_ptr<WatcherHandle> watcher_handle_new(std::shared_ptr<Gate> gate) {
  return std::make_shared<WatcherHandle>(std::move(gate));
}

Result<void> start_file_watcher(WatcherHandle& handle, const std::vector<std::string>& folders) {
  return handle.start(folders);
}

Result<void> restart_file_watcher(WatcherHandle& handle, const std::vector<std::string>& folders) {
  return handle.start(folders);
}

}  // namespace mf
