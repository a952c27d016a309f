/*
 * Splits one pre-tokenized word into model tokens appended to `out`. WordPiece repeatedly takes
 * the longest vocabulary match from the left, putting the prefix on every piece after the first.
 * It replaces the whole word with the unknown token if the word is too long or some position has
 * no match. Bpe starts from one symbol per code point and repeatedly applies the lowest-ranked
 * merge among adjacent pairs. It keeps a linked list of symbols and a priority queue of candidate
 * merges.
 */
#include "corvane/models/tokenizer_model.h"

#include <queue>

namespace corvane::tokenizer_parts {

namespace {

// Code-point start offsets of a UTF-8 text, plus its end.
std::vector<std::size_t> char_starts(const std::string& word) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and every other byte starts one. "aé"
    // (bytes 61 C3 A9) gives starts 0 and 1, then the end 3.
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(word.size());
  return starts;
}

}  // namespace

void WordPiece::operator()(const std::string& word, std::vector<Token>& out) const {
  const std::vector<std::size_t> starts = char_starts(word);
  const std::size_t n = starts.size() - 1;
  if (n > max_chars) {
    out.push_back({unk_id, unk_token});
    return;
  }
  // Pieces are collected separately, so a failure part way through adds only the unknown token and
  // none of the earlier pieces.
  std::vector<Token> pieces;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = n;
    bool found = false;
    while (start < end) {
      std::string piece = word.substr(starts[start], starts[end] - starts[start]);
      // With vocabulary "play" and "##ing", "playing" shrinks from the whole word down to "play",
      // then from start 4 finds "##ing".
      if (start > 0) piece = prefix + piece;
      if (auto it = vocab.find(piece); it != vocab.end()) {
        pieces.push_back({it->second, std::move(piece)});
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      out.push_back({unk_id, unk_token});
      return;
    }
    start = end;
  }
  for (Token& t : pieces) out.push_back(std::move(t));
}

void Bpe::operator()(const std::string& word, std::vector<Token>& out) const {
  if (word.empty()) return;
  // With ignore_merges, a word that is already in the vocabulary is emitted whole and no merges
  // are applied.
  if (ignore_merges) {
    if (auto it = vocab.find(word); it != vocab.end()) {
      out.push_back({it->second, word});
      return;
    }
  }
  struct Symbol {
    std::int64_t id;
    std::ptrdiff_t prev;
    std::ptrdiff_t next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  const std::vector<std::size_t> starts = char_starts(word);
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    const std::string ch = word.substr(starts[i], starts[i + 1] - starts[i]);
    std::int64_t id;
    if (auto it = vocab.find(ch); it != vocab.end()) {
      id = it->second;
    } else if (unk_id) {
      // With fuse_unk, consecutive unknown characters collapse into one unknown symbol.
      if (fuse_unk && !symbols.empty() && symbols.back().id == *unk_id) continue;
      id = *unk_id;
    } else {
      continue;  // a character the vocabulary lacks, with no unknown token: dropped
    }
    const auto index = static_cast<std::ptrdiff_t>(symbols.size());
    // Symbols form a doubly linked list by index; the first symbol's prev is -1.
    symbols.push_back({id, index - 1, index + 1, true});
  }
  if (symbols.empty()) return;
  symbols.back().next = -1;

  struct Candidate {
    std::size_t rank;
    std::ptrdiff_t pos;
    std::int64_t id;
    // With std::greater, the queue pops the lowest rank first, and among equal ranks the leftmost
    // pair.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  auto consider = [&](std::ptrdiff_t pos) {
    if (pos < 0) return;
    const std::ptrdiff_t next = symbols[pos].next;
    if (next < 0) return;
    if (auto it = merges.find(key(symbols[pos].id, symbols[next].id)); it != merges.end()) {
      queue.push({it->second.rank, pos, it->second.id});
    }
  };
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) consider(static_cast<std::ptrdiff_t>(i));
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    // Entries are never removed from the queue, so a candidate whose left symbol was merged away,
    // or now ends the list, is skipped.
    if (!left.alive || left.next < 0) continue;
    const auto it = merges.find(key(left.id, symbols[left.next].id));
    if (it == merges.end() || it->second.id != top.id) continue;  // the pair changed since
    Symbol& right = symbols[left.next];
    right.alive = false;
    left.id = top.id;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.pos;
    // A merge changes only the pair ending at the merged symbol and the pair starting at it, so
    // only these two are queued again.
    consider(left.prev);
    consider(top.pos);
  }
  // Symbol 0 is always alive, since each merge removes the right symbol of its pair.
  for (std::ptrdiff_t i = 0; i >= 0; i = symbols[i].next) {
    // Every id here comes from `vocab`, and the loader puts each vocabulary id into `tokens`.
    out.push_back({symbols[i].id, tokens.at(symbols[i].id)});
  }
}

}  // namespace corvane::tokenizer_parts
