#include "discovery/watcher.h"

#include <fmt/format.h>
#include <fts.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "common/io_error.h"
#include "common/utf8.h"
#include "db/file_db.h"
#include "discovery/startup.h"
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

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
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

// The threads and descriptors of one start.
struct WatcherHandle::Running {
  int inotify_fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path; event thread only
  std::vector<std::string> roots;                // the monitored folders being watched; set before start
  bool limit_logged = false;
  std::shared_ptr<Locked<DebounceState>> debounce;
  std::shared_ptr<Gate> gate;
  WatcherHandle* owner = nullptr;  // for the pause of reading; outlives this

  std::mutex feeder_mutex;  // guards feeder_stop and overflow_at; taken alone
  std::condition_variable feeder_wake;
  bool feeder_stop = false;
  // When the kernel last reported that its event queue overflowed; empty once the folders were
  // rescanned for it.
  std::optional<WatchClock::time_point> overflow_at;

  std::thread event_thread;
  std::thread feeder_thread;

  ~Running() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds a watch on `folder` and every folder below it (links not followed). With `offer`, the
  // regular files found are filed as created (a folder created or moved into the tree).
  // Answers whether the top folder is watched; `error` takes the failure's text.
  bool watch_tree(const std::string& folder, bool offer, std::string* error) {
    std::string root = folder;
    char* roots[] = {root.data(), nullptr};
    FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_COMFOLLOW, nullptr);
    if (walk == nullptr) {
      if (error != nullptr) *error = common::io_error_text(errno);
      return false;
    }
    bool top_watched = false;
    FsNotification created{FsNotification::Kind::Create, {}};
    while (FTSENT* entry = ::fts_read(walk)) {
      const bool top = entry->fts_level == FTS_ROOTLEVEL;
      switch (entry->fts_info) {
        case FTS_D: {
          const int wd =
              ::inotify_add_watch(inotify_fd, entry->fts_path, kWatchMask & ~(top ? IN_DONT_FOLLOW : 0u));
          if (wd >= 0) {
            folders[wd] = entry->fts_path;
            if (top) top_watched = true;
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
            ::fts_set(walk, entry, FTS_SKIP);
          } else if (top && error != nullptr) {
            *error = common::io_error_text(code);
          }
          if (top) {
            ::fts_close(walk);
            return false;
          }
          ::fts_set(walk, entry, FTS_SKIP);
          break;
        }
        case FTS_F:
        case FTS_SL:
        case FTS_SLNONE:
          // The same files as a folder scan offers (links to files included).
          if (offer && walked_file(*entry)) created.paths.emplace_back(entry->fts_path);
          break;
        case FTS_DNR:
        case FTS_ERR:
          if (top && error != nullptr) *error = common::io_error_text(entry->fts_errno);
          break;
        default:
          break;
      }
    }
    ::fts_close(walk);
    if (!created.paths.empty()) handle_watch_event(*debounce, created, WatchClock::now());
    return top_watched;
  }

  // Drops the watches of `folder` and of every folder below it.
  void unwatch_tree(const std::string& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (path_within(it->second, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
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

  // The kernel dropped notifications: every folder gets its watches back at once (folders made
  // meanwhile were never announced), and its files are rescanned once the burst has settled.
  void handle_overflow() {
    log::warn("[watcher] error: event queue overflow, some changes were missed");
    for (const std::string& root : roots) watch_tree(root, false, nullptr);
    std::lock_guard lock(feeder_mutex);
    overflow_at = WatchClock::now();
  }

  // One feeder cycle's share of an overflow: when the last overflow is at least the debounce time
  // old, every watched folder is scanned as at start; the scans end early when the watcher stops.
  void rescan_after_overflow(WatchClock::time_point now) {
    {
      std::lock_guard lock(feeder_mutex);
      if (!overflow_at || now - *overflow_at < std::chrono::milliseconds(kDebounceMs)) return;
      overflow_at.reset();
    }
    for (const std::string& root : roots) {
      {
        std::lock_guard lock(feeder_mutex);
        if (feeder_stop) return;
      }
      log::info(fmt::format("[watcher] rescanning {} after an event queue overflow", root));
      const ScanSummary summary = scan_folder(gate->file_db(), *gate, root);
      log::info(fmt::format("[watcher] rescan of {}: {} enqueued, {} skipped, {} deleted", root,
                            summary.enqueued, summary.skipped, summary.deleted));
    }
  }

  void handle_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      handle_overflow();
      return;
    }
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      return;
    }
    auto folder = folders.find(event.wd);
    if (folder == folders.end() || event.len == 0) return;
    const std::string path = join(folder->second, std::string_view(event.name));
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (is_dir) {
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        watch_tree(path, true, nullptr);
      } else if (event.mask & IN_MOVED_FROM) {
        unwatch_tree(path);
        offer_stored_removals(path);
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
    std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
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
      if (ready == 0 || (fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        log::warn(fmt::format("[watcher] error: {}", common::io_error_text(errno)));
        return;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        handle_event(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void feeder_loop() {
    std::unique_lock lock(feeder_mutex);
    for (;;) {
      if (feeder_wake.wait_for(lock, kFeederInterval, [this] { return feeder_stop; })) return;
      lock.unlock();
      admit_settled_events(*debounce, *gate, WatchClock::now());
      rescan_after_overflow(WatchClock::now());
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

  bool any = false;
  for (const std::string& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      log::warn(fmt::format("[watcher] skip missing folder: {}", folder));
      continue;
    }
    std::string error;
    if (run->watch_tree(folder, false, &error)) {
      log::debug(fmt::format("[watcher] watching: {}", folder));
      run->roots.push_back(folder);
      any = true;
    } else {
      log::error(fmt::format("[watcher] watch failed for {}: {}", folder, error));
    }
  }
  if (!any) return fail("No folders could be watched");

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
