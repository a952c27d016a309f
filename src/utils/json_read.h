#pragma once
// Strict reading of the records of a JSON document into structs: each field must be present and of
// its declared type unless the reader says otherwise; unknown keys are ignored. The readers throw
// JsonReadError, which the module that parses the document turns into a failed Result.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mf::json_read {

struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member `key` of `object`; "missing field `key`" when absent. Fails when `object` is no object.
const nlohmann::json& field(const nlohmann::json& object, std::string_view key);

// The member `key`, or nullptr when absent or null.
const nlohmann::json* optional_field(const nlohmann::json& object, std::string_view key);

std::string text(const nlohmann::json& object, std::string_view key);
bool boolean(const nlohmann::json& object, std::string_view key);
std::uint64_t unsigned_integer(const nlohmann::json& object, std::string_view key, std::uint64_t max);
std::vector<std::string> texts(const nlohmann::json& object, std::string_view key);

// Checks that `value` is an object; `what` names it in the error ("invalid type: expected {what}").
const nlohmann::json& object(const nlohmann::json& value, std::string_view what);

}  // namespace mf::json_read
