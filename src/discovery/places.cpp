#include "discovery/places.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

// `path` with its links resolved, as the mount table names places; as written when it cannot be.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

Standing standing_at(const std::string& path) {
  Standing now;
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) {
    now.error = errno;
    return now;
  }
  if (!S_ISDIR(info.stx_mode)) {
    now.error = ENOTDIR;
    return now;
  }
  now.folder = FolderId{::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
  // The root of a mount lies on another mount than its parent (the parent of "/" is itself).
  struct statx parent {};
  const std::string up = path + (path.ends_with('/') ? ".." : "/..");
  if ((info.stx_mask & STATX_MNT_ID) != 0 && ::statx(AT_FDCWD, up.c_str(), 0, STATX_MNT_ID, &parent) == 0 &&
      (parent.stx_mask & STATX_MNT_ID) != 0)
    now.mount_root = parent.stx_mnt_id != info.stx_mnt_id;
  now.readable = ::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
  if (!now.readable) now.error = errno;
  return now;
}

Decision decide(const Place& place, const Standing& now, Cue cue) {
  const Decision unreadable{Verdict::Goes, AwayWhy::Unreadable, {}};
  const Decision gone{Verdict::Goes, AwayWhy::Gone, {}};
  if (!place.watched) {
    if (!now.folder) {
      // Inside a monitored folder, its folder went for good: deleted, or moved away. A monitored
      // folder keeps its files (its drive may come back); so does a place that cannot be looked up
      // (a folder above it closed), which may well still be there.
      if (!place.monitored() && nothing_there(now.error)) return {Verdict::Dropped, {}, {}};
      return {};
    }
    // What a drive covered, or the folder left when it went, is not its return.
    if (place.why == AwayWhy::Gone && now.folder == place.folder) return {};
    if (!now.readable) return place.why == AwayWhy::Unreadable ? Decision{} : unreadable;
    switch (place.why) {
      case AwayWhy::Missing:
        return {Verdict::Returns, {}, kThereNow};
      case AwayWhy::Unreadable:
        return {Verdict::Returns, {}, kReadableNow};
      case AwayWhy::Gone:
        break;
    }
    return {Verdict::Returns, {}, kBack};
  }

  if (cue == Cue::LostDeleted || cue == Cue::LostUnmount) {
    // Its watches went. Already back when a folder stands there again: after a deletion or a move
    // any folder, after an unmount a drive mounted there again (not what the drive covered).
    const bool back = now.folder && (cue == Cue::LostDeleted || now.mount_root || now.folder == place.folder);
    if (!back) return gone;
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
    return gone;  // its drive was unmounted: what the drive covered does not count as its return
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
    const Standing now = standing_at(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      log::warn(fmt::format("[watcher] skip missing folder: {}", folder));
      root.why = denied(errno) ? AwayWhy::Unreadable : AwayWhy::Missing;
      any = true;  // awaited
      continue;
    }
    std::optional<FolderId> found;
    int error = 0;
    const int wd = watching_.watch(root, found, error);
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

bool Places::ask(Place& place, Cue cue) {
  const Standing now = standing_at(place.path);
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
  if (root == nullptr || !root->watched || root->path == path || within_away_inside(path)) return false;
  // Watched as part of its monitored folder.
  Place place = place_at(path, root->path);
  place.watched = true;
  place.folder = watched_as;
  const Standing now = standing_at(path);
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
  for (Place& place : inside_) {
    if (place.watched || place.dropped || !path_within(place.path, path)) continue;
    if (place.path == path) at_path = true;
    ask(place, Cue::Look);
  }
  prune_inside();
  return at_path;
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
  place.folder = standing_at(path).folder;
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

void Places::went(Place& place, AwayWhy why, const Standing& now) {
  if (place.watched || why == AwayWhy::Unreadable) watching_.unwatch(place.path, why == AwayWhy::Unreadable);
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
  if (place.monitored()) {
    std::erase_if(inside_, [&](const Place& inside) { return inside.root == place.path; });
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
  const int wd = watching_.watch(place, found, error);
  returning_ = nullptr;
  if (wd < 0) {
    // Tried again at the next look.
    if (denied(error)) {
      went(place, AwayWhy::Unreadable, Standing{now.folder, now.mount_root, false, error});
    } else {
      log::error(fmt::format("[watcher] watch failed for {}: {}", place.path, common::io_error_text(error)));
      went(place, place.why == AwayWhy::Missing ? AwayWhy::Missing : AwayWhy::Gone, now);
    }
    return;
  }
  place.watched = true;
  place.wd = wd;
  place.folder = found;
  place.mount_root = now.mount_root;
  log::info(fmt::format(fmt::runtime(said), place.path));
  watching_.scan(place.root);
  publish();
}

void Places::look() {
  for (Place& root : roots_) ask(root, Cue::Look);
  // A place watched again may add places of its own at the end; they are looked at too.
  for (Place& place : inside_) {
    if (!place.watched && !place.dropped) ask(place, Cue::Look);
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
