#pragma once
// The Unicode character tests and transforms the tokenizer's components use. Properties come from
// utf8proc (the system's Unicode data), never from tables of our own. All functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tokenizer_text {

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Characters the BERT normaliser drops when cleaning text: general categories Cc, Cf, Co and Cs,
// except tab, line feed and carriage return.
bool is_control(char32_t c);

// ASCII punctuation and symbols (! to /, : to @, [ to `, { to ~) and every Unicode punctuation (P*).
bool is_bert_punctuation(char32_t c);

// CJK ideographs (the unified blocks and their extensions A-E, and the compatibility ideographs).
bool is_cjk_ideograph(char32_t c);

// Non-spacing marks (Mn), the accents the BERT normaliser strips after decomposition.
bool is_nonspacing_mark(char32_t c);

// Letters, marks, decimal and letter numbers, and connector punctuation: what a single-word added
// token may not touch on either side.
bool is_word_char(char32_t c);

// Canonical decomposition (NFD) with canonical ordering of combining marks.
std::u32string nfd(std::u32string_view text);

// Appends the full lower-case mapping of `c` (U+0130 becomes "i" + U+0307; every other character
// maps to one character; no context-dependent rules).
void append_lowercase(std::u32string& out, char32_t c);

// The byte-level alphabet: every byte is shown as one printable character (printable Latin-1 bytes as
// themselves, the others from U+0100 on), and back.
char32_t byte_to_char(std::uint8_t byte);
std::optional<std::uint8_t> char_to_byte(char32_t c);

}  // namespace corvane::tokenizer_text
