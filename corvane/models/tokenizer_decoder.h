#pragma once
// Decoders: the text of a list of tokens.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizer_parts {

struct Decoder {
  enum class Kind { None, WordPiece, ByteLevel } kind = Kind::None;
  std::string prefix = "##";
  bool cleanup = true;

  static std::string replace_all(std::string text, std::string_view from, std::string_view to);

  static std::string clean_up(std::string text);

  std::string operator()(const std::vector<std::string>& tokens) const;
};

}  // namespace corvane::tokenizer_parts
