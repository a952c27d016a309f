/*
 * Parses a JSON tokenizer description and builds a Tokenizer::Impl from it. `from_file` reads the
 * whole file, hands the text to `from_json`, and prefixes any load error with the path.
 * `from_json` reads the model first, then the normaliser, pre-tokenizer, post-processor and
 * decoder, then the added tokens, and last the truncation and padding settings. The added tokens
 * must come after the normaliser, because normalised added tokens are stored in their normalised
 * form. Any unsupported type or malformed value stops the load through `fail`, and the small
 * readers below check JSON types so that each error names its key.
 */
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/utf8.h"
#include "corvane/models/tokenizer.h"
#include "corvane/models/tokenizer_impl.h"

// Reading a `tokenizer.json` file into the tokenizer's components.

namespace corvane {
namespace {

using nlohmann::json;
using namespace tokenizer_parts;

// Members of a component object, with errors that name the component and the key.
const json& member(const json& object, const char* key, const char* where) {
  // A value that is not an object is also reported as a missing key, so `at` below only runs on an
  // object that has the key.
  if (!object.is_object() || !object.contains(key)) fail(std::string(where) + ": missing key '" + key + "'");
  return object.at(key);
}

// An absent key and a null value both give the fallback. Any other non-boolean value fails instead
// of being converted.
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
  // Only JSON integers pass, so a value written as 3.0 fails.
  if (!value.is_number_integer()) fail(std::string(what) + " must be an integer");
  return value.get<std::int64_t>();
}

std::string type_of(const json& component, const char* kind) {
  if (!component.is_object() || !component.contains("type") || !component.at("type").is_string()) {
    fail(std::string(kind) + " without a type");
  }
  return component.at("type").get<std::string>();
}

BertNormalizer read_bert_normalizer(const json& config) {
  // Each flag defaults to true when absent or null, except strip_accents, which copies lowercase.
  // For example, {"lowercase": false} gives strip_accents false.
  BertNormalizer n;
  n.clean_text = bool_or(config, "clean_text", true);
  n.handle_chinese_chars = bool_or(config, "handle_chinese_chars", true);
  n.lowercase = bool_or(config, "lowercase", true);
  n.strip_accents = bool_or(config, "strip_accents", n.lowercase);  // none: follows lower-casing
  return n;
}

PreTokenizer read_pre_tokenizer(const json& config) {
  PreTokenizer p;
  // With no pre_tokenizer section, the default-constructed PreTokenizer is returned unchanged.
  if (config.is_null()) return p;
  const std::string type = type_of(config, "pre_tokenizer");
  if (type == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::Bert;
  } else if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    p.add_prefix_space = bool_or(config, "add_prefix_space", true);
    p.use_regex = bool_or(config, "use_regex", true);
    // The split regex is compiled here, once per load, and a pattern that fails to compile fails
    // the load.
    p.split_pattern = byte_level_split_pattern();
  } else {
    fail("unsupported pre_tokenizer type: " + type);
  }
  return p;
}

Vocab read_vocab(const json& model) {
  const json& vocab = member(model, "vocab", "model");
  if (!vocab.is_object()) fail("model: 'vocab' must be an object of token ids");
  Vocab out;
  out.reserve(vocab.size());
  // Builds the token -> id map; every id must be a JSON integer.
  for (const auto& [token, id] : vocab.items()) out.emplace(token, id_of(id, "a vocabulary id"));
  return out;
}

