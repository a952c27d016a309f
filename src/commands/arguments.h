#pragma once
// Reading one command's arguments out of the page's JSON argument object. Arguments are read by
// their camelCase key; keys a command does not read are ignored (the page sends some arguments
// twice, under a snake_case and a camelCase key). A missing key or a value of the wrong kind gives
// the argument-error text, which names the command and the key. Pure functions; any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace mf::commands {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The argument object as one command reads it. `args` must outlive the reader.
class Arguments {
 public:
  Arguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A JSON string; anything else, or a missing key, is an argument error.
  Result<std::string> text(std::string_view key) const;

  // A JSON array of strings.
  Result<std::vector<std::string>> texts(std::string_view key) const;

  // Any JSON value unchanged, null included; a missing key gives null.
  nlohmann::json any(std::string_view key) const;

  // Missing or null gives none; an integer from 0 to 4294967295 is taken; a negative number, a
  // fraction, a larger integer or another type is an argument error.
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;

  // Missing or null gives none; a string is taken; another type is an argument error.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

  // Missing or null gives none; true or false is taken; another type is an argument error.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;

  // Missing or null gives none; an integer from `min` to `max` is taken; a fraction, an integer out
  // of range or another type is an argument error.
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key, std::int64_t min,
                                                       std::int64_t max) const;

 private:
  // The member `key`, or nullptr when absent (or when the arguments are no object).
  const nlohmann::json* find(std::string_view key) const;
  Failure error(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace mf::commands
