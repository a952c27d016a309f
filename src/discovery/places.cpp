#include "discovery/places.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "common/io_error.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace mf {
namespace {

constexpr std::string_view kBack = "[watcher] {} is back; watching it again";
constexpr std::string_view kThereNow = "[watcher] {} is there now; watching it";
constexpr std::string_view kReadableNow = "[watcher] {} can be read now; watching it";
constexpr std::string_view kDriveMounted = "[watcher] a drive was mounted on {}; watching it";
constexpr std::string_view kAnotherFolder = "[watcher] {} is another folder now; watching it";

// A place at `path` in the monitored folder `root`, away and never watched.
Place place_at(const std::string& path, const std::string& root) {
  Place place;
  place.path = path;
  place.root = root;
  return place;
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

// Nothing stands at the path: no entry there, or no folder on the way to it.
bool nothing_there(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// `path` in one spelling: its components joined by "/".
std::string spelled(std::string_view path) {
  std::string out;
  for (const std::string_view part : path_components(path)) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

// `path` with its links resolved, as the mount table names places; as written when it cannot be.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

namespace {

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The mount id of the folder open as `fd`, when the system tells it.
std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || (info.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return info.stx_mnt_id;
}

// Whether the readable folder open as `fd` holds nothing.
bool holds_nothing(int fd) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Opens the folder at `path` in the monitored folder `root` into `here` and, for a place inside it,
// the folder that holds it into `parent`: the monitored folder as the user named it, a place inside
// one folder at a time, never through a link, so that the folder found is the one that lies there.
// False with errno set (ENOTDIR: a link stands there or on the way).
bool reach(const std::string& path, const std::string& root, Fd& parent, Fd& here) {
  here = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (here.get() < 0) return false;
  const auto parts = path_components(path);
  for (std::size_t k = path_components(root).size(); k < parts.size(); ++k) {
    const std::string name(parts[k]);
    Fd next(::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) errno = ENOTDIR;  // a link is not the folder
      return false;
    }
    parent = std::move(here);
    here = std::move(next);
  }
  return true;
}

}  // namespace

int open_place(const std::string& path, const std::string& root) {
  Fd parent;
  Fd here;
  if (!reach(path, root, parent, here)) return -1;
  return here.release();
}

Standing standing_at(const std::string& path, const std::string& root, bool look_inside) {
  Standing now;
  const bool inside = path_components(path).size() > path_components(root).size();
  Fd parent;
  Fd here;
  if (!reach(path, root, parent, here)) {
    now.error = errno;
    // Where the monitored folder itself cannot be opened, nothing is known of a place inside it.
    if (inside && ::access(root.c_str(), F_OK) != 0 && errno != EACCES) now.reached = false;
    return now;
  }
  struct statx info {};
  if (::statx(here.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) {
    now.error = errno;
    return now;
  }
  now.folder = FolderId{::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
  // The root of a mount lies on another mount than its parent (the parent of "/" is itself).
  if (!inside) parent = Fd(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto mine = (info.stx_mask & STATX_MNT_ID) != 0 ? std::optional(info.stx_mnt_id) : std::nullopt;
  const auto above = parent.get() >= 0 ? mount_id_of(parent.get()) : std::nullopt;
  now.mount_root = mine && above && *mine != *above;
  const std::string name(inside ? path_components(path).back() : std::string_view{});
  const int access =
      inside ? ::faccessat(parent.get(), name.c_str(), R_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW)
             : ::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS);
  now.readable = access == 0;
  if (!now.readable) {
    now.error = errno;
  } else if (look_inside) {
    now.empty = holds_nothing(here.get());
  }
  return now;
}

Decision decide(const Place& place, const Standing& now, Cue cue) {
  // Where its monitored folder cannot be opened nothing is known: its own decision comes first.
  if (!now.reached) return {};
  const Decision unreadable{Verdict::Goes, AwayWhy::Unreadable, {}};
  const Decision unplugged{Verdict::Goes, AwayWhy::Unplugged, {}};
  // A drive's folder that is not there any more went with its drive.
  const Decision gone{Verdict::Goes, place.mount_root ? AwayWhy::Unplugged : AwayWhy::Gone, {}};
  if (!place.watched) {
    if (!now.folder) {
      // Inside a monitored folder, its folder went for good: deleted, or moved away, or a link
      // stands there. A monitored folder keeps its files (its drive may come back); so does a place
      // that went with its drive (its mount point may be made again once it is plugged in) and one
      // that cannot be looked up (a folder above it closed), which may well still be there.
      if (!place.monitored() && place.why != AwayWhy::Unplugged && nothing_there(now.error))
        return {Verdict::Dropped, {}, {}};
      return {};
    }
    // What a drive covered, or the folder left when it went, is not its return.
    if ((place.why == AwayWhy::Gone || place.why == AwayWhy::Unplugged) && now.folder == place.folder)
      return {};
    // Nor is the folder its drive was mounted on, made again or closed: it waits for its drive.
    if (place.why == AwayWhy::Unplugged && !now.mount_root && (!now.readable || now.empty)) return {};
    if (!now.readable) return place.why == AwayWhy::Unreadable ? Decision{} : unreadable;
    switch (place.why) {
      case AwayWhy::Missing:
        return {Verdict::Returns, {}, kThereNow};
      case AwayWhy::Unreadable:
        return {Verdict::Returns, {}, kReadableNow};
      case AwayWhy::Gone:
      case AwayWhy::Unplugged:
        break;
    }
    return {Verdict::Returns, {}, kBack};
  }

  if (cue == Cue::LostDeleted || cue == Cue::LostUnmount) {
    // Its watches went. Already back when a folder stands there again: after a deletion or a move
    // any folder, after an unmount a drive mounted there again (not what the drive covered).
    const bool back = now.folder && (cue == Cue::LostDeleted || now.mount_root || now.folder == place.folder);
    if (!back) return cue == Cue::LostUnmount ? unplugged : gone;
    if (!now.readable) return unreadable;
    return {Verdict::GoneAndBack, AwayWhy::Gone, kBack};
  }

  if (!now.folder) return denied(now.error) ? unreadable : gone;
  if (place.folder && now.folder == place.folder) return now.readable ? Decision{} : unreadable;
  // Another folder stands there now.
  std::string_view said = kAnotherFolder;
  if (now.mount_root || cue == Cue::Mounted) {
    said = kDriveMounted;
  } else if (cue == Cue::Unmounted || place.mount_root) {
    return unplugged;  // its drive was unmounted: what the drive covered does not count as its return
  }
  if (!now.readable) return unreadable;
  return {Verdict::Renewed, {}, said};
}

bool Places::start(const std::vector<std::string>& folders) {
  bool any = false;
  roots_.reserve(folders.size());
  for (const std::string& folder : folders) {
    // Listed before it is watched, so that a folder inside it that cannot be read is known as its.
    roots_.push_back(place_at(folder, folder));
    Place& root = roots_.back();
    const Standing now = standing_at(folder, folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      log::warn(fmt::format("[watcher] skip missing folder: {}", folder));
      root.why = denied(errno) ? AwayWhy::Unreadable : AwayWhy::Missing;
      any = true;  // awaited
      continue;
    }
    std::optional<FolderId> found;
    int error = 0;
    const int wd = watching_.watch(root, now.folder, found, error);
    if (wd >= 0) {
      log::debug(fmt::format("[watcher] watching: {}", folder));
      root.watched = true;
      root.wd = wd;
      root.folder = found;
      root.mount_root = now.mount_root;
      any = true;
    } else {
      log::error(fmt::format("[watcher] watch failed for {}: {}", folder, common::io_error_text(error)));
      root.folder = now.folder;
      // An unreadable folder is awaited until it can be read; a file in a folder's place is not.
      root.why = denied(error) ? AwayWhy::Unreadable : AwayWhy::Missing;
      if (root.why == AwayWhy::Unreadable) any = true;
    }
  }
  publish();
  return any;
}

Place* Places::root_watched_as(int wd) {
  for (Place& root : roots_) {
    if (root.watched && root.wd == wd) return &root;
  }
  return nullptr;
}

const Place* Places::root_of(const std::string& path) const {
  const Place* best = nullptr;
  for (const Place& root : roots_) {
    if (path_within(path, root.path) && (best == nullptr || root.path.size() > best->path.size()))
      best = &root;
  }
  return best;
}

bool Places::within_away_inside(const std::string& path) const {
  return std::ranges::any_of(inside_, [&](const Place& place) {
    return !place.watched && !place.dropped && &place != returning_ && path_within(path, place.path);
  });
}

bool Places::below_away(const std::string& path) const {
  const auto above = [&](const Place& place) {
    return !place.watched && !place.dropped && path != place.path && path_within(path, place.path);
  };
  return std::ranges::any_of(roots_, above) || std::ranges::any_of(inside_, above);
}

bool Places::ask(Place& place, Cue cue) {
  // Below a place that is away, what stands there (a drive's mount point showing through) is no
  // answer: it is asked again once that place is back.
  if (!place.monitored() && below_away(place.path)) return false;
  return judge(place, cue);
}

bool Places::judge(Place& place, Cue cue) {
  const bool unplugged = !place.watched && place.why == AwayWhy::Unplugged;
  const Standing now = standing_at(place.path, place.root, unplugged);
  const Decision decision = decide(place, now, cue);
  if (decision.verdict == Verdict::Stays) return false;
  apply(place, decision, now);
  return true;
}

bool Places::ask_inside(const std::string& path, Cue cue, std::optional<FolderId> watched_as) {
  auto kept = std::ranges::find_if(inside_, [&](const Place& place) { return place.path == path; });
  if (kept != inside_.end()) {
    const bool changed = ask(*kept, cue);
    prune_inside();
    if (changed) publish();
    return changed;
  }
  const Place* root = root_of(path);
  if (root == nullptr || root->path == path) return false;
  if (!root->watched || within_away_inside(path)) {
    // A drive unplugged below a place that is away (both unmounted at once): set aside with it, it
    // waits for its drive once that place is back.
    if (cue != Cue::LostUnmount && cue != Cue::Unmounted) return false;
    watching_.unwatch(path, false);
    set_aside_drive(path, root->path);
    publish();
    return true;
  }
  // Watched as part of its monitored folder.
  Place place = place_at(path, root->path);
  place.watched = true;
  place.folder = watched_as;
  const Standing now = standing_at(path, root->path);
  const Decision decision = decide(place, now, cue);
  if (decision.verdict == Verdict::Stays) return false;
  if (decision.verdict == Verdict::Goes) {
    inside_.push_back(std::move(place));
    apply(inside_.back(), decision, now);
  } else {
    apply(place, decision, now);
    if (!place.watched) inside_.push_back(std::move(place));
  }
  publish();
  return true;
}

bool Places::look_at(const std::string& path) {
  bool at_path = false;
  const AwaySpelled away = away_spelled();
  for (Place& place : inside_) {
    if (place.watched || place.dropped || !path_within(place.path, path)) continue;
    if (place.path == path) at_path = true;
    if (!set_aside(away, place.path)) judge(place, Cue::Look);
  }
  prune_inside();
  return at_path;
}

Places::AwaySpelled Places::away_spelled() const {
  AwaySpelled away;
  for (const Place& root : roots_) {
    if (!root.watched) away.insert(spelled(root.path));
  }
  for (const Place& place : inside_) {
    if (!place.watched && !place.dropped) away.insert(spelled(place.path));
  }
  return away;
}

bool Places::set_aside(const AwaySpelled& away, const std::string& path) {
  std::string above;
  const auto parts = path_components(path);
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!above.empty() && above.back() != '/') above.push_back('/');
    above.append(parts[k]);
    if (away.contains(above)) return true;
  }
  return false;
}

void Places::prune_inside() {
  const std::size_t before = inside_.size();
  std::erase_if(inside_, [](const Place& place) { return place.watched || place.dropped; });
  if (inside_.size() != before) publish();
}

void Places::unreadable_inside(const std::string& path, int error) {
  const Place* root = root_of(path);
  if (root == nullptr || root->path == path || within_away_inside(path)) return;
  Place place = place_at(path, root->path);
  place.why = AwayWhy::Unreadable;
  place.folder = standing_at(path, root->path).folder;
  log::warn(fmt::format("[watcher] {} cannot be read ({}); its stored files are kept until it can be", path,
                        common::io_error_text(error)));
  watching_.unwatch(path, true);
  inside_.push_back(std::move(place));
  publish();
}

void Places::apply(Place& place, const Decision& decision, const Standing& now) {
  switch (decision.verdict) {
    case Verdict::Stays:
      return;
    case Verdict::Goes:
      went(place, decision.why, now);
      return;
    case Verdict::Dropped:
      dropped(place);
      return;
    case Verdict::GoneAndBack:
      log::warn(fmt::format("[watcher] {} is gone; its stored files are kept until it is back", place.path));
      place.why = AwayWhy::Gone;
      [[fallthrough]];
    case Verdict::Returns:
    case Verdict::Renewed:
      watch(place, decision.said, now);
      return;
  }
}

void Places::set_aside_drive(const std::string& path, const std::string& root) {
  if (std::ranges::any_of(inside_, [&](const Place& place) { return place.path == path && !place.dropped; }))
    return;
  Place place = place_at(path, root);
  place.why = AwayWhy::Unplugged;
  log::warn(fmt::format("[watcher] {} is gone; its stored files are kept until it is back", path));
  inside_.push_back(std::move(place));
}

void Places::went(Place& place, AwayWhy why, const Standing& now) {
  // The drives mounted below a drive that went went with it: each waits for its own.
  const std::vector<std::string> drives = place.watched && why == AwayWhy::Unplugged
                                              ? watching_.drives_below(place.path)
                                              : std::vector<std::string>{};
  if (place.watched || why == AwayWhy::Unreadable) watching_.unwatch(place.path, why == AwayWhy::Unreadable);
  for (const std::string& drive : drives) set_aside_drive(drive, place.root);
  const bool was_watched = place.watched;
  place.watched = false;
  place.wd = -1;
  place.folder = now.folder;
  if (!was_watched && place.why == why) return;
  place.why = why;
  if (why == AwayWhy::Unreadable) {
    log::warn(fmt::format("[watcher] {} cannot be read ({}); its stored files are kept until it can be",
                          place.path, common::io_error_text(now.error != 0 ? now.error : EACCES)));
  } else {
    log::warn(fmt::format("[watcher] {} is gone; its stored files are kept until it is back", place.path));
  }
  publish();
}

void Places::dropped(Place& place) {
  log::info(fmt::format("[watcher] {} is no longer there; its stored files are removed", place.path));
  place.dropped = true;
  watching_.stored_files_gone(place.path);
}

void Places::watch(Place& place, std::string_view said, const Standing& now) {
  watching_.unwatch(place.path, false);
  std::optional<FolderId> found;
  int error = 0;
  // The folders below it that cannot be read are places of their own, not part of it.
  returning_ = &place;
  const int wd = watching_.watch(place, now.folder, found, error);
  returning_ = nullptr;
  if (wd < 0) {
    // Tried again at the next look.
    if (error == ESTALE) {
      // Something else stood there by the time it was watched: the next look decides on that.
      log::debug(fmt::format("[watcher] {} changed while it was being watched", place.path));
      if (place.watched) went(place, place.mount_root ? AwayWhy::Unplugged : AwayWhy::Gone, Standing{});
    } else if (denied(error)) {
      Standing closed = now;
      closed.readable = false;
      closed.error = error;
      went(place, AwayWhy::Unreadable, closed);
    } else {
      log::error(fmt::format("[watcher] watch failed for {}: {}", place.path, common::io_error_text(error)));
      const bool keeps_why = place.why == AwayWhy::Missing || place.why == AwayWhy::Unplugged;
      went(place, keeps_why ? place.why : AwayWhy::Gone, now);
    }
    return;
  }
  place.watched = true;
  place.wd = wd;
  place.folder = found;
  place.mount_root = now.mount_root;
  log::info(fmt::format(fmt::runtime(said), place.path));
  ask_below(place);
  watching_.scan(place.root);
  publish();
}

void Places::ask_below(const Place& place) {
  const AwaySpelled away = away_spelled();
  for (Place& below : inside_) {
    if (&below == &place || below.watched || below.dropped || below.path == place.path ||
        !path_within(below.path, place.path) || set_aside(away, below.path))
      continue;
    judge(below, Cue::Look);
  }
}

void Places::look() {
  for (Place& root : roots_) ask(root, Cue::Look);
  // The places set aside below an away one, found once: while the places inside are asked none
  // goes away (a place that comes back asks those below it itself).
  const AwaySpelled away = away_spelled();
  // A place watched again may add places of its own at the end; they are looked at too.
  for (Place& place : inside_) {
    if (!place.watched && !place.dropped && !set_aside(away, place.path)) judge(place, Cue::Look);
  }
  prune_inside();
}

void Places::mounts_changed(const MountChanges& changes,
                            const std::function<std::optional<FolderId>(const std::string&)>& watched_at) {
  if (changes.empty()) return;
  const auto listed = [](const std::vector<std::string>& points, const std::string& point) {
    return std::ranges::find(points, point) != points.end();
  };
  for (Place& root : roots_) {
    const std::string real = resolved(root.path);
    const auto covering = [&](const std::vector<std::string>& points) {
      return std::ranges::any_of(points, [&](const std::string& point) { return path_within(real, point); });
    };
    const bool mounted = covering(changes.mounted);
    if (mounted || covering(changes.unmounted)) {
      ask(root, mounted ? Cue::Mounted : Cue::Unmounted);
      continue;
    }
    if (!root.watched) continue;
    // The same place inside the folder as the monitored list names it.
    std::string base = root.path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::vector<std::string> points = changes.unmounted;
    for (const std::string& point : changes.mounted) {
      if (!listed(points, point)) points.push_back(point);
    }
    for (const std::string& point : points) {
      if (point.size() <= real.size() || !path_within(point, real)) continue;
      const std::string place = base + point.substr(real == "/" ? 0 : real.size());
      ask_inside(place, listed(changes.mounted, point) ? Cue::Mounted : Cue::Unmounted, watched_at(place));
    }
  }
  publish();
}

void Places::publish() {
  std::vector<std::string> away;
  for (const Place& root : roots_) {
    if (!root.watched) away.push_back(root.path);
  }
  for (const Place& place : inside_) {
    if (!place.watched && !place.dropped) away.push_back(place.path);
  }
  watching_.away_changed(std::move(away));
}

}  // namespace mf
