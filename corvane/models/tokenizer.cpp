#include "corvane/models/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"
#include "corvane/models/tokenizer_text.h"

namespace corvane {
namespace {

using nlohmann::json;
namespace tt = tokenizer_text;

[[noreturn]] void fail(const std::string& message) {
  throw TokenizerError(message);
}

// Members of a component object, with errors that name the component and the key.
const json& member(const json& object, const char* key, const char* where) {
  if (!object.is_object() || !object.contains(key)) fail(std::string(where) + ": missing key '" + key + "'");
  return object.at(key);
}

bool bool_or(const json& object, const char* key, bool fallback) {
  if (!object.contains(key) || object.at(key).is_null()) return fallback;
  if (!object.at(key).is_boolean()) fail(std::string("'") + key + "' must be true or false");
  return object.at(key).get<bool>();
}

std::string string_of(const json& value, const char* what) {
  if (!value.is_string()) fail(std::string(what) + " must be a text");
  return value.get<std::string>();
}

std::int64_t id_of(const json& value, const char* what) {
  if (!value.is_number_integer()) fail(std::string(what) + " must be an integer");
  return value.get<std::int64_t>();
}

std::string type_of(const json& component, const char* kind) {
  if (!component.is_object() || !component.contains("type") || !component.at("type").is_string()) {
    fail(std::string(kind) + " without a type");
  }
  return component.at("type").get<std::string>();
}

// One token on its way out of the model: its id and its text.
struct Token {
  std::int64_t id;
  std::string text;
};

// ---------------------------------------------------------------------------------------------------
// Added tokens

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
                                 const std::vector<AddedToken>& tokens) {
  std::vector<Section> out;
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
    out.push_back({{}, static_cast<std::ptrdiff_t>(index)});
    start = i = cut_right;
  }
  if (start < text.size()) out.push_back({text.substr(start), -1});
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Normalizer

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;

