#include "launcher/stale_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "launcher/unpack.h"

namespace launcher {
namespace {

bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the folder `name` of `temp_fd` when it is stale; true when it was removed.
bool remove_if_stale(int temp_fd, const std::string& name) {
  const auto owner = unpack_folder_owner(name);
  if (!owner || process_alive(*owner)) return false;
  const int fd = ::openat(temp_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat info {};
  // The lock is kept while the folder is emptied, so that no launcher takes it meanwhile.
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = remove_folder_contents(fd) && ::unlinkat(temp_fd, name.c_str(), AT_REMOVEDIR) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::optional<pid_t> unpack_folder_owner(std::string_view name) {
  if (!name.starts_with(kUnpackFolderPrefix)) return std::nullopt;
  name.remove_prefix(kUnpackFolderPrefix.size());
  const auto end = name.find('_');
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [last, error] = std::from_chars(name.data(), name.data() + end, pid);
  if (error != std::errc() || last != name.data() + end || pid <= 0) return std::nullopt;
  return pid;
}

bool hold_unpack_folder(const std::string& path) {
  // Deliberately inheritable: the program run from the folder holds the lock as long as it lives.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

int remove_stale_unpack_folders(const std::string& temp_dir) {
  const int temp_fd = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return 0;
  const int listing = ::dup(temp_fd);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    ::close(temp_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (unpack_folder_owner(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    if (remove_if_stale(temp_fd, name)) ++removed;
  }
  ::close(temp_fd);
  return removed;
}

}  // namespace launcher
