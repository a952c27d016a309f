#pragma once
// The places the file watcher keeps in step: each monitored folder, and each place inside one where
// a drive is mounted or a folder cannot be read. A place is watched, or away: missing, deleted,
// moved away, its drive unmounted, or unreadable. An away place keeps its stored files (no scan of
// the watcher removes them); back, it is watched again and its monitored folder scanned. A place
// inside a monitored folder whose folder is deleted or moved away while it is away (nothing stands
// there any more) is dropped, and its stored files are offered as removed; a monitored folder, and
// a place that went with its drive, keep their stored files while away, whether the folder the drive
// was mounted on stays, is removed or is made again (the drive may come back). A place below
// another away place is set aside with it: what stands there then (a drive's empty mount point
// showing through) is no answer, so it is judged again once the place above is back.
//
// A monitored folder is looked up as the user named it, links followed. A place inside one is
// reached from its monitored folder without following any link: a link standing at it, or on the
// way to it, is not its folder, and a place that comes back is watched as the very folder that was
// decided on.
//
// Whether a place is watched, away or back is decided by what stands at it when asked, never by
// the news alone: the inotify events (its own watch ended, a mode change), the mount table's
// changes and the few-second look all ask the one decision, `decide`. So a drive unmounted and
// mounted again before the events are read is seen as gone and back at once, and a folder that
// cannot be read is tried again until it can be.
//
// `decide` is pure; `standing_at` looks at the disk; `Places` keeps the places and applies what
// the decision gives through the watcher's `Watching` (used by the watcher's event thread only).

#include <sys/types.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "discovery/mount_table.h"

namespace mf {

// Which folder stands at a path: its device and inode.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// What stands at a path now.
struct Standing {
  std::optional<FolderId> folder;  // none: nothing there, something other than a folder, or no look
  bool mount_root = false;         // the folder is the root of a mount: a drive is mounted there
  bool readable = false;           // this process can list the folder and look into it
  bool empty = false;              // readable and holding nothing (looked into only when asked)
  bool reached = true;  // false: the monitored folder it lies in cannot be opened, so nothing is known
  int error = 0;        // why there is no folder (ENOTDIR for a link), or why it cannot be read
};
// What stands at `path` in the monitored folder `root`: the monitored folder itself (`path` ==
// `root`) with links followed; a place inside it reached from `root` without following a link.
// With `look_inside`, a readable folder is looked into to tell whether it is empty.
Standing standing_at(const std::string& path, const std::string& root, bool look_inside = false);

// The folder at `path` in the monitored folder `root`, reached as standing_at reaches it, open with
// O_PATH (the caller closes it); -1 with errno set (ENOTDIR: a link stands there or on the way).
int open_place(const std::string& path, const std::string& root);

// Why a place is away.
enum class AwayWhy {
  Missing,     // never watched: nothing (or no folder) stood there yet
  Gone,        // deleted or moved away
  Unplugged,   // its drive unmounted: back when a drive is mounted there or a folder holding
               // something stands there; nothing, or an empty folder (its mount point), is no return
  Unreadable,  // a folder stands there that cannot be read or watched
};

struct Place {
  std::string path;
  std::string root;  // the monitored folder it lies in (its own path for a monitored folder)
  bool watched = false;
  int wd = -1;  // the watch of the folder itself while watched
  // While watched, the folder watched (none when not known); while away, what stood there when it
  // went, which does not count as its return (what a drive covered).
  std::optional<FolderId> folder;
  bool mount_root = false;  // the folder watched (or last watched) is the root of a mount
  AwayWhy why = AwayWhy::Missing;
  bool dropped = false;  // a place inside whose folder went for good: no longer kept

