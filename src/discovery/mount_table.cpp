/*
 * Reads /proc/self/mountinfo through one descriptor held open for the table's life and parses each
 * line into a Mount. reread reads the table again, compares it with the last stored reading
 * through mount_changes, and then stores the new one, so each change is reported once. A failed
 * read returns the last reading, so a passing read error never reports every mount as gone.
 */
#include "discovery/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <tuple>
#include <utility>

namespace mf {
namespace {

// The kernel writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs all three digits within the field. A backslash without them is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the three digits. The loop's ++i then moves past the last of them.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The first `count` space-separated fields of `line`; fewer when the line is shorter.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (out.size() < count && at < line.size()) {
    // find gives npos when no space follows, and min clamps that to the end of the line.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    // Empty fields from runs of spaces are skipped, not counted.
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  // Each line: mount id, parent id, major:minor, root, mount point, options...
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::vector<std::string_view> parts = fields(text.substr(at, end - at), 5);
    at = end + 1;
    // Lines with fewer than five fields, including the empty text after a final newline, are
    // skipped.
    if (parts.size() < 5) continue;
    Mount mount;
    const auto [rest, error] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), mount.id);
    // The id must be a whole number that fills the field, or the line is skipped. The parent id in
    // the second field is not kept.
    if (error != std::errc() || rest != parts[0].data() + parts[0].size()) continue;
    mount.device = std::string(parts[2]);
    mount.root = unescape(parts[3]);
    mount.point = unescape(parts[4]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

MountChanges mount_changes(const std::vector<Mount>& before, const std::vector<Mount>& after) {
  using Key = std::tuple<long, std::string, std::string, std::string>;
  // The key uses all four fields, so a reused id with another device, root or point counts as a
  // different mount.
  const auto key = [](const Mount& mount) { return Key{mount.id, mount.device, mount.root, mount.point}; };
  const auto keys = [&](const std::vector<Mount>& mounts) {
    std::set<Key> out;
    for (const Mount& mount : mounts) out.insert(key(mount));
    return out;
  };
  const auto old_keys = keys(before);
  const auto new_keys = keys(after);
  MountChanges changes;
  for (const Mount& mount : before) {
    if (!new_keys.contains(key(mount))) changes.unmounted.push_back(mount.point);
  }
  std::set<std::string> mounted_now;
  for (const Mount& mount : after) {
    mounted_now.insert(mount.point);
    if (!old_keys.contains(key(mount))) changes.mounted.push_back(mount.point);
  }
  // A drive unmounted from over another uncovers it: that place shows another drive now.
  for (const std::string& point : changes.unmounted) {
    // A point left in both readings under another mount is added to mounted once, even if it was
    // already listed there.
    if (mounted_now.contains(point) && std::ranges::find(changes.mounted, point) == changes.mounted.end())
      changes.mounted.push_back(point);
  }
  return changes;
}

// If the open fails, fd_ is -1, read() returns an empty list, and later rereads report nothing.
MountTable::MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  mounts_ = read();
}

MountTable::~MountTable() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Mount> MountTable::read() const {
  if (fd_ < 0) return {};
  std::string text;
  std::array<char, 16 * 1024> buffer{};
  // Seeks back to the start, because the same descriptor is read again on each reread.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return mounts_;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // A read cut short by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return mounts_;  // keep the last reading rather than report every mount as gone
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return parse_mountinfo(text);
}

MountChanges MountTable::reread() {
  std::vector<Mount> now = read();
  // Compares against the stored reading before replacing it, so the next reread diffs from this
  // one.
  MountChanges changes = mount_changes(mounts_, now);
  mounts_ = std::move(now);
  return changes;
}

}  // namespace mf
