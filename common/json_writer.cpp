/*
 * Turns an nlohmann value into one-line JSON text. write_value walks containers with its own stack
 * and hands each leaf to write_scalar; member names and strings both go through
 * append_json_string, which repairs invalid UTF-8 and escapes only quotes, backslashes and control
 * bytes. A raw number is a binary value with kRawNumberSubtype and is written as its bytes, while
 * non-finite floats, discarded values and other binary data become null. Both write_json overloads
 * share the template, so ordered_json keeps insertion order and plain json writes its map's sorted
 * key order.
 */
#include "common/json_writer.h"

#include <cmath>
#include <vector>

#include "common/utf8.h"

namespace common {
namespace {

template <typename Json>
void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // d != d holds only for NaN, and HUGE_VAL is positive infinity for a double.
      if (d != d || d == HUGE_VAL || d == -HUGE_VAL) {
        // JSON has no NaN or infinity; a reader on the other side must still get a valid line.
        out.append("null");
      } else {
        out.append(v.dump());
      }
      break;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      // Only binary values made by raw_number are echoed verbatim; any other binary payload has no
      // JSON form and becomes null.
      if (bytes.has_subtype() && bytes.subtype() == kRawNumberSubtype) {
        out.append(bytes.begin(), bytes.end());
      } else {
        out.append("null");
      }
      break;
    }
    case nlohmann::json::value_t::discarded:
      out.append("null");
      break;
    default:
      // Integers, booleans and null: dump() already gives their JSON text.
      out.append(v.dump());
      break;
  }
}

// Walks the value with a stack of its own, so that no nesting depth can exhaust the thread's stack.
template <typename Json>
void write_value(std::string& out, const Json& root) {
  // One open container: `next` is the member to write next, and `first` says that no ", " is due
  // yet.
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  const Json* value = &root;
  // Each pass first writes the pending `value` (opening a container or writing a scalar), then
  // moves the innermost open container on by one member or closes it. For [1]: '[' is pushed,
  // value becomes 1, '1' is written, then next is at the end and ']' closes.
  for (;;) {
    if (value != nullptr) {
      if (value->is_object() || value->is_array()) {
        out.push_back(value->is_object() ? '{' : '[');
        open.push_back({value, value->cbegin(), true});
      } else {
        write_scalar(out, *value);
      }
      value = nullptr;
    }
    if (open.empty()) return;
    // `top` is taken afresh on each pass, because the push_back above may have moved the vector's
    // elements.
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!top.first) out.append(", ");
    top.first = false;
    if (top.container->is_object()) {
      append_json_string(out, top.next.key());
      out.append(": ");
    }
    value = &*top.next;
    // The iterator is advanced before descending, so when the child closes, this container resumes
    // at its following member.
    ++top.next;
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

nlohmann::ordered_json raw_number(std::string_view text) {
  // The number's text bytes become a binary value tagged with the marker subtype, which
  // write_scalar recognises.
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                        kRawNumberSubtype);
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
