/*
 * Applies BERT normalisation to code points in a fixed order, each step under its own flag.
 * Cleaning and CJK spacing run in one pass, then accents are stripped, then the text is
 * lower-cased.
 */
#include "corvane/models/tokenizer_normalizer.h"

#include "corvane/models/tokenizer_text.h"

namespace corvane::tokenizer_parts {

namespace tt = tokenizer_text;

std::u32string BertNormalizer::operator()(const std::u32string& input) const {
  std::u32string text;
  text.reserve(input.size() + 8);
  for (char32_t c : input) {
    if (clean_text) {
      if (c == 0 || c == 0xFFFD || tt::is_control(c)) continue;
      if (tt::is_white_space(c)) c = U' ';
    }
    if (handle_chinese_chars && tt::is_cjk_ideograph(c)) {
      text.push_back(U' ');
      text.push_back(c);
      text.push_back(U' ');
    } else {
      text.push_back(c);
    }
  }
  if (strip_accents) {
    // NFD splits "é" into "e" and a combining mark, and the mark is then dropped.
    std::u32string decomposed = tt::nfd(text);
    text.clear();
    for (char32_t c : decomposed) {
      if (!tt::is_nonspacing_mark(c)) text.push_back(c);
    }
  }
  if (lowercase) {
    std::u32string lower;
    lower.reserve(text.size());
    for (char32_t c : text) tt::append_lowercase(lower, c);
    text = std::move(lower);
  }
  return text;
}

}  // namespace corvane::tokenizer_parts
