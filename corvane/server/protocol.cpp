/*
 * Turns one request line into a Record and writes reply records back as single lines on a file
 * descriptor. Parsing runs nlohmann's SAX parser through RequestBuilder, which forwards every
 * event to a DOM builder. On the way it counts nesting and keeps too-large integer ids as their
 * text. The free functions read a request's `id` and convert or show a `directory_id` in every
 * shape a client may send it.
 */
#include "corvane/server/protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/io_error.h"
#include "common/json_truth.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "corvane/config/logging.h"

namespace corvane {

namespace {

// True when a number's text is a whole number (no fraction, no exponent).
bool is_integer_text(std::string_view text) {
  // Only one leading minus is dropped, so "-" alone leaves an empty text and gives false.
  if (text.starts_with('-')) text.remove_prefix(1);
  // For example "18446744073709551616" is true, while "1.5" and "1e3" are false.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the request value from the parser's events. Stops at nesting deeper than
// kMaxRequestDepth, and keeps an `id` or `target_req_id` that is an integer too large for 64 bits
// as its text, so that the reply echoes it unchanged.
class RequestBuilder {
 public:
  // The second argument lets the DOM builder throw nlohmann parse_error on malformed input;
  // parse_request catches it.
  explicit RequestBuilder(Record& out) : dom_(out, true) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Record::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Record::number_unsigned_t value) { return dom_.number_unsigned(value); }
  // An integer too large for both int64 and uint64 arrives here as a float together with its text.
  // Directly inside the request object, under an echoed key, that text is kept as the binary value
  // made by common::raw_number instead of a rounded double. For example, an id of
  // 18446744073709551616 is kept this way.
  bool number_float(Record::number_float_t value, const Record::string_t& text) {
    // depth_ is 1 only for members of the top-level object, so nested `id` keys are parsed as
    // ordinary floats.
    if (depth_ == 1 && echoed_member_ && is_integer_text(text)) {
      Record::binary_t raw = common::raw_number(text).get_binary();
      return dom_.binary(raw);
    }
    return dom_.number_float(value, text);
  }
  bool string(Record::string_t& value) { return dom_.string(value); }
  bool binary(Record::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool key(Record::string_t& name) {
    // Recomputed at every key, so the flag never carries over to the next member.
    echoed_member_ = depth_ == 1 && (name == "id" || name == "target_req_id");
    return dom_.key(name);
  }
  // Matches the increment in enter(); arrays and objects share one counter.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  // Level 512 is still accepted and level 513 fails. Returning false stops sax_parse, and
  // too_deep_ lets parse_request report nesting rather than "incomplete value".
  bool enter() {
    if (++depth_ <= kMaxRequestDepth) return true;
    too_deep_ = true;
    return false;
  }

  // Builds the value straight into the Record passed to the constructor.
  nlohmann::detail::json_sax_dom_parser<Record> dom_;
  std::size_t depth_ = 0;
  bool echoed_member_ = false;
  bool too_deep_ = false;
};

}  // namespace

JSONLProtocol::JSONLProtocol(int out_fd) : out_fd_(out_fd) {}

Record JSONLProtocol::parse_request(std::string_view line) const {
  // A line of blanks becomes empty here and gets "Empty line" rather than a JSON error.
  const std::string text = common::strip(line);
  if (text.empty()) throw BadRequestError("Empty line");
  Record value;
  try {
    RequestBuilder builder(value);
    const bool complete = Record::sax_parse(text, &builder);
    // Checked before `complete`, because a depth stop also makes sax_parse return false.
    if (builder.too_deep()) {
      throw InvalidJsonError(fmt::format("nesting deeper than {} levels", kMaxRequestDepth));
    }
    if (!complete) throw InvalidJsonError("incomplete value");
  } catch (const nlohmann::json::parse_error& e) {
    throw InvalidJsonError(e.what());
  }
  // A valid non-object such as [1] or "x" also gets "Missing 'action' field".
  if (!value.is_object() || !value.contains("action")) {
    throw BadRequestError("Missing 'action' field");
  }
  return value;
}

// Builds the whole line first, so the lock covers only the writes. Logging happens after the lock
// is released.
std::optional<std::string> JSONLProtocol::send(const Record& response) {
  std::string line = common::write_json(response);
  line.push_back('\n');
  int failure = 0;
  {
    std::lock_guard lock(write_lock_);
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than asked, so the loop continues from where it stopped until the
    // line is out. EINTR retries; any other errno ends the attempt, and the rest of the line is
    // not written.
    while (left > 0) {
      const ssize_t n = ::write(out_fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // An empty optional means the whole line was written.
  if (failure == 0) return std::nullopt;
  std::string text = common::io_error_text(failure);
  log::get_logger("corvane.server.protocol").error("Failed to write to standard output: " + text);
  return text;
}

std::optional<std::string> JSONLProtocol::send_error(const std::string& error, const Record& request_id) {
  Record reply;
  reply["id"] = request_id;
  reply["success"] = false;
  reply["error"] = error;
  return send(reply);
}

// The id keeps its JSON type, so an id of 7 is echoed as the number 7.
Record request_id_value(const Record& request) {
  const auto it = request.find("id");
  return it == request.end() ? Record("unknown") : *it;
}

// A string id is returned without quotes; 7 becomes "7", and an object id becomes its JSON text.
std::string request_id_of(const Record& request) {
  const auto it = request.find("id");
  if (it == request.end()) return "unknown";
  if (it->is_string()) return it->get<std::string>();
  return common::write_json(*it);
}

std::optional<std::int64_t> directory_id_to_int(const Record& value) {
  // nlohmann reports unsigned values as integers too, so they are excluded here and range-checked
  // below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Values above INT64_MAX, such as 2^63, give empty.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    // Truncation goes toward zero: 4.9 gives 4 and -4.9 gives -4. The range below is [-2^63,
    // 2^63).
    const double d = std::trunc(value.get<double>());
    // Doubles at or beyond 2^63 do not fit; NaN fails every comparison.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string text = common::strip(value.get<std::string>());
    // Underscores may group digits ("1_000"), as the protocol's other side may write them.
    std::string digits;
    // An underscore is kept out only when it has a digit on each side. "1_000" gives "1000", while
    // "_1", "1_" and "1__0" give empty.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        const bool between = i > 0 && i + 1 < text.size() &&
                             std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                             std::isdigit(static_cast<unsigned char>(text[i + 1]));
        if (!between) return std::nullopt;
        continue;
      }
      digits.push_back(text[i]);
    }
    // A lone "+" or "-" leaves no digits and fails at the next check.
    std::size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
    if (digits.size() == start) return std::nullopt;
    for (std::size_t i = start; i < digits.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
    }
    std::int64_t out = 0;
    // from_chars rejects a leading '+', so the plus is skipped; a minus is kept for from_chars.
    const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), out);
    // Overflow such as "9223372036854775808" gives result_out_of_range and so empty.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// An absent key is passed as nullptr. Any present value is judged by common::json_truthy.
bool directory_id_given(const Record* value) {
  return value != nullptr && common::json_truthy(*value);
}

std::string directory_id_text(const Record& value) {
  // A value that converts is shown normalized: " 007 " gives "7", while "abc" is shown as it is.
  if (const auto id = directory_id_to_int(value)) return std::to_string(*id);
  if (value.is_string()) return value.get<std::string>();
  return common::write_json(value);
}

}  // namespace corvane
