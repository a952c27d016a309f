/*
 * Converts command replies from nlohmann's ordered JSON type to the plain one and checks that a
 * reply can be written out. plain_json rebuilds a value recursively, and model_status_json builds
 * one model's status record with nulls for absent fields. serialisation_error runs a UTF-8 walk
 * over strings and keys first and calls the serialiser only for a value already known to be bad,
 * so the library's exception text becomes the error message.
 */
#include "commands/reply_value.h"

#include "common/utf8.h"

namespace mf::commands {

nlohmann::json plain_json(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // Keys go into the plain object, whose map storage sorts them, so the ordered value's
      // insertion order is lost here.
      for (const auto& [key, member] : value.items()) out[key] = plain_json(member);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(plain_json(element));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    case nlohmann::ordered_json::value_t::binary:
      return nlohmann::json::binary(value.get_binary());
    // Null and discarded both leave the switch and come out as JSON null from the return below.
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      break;
  }
  return nullptr;
}

nlohmann::ordered_json model_status_json(const ModelFileStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["exists"] = status.exists;
  // A missing path or size becomes an explicit null, so all three keys are always present.
  out["path"] = status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
  out["size"] = status.size ? nlohmann::ordered_json(*status.size) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

// Recurses through objects and arrays, checking every string and every object key; numbers,
// booleans, null and binary always pass.
bool serialisable(const nlohmann::json& value) {
  if (value.is_string()) return common::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!common::is_valid_utf8(key) || !serialisable(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!serialisable(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> serialisation_error(const nlohmann::json& value) {
  if (serialisable(value)) return std::nullopt;
  // Reached only for a value that failed the walk: dumping it makes the library throw on the
  // invalid UTF-8, and that message is returned.
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  return std::string("invalid UTF-8 in the reply");
}

}  // namespace mf::commands
