#pragma once
// Path texts as the service reports them.

#include <string>
#include <string_view>

namespace corvane {

// The normal form of a path text: repeated separators and "." parts removed, no trailing
// separator; ".." and links are kept as they are and nothing is made absolute. "" gives ".".
std::string normalize_path_text(std::string_view path);

}  // namespace corvane
