#pragma once
// Our reader of Hugging Face `tokenizer.json` files, limited to the components that the service's two
// models use:
//   added tokens (special or not, with lstrip, rstrip, single_word and normalized);
//   normalizer BertNormalizer (clean text, CJK spacing, accent stripping, lower-casing) or none;
//   pre-tokenizer BertPreTokenizer, ByteLevel (GPT-2 split pattern) or none;
//   model WordPiece or BPE (merges written "a b" or as pairs);
//   post-processor TemplateProcessing, BertProcessing, RobertaProcessing or none;
//   decoder WordPiece, ByteLevel or none;
//   the file's own truncation and padding settings.
// Any other component type fails the load with its name, so an unsupported file is never half-read.
// Unicode properties (categories, decomposition, case) come from utf8proc.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A `tokenizer.json` that cannot be read or uses a component this reader does not support.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tokens of one encoded text, special tokens and padding included.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;  // 1 for real and special tokens, 0 for padding
  std::vector<std::string> tokens;
};

// One loaded tokenizer. Loading and the padding and truncation settings are not thread-safe; once set
// up, `encode`, `decode` and the look-ups may run on any number of threads at once.
class Tokenizer {
 public:
  // Reads a `tokenizer.json` file. Throws TokenizerError naming the file when it cannot be read or
  // parsed, or naming the component that is not supported.
  static Tokenizer from_file(const std::filesystem::path& path);
  // The same from the file's text.
  static Tokenizer from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Pads every encoding on the right to `length` tokens with `pad_id` / `pad_token` (type id 0,
  // attention 0). Longer encodings are left as they are.
  void enable_padding(std::int64_t pad_id, std::string pad_token, std::size_t length);
  void no_padding();
  // Cuts every encoding on the right to at most `max_length` tokens, the special tokens of the
  // template included (they are kept; the text's own tokens are cut).
  void enable_truncation(std::size_t max_length);
  void no_truncation();

  // Encodes one text. Invalid UTF-8 is read with a replacement character per invalid sequence.
  // `add_special_tokens` applies the post-processor's template ([CLS] ... [SEP], <s> ... </s>).
  Encoding encode(std::string_view text, bool add_special_tokens = true) const;

  // The text of `ids`: ids unknown to the tokenizer are left out, and so are special tokens when
  // `skip_special_tokens` is true. Invalid UTF-8 produced by byte-level tokens becomes U+FFFD.
  std::string decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens = true) const;

  // Look-ups over the added tokens and the model's vocabulary.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::int64_t id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
