#pragma once
// UTF-8 helpers shared by both programs. Lengths and cuts are in code points, never bytes.
// Linux file names and file contents are bytes: nothing here throws on invalid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string repair_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence dropped (decoding with undecodable bytes ignored).
std::string drop_invalid_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes to code points; invalid sequences become U+FFFD.
std::u32string to_u32(std::string_view bytes);

// Encodes code points as UTF-8 (surrogates and values past U+10FFFF become U+FFFD).
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Number of code points in well-formed text; each invalid byte counts as one.
std::size_t cp_length(std::string_view text);

// The first `n` code points of the text (the whole text when it is shorter).
std::string cp_prefix(std::string_view text, std::size_t n);

// Code points [start, start + count) of the text.
std::string cp_substr(std::string_view text, std::size_t start, std::size_t count = std::string::npos);

// Python's notion of whitespace (str.isspace): the set the text-length rules count with.
bool is_space(char32_t cp);

// The text without leading and trailing whitespace (Python's str.strip()).
std::string strip(std::string_view text);

// The text in lower case (Unicode simple case mapping; invalid UTF-8 bytes are kept as they are).
std::string lower_text(std::string_view text);

// `text` with its control characters written out, so that outside text (a file name, an error
// text) cannot start a line of its own, steer a terminal or reorder what a reader sees: line feed
// as "\n", carriage return as "\r", every other C0 control but tab (escape and DEL included) as
// "\xHH"; the C1 controls (U+0085 among them), the line and paragraph separators and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as "\uHHHH"; each
// byte that is not part of well-formed UTF-8 as "\xHH", so the result is always valid UTF-8. Hex
// digits in lower case. Both programs' log files write every value through it, so each record is
// one line.
std::string escape_control_characters(std::string_view text);

}  // namespace common
