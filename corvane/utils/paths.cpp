#include "corvane/utils/paths.h"

#include <vector>

namespace corvane {

std::string normalize_path_text(std::string_view path) {
  // Leading separators become one, like every other run of them: "//tmp" and "/tmp" are one file.
  const std::string root = (!path.empty() && path[0] == '/') ? "/" : "";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      const std::string_view part = path.substr(i, j - i);
      if (part != ".") parts.push_back(part);
    }
    i = j;
  }
  std::string out = root;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace corvane
