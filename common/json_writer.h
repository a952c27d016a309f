#pragma once
// One-line JSON text as both programs' peers expect it: members in the order stored,
// ", " between items, ": " after each name, non-ASCII written as UTF-8 (never \u escapes),
// invalid UTF-8 in names or texts repaired with U+FFFD instead of failing.

#include <nlohmann/json.hpp>
#include <string>

namespace common {

std::string write_json(const nlohmann::ordered_json& value);
std::string write_json(const nlohmann::json& value);

// Appends `text` as a quoted JSON string (repairing invalid UTF-8).
void append_json_string(std::string& out, std::string_view text);

}  // namespace common
