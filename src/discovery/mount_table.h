#pragma once
// The mount table of this process (/proc/self/mountinfo): where drives are mounted. The kernel
// marks the open table when a drive is mounted or unmounted anywhere in the process's view, so the
// watcher polls its descriptor (POLLPRI) and reads the table again only then. A mount is told apart
// by its id, its device, the folder of the device it shows and where: the kernel hands a new mount
// the id it just freed, so another drive mounted where one was unmounted between two readings shows
// as a change by its device or folder. The same drive unmounted and mounted again between two
// readings can read the same in every field: the watcher learns of that from its watches (their
// drive unmounted) and from what stands at the place. The parsing is pure; a MountTable is used by
// one thread at a time.

#include <string>
#include <string_view>
#include <vector>

namespace mf {

struct Mount {
  long id = 0;
  std::string device;  // major:minor
  std::string root;    // the folder of the device mounted there, the kernel's escapes undone
  std::string point;   // where it is mounted, the kernel's escapes undone

  friend bool operator==(const Mount&, const Mount&) = default;
};

// The mounts listed in mountinfo `text`, in its order; lines that cannot be read are left out.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The mount points whose mounts came or went between two readings. A place whose drive was
// unmounted and another mounted in between, or whose drive was unmounted from over another one
// (which shows there now), is in both lists. Each list in the order of its reading.
struct MountChanges {
  std::vector<std::string> mounted;
  std::vector<std::string> unmounted;

  bool empty() const { return mounted.empty() && unmounted.empty(); }
};
MountChanges mount_changes(const std::vector<Mount>& before, const std::vector<Mount>& after);

class MountTable {
 public:
  // Opens and reads the table; without /proc, fd() is -1 and nothing ever changes.
  MountTable();
  ~MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // Polled for POLLPRI, which comes once after each change of the table; -1 when not open.
  int fd() const { return fd_; }

  // Reads the table again and gives what changed since the last reading.
  MountChanges reread();

 private:
  std::vector<Mount> read() const;
  int fd_ = -1;
  std::vector<Mount> mounts_;
};

}  // namespace mf