  std::u32string operator()(const std::u32string& input) const {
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
};

BertNormalizer read_bert_normalizer(const json& config) {
  BertNormalizer n;
  n.clean_text = bool_or(config, "clean_text", true);
  n.handle_chinese_chars = bool_or(config, "handle_chinese_chars", true);
  n.lowercase = bool_or(config, "lowercase", true);
  n.strip_accents = bool_or(config, "strip_accents", n.lowercase);  // none: follows lower-casing
  return n;
}

// ---------------------------------------------------------------------------------------------------
// Pre-tokenizers

// The GPT-2 split pattern, with \s spelled out as the White_Space property so that the split does not
// depend on the regular-expression library's idea of a blank.
constexpr const char* kWhite =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

std::string byte_level_pattern() {
  const std::string w = kWhite;
  return "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^" + w + "\\p{L}\\p{N}]+|[" + w + "]+(?![^" + w +
         "])|[" + w + "]+";
}

class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof(message));
      fail("split pattern does not compile: " + std::string(reinterpret_cast<char*>(message)));
    }
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The pieces of `subject` (valid UTF-8): every match, and every stretch between matches.
  std::vector<std::string> split(const std::string& subject) const {
    std::vector<std::string> pieces;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    PCRE2_SIZE offset = 0;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (offset < subject.size()) {
      const int rc = pcre2_match(code_, text, subject.size(), offset, PCRE2_NO_UTF_CHECK, data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      if (ovector[0] > offset) pieces.push_back(subject.substr(offset, ovector[0] - offset));
      if (ovector[1] == ovector[0]) {  // an empty match cannot happen with our pattern; never loop on it
        pieces.push_back(subject.substr(ovector[0], 1));
        offset = ovector[0] + 1;
        continue;
      }
      pieces.push_back(subject.substr(ovector[0], ovector[1] - ovector[0]));
      offset = ovector[1];
    }
    pcre2_match_data_free(data);
    if (offset < subject.size()) pieces.push_back(subject.substr(offset));
    return pieces;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct PreTokenizer {
  enum class Kind { None, Bert, ByteLevel } kind = Kind::None;
  bool add_prefix_space = false;
  bool use_regex = true;
  std::shared_ptr<const Regex> split_pattern;

  std::vector<std::string> operator()(const std::u32string& text) const {
    std::vector<std::string> words;
    switch (kind) {
      case Kind::None:
        words.push_back(common::to_utf8(text));
        break;
      case Kind::Bert: {
        std::u32string word;
        auto flush = [&] {
          if (!word.empty()) words.push_back(common::to_utf8(word));
          word.clear();
        };
        for (char32_t c : text) {
          if (tt::is_white_space(c)) {
            flush();
          } else if (tt::is_bert_punctuation(c)) {
            flush();
            word.push_back(c);
            flush();
          } else {
            word.push_back(c);
          }
        }
        flush();
        break;
      }
      case Kind::ByteLevel: {
        std::string utf8 = common::to_utf8(text);
        if (add_prefix_space && (utf8.empty() || utf8[0] != ' ')) utf8.insert(utf8.begin(), ' ');
        std::vector<std::string> pieces;
        if (use_regex) {
          pieces = split_pattern->split(utf8);
        } else {
          pieces.push_back(std::move(utf8));
        }
        for (const std::string& piece : pieces) {
          std::u32string mapped;
          for (unsigned char b : piece) mapped.push_back(tt::byte_to_char(b));
          words.push_back(common::to_utf8(mapped));
        }
        break;
      }
    }
    return words;
  }
};

PreTokenizer read_pre_tokenizer(const json& config) {
  PreTokenizer p;
  if (config.is_null()) return p;
  const std::string type = type_of(config, "pre_tokenizer");
  if (type == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::Bert;
  } else if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    p.add_prefix_space = bool_or(config, "add_prefix_space", true);
    p.use_regex = bool_or(config, "use_regex", true);
    p.split_pattern = std::make_shared<const Regex>(byte_level_pattern());
  } else {
    fail("unsupported pre_tokenizer type: " + type);
  }
  return p;
}

// ---------------------------------------------------------------------------------------------------
// Models

using Vocab = std::unordered_map<std::string, std::int64_t>;

Vocab read_vocab(const json& model) {
  const json& vocab = member(model, "vocab", "model");
  if (!vocab.is_object()) fail("model: 'vocab' must be an object of token ids");
  Vocab out;
  out.reserve(vocab.size());
  for (const auto& [token, id] : vocab.items()) out.emplace(token, id_of(id, "a vocabulary id"));
  return out;
}

// Code-point start offsets of a UTF-8 text, plus its end.
std::vector<std::size_t> char_starts(const std::string& word) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(word.size());
  return starts;
}

struct WordPiece {
  Vocab vocab;
  std::string unk_token;
  std::int64_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;

