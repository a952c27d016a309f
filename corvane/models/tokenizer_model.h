#pragma once
// The tokenizer models: WordPiece and byte-pair encoding over a vocabulary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/models/tokenizer_parts.h"

namespace corvane::tokenizer_parts {

using Vocab = std::unordered_map<std::string, std::int64_t>;

struct WordPiece {
  Vocab vocab;
  std::string unk_token;
  std::int64_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;

  void operator()(const std::string& word, std::vector<Token>& out) const;
};

struct Bpe {
  Vocab vocab;
  std::unordered_map<std::int64_t, std::string> tokens;  // id -> token
  struct Merge {
    std::size_t rank;
    std::int64_t id;
  };
  std::unordered_map<std::uint64_t, Merge> merges;  // (left id, right id) -> rank and merged id
  std::optional<std::int64_t> unk_id;
  bool fuse_unk = false;
  bool ignore_merges = false;

  static std::uint64_t key(std::int64_t a, std::int64_t b) {
    return (static_cast<std::uint64_t>(a) << 32) ^ static_cast<std::uint64_t>(b & 0xFFFFFFFF);
  }

  void operator()(const std::string& word, std::vector<Token>& out) const;
};

}  // namespace corvane::tokenizer_parts
