#pragma once
// The truth of a JSON value where a peer may send any value for a flag: null, false, zero, an
// empty text, an empty list and an empty object are false; everything else is true.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace common {

template <class Json>
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.template get<double>() != 0.0;  // NaN is true
    case nlohmann::json::value_t::string:
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;  // a number kept as its text (never zero), binary data
  }
}

}  // namespace common
