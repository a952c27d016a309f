/*
 * Writes JSON as compact or indented text, and copies free-form values into ordered_json with
 * their keys sorted.
 */
#include "utils/json_text.h"

namespace mf {

nlohmann::ordered_json sorted_keys(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // nlohmann::json objects iterate in ascending key order, and ordered_json keeps insertion
    // order, so the sorted order carries over.
    for (const auto& [key, member] : value.items()) out[key] = sorted_keys(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  return nlohmann::ordered_json(value);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  // Indent -1 writes one line. The replace handler writes U+FFFD for invalid UTF-8 instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mf
