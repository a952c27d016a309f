#pragma once
// The BERT normaliser: text cleaning, CJK spacing, accent stripping and lower-casing.

#include <string>

namespace corvane::tokenizer_parts {

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;

  std::u32string operator()(const std::u32string& input) const;
};

}  // namespace corvane::tokenizer_parts
