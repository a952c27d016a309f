#pragma once
// One-line JSON text as both programs' peers expect it: members in the order stored,
// ", " between items, ": " after each name, non-ASCII written as UTF-8 (never \u escapes),
// invalid UTF-8 in names or texts repaired with U+FFFD instead of failing.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

// Nesting of any depth is written without recursion.
std::string write_json(const nlohmann::ordered_json& value);
std::string write_json(const nlohmann::json& value);

// The binary subtype that marks a number kept as the text it was received as.
inline constexpr std::uint64_t kRawNumberSubtype = 0x4E;

// A value that write_json writes as `text` unchanged: an integer too large for 64 bits, echoed as
// it came. `text` must be a valid JSON number.
nlohmann::ordered_json raw_number(std::string_view text);

// Appends `text` as a quoted JSON string (repairing invalid UTF-8).
void append_json_string(std::string& out, std::string_view text);

}  // namespace common
