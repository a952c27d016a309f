#include "utils/paths.h"

namespace mf {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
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
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace mf