  bool monitored() const { return path == root; }
};

// What made the place be looked at.
enum class Cue {
  Look,         // the few-second look or a mode change: nothing is known
  LostDeleted,  // its own watch ended: the folder deleted or moved away
  LostUnmount,  // its own watch ended: the drive of the folder unmounted
  Mounted,      // the mount table: a drive mounted at or above it (perhaps one unmounted too)
  Unmounted,    // the mount table: a drive unmounted at or above it
};

enum class Verdict {
  Stays,        // as it is
  Goes,         // away now (`why`), what stands there left behind
  Returns,      // away, back now: watched and scanned
  GoneAndBack,  // watched, its watches lost, but it is already back: watched again and scanned
  Renewed,      // watched, another folder there now: watched anew and scanned
  Dropped,      // away inside a monitored folder, nothing there any more: its stored files go
};

struct Decision {
  Verdict verdict = Verdict::Stays;
  AwayWhy why = AwayWhy::Gone;  // for Goes
  std::string_view said;        // for the watching verdicts: the INFO line's format ({} the place)
};

// The one decision: what becomes of `place` with `now` standing at it, after `cue`.
Decision decide(const Place& place, const Standing& now, Cue cue);

// The watcher's side of the places: its watches and its scans.
class Watching {
 public:
  virtual ~Watching() = default;
  // Watches `place.path` with everything below it, when the folder there is `expected` (when
  // given); gives its own watch and takes the folder watched into `found`, or -1 with the reason
  // in `error` (an errno; ESTALE: another folder, or a link, stands there now).
  virtual int watch(const Place& place, const std::optional<FolderId>& expected,
                    std::optional<FolderId>& found, int& error) = 0;
  // Drops the watches of `path` and of every folder below it; with `forget`, also what was noticed
  // below it and not yet handed on (the scan when it is back settles it).
  virtual void unwatch(const std::string& path, bool forget) = 0;
  // The folders below `path` watched as the tops of other drives (mounted inside it).
  virtual std::vector<std::string> drives_below(const std::string& path) = 0;
  // Has the monitored folder `root` scanned as at start.
  virtual void scan(const std::string& root) = 0;
  // Offers every stored file at or below `path` as removed: the folder there went for good.
  virtual void stored_files_gone(const std::string& path) = 0;
  // The places that are away now (a monitored folder that is away is not scanned).
  virtual void away_changed(std::vector<std::string> away) = 0;
};

class Places {
 public:
  explicit Places(Watching& watching) : watching_(watching) {}

  // Takes the monitored folders at start: each is watched when it can be, else away (logged as at
  // start). Gives whether any is watched or awaited (missing or unreadable, not a file in its place).
  bool start(const std::vector<std::string>& folders);

  // The monitored folder whose own watch is `wd`, while it is watched.
  Place* root_watched_as(int wd);
  // The monitored folder that holds `path` (the innermost one), or none.
  const Place* root_of(const std::string& path) const;

  // Asks the decision for `place` after `cue` and applies it; gives whether it changed. A place
  // below another away place is not asked: it is set aside until that one is back.
  bool ask(Place& place, Cue cue);
  // The same for the place at `path` inside a watched monitored folder: a place kept there, or one
  // watched as part of its folder (`watched_as`: the folder watched there, when known).
  bool ask_inside(const std::string& path, Cue cue, std::optional<FolderId> watched_as);
  // The few-second look: every monitored folder, and every place inside one that is away.
  void look();
  // A mount table change. `watched_at` gives the folder watched at a path inside a watched
  // monitored folder, when known.
  void mounts_changed(const MountChanges& changes,
                      const std::function<std::optional<FolderId>(const std::string&)>& watched_at);
  // A folder inside a monitored one that cannot be read or watched (`error`, an errno): away until
  // it can be. Also while a place that holds it is being watched again.
  void unreadable_inside(const std::string& path, int error);
  // Something happened to the folder at `path` inside a watched monitored folder (made, moved in or
  // away, deleted, its mode changed): asks the decision for every place kept at or below it. Gives
  // whether a place is kept at `path` itself (the decision settled what stands there).
  bool look_at(const std::string& path);

  // Tells the watcher which places are away.
  void publish();

  std::vector<Place>& roots() { return roots_; }

 private:
  // Asks the decision for `place`, wherever it lies, and applies it.
  bool judge(Place& place, Cue cue);
  void apply(Place& place, const Decision& decision, const Standing& now);
  void watch(Place& place, std::string_view said, const Standing& now);
  void went(Place& place, AwayWhy why, const Standing& now);
  void dropped(Place& place);
  bool within_away_inside(const std::string& path) const;
  // Whether a monitored folder or a place inside that is away holds `path` below it.
  bool below_away(const std::string& path) const;
  // Keeps `path` in the monitored folder `root` as a place whose drive is away, unless it is kept.
  void set_aside_drive(const std::string& path, const std::string& root);
  // The paths of the places away now, each in one spelling; and whether one of them lies above
  // `path`. Taken once for a round of asks, in which no place goes away (one that comes back asks
  // those below it itself).
  using AwaySpelled = std::unordered_set<std::string>;
  AwaySpelled away_spelled() const;
  static bool set_aside(const AwaySpelled& away, const std::string& path);
  // Asks again the places kept below `place`, which is watched again.
  void ask_below(const Place& place);
  // Removes the places inside that are watched again or dropped, and publishes when any went.
  void prune_inside();

  Watching& watching_;
  std::vector<Place> roots_;  // the monitored folders, in list order
  // Places inside monitored folders that are away (stable), also those set aside below another.
  std::list<Place> inside_;
  // The place being watched again now: the unreadable folders met below it are its own places.
  const Place* returning_ = nullptr;
};

}  // namespace mf
