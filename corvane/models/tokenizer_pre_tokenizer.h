#pragma once
// Pre-tokenizers: the split of a text into the words the model tokenizes one by one.

#include <memory>
#include <string>
#include <vector>

namespace corvane::tokenizer_parts {

// A compiled split pattern (PCRE2).
class Regex;

// The GPT-2 split pattern of the byte-level pre-tokenizer.
std::shared_ptr<const Regex> byte_level_split_pattern();

struct PreTokenizer {
  enum class Kind { None, Bert, ByteLevel } kind = Kind::None;
  bool add_prefix_space = false;
  bool use_regex = true;
  std::shared_ptr<const Regex> split_pattern;  // the byte-level split, when use_regex

  std::vector<std::string> operator()(const std::u32string& text) const;
};

}  // namespace corvane::tokenizer_parts
