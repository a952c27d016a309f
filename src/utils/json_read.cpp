/*
 * Provides depth-limited parsing and typed readers over parsed nlohmann JSON. Each reader finds
 * the key through field, checks its JSON type and returns a copy. A failure throws JsonReadError
 * naming the key and the expected type. try_parse_bounded turns any exception into a failed
 * Result.
 */
#include "utils/json_read.h"

#include <fmt/format.h>

namespace mf::json_read {
namespace {

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected) {
  throw JsonReadError(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

}  // namespace

std::string too_deep_text(int max_depth) {
  return fmt::format("nested deeper than {} levels", max_depth);
}

// Each array or object uses one level. For [[1]] with max_depth 1, the inner array is reached with
// max_depth 0 and counts as too deep; parse_bounded refuses the same text at depth 1.
bool deeper_than(const nlohmann::json& value, int max_depth) {
  if (!value.is_structured()) return false;
  if (max_depth <= 0) return true;
  for (const auto& member : value) {
    if (deeper_than(member, max_depth - 1)) return true;
  }
  return false;
}

nlohmann::json parse_bounded(std::string_view text, int max_depth) {
  // A watcher that keeps every value, so only the depth check can refuse.
  return parse_bounded(text, max_depth,
                       [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; });
}

Result<nlohmann::json> try_parse_bounded(std::string_view text, int max_depth) {
  try {
    return parse_bounded(text, max_depth);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

const nlohmann::json& object(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) throw JsonReadError(fmt::format("invalid type: expected {}", what));
  return value;
}

const nlohmann::json& field(const nlohmann::json& object, std::string_view key) {
  // nlohmann's find returns end() on a non-object, so such a value is reported as a missing field.
  const auto it = object.find(key);
  if (it == object.end()) throw JsonReadError(fmt::format("missing field `{}`", key));
  return *it;
}

const nlohmann::json* optional_field(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const nlohmann::json& object, std::string_view key) {
  const auto& value = field(object, key);
  if (!value.is_string()) wrong_type(key, "a string");
  return value.get<std::string>();
}

bool boolean(const nlohmann::json& object, std::string_view key) {
  const auto& value = field(object, key);
  if (!value.is_boolean()) wrong_type(key, "a boolean");
  return value.get<bool>();
}

std::uint64_t unsigned_integer(const nlohmann::json& object, std::string_view key, std::uint64_t max) {
  const auto& value = field(object, key);
  // The parser keeps every integer from 0 up as unsigned.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    wrong_type(key, fmt::format("an integer from 0 to {}", max));
  }
  return value.get<std::uint64_t>();
}

std::vector<std::string> texts(const nlohmann::json& object, std::string_view key) {
  const auto& value = field(object, key);
  if (!value.is_array()) wrong_type(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& element : value) {
    // One non-string element fails the whole array with the same text as a non-array.
    if (!element.is_string()) wrong_type(key, "an array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace mf::json_read