  void operator()(const std::string& word, std::vector<Token>& out) const {
    const std::vector<std::size_t> starts = char_starts(word);
    const std::size_t n = starts.size() - 1;
    if (n > max_chars) {
      out.push_back({unk_id, unk_token});
      return;
    }
    std::vector<Token> pieces;
    std::size_t start = 0;
    while (start < n) {
      std::size_t end = n;
      bool found = false;
      while (start < end) {
        std::string piece = word.substr(starts[start], starts[end] - starts[start]);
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

  void operator()(const std::string& word, std::vector<Token>& out) const {
    if (word.empty()) return;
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
        if (fuse_unk && !symbols.empty() && symbols.back().id == *unk_id) continue;
        id = *unk_id;
      } else {
        continue;  // a character the vocabulary lacks, with no unknown token: dropped
      }
      const auto index = static_cast<std::ptrdiff_t>(symbols.size());
      symbols.push_back({id, index - 1, index + 1, true});
    }
    if (symbols.empty()) return;
    symbols.back().next = -1;

    struct Candidate {
      std::size_t rank;
      std::ptrdiff_t pos;
      std::int64_t id;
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
      if (!left.alive || left.next < 0) continue;
      const auto it = merges.find(key(left.id, symbols[left.next].id));
      if (it == merges.end() || it->second.id != top.id) continue;  // the pair changed since
      Symbol& right = symbols[left.next];
      right.alive = false;
      left.id = top.id;
      left.next = right.next;
      if (left.next >= 0) symbols[left.next].prev = top.pos;
      consider(left.prev);
      consider(top.pos);
    }
    for (std::ptrdiff_t i = 0; i >= 0; i = symbols[i].next) {
      out.push_back({symbols[i].id, tokens.at(symbols[i].id)});
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Post-processor: the special tokens around a single sequence.

struct Template {
  struct Item {
    bool sequence = false;  // the text's own tokens
    std::vector<Token> specials;
    std::int64_t type_id = 0;
  };
  std::vector<Item> items{Item{true, {}, 0}};

  std::size_t added_count() const {
    std::size_t n = 0;
    for (const Item& item : items) n += item.specials.size();
    return n;
  }
};

Template single_around(const json& cls, const json& sep, const char* where) {
  auto pair = [&](const json& p) -> Token {
    if (!p.is_array() || p.size() != 2) fail(std::string(where) + ": cls and sep must be [token, id]");
    return {id_of(p[1], "a special token id"), string_of(p[0], "a special token")};
  };
  Template t;
  t.items = {Template::Item{false, {pair(cls)}, 0}, Template::Item{true, {}, 0},
             Template::Item{false, {pair(sep)}, 0}};
  return t;
}

Template read_post_processor(const json& config) {
  if (config.is_null()) return {};
  const std::string type = type_of(config, "post_processor");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    return single_around(member(config, "cls", type.c_str()), member(config, "sep", type.c_str()),
                         type.c_str());
  }
  if (type != "TemplateProcessing") fail("unsupported post_processor type: " + type);
  const json& single = member(config, "single", "TemplateProcessing");
  const json& specials = config.contains("special_tokens") ? config.at("special_tokens") : json::object();
  if (!single.is_array()) fail("TemplateProcessing: 'single' must be a list");
  Template t;
  t.items.clear();
  for (const json& piece : single) {
    if (piece.contains("Sequence")) {
      t.items.push_back({true, {}, piece["Sequence"].value("type_id", std::int64_t{0})});
    } else if (piece.contains("SpecialToken")) {
      const json& st = piece["SpecialToken"];
      const std::string name = string_of(member(st, "id", "SpecialToken"), "a special token");
      if (!specials.contains(name)) fail("TemplateProcessing: special token " + name + " is not described");
      const json& desc = specials.at(name);
      const json& ids = member(desc, "ids", "TemplateProcessing special token");
      const json& texts = member(desc, "tokens", "TemplateProcessing special token");
      if (!ids.is_array() || !texts.is_array() || ids.size() != texts.size()) {
        fail("TemplateProcessing: special token " + name + " has mismatched ids and tokens");
      }
      Template::Item item{false, {}, st.value("type_id", std::int64_t{0})};
      for (std::size_t i = 0; i < ids.size(); ++i) {
        item.specials.push_back(
            {id_of(ids[i], "a special token id"), string_of(texts[i], "a special token")});
      }
      t.items.push_back(std::move(item));
    } else {
      fail("TemplateProcessing: unknown template piece " + piece.dump());
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------------------------
// Decoder

struct Decoder {
  enum class Kind { None, WordPiece, ByteLevel } kind = Kind::None;
  std::string prefix = "##";
  bool cleanup = true;

  static std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
      text.replace(pos, from.size(), to);
      pos += to.size();
    }
    return text;
  }

  static std::string clean_up(std::string text) {
    static const std::pair<std::string_view, std::string_view> rules[] = {
        {" .", "."},   {" ?", "?"},           {" !", "!"},   {" ,", ","},     {" ' ", "'"},   {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
    for (const auto& [from, to] : rules) text = replace_all(std::move(text), from, to);
    return text;
  }

  std::string operator()(const std::vector<std::string>& tokens) const {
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
          bytes += all_mapped ? decoded : token;
        }
        return common::repair_utf8(bytes);
      }
    }
    return out;
  }
};

Decoder read_decoder(const json& config) {
  Decoder d;
  if (config.is_null()) return d;
  const std::string type = type_of(config, "decoder");
  if (type == "WordPiece") {
    d.kind = Decoder::Kind::WordPiece;
    if (config.contains("prefix")) d.prefix = string_of(config.at("prefix"), "WordPiece decoder prefix");
    d.cleanup = bool_or(config, "cleanup", true);
  } else if (type == "ByteLevel") {
    d.kind = Decoder::Kind::ByteLevel;
  } else {
    fail("unsupported decoder type: " + type);
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::size_t> added_by_content;
  std::unordered_map<std::int64_t, std::size_t> added_by_id;
  AddedTokenTrie raw_trie;         // tokens matched before normalisation
  AddedTokenTrie normalized_trie;  // tokens matched in the normalised text
  std::optional<BertNormalizer> normalizer;
  PreTokenizer pre_tokenizer;
  std::optional<WordPiece> wordpiece;
  std::optional<Bpe> bpe;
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
    for (const Section& section : split_added(text, raw_trie, added)) {
      if (section.added >= 0) {
        out.push_back({added[section.added].id, added[section.added].content});
        continue;
      }
      const std::u32string normalized = normalizer ? (*normalizer)(section.text) : section.text;
      for (const Section& part : split_added(normalized, normalized_trie, added)) {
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

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    throw TokenizerError("cannot read tokenizer file " + path.string() + ": " +
                         (exists ? "permission denied or unreadable" : "No such file or directory"));
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return from_json(text.str());
  } catch (const TokenizerError& e) {
    throw TokenizerError("tokenizer file " + path.string() + ": " + e.what());
  }
}

Tokenizer Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    fail(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("not a tokenizer description (a JSON object is expected)");
  auto impl = std::make_unique<Impl>();

  // Model
  const json& model = member(doc, "model", "tokenizer");
  const std::string model_type = type_of(model, "model");
  if (model_type == "WordPiece") {
    WordPiece wp;
    wp.vocab = read_vocab(model);
    wp.unk_token = model.contains("unk_token") ? string_of(model.at("unk_token"), "unk_token") : "[UNK]";
    const auto unk = wp.vocab.find(wp.unk_token);
    if (unk == wp.vocab.end())
      fail("WordPiece: the unknown token " + wp.unk_token + " is not in the vocabulary");
    wp.unk_id = unk->second;
    if (model.contains("continuing_subword_prefix") && !model.at("continuing_subword_prefix").is_null()) {
      wp.prefix = string_of(model.at("continuing_subword_prefix"), "continuing_subword_prefix");
    }
    if (model.contains("max_input_chars_per_word") && !model.at("max_input_chars_per_word").is_null()) {
      wp.max_chars =
          static_cast<std::size_t>(id_of(model.at("max_input_chars_per_word"), "max_input_chars_per_word"));
    }
    for (const auto& [token, id] : wp.vocab) impl->model_tokens.emplace(id, token);
    impl->wordpiece = std::move(wp);
  } else if (model_type == "BPE") {
    Bpe bpe;
    bpe.vocab = read_vocab(model);
    for (const auto& [token, id] : bpe.vocab) bpe.tokens.emplace(id, token);
    auto unsupported_text = [&](const char* key) {
      if (model.contains(key) && !model.at(key).is_null() && model.at(key) != "") {
        fail(std::string("BPE: '") + key + "' is not supported");
      }
    };
    unsupported_text("continuing_subword_prefix");
    unsupported_text("end_of_word_suffix");
    if (model.contains("dropout") && !model.at("dropout").is_null() && model.at("dropout") != 0.0) {
      fail("BPE: dropout is not supported");
    }
    if (bool_or(model, "byte_fallback", false)) fail("BPE: byte_fallback is not supported");
    bpe.fuse_unk = bool_or(model, "fuse_unk", false);
    bpe.ignore_merges = bool_or(model, "ignore_merges", false);
    if (model.contains("unk_token") && !model.at("unk_token").is_null()) {
      const std::string unk = string_of(model.at("unk_token"), "unk_token");
      const auto it = bpe.vocab.find(unk);
      if (it == bpe.vocab.end()) fail("BPE: the unknown token " + unk + " is not in the vocabulary");
      bpe.unk_id = it->second;
    }
    const json& merges = member(model, "merges", "BPE");
    if (!merges.is_array()) fail("BPE: 'merges' must be a list");
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      const json& m = merges[rank];
      std::string left, right;
      if (m.is_string()) {
        const std::string line = m.get<std::string>();
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
          fail("BPE: merge " + std::to_string(rank) + " is not two tokens separated by one blank");
        }
        left = line.substr(0, space);
        right = line.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        left = m[0].get<std::string>();
        right = m[1].get<std::string>();
      } else {
        fail("BPE: merge " + std::to_string(rank) + " is neither \"a b\" nor a pair");
      }
      const auto a = bpe.vocab.find(left), b = bpe.vocab.find(right), ab = bpe.vocab.find(left + right);
      if (a == bpe.vocab.end() || b == bpe.vocab.end() || ab == bpe.vocab.end()) {
        fail("BPE: merge " + std::to_string(rank) + " uses a token that is not in the vocabulary");
      }
      bpe.merges[Bpe::key(a->second, b->second)] = {rank, ab->second};
    }
    impl->model_tokens = bpe.tokens;
    impl->bpe = std::move(bpe);
  } else {
    fail("unsupported model type: " + model_type);
  }

  // Normalizer, pre-tokenizer, post-processor, decoder
  const json null_value;
  const json& normalizer = doc.contains("normalizer") ? doc.at("normalizer") : null_value;
  if (!normalizer.is_null()) {
    const std::string type = type_of(normalizer, "normalizer");
    if (type != "BertNormalizer") fail("unsupported normalizer type: " + type);
    impl->normalizer = read_bert_normalizer(normalizer);
  }
  impl->pre_tokenizer =
      read_pre_tokenizer(doc.contains("pre_tokenizer") ? doc.at("pre_tokenizer") : null_value);
  impl->post = read_post_processor(doc.contains("post_processor") ? doc.at("post_processor") : null_value);
  impl->decoder = read_decoder(doc.contains("decoder") ? doc.at("decoder") : null_value);

  // Added tokens
  if (doc.contains("added_tokens") && !doc.at("added_tokens").is_null()) {
    const json& list = doc.at("added_tokens");
    if (!list.is_array()) fail("'added_tokens' must be a list");
    for (const json& entry : list) {
      AddedToken token;
      token.content = string_of(member(entry, "content", "added token"), "added token content");
      token.id = id_of(member(entry, "id", "added token"), "added token id");
      token.special = bool_or(entry, "special", false);
      token.single_word = bool_or(entry, "single_word", false);
      token.lstrip = bool_or(entry, "lstrip", false);
      token.rstrip = bool_or(entry, "rstrip", false);
      token.normalized = bool_or(entry, "normalized", !token.special);
      const std::size_t index = impl->added.size();
      if (token.normalized) {
        const std::u32string content = common::to_u32(token.content);
        impl->normalized_trie.insert(impl->normalizer ? (*impl->normalizer)(content) : content, index);
      } else {
        impl->raw_trie.insert(common::to_u32(token.content), index);
      }
      impl->added_by_content[token.content] = index;
      impl->added_by_id[token.id] = index;
      impl->added.push_back(std::move(token));
    }
  }

  // The file's own truncation and padding
  if (doc.contains("truncation") && !doc.at("truncation").is_null()) {
    const json& t = doc.at("truncation");
    impl->truncation = static_cast<std::size_t>(id_of(member(t, "max_length", "truncation"), "max_length"));
    const std::string direction = t.value("direction", std::string("Right"));
    if (direction != "Right" && direction != "Left") fail("truncation: unknown direction " + direction);
    impl->truncate_left = direction == "Left";
  }
  if (doc.contains("padding") && !doc.at("padding").is_null()) {
    const json& p = doc.at("padding");
    Impl::Padding padding;
    const json& strategy = member(p, "strategy", "padding");
    if (strategy.is_object() && strategy.contains("Fixed")) {
      padding.length = static_cast<std::size_t>(id_of(strategy.at("Fixed"), "padding length"));
    } else if (strategy != "BatchLongest") {
      fail("padding: unknown strategy " + strategy.dump());
    }
    if (p.contains("pad_to_multiple_of") && !p.at("pad_to_multiple_of").is_null()) {
      padding.multiple_of = static_cast<std::size_t>(id_of(p.at("pad_to_multiple_of"), "pad_to_multiple_of"));
    }
    padding.id = p.contains("pad_id") ? id_of(p.at("pad_id"), "pad_id") : 0;
    padding.type_id = p.contains("pad_type_id") ? id_of(p.at("pad_type_id"), "pad_type_id") : 0;
    padding.token = p.contains("pad_token") ? string_of(p.at("pad_token"), "pad_token") : "[PAD]";
    const std::string direction = p.value("direction", std::string("Right"));
    if (direction != "Right" && direction != "Left") fail("padding: unknown direction " + direction);
    padding.left = direction == "Left";
    impl->padding = std::move(padding);
  }
  return Tokenizer(std::move(impl));
}

void Tokenizer::enable_padding(std::int64_t pad_id, std::string pad_token, std::size_t length) {
  Impl::Padding padding;
  padding.id = pad_id;
  padding.token = std::move(pad_token);
  padding.length = length;
  impl_->padding = std::move(padding);
}

void Tokenizer::no_padding() {
  impl_->padding.reset();
}

void Tokenizer::enable_truncation(std::size_t max_length) {
  impl_->truncation = max_length;
  impl_->truncate_left = false;
}

void Tokenizer::no_truncation() {
  impl_->truncation.reset();
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  std::vector<Token> tokens = impl_->tokenize(text);

  const std::size_t specials = add_special_tokens ? impl_->post.added_count() : 0;
  if (impl_->truncation && tokens.size() + specials > *impl_->truncation) {
    const std::size_t keep = *impl_->truncation > specials ? *impl_->truncation - specials : 0;
    if (impl_->truncate_left) {
      tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(keep));
    } else {
      tokens.resize(keep);
    }
  }

  Encoding e;
  auto push = [&e](const Token& t, std::int64_t type_id) {
    e.ids.push_back(t.id);
    e.tokens.push_back(t.text);
    e.type_ids.push_back(type_id);
    e.attention_mask.push_back(1);
  };
  for (const Template::Item& item : impl_->post.items) {
    if (item.sequence) {
      for (const Token& t : tokens) push(t, add_special_tokens ? item.type_id : 0);
    } else if (add_special_tokens) {
      for (const Token& t : item.specials) push(t, item.type_id);
    }
  }

  if (impl_->padding) {
    const Impl::Padding& p = *impl_->padding;
    std::size_t target = p.length.value_or(e.ids.size());
    if (p.multiple_of > 0 && target % p.multiple_of != 0) target += p.multiple_of - target % p.multiple_of;
    if (target > e.ids.size()) {
      const std::size_t n = target - e.ids.size();
      auto at = [&](auto& v) { return p.left ? v.begin() : v.end(); };
      e.ids.insert(at(e.ids), n, p.id);
      e.tokens.insert(at(e.tokens), n, p.token);
      e.type_ids.insert(at(e.type_ids), n, p.type_id);
      e.attention_mask.insert(at(e.attention_mask), n, 0);
    }
  }
  return e;
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) {
      const AddedToken& token = impl_->added[it->second];
      if (!(skip_special_tokens && token.special)) tokens.push_back(token.content);
    } else if (auto mt = impl_->model_tokens.find(id); mt != impl_->model_tokens.end()) {
      tokens.push_back(mt->second);
    }
  }
  return impl_->decoder(tokens);
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(std::string(token)); it != impl_->added_by_content.end()) {
    return impl_->added[it->second].id;
  }
  const Vocab& vocab = impl_->wordpiece ? impl_->wordpiece->vocab : impl_->bpe->vocab;
  if (auto it = vocab.find(std::string(token)); it != vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(std::int64_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end())
    return impl_->added[it->second].content;
  if (auto it = impl_->model_tokens.find(id); it != impl_->model_tokens.end()) return it->second;
  return std::nullopt;
}

}  // namespace corvane
