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

#include "utils/logging.h"
#include "utils/result.h"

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

// Deepest nesting of arrays and objects in any document the program reads or stores: its own
// values nest a few levels, so a few dozen is plenty.
inline constexpr int kMaxJsonDepth = 32;

// The failure of a document nested deeper than `max_depth` levels.
std::string too_deep_text(int max_depth);

// Parses `text`, refusing it with too_deep_text while parsing (the value is never built, so no
// depth reaches a recursive walk) when arrays and objects nest deeper than `max_depth`. `watch` sees
// every parse event as nlohmann's parser callback does and decides what is kept; it may throw to
// refuse the document. Throws nlohmann::json::exception or JsonReadError.
template <class Watch>
nlohmann::json parse_bounded(std::string_view text, int max_depth, Watch watch) {
  const auto bounded = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // `depth` counts the containers around the one that starts.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw JsonReadError(too_deep_text(max_depth));
    }
    return watch(depth, event, parsed);
  };
  return nlohmann::json::parse(text.begin(), text.end(), bounded);
}

// True when arrays and objects in `value` nest deeper than `max_depth` levels (a value parse_bounded
// with that limit would refuse); never looks more than one level past the limit.
bool deeper_than(const nlohmann::json& value, int max_depth);

// parse_bounded with the program's depth limit and nothing else watched.
nlohmann::json parse_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

// parse_bounded as a Result: every parse error is the failure's text.
Result<nlohmann::json> try_parse_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

// Parses `text` within the program's depth limit and reads its root with `read` (JSON -> T). Text
// that is not JSON, too deep, and every JsonReadError become the failure's text.
template <class T, class Read>
Result<T> parse_document(std::string_view text, Read read) {
  try {
    return read(parse_bounded(text));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Every member of the object `value` read with `read` into a map by key; `what` names the object
// in the error when `value` is no object.
template <class Map, class Read>
Map read_map(const nlohmann::json& value, std::string_view what, Read read) {
  Map out;
  for (const auto& [key, member] : object(value, what).items()) out.emplace(key, read(member));
  return out;
}

// The parsed compiled-in document `name`; one that does not parse stops the program with
// "Failed to parse {name}: {error}".
template <class T>
T parsed_or_stop(Result<T> parsed, std::string_view name) {
  if (!parsed) stop_program("Failed to parse " + std::string(name) + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace mf::json_read
