#pragma once
// JSON as the desktop program writes it. Records are nlohmann::ordered_json objects built field by
// field in declared order; free-form maps (nlohmann::json) keep their keys in ascending byte order
// at every level. Texts are UTF-8 with non-ASCII unescaped; invalid UTF-8 is repaired, never thrown.

#include <nlohmann/json.hpp>
#include <string>

namespace mf {

// A free-form value as part of a record: objects at every level keep their keys in ascending
// byte order.
nlohmann::ordered_json sorted_keys(const nlohmann::json& value);

// One line without spaces: {"a":1,"b":[true,null]}.
std::string compact_json(const nlohmann::ordered_json& value);

// Two spaces of indentation per level, one member or element per line, ": " after each name,
// "[]" and "{}" when empty, no line feed after the last line.
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace mf
