#include "corvane/server/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/io_error.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "corvane/config/logging.h"

namespace corvane {

JSONLProtocol::JSONLProtocol(int out_fd) : out_fd_(out_fd) {}

Record JSONLProtocol::parse_request(std::string_view line) const {
  const std::string text = common::strip(line);
  if (text.empty()) throw BadRequestError("Empty line");
  Record value;
  try {
    value = Record::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw InvalidJsonError(e.what());
  }
  if (!value.is_object() || !value.contains("action")) {
    throw BadRequestError("Missing 'action' field");
  }
  return value;
}

std::optional<std::string> JSONLProtocol::send(const Record& response) {
  std::string line = common::write_json(response);
  line.push_back('\n');
  int failure = 0;
  {
    std::lock_guard lock(write_lock_);
    const char* p = line.data();
    std::size_t left = line.size();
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

Record request_id_value(const Record& request) {
  const auto it = request.find("id");
  return it == request.end() ? Record("unknown") : *it;
}

std::string request_id_of(const Record& request) {
  const auto it = request.find("id");
  if (it == request.end()) return "unknown";
  if (it->is_string()) return it->get<std::string>();
  return common::write_json(*it);
}

std::optional<std::int64_t> directory_id_to_int(const Record& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Doubles at or beyond 2^63 do not fit; NaN fails every comparison.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string text = common::strip(value.get<std::string>());
    // Underscores may group digits ("1_000"), as the protocol's other side may write them.
    std::string digits;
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
    std::size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
    if (digits.size() == start) return std::nullopt;
    for (std::size_t i = start; i < digits.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
    }
    std::int64_t out = 0;
    const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), out);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool directory_id_given(const Record* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

std::string directory_id_text(const Record& value) {
  if (const auto id = directory_id_to_int(value)) return std::to_string(*id);
  if (value.is_string()) return value.get<std::string>();
  return common::write_json(value);
}

}  // namespace corvane
