/*
 * Turns a list of token texts back into one string, in the way `kind` selects. None joins the
 * tokens with blanks. WordPiece glues each token that starts with `prefix` onto the previous one
 * and puts a blank before every other token, then cleans each token as it is appended. ByteLevel
 * maps every character back to the byte it stands for and repairs the resulting UTF-8.
 */
#include "corvane/models/tokenizer_decoder.h"

#include <utility>

#include "common/utf8.h"
#include "corvane/models/tokenizer_text.h"

namespace corvane::tokenizer_parts {

namespace tt = tokenizer_text;

std::string Decoder::replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Scanning resumes after the inserted text, so a replacement that itself contains `from` is
    // never matched again.
    pos += to.size();
  }
  return text;
}

std::string Decoder::clean_up(std::string text) {
  static const std::pair<std::string_view, std::string_view> rules[] = {
      {" .", "."},   {" ?", "?"},           {" !", "!"},   {" ,", ","},     {" ' ", "'"},   {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // The rules run in table order, and each one rewrites the whole text before the next begins.
  for (const auto& [from, to] : rules) text = replace_all(std::move(text), from, to);
  return text;
}

std::string Decoder::operator()(const std::vector<std::string>& tokens) const {
  std::string out;
  switch (kind) {
    case Kind::None:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += ' ';
        out += tokens[i];
      }
      return out;
    case Kind::WordPiece:
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string token = tokens[i];
        if (i > 0) {
          if (token.compare(0, prefix.size(), prefix) == 0) {
            token.erase(0, prefix.size());
          } else {
            token.insert(token.begin(), ' ');
          }
        }
        // Cleanup sees the token together with its joining blank. A lone "." token becomes " ."
        // and then ".", so it ends up glued to the word before it.
        out += cleanup ? clean_up(std::move(token)) : token;
      }
      return out;
    case Kind::ByteLevel: {
      std::string bytes;
      for (const std::string& token : tokens) {
        std::string decoded;
        bool all_mapped = true;
        for (char32_t c : common::to_u32(token)) {
          const auto b = tt::char_to_byte(c);
          if (!b) {
            all_mapped = false;
            break;
          }
          decoded.push_back(static_cast<char>(*b));
        }
        // If any character of a token is outside the byte map, the token is kept as its own UTF-8
        // text rather than being partly decoded.
        bytes += all_mapped ? decoded : token;
      }
      return common::repair_utf8(bytes);
    }
  }
  return out;
}

}  // namespace corvane::tokenizer_parts
