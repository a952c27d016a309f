#include "filters/listed_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "utils/paths.h"

namespace mf {
namespace {

// `name` with the case of its ASCII letters flipped; none when it holds no ASCII letter.
std::optional<std::string> case_flipped(std::string_view name) {
  std::string flipped(name);
  bool changed = false;
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      changed = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return flipped;
}

// Whether the listing of `folder` holds exactly `name`; true when it cannot be read.
bool folder_lists(const std::string& folder, std::string_view name) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return true;
  bool found = false;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  // A listing that broke off cannot tell that the name is missing.
  if (!found && errno != 0) found = true;
  ::closedir(listing);
  return found;
}

}  // namespace

bool listed_as_named(std::string_view path, std::string_view root) {
  const std::vector<std::string_view> parts = path_components(path);
  const std::vector<std::string_view> root_parts = path_components(root);
  if (root_parts.empty() || !path_within(path, root)) return true;
  for (std::size_t k = root_parts.size(); k < parts.size(); ++k) {
    // The folder: the path up to this component, with the separator before it.
    const std::string folder(path.substr(0, static_cast<std::size_t>(parts[k].data() - path.data())));
    struct stat info {};
    if (k + 1 < parts.size()) {
      // A folder on the way that is a link now leads elsewhere: no walk goes through it.
      const std::string on_the_way = folder + std::string(parts[k]);
      if (::fstatat(AT_FDCWD, on_the_way.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return false;
    }
    const std::optional<std::string> flipped = case_flipped(parts[k]);
    if (!flipped) continue;
    const std::string other = folder + *flipped;
    if (::fstatat(AT_FDCWD, other.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The folder finds the name in another case: it ignores case, or it holds both spellings.
    if (!folder_lists(folder, parts[k])) return false;
  }
  return true;
}

}  // namespace mf
