/*
 * Implements the public Tokenizer on top of the Impl state read from tokenizer.json. encode
 * tokenizes through the impl and cuts the text tokens so that, with the template's special tokens,
 * the result fits the truncation limit. It then lays the tokens out by the post-processor template
 * and pads. decode maps ids through the added tokens and then the model tokens before handing the
 * texts to the impl's decoder.
 */
#include "corvane/models/tokenizer.h"

#include <utility>

#include "corvane/models/tokenizer_impl.h"

namespace corvane {

using namespace tokenizer_parts;

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// A fresh Padding replaces any earlier one, including one read from the file, so fields not set
// here take Padding's defaults.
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
  // Also forces right-side cutting, overriding a left truncation read from the file.
  impl_->truncate_left = false;
}

void Tokenizer::no_truncation() {
  impl_->truncation.reset();
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  std::vector<Token> tokens = impl_->tokenize(text);

  // Special tokens count against the limit only when they will be added.
  const std::size_t specials = add_special_tokens ? impl_->post.added_count() : 0;
  if (impl_->truncation && tokens.size() + specials > *impl_->truncation) {
    // Example: a limit of 8 with two specials and 10 text tokens gives 12 > 8, so 6 text tokens
    // are kept; a limit at or below the special count keeps none, yet the specials are still
    // added.
    const std::size_t keep = *impl_->truncation > specials ? *impl_->truncation - specials : 0;
    if (impl_->truncate_left) {
      // Left truncation keeps the last keep tokens.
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
      // Without special tokens, text tokens get type id 0 whatever the template item says.
      for (const Token& t : tokens) push(t, add_special_tokens ? item.type_id : 0);
    } else if (add_special_tokens) {
      for (const Token& t : item.specials) push(t, item.type_id);
    }
  }

  if (impl_->padding) {
    const Impl::Padding& p = *impl_->padding;
    // Example: 10 tokens with no fixed length and multiple_of 8 give target 16, so 6 pad entries
    // are inserted; an encoding already at or past the target is left as it is.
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
    // Added tokens are looked up first, so their content wins for an id also present in the model
    // tokens; ids found in neither are dropped.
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
  // Uses the WordPiece vocabulary when that model is present, otherwise the BPE one.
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
