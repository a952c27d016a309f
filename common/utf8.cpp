/*
 * UTF-8 decoding and encoding without exceptions. decode_one reads one code point under the strict
 * well-formedness ranges; walk drives it across a string, calling one callback per valid code
 * point and one per maximal invalid subpart; repair, drop, validate, decode and escape differ only
 * in those callbacks. Code-point counting and cutting call decode_one directly and step one byte
 * past invalid input. Lower-casing goes through utf8proc instead.
 */
#include "common/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`. On success returns the length and sets `cp`; on an invalid
// sequence returns the length of the maximal invalid subpart (at least 1) and sets `cp` to -1.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // After E0 the next byte must be A0..BF, which rules out overlong three-byte forms; after ED
    // it must be 80..9F, which rules out the surrogates D800..DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // After F0 the next byte must be at least 90 (no overlong four-byte forms); after F4 at most
    // 8F, keeping the value at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF and the lead bytes C0, C1 and F5..FF are invalid on their own.
    cp = static_cast<char32_t>(-1);
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // The text ends inside the sequence: the bytes read so far form the invalid subpart, e.g. a
    // trailing E2 82 returns 2.
    if (i + len >= s.size()) {
      cp = static_cast<char32_t>(-1);
      return len;
    }
    const auto b = static_cast<unsigned char>(s[i + len]);
    // The offending byte is not consumed, so the caller decodes it afresh: E2 41 gives an invalid
    // part of length 1, then 'A'.
    if (b < lo || b > hi) {
      cp = static_cast<char32_t>(-1);
      return len;
    }
    // Only the first continuation byte has a narrowed range; the later ones take the full 80..BF.
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
    ++len;
  }
  cp = value;
  return len;
}

template <typename OnValid, typename OnInvalid>
void walk(std::string_view s, OnValid on_valid, OnInvalid on_invalid) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_one(s, i, cp);
    // -1 cannot collide with a decoded value, which never exceeds U+10FFFF.
    if (cp == static_cast<char32_t>(-1)) {
      on_invalid(i, len);
    } else {
      on_valid(i, len, cp);
    }
    i += len;
  }
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk(
      bytes, [&](std::size_t i, std::size_t len, char32_t) { out.append(bytes.substr(i, len)); },
      [&](std::size_t, std::size_t) { out.append("\xEF\xBF\xBD"); });
  return out;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk(
      bytes, [&](std::size_t i, std::size_t len, char32_t) { out.append(bytes.substr(i, len)); },
      [](std::size_t, std::size_t) {});
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool ok = true;
  walk(
      bytes, [](std::size_t, std::size_t, char32_t) {}, [&](std::size_t, std::size_t) { ok = false; });
  return ok;
}

std::u32string to_u32(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  walk(
      bytes, [&](std::size_t, std::size_t, char32_t cp) { out.push_back(cp); },
      [&](std::size_t, std::size_t) { out.push_back(kReplacement); });
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before encoding, so the output never carries a surrogate or a value beyond U+10FFFF.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t cp_length(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = decode_one(text, i, cp);
    // Unlike walk, an invalid sequence advances one byte at a time, so each invalid byte counts as
    // one code point: a trailing E2 82 counts 2.
    i += (cp == static_cast<char32_t>(-1)) ? 1 : len;
    ++n;
  }
  return n;
}

std::string cp_substr(std::string_view text, std::size_t start, std::size_t count) {
  std::size_t i = 0;
  std::size_t index = 0;
  std::size_t begin = text.size();
  std::size_t end = text.size();
  bool begun = false;
  while (i < text.size()) {
    if (!begun && index == start) {
      begin = i;
      begun = true;
    }
    // count npos means to the end; end then keeps text.size().
    if (begun && count != std::string::npos && index == start + count) {
      end = i;
      break;
    }
    char32_t cp;
    const std::size_t len = decode_one(text, i, cp);
    i += (cp == static_cast<char32_t>(-1)) ? 1 : len;
    ++index;
  }
  // start at or past the number of code points yields an empty string.
  if (!begun) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string cp_prefix(std::string_view text, std::size_t n) {
  return cp_substr(text, 0, n);
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view text) {
  const std::u32string cps = to_u32(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  // Nothing to strip and valid input: the bytes come back unchanged. Otherwise to_u32 has turned
  // any invalid bytes into U+FFFD.
  if (b == 0 && e == cps.size() && is_valid_utf8(text)) return std::string(text);
  return to_utf8(std::u32string_view(cps).substr(b, e - b));
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative length for invalid input; that byte is copied unchanged
    // and decoding resumes at the next byte.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp < 0x80) {
      // ASCII is lower-cased directly, without a call into utf8proc.
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else {
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    }
    p += n;
    left -= n;
  }
  return out;
}

namespace {

// Code points that end a line for some reader of lines or reorder the text around them: the C1
// controls (NEL among them), the line and paragraph separators and the bidirectional marks,
// embeddings, overrides and isolates.
bool steers_text(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Emits the nibbles from the highest down: value 0x1b with 2 digits uses shifts 4 and 0 and
  // writes "1b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 15]);
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(
      text,
      [&](std::size_t i, std::size_t len, char32_t cp) {
        if (cp == '\n') {
          out += "\\n";
        } else if (cp == '\r') {
          out += "\\r";
        } else if ((cp < 0x20 && cp != '\t') || cp == 0x7f) {
          out += "\\x";
          append_hex(out, cp, 2);
        } else if (steers_text(cp)) {
          out += "\\u";
          append_hex(out, cp, 4);
        } else {
          out.append(text.substr(i, len));
        }
      },
      [&](std::size_t i, std::size_t len) {
        // Each byte of the invalid part is escaped on its own, e.g. a lone FF byte becomes "\xff".
        for (std::size_t k = i; k < i + len; ++k) {
          out += "\\x";
          append_hex(out, static_cast<unsigned char>(text[k]), 2);
        }
      });
  return out;
}

}  // namespace common
