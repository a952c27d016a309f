/*
 * Splits text around added tokens found by a leftmost-longest trie search, returning text sections
 * and token sections in their original order.
 */
#include "corvane/models/tokenizer_added.h"

#include "corvane/models/tokenizer_text.h"

namespace corvane::tokenizer_parts {

namespace tt = tokenizer_text;

std::vector<Section> split_added(const std::u32string& text, const AddedTokenTrie& trie,
                                 const std::vector<AddedToken>& tokens) {
  std::vector<Section> out;
  // With no added tokens the whole text is one section; an empty text with a non-empty trie yields
  // no sections.
  if (trie.empty()) {
    out.push_back({text, -1});
    return out;
  }
  std::size_t start = 0;  // start of the text not yet handed out
  std::size_t i = 0;
  while (i < text.size()) {
    const auto match = trie.longest_at(text, i);
    if (!match) {
      ++i;
      continue;
    }
    const auto [index, end] = *match;
    const AddedToken& token = tokens[index];
    if (token.single_word) {
      const bool left_ok = i == 0 || !tt::is_word_char(text[i - 1]);
      const bool right_ok = end == text.size() || !tt::is_word_char(text[end]);
      // A single-word match touched by a word character is skipped whole and stays part of the
      // surrounding text.
      if (!left_ok || !right_ok) {
        i = end;
        continue;
      }
    }
    std::size_t cut_left = i;
    std::size_t cut_right = end;
    if (token.lstrip) {
      while (cut_left > start && tt::is_white_space(text[cut_left - 1])) --cut_left;
    }
    if (token.rstrip) {
      while (cut_right < text.size() && tt::is_white_space(text[cut_right])) ++cut_right;
    }
    if (cut_left > start) out.push_back({text.substr(start, cut_left - start), -1});
    // Token sections carry no text, only the token's index.
    out.push_back({{}, static_cast<std::ptrdiff_t>(index)});
    start = i = cut_right;
  }
  if (start < text.size()) out.push_back({text.substr(start), -1});
  return out;
}

}  // namespace corvane::tokenizer_parts
