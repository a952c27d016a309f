/*
 * Reads typed values out of one command's JSON arguments using the type checks of nlohmann::json.
 * Every accessor looks its key up through find. error turns a reason into a Failure carrying
 * argument_error's text with the command and key, so every rejection has the same shape. The
 * optional accessors treat a missing key and an explicit null alike, and they check a number's
 * stored JSON kind before its range.
 */
#include "commands/arguments.h"

#include <limits>

namespace mf::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// Returns a pointer into args_, valid only while the caller's JSON lives. A non-object (an array,
// null or a scalar) behaves as if every key were missing.
const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Failure Arguments::error(std::string_view key, std::string_view reason) const {
  return fail(argument_error(command_, key, reason));
}

Result<std::string> Arguments::text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return error(key, "missing required key " + std::string(key));
  if (!value->is_string()) return error(key, "expected a string, found " + std::string(value->type_name()));
  return value->get<std::string>();
}

Result<std::vector<std::string>> Arguments::texts(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return error(key, "missing required key " + std::string(key));
  if (!value->is_array())
    return error(key, "expected an array of strings, found " + std::string(value->type_name()));
  std::vector<std::string> out;
  out.reserve(value->size());
  // The first element that is not a string fails the whole read; an empty array gives an empty
  // vector.
  for (const auto& element : *value) {
    if (!element.is_string()) {
      return error(
          key, "expected an array of strings, found an element of type " + std::string(element.type_name()));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Returns a copy, so the caller may keep it after the arguments are gone.
nlohmann::json Arguments::any(std::string_view key) const {
  const nlohmann::json* value = find(key);
  return value == nullptr ? nlohmann::json() : *value;
}

Result<std::optional<std::uint32_t>> Arguments::optional_u32(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // nlohmann::json stores a non-negative parsed integer as unsigned and a negative one as signed,
  // so both kinds are checked. A float such as 3.0 is neither kind and falls through to the error.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // For example, 4294967296 exceeds kMax and falls through to the error.
    if (number <= kMax) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    // For example, -1 fails the sign test before the cast, which would otherwise turn it into a
    // huge unsigned value.
    if (number >= 0 && static_cast<std::uint64_t>(number) <= kMax) {
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
    }
  }
  return error(key, "expected an unsigned 32-bit integer or null");
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string())
    return error(key, "expected a string or null, found " + std::string(value->type_name()));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>> Arguments::optional_boolean(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean())
    return error(key, "expected a boolean or null, found " + std::string(value->type_name()));
  return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::int64_t>> Arguments::optional_integer(std::string_view key, std::int64_t min,
                                                                std::int64_t max) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  // Built before the checks so that both failing branches give one message, for example "expected
  // an integer from 0 to 100 or null".
  const std::string wanted =
      "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + " or null";
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // max >= 0 is tested before max is cast to unsigned; with a negative max, no unsigned value
    // fits. Because number <= max already holds, the cast back to signed keeps its value for the
    // min test.
    if (max >= 0 && number <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(number) >= min) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(number));
    }
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    // Signed values are compared directly; for example, with min 1 and max 10, a value of 0 is
    // refused.
    if (number >= min && number <= max) return std::optional<std::int64_t>(number);
  }
  return error(key, wanted);
}

}  // namespace mf::commands
