#include "common/json_writer.h"

#include <cmath>

#include "common/utf8.h"

namespace common {
namespace {

template <typename Json>
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        append_json_string(out, it.key());
        out.append(": ");
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (d != d || d == HUGE_VAL || d == -HUGE_VAL) {
        // JSON has no NaN or infinity; a reader on the other side must still get a valid line.
        out.append("null");
      } else {
        out.append(v.dump());
      }
      break;
    }
    case nlohmann::json::value_t::discarded:
      out.append("null");
      break;
    default:
      out.append(v.dump());
      break;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::string repaired = is_valid_utf8(text) ? std::string() : repair_utf8(text);
  const std::string_view s = repaired.empty() ? text : std::string_view(repaired);
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace common