// Builds the three-item template cls, sequence, sep, with every type id 0. `cls` and `sep` are
// each a [token, id] pair, so ["[CLS]", 101] becomes the special Token {101, "[CLS]"}.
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
  // With no post-processor, the default Template is used; its only item is the sequence itself.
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
  // Drops the default sequence item, so the template holds only the pieces listed in `single`.
  t.items.clear();
  for (const json& piece : single) {
    if (piece.contains("Sequence")) {
      // A Sequence piece without a type_id gets 0.
      t.items.push_back({true, {}, piece["Sequence"].value("type_id", std::int64_t{0})});
    } else if (piece.contains("SpecialToken")) {
      const json& st = piece["SpecialToken"];
      // `id` names an entry in special_tokens. One entry can expand to several tokens, with ids
      // and tokens paired by position.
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

Decoder read_decoder(const json& config) {
  Decoder d;
  // With no decoder section, the default Decoder (Kind::None) is kept, which joins tokens with
  // blanks.
  if (config.is_null()) return d;
  const std::string type = type_of(config, "decoder");
  if (type == "WordPiece") {
    d.kind = Decoder::Kind::WordPiece;
    // A present prefix must be a string, so a null prefix fails here.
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

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode hands the parser the file's bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // The error_code overload keeps `exists` from throwing. On error it returns false, and the
    // message then says the file is missing.
    const bool exists = std::filesystem::exists(path, ec);
    throw TokenizerError("cannot read tokenizer file " + path.string() + ": " +
                         (exists ? "permission denied or unreadable" : "No such file or directory"));
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    // Only TokenizerError is rewrapped with the path; other exceptions propagate unchanged.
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
    // Parse errors are turned into TokenizerError, so callers only need to catch one error type.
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
    // unk_token defaults to "[UNK]" and must be in the vocabulary, because WordPiece emits unk_id
    // for any word it cannot split.
    wp.unk_token = model.contains("unk_token") ? string_of(model.at("unk_token"), "unk_token") : "[UNK]";
    const auto unk = wp.vocab.find(wp.unk_token);
    if (unk == wp.vocab.end())
      fail("WordPiece: the unknown token " + wp.unk_token + " is not in the vocabulary");
    wp.unk_id = unk->second;
    if (model.contains("continuing_subword_prefix") && !model.at("continuing_subword_prefix").is_null()) {
      wp.prefix = string_of(model.at("continuing_subword_prefix"), "continuing_subword_prefix");
    }
    if (model.contains("max_input_chars_per_word") && !model.at("max_input_chars_per_word").is_null()) {
      // WordPiece compares this limit against the word's code-point count, not its byte count.
      wp.max_chars =
          static_cast<std::size_t>(id_of(model.at("max_input_chars_per_word"), "max_input_chars_per_word"));
    }
    // Builds the id -> token map used for decoding. emplace never overwrites, so if two tokens
    // share an id, the first one iterated is kept.
    for (const auto& [token, id] : wp.vocab) impl->model_tokens.emplace(id, token);
    impl->wordpiece = std::move(wp);
  } else if (model_type == "BPE") {
    Bpe bpe;
    bpe.vocab = read_vocab(model);
    for (const auto& [token, id] : bpe.vocab) bpe.tokens.emplace(id, token);
    auto unsupported_text = [&](const char* key) {
      // An empty string counts as absent, so only a non-empty prefix or suffix fails.
      if (model.contains(key) && !model.at(key).is_null() && model.at(key) != "") {
        fail(std::string("BPE: '") + key + "' is not supported");
      }
    };
    unsupported_text("continuing_subword_prefix");
    unsupported_text("end_of_word_suffix");
    // A dropout of null or 0 is accepted; any other value fails.
    if (model.contains("dropout") && !model.at("dropout").is_null() && model.at("dropout") != 0.0) {
      fail("BPE: dropout is not supported");
    }
    if (bool_or(model, "byte_fallback", false)) fail("BPE: byte_fallback is not supported");
    bpe.fuse_unk = bool_or(model, "fuse_unk", false);
    bpe.ignore_merges = bool_or(model, "ignore_merges", false);
    // Without unk_token, unk_id stays empty, and Bpe then drops characters the vocabulary lacks.
    if (model.contains("unk_token") && !model.at("unk_token").is_null()) {
      const std::string unk = string_of(model.at("unk_token"), "unk_token");
      const auto it = bpe.vocab.find(unk);
      if (it == bpe.vocab.end()) fail("BPE: the unknown token " + unk + " is not in the vocabulary");
      bpe.unk_id = it->second;
    }
    const json& merges = member(model, "merges", "BPE");
    if (!merges.is_array()) fail("BPE: 'merges' must be a list");
    // A merge's position in the list is its rank, and lower ranks merge first.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      const json& m = merges[rank];
      std::string left, right;
      if (m.is_string()) {
        const std::string line = m.get<std::string>();
        const std::size_t space = line.find(' ');
        // The line must contain exactly one blank. "h e" gives "h" and "e", while "he" and "h e x"
        // both fail.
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
      // Both sides and their concatenation must be vocabulary tokens. For example, with h=5, e=6,
      // he=9, merge 0 "h e" stores key(5,6) -> {0, 9}.
      const auto a = bpe.vocab.find(left), b = bpe.vocab.find(right), ab = bpe.vocab.find(left + right);
      if (a == bpe.vocab.end() || b == bpe.vocab.end() || ab == bpe.vocab.end()) {
        fail("BPE: merge " + std::to_string(rank) + " uses a token that is not in the vocabulary");
      }
      // If the same pair is listed twice, the later entry overwrites the earlier one, keeping the
      // higher rank.
      bpe.merges[Bpe::key(a->second, b->second)] = {rank, ab->second};
    }
    // BPE decoding uses the same id -> token map the model itself uses to name merged symbols.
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
    // BertNormalizer is the only normaliser accepted.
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
      // `normalized` defaults to the opposite of `special`.
      token.normalized = bool_or(entry, "normalized", !token.special);
      const std::size_t index = impl->added.size();
      // Normalised added tokens are stored in normalised form so they match text the normaliser
      // has already changed. With a lower-casing normaliser, "Hello" is stored as "hello", which
      // is why the normaliser has to be read before this loop.
      if (token.normalized) {
        const std::u32string content = common::to_u32(token.content);
        impl->normalized_trie.insert(impl->normalizer ? (*impl->normalizer)(content) : content, index);
      } else {
        impl->raw_trie.insert(common::to_u32(token.content), index);
      }
      // A later entry with the same content or id takes over the lookup index, while both entries
      // stay in `added`.
      impl->added_by_content[token.content] = index;
      impl->added_by_id[token.id] = index;
      impl->added.push_back(std::move(token));
    }
  }

  // The file's own truncation and padding
  if (doc.contains("truncation") && !doc.at("truncation").is_null()) {
    const json& t = doc.at("truncation");
    // max_length must be present and must be an integer.
    impl->truncation = static_cast<std::size_t>(id_of(member(t, "max_length", "truncation"), "max_length"));
    // Only "Right" and "Left" are accepted, and a missing direction means "Right".
    const std::string direction = t.value("direction", std::string("Right"));
    if (direction != "Right" && direction != "Left") fail("truncation: unknown direction " + direction);
    impl->truncate_left = direction == "Left";
  }
  if (doc.contains("padding") && !doc.at("padding").is_null()) {
    const json& p = doc.at("padding");
    Impl::Padding padding;
    const json& strategy = member(p, "strategy", "padding");
    // {"Fixed": 128} pads every text to 128. The string "BatchLongest" leaves `length` empty, and
    // any other strategy fails.
    if (strategy.is_object() && strategy.contains("Fixed")) {
      padding.length = static_cast<std::size_t>(id_of(strategy.at("Fixed"), "padding length"));
    } else if (strategy != "BatchLongest") {
      fail("padding: unknown strategy " + strategy.dump());
    }
    if (p.contains("pad_to_multiple_of") && !p.at("pad_to_multiple_of").is_null()) {
      padding.multiple_of = static_cast<std::size_t>(id_of(p.at("pad_to_multiple_of"), "pad_to_multiple_of"));
    }
    // Any pad field that is absent keeps the same default as the Padding struct.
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

}  // namespace corvane
