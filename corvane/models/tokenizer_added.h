#pragma once
// Added tokens: the tokens matched in the text before the model sees it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::tokenizer_parts {

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A character trie over added token contents, matched leftmost-longest.
class AddedTokenTrie {
 public:
  void insert(const std::u32string& content, std::size_t token) {
    if (content.empty()) return;
    std::size_t node = 0;
    for (char32_t c : content) {
      auto it = nodes_[node].next.find(c);
      if (it == nodes_[node].next.end()) {
        nodes_.push_back({});
        it = nodes_[node].next.emplace(c, nodes_.size() - 1).first;
      }
      node = it->second;
    }
    nodes_[node].token = static_cast<std::ptrdiff_t>(token);
  }

  bool empty() const { return nodes_[0].next.empty(); }

  // The longest token starting at `start`: its index and end, or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> longest_at(const std::u32string& text,
                                                                std::size_t start) const {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t node = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
      auto it = nodes_[node].next.find(text[i]);
      if (it == nodes_[node].next.end()) break;
      node = it->second;
      if (nodes_[node].token >= 0) found = {{static_cast<std::size_t>(nodes_[node].token), i + 1}};
    }
    return found;
  }

 private:
  struct Node {
    std::map<char32_t, std::size_t> next;
    std::ptrdiff_t token = -1;
  };
  std::vector<Node> nodes_ = std::vector<Node>(1);
};

// A stretch of text, or an added token found in it.
struct Section {
  std::u32string text;
  std::ptrdiff_t added = -1;  // index into the added tokens, or -1 for text
};

// Splits `text` around the added tokens of `trie`. An lstrip / rstrip token takes the white space on
// its left / right with it; a single-word token only counts when no word character touches it.
std::vector<Section> split_added(const std::u32string& text, const AddedTokenTrie& trie,
                                 const std::vector<AddedToken>& tokens);

}  // namespace corvane::tokenizer_parts
