/*
 * Splits normalised text into words for the model. Bert mode breaks on white space and makes each
 * punctuation character a word of its own. ByteLevel mode may prepend a blank, then cuts the UTF-8
 * text with a GPT-2 style regex through PCRE2. It rewrites every byte of each piece as the
 * character `byte_to_char` gives, and the Decoder's ByteLevel case maps these back. None passes
 * the whole text through as one word.
 */
#include "corvane/models/tokenizer_pre_tokenizer.h"

// This must be defined before including pcre2.h to select the 8-bit API, which works on UTF-8
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/utf8.h"
#include "corvane/models/tokenizer_parts.h"
#include "corvane/models/tokenizer_text.h"

namespace corvane::tokenizer_parts {

namespace tt = tokenizer_text;

// The GPT-2 split pattern, with \s spelled out as the White_Space property so that the split does not
// depend on the regular-expression library's idea of a blank.
constexpr const char* kWhite =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

std::string byte_level_pattern() {
  const std::string w = kWhite;
  // At each position the alternatives are tried left to right: contractions, then letters, digits
  // and other runs, each with one optional leading blank. Last comes a blank run that leaves its
  // final blank for the next word, so "hello   world" splits into "hello", "  " and " world".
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
  // Copying is deleted so that `code_` is freed exactly once.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The pieces of `subject` (valid UTF-8): every match, and every stretch between matches.
  std::vector<std::string> split(const std::string& subject) const {
    std::vector<std::string> pieces;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    PCRE2_SIZE offset = 0;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (offset < subject.size()) {
      // PCRE2_NO_UTF_CHECK skips validation, so `subject` must be valid UTF-8. A negative rc,
      // including "no match", ends the loop.
      const int rc = pcre2_match(code_, text, subject.size(), offset, PCRE2_NO_UTF_CHECK, data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      // Text between the previous position and this match becomes a piece of its own.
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
    // Text after the last match, or the whole subject when nothing matched, becomes one final
    // piece.
    if (offset < subject.size()) pieces.push_back(subject.substr(offset));
    return pieces;
  }

 private:
  pcre2_code* code_ = nullptr;
};

std::shared_ptr<const Regex> byte_level_split_pattern() {
  // Every call compiles a new Regex; the loader calls this once per load.
  return std::make_shared<const Regex>(byte_level_pattern());
}

std::vector<std::string> PreTokenizer::operator()(const std::u32string& text) const {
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
      // Empty text also gets the blank, and so becomes the single word made from " ".
      if (add_prefix_space && (utf8.empty() || utf8[0] != ' ')) utf8.insert(utf8.begin(), ' ');
      std::vector<std::string> pieces;
      if (use_regex) {
        pieces = split_pattern->split(utf8);
      } else {
        pieces.push_back(std::move(utf8));
      }
      for (const std::string& piece : pieces) {
        std::u32string mapped;
        // Bytes are mapped one by one, not characters, so a two-byte "é" becomes two mapped
        // characters.
        for (unsigned char b : piece) mapped.push_back(tt::byte_to_char(b));
        words.push_back(common::to_utf8(mapped));
      }
      break;
    }
  }
  return words;
}

}  // namespace corvane::tokenizer_parts
