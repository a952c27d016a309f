/*
 * Holds the components of one loaded tokenizer and turns raw text into model tokens. `tokenize`
 * first splits the text on added tokens matched before normalisation. It normalises each remaining
 * stretch and splits it again on added tokens matched in the normalised text. What is left is
 * pre-tokenized into words, and the model runs on each word. Added tokens are emitted whole, with
 * their id and content, and never reach the model.
 */
#pragma once
// The state of one loaded tokenizer: its components and its padding and truncation settings. Shared
// by the loader and the encoder only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "corvane/models/tokenizer.h"
#include "corvane/models/tokenizer_added.h"
#include "corvane/models/tokenizer_decoder.h"
#include "corvane/models/tokenizer_model.h"
#include "corvane/models/tokenizer_normalizer.h"
#include "corvane/models/tokenizer_parts.h"
#include "corvane/models/tokenizer_post.h"
#include "corvane/models/tokenizer_pre_tokenizer.h"

namespace corvane {

struct Tokenizer::Impl {
  using AddedToken = tokenizer_parts::AddedToken;
  using AddedTokenTrie = tokenizer_parts::AddedTokenTrie;
  using BertNormalizer = tokenizer_parts::BertNormalizer;
  using PreTokenizer = tokenizer_parts::PreTokenizer;
  using WordPiece = tokenizer_parts::WordPiece;
  using Bpe = tokenizer_parts::Bpe;
  using Template = tokenizer_parts::Template;
  using Decoder = tokenizer_parts::Decoder;
  using Token = tokenizer_parts::Token;
  using Section = tokenizer_parts::Section;

  std::vector<AddedToken> added;
  // Maps token content to its index in `added`; the loader lets a later duplicate overwrite an
  // earlier one.
  std::unordered_map<std::string, std::size_t> added_by_content;
  std::unordered_map<std::int64_t, std::size_t> added_by_id;
  AddedTokenTrie raw_trie;         // tokens matched before normalisation
  AddedTokenTrie normalized_trie;  // tokens matched in the normalised text
  std::optional<BertNormalizer> normalizer;
  PreTokenizer pre_tokenizer;
  std::optional<WordPiece> wordpiece;
  std::optional<Bpe> bpe;
  // Built by the loader from the model vocabulary; added tokens are kept separately in `added`.
  std::unordered_map<std::int64_t, std::string> model_tokens;  // id -> token of the model's vocabulary
  Template post;
  Decoder decoder;

  std::optional<std::size_t> truncation;  // maximum length, special tokens included
  bool truncate_left = false;
  struct Padding {
    std::optional<std::size_t> length;  // none: pad to the longest, which for one text is no padding
    std::size_t multiple_of = 0;
    std::int64_t id = 0;
    std::int64_t type_id = 0;
    std::string token = "[PAD]";
    bool left = false;
  };
  std::optional<Padding> padding;

  // Needs exactly one of `wordpiece` and `bpe` to be set. The loader ensures this because it fails
  // on every other model type.
  void model_tokenize(const std::string& word, std::vector<Token>& out) const {
    if (wordpiece) {
      (*wordpiece)(word, out);
    } else {
      (*bpe)(word, out);
    }
  }

  std::vector<Token> tokenize(std::string_view input) const {
    std::vector<Token> out;
    const std::u32string text = common::to_u32(input);
    for (const Section& section : tokenizer_parts::split_added(text, raw_trie, added)) {
      // A negative `added` marks ordinary text; any other value is an index into `added`.
      if (section.added >= 0) {
        out.push_back({added[section.added].id, added[section.added].content});
        continue;
      }
      // Tokens in `raw_trie` have already been taken out above, so they are matched exactly as
      // written, whatever the normaliser would do to them.
      const std::u32string normalized = normalizer ? (*normalizer)(section.text) : section.text;
      for (const Section& part : tokenizer_parts::split_added(normalized, normalized_trie, added)) {
        if (part.added >= 0) {
          out.push_back({added[part.added].id, added[part.added].content});
          continue;
        }
        for (const std::string& word : pre_tokenizer(part.text)) model_tokenize(word, out);
      }
    }
    return out;
  }
};

}  // namespace corvane
