/*
 * Splits path texts into components and compares paths component by component, as bytes.
 * path_components underlies the rest: path_within compares leading runs, and file_name and
 * file_extension read the last component. first_nested_pair puts every path into one tree of
 * components, so a single pass finds the first entry lying within another. The returned views
 * point into the caller's texts.
 */
#include "utils/paths.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace mf {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // A leading "/" becomes the root component, and the loop skips any further leading slashes, so
  // "//a" also gives [/][a].
  if (!path.empty() && path[0] == '/') {
    parts.push_back(path.substr(0, 1));
  } else if (path == "." || path.starts_with("./")) {
    parts.push_back(path.substr(0, 1));  // a leading "." of a relative path is a component
    i = 1;
  }
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = end;
  }
  return parts;
}

bool path_within(std::string_view inner, std::string_view outer) {
  const auto inner_parts = path_components(inner);
  const auto outer_parts = path_components(outer);
  if (outer_parts.size() > inner_parts.size()) return false;
  for (std::size_t k = 0; k < outer_parts.size(); ++k) {
    if (inner_parts[k] != outer_parts[k]) return false;
  }
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> first_nested_pair(const std::vector<std::string>& paths) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // A tree of components: each node is a leading run of components, and knows the two smallest
  // indices of the entries that end there (two, so that an entry finds another one equal to it).
  struct Node {
    std::unordered_map<std::string_view, std::size_t> children;
    std::size_t first = kNone;
    std::size_t second = kNone;
  };
  std::vector<Node> nodes(1);
  std::vector<std::vector<std::size_t>> walks(paths.size());  // the nodes each entry passes, root first
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t at = 0;
    walks[i].push_back(at);
    for (const std::string_view part : path_components(paths[i])) {
      // try_emplace claims the next node number; the node itself is appended only when the
      // component was new under this parent.
      const auto [child, added] = nodes[at].children.try_emplace(part, nodes.size());
      if (added) nodes.emplace_back();
      at = child->second;
      walks[i].push_back(at);
    }
    Node& end = nodes[at];
    if (end.first == kNone) {
      end.first = i;
    } else if (end.second == kNone) {
      end.second = i;
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t outer = kNone;
    for (const std::size_t at : walks[i]) {
      const Node& node = nodes[at];
      // For each node on i's walk, the smallest other entry ending there is first, or second when
      // first is i itself. So {"/a", "/a/"}, whose entries end at the same node, gives (0, 1).
      outer = std::min(outer, node.first != i ? node.first : node.second);
    }
    if (outer != kNone) return std::make_pair(i, outer);
  }
  return std::nullopt;
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> file_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot (".bashrc") is no extension; "..." has its last dot at index 2 and gives the
  // empty text after it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace mf
