/*
 * Unicode helpers for the tokenizer: character tests, canonical decomposition with reordering of
 * marks, lower-casing, and the byte-level alphabet that maps each byte to one character and back.
 * Every category test goes through one wrapper that maps values past U+10FFFF to unassigned, so
 * utf8proc is only asked about valid code points. The byte alphabet is built once, on first use,
 * in a function-local static, whose initialisation C++ runs once even when several threads call it
 * at the same time.
 */
#include "corvane/models/tokenizer_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

namespace corvane::tokenizer_text {
namespace {

// Values beyond U+10FFFF count as unassigned (Cn), so every category-based test answers false for
// them.
utf8proc_category_t category(char32_t c) {
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// to_char maps a byte to its character. to_byte is indexed by character and holds -1 for
// characters outside the alphabet.
struct ByteAlphabet {
  std::array<char32_t, 256> to_char{};
  std::array<std::int16_t, 0x200> to_byte{};  // every alphabet character lies below U+0200
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet = [] {
    ByteAlphabet a;
    a.to_byte.fill(-1);
    // The printable bytes are ! to ~, 0xA1 to 0xAC, and 0xAE to 0xFF. That leaves 68 others: 0x00
    // to 0x20, 0x7F to 0xA0, and 0xAD.
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    // The other bytes take consecutive characters from U+0100 in byte order. For example, 0x00
    // becomes U+0100 and the space 0x20 becomes U+0120; the last one is U+0143, well below the
    // 0x200 size of to_byte.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      a.to_char[b] = printable(b) ? static_cast<char32_t>(b) : next++;
      a.to_byte[a.to_char[b]] = static_cast<std::int16_t>(b);
    }
    return a;
  }();
  return alphabet;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Tab, line feed and carriage return are in Cc, but they are kept out so the normaliser treats
// them as blanks and does not drop them.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool is_bert_punctuation(char32_t c) {
  // In ASCII, symbols such as $, +, <, ^, ` and | count as well. Above ASCII only P* categories
  // count, so a currency sign like € is not punctuation.
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) {
  return category(c) == UTF8PROC_CATEGORY_MN;
}

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

std::u32string nfd(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::array<utf8proc_int32_t, 32> buffer{};
  for (char32_t c : text) {
    // Values outside the valid range, and everything below U+00C0, are copied unchanged without
    // calling utf8proc.
    if (c < 0xC0 || c > 0x10FFFF) {  // nothing below U+00C0 decomposes
      out.push_back(c);
      continue;
    }
    int boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer.data(),
                                                       static_cast<utf8proc_ssize_t>(buffer.size()),
                                                       UTF8PROC_DECOMPOSE, &boundclass);
    // A count of zero or less, or one larger than the 32-slot buffer, means no usable
    // decomposition, so the character is kept as it is.
    if (n <= 0 || n > static_cast<utf8proc_ssize_t>(buffer.size())) {
      out.push_back(c);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buffer[i]));
  }
  // Canonical ordering: every run of combining marks sorted stably by combining class.
  auto combining_class = [](char32_t c) {
    return c > 0x10FFFF ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
  };
  // Runs are sorted only after everything is decomposed, because a decomposition such as é into e
  // plus U+0301 can join a run with the marks that follow. For example, q + U+0307 (class 230) +
  // U+0323 (class 220) becomes q + U+0323 + U+0307. The sort is stable, so marks of equal class
  // keep their order.
  std::size_t i = 0;
  while (i < out.size()) {
    if (combining_class(out[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && combining_class(out[j]) != 0) ++j;
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i),
                     out.begin() + static_cast<std::ptrdiff_t>(j),
                     [&](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = j;
  }
  return out;
}

void append_lowercase(std::u32string& out, char32_t c) {
  // U+0130 is handled before utf8proc's one-character mapping so that it yields two characters.
  if (c == 0x130) {
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  if (c > 0x10FFFF) {
    out.push_back(c);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

char32_t byte_to_char(std::uint8_t byte) {
  return byte_alphabet().to_char[byte];
}

std::optional<std::uint8_t> char_to_byte(char32_t c) {
  // Characters from U+0200 up cannot index to_byte. Inside the table, an entry of -1, such as the
  // one for U+0150, also gives nullopt.
  if (c >= 0x200) return std::nullopt;
  const std::int16_t b = byte_alphabet().to_byte[c];
  if (b < 0) return std::nullopt;
  return static_cast<std::uint8_t>(b);
}

}  // namespace corvane::tokenizer_text
