#pragma once
// Path texts as the desktop program compares them. Linux paths are bytes: nothing here needs
// valid UTF-8, touches the file system, folds ".." or resolves links. `std::filesystem` is for I/O only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mf {

// The components of a path: a leading "/" is a root component "/"; doubled separators, a
// trailing separator and "." parts other than a leading one are dropped; everything else
// (case, "..") stays as written. "" has no components.
std::vector<std::string_view> path_components(std::string_view path);

// True when the components of `outer` are a leading run of those of `inner`: /data/a/b and
// /data/a/ lie within /data/a, /data/ab does not, and an absolute path never lies within a
// relative one. Every path lies within itself.
bool path_within(std::string_view inner, std::string_view outer);

// The first pair (i, j) of different entries in which paths[i] lies within paths[j] (path_within):
// the smallest such i, and for it the smallest j. None when no entry lies within another. Takes
// time linear in the total length of the paths.
std::optional<std::pair<std::size_t, std::size_t>> first_nested_pair(const std::vector<std::string>& paths);

// The last component when it is a name; none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path);

// The part of the file name after its last dot; none for a name without a dot, a name whose only
// dot is its first character, or no name at all. "name." gives "".
std::optional<std::string_view> file_extension(std::string_view path);

}  // namespace mf
