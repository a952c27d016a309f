/*
 * Unit tests of Tokenizer on the fixture tokenizer.json files: WordPiece and byte-level BPE
 * encoding, BERT normalisation, added tokens and their flags, truncation and padding, decoding, id
 * lookup, concurrent encoding and load errors. Several tests parse a fixture, change one field in
 * memory and load the result with from_json, to reach a setting no fixture file has. Expected
 * token lists are worked out from the fixture vocabularies, so editing a fixture can change them.
 */
#include "corvane/models/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tokens = std::vector<std::string>;

fs::path fixture(const std::string& name) {
  return fs::path(MF_FIXTURE_DIR) / "tokenizers" / (name + ".json");
}

// A missing fixture gives an empty stream, and json::parse then throws.
json fixture_json(const std::string& name) {
  std::ifstream in(fixture(name));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Passing specials = true adds the template's special tokens such as [CLS] and [SEP]. Most checks
// pass false to see only the tokens of the text.
Tokens tokens_of(const Tokenizer& t, const std::string& text, bool specials = true) {
  return t.encode(text, specials).tokens;
}

TEST(TokenizerTest, WordPieceEncodesWithTheTemplateAndLowerCasedStrippedText) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  // After lower-casing and accent stripping, "Café" becomes "cafe", which the vocabulary holds as
  // a whole word. "creme" is not in the vocabulary, so WordPiece falls back to single-character
  // pieces.
  const Encoding e = t.encode("Hello, WORLD! Café crème");
  EXPECT_EQ(e.tokens,
            (Tokens{"[CLS]", "hello", ",", "world", "!", "cafe", "c", "##r", "##e", "##m", "##e", "[SEP]"}));
  // 101 and 102 are [CLS] and [SEP], as the id lookup test confirms. A single sequence has type id
  // 0 and attention 1 at every position.
  EXPECT_EQ(e.ids.front(), 101);
  EXPECT_EQ(e.ids.back(), 102);
  EXPECT_EQ(e.type_ids, std::vector<std::int64_t>(e.ids.size(), 0));
  EXPECT_EQ(e.attention_mask, std::vector<std::int64_t>(e.ids.size(), 1));
  EXPECT_EQ(tokens_of(t, "tokenization", false), (Tokens{"token", "##ization"}));
}

TEST(TokenizerTest, BertNormalizerCleansSpacesCjkAndDropsControls) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  EXPECT_EQ(tokens_of(t, "abc中文def", false), (Tokens{"a", "##b", "##c", "中", "文", "d", "##e", "##f"}));
  // The control, zero-width and soft-hyphen characters are dropped without leaving a blank, so
  // "the" and "cat" become one word, which WordPiece then splits as "the" followed by ##-pieces.
  // The no-break and ideographic spaces become blanks and separate the words.
  EXPECT_EQ(tokens_of(t,
                      "the\x01\u200b\u00ad"
                      "cat\u00a0dog\u3000bird",
                      false),
            (Tokens{"the", "##c", "##a", "##t", "dog", "bird"}));
  EXPECT_EQ(tokens_of(t, "\xff\xfe", false), Tokens{});  // replacement characters are dropped
}

// Where the JavaScript reference departs from the Rust library the models come from, we follow Rust.
TEST(TokenizerTest, LowerCasesCharacterByCharacterWithoutFinalSigma) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  // "ΟΔΟΣ" shows the final Σ becoming σ, not ς. "İ" is lower-cased to "i" plus U+0307, and the
  // accent stripping then removes the mark, leaving "i".
  EXPECT_EQ(tokens_of(t, "ΟΔΟΣ", false), (Tokens{"ο", "##δ", "##ο", "##σ"}));
  EXPECT_EQ(tokens_of(t, "İ", false), (Tokens{"i"}));
}

TEST(TokenizerTest, PutsBlanksAroundCjkIdeographsBeyondTheBasicPlane) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  // U+20000 is in the ideograph ranges, so it gets blanks around it and stands alone. It has no
  // vocabulary entry and becomes [UNK], while "x" stays separate.
  EXPECT_EQ(tokens_of(t, "\U00020000x", false), (Tokens{"[UNK]", "x"}));
}

TEST(TokenizerTest, CasedTokenizerKeepsCaseAndAccents) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece_cased"));
  EXPECT_EQ(tokens_of(t, "Hello café"), (Tokens{"[CLS]", "Hello", "café", "[SEP]"}));
}

TEST(TokenizerTest, WordsOverOneHundredCharactersAreUnknown) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  const Tokens hundred = tokens_of(t, std::string(100, 'a'), false);
  // A 100-character word is still split into pieces: "a" followed by 99 "##a". One more character
  // puts the whole word over the limit, and it becomes a single [UNK].
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred[0], "a");
  EXPECT_EQ(hundred[99], "##a");
  EXPECT_EQ(tokens_of(t, std::string(101, 'a'), false), Tokens{"[UNK]"});
  EXPECT_EQ(tokens_of(t, "qqq!", false), (Tokens{"q", "##q", "##q", "!"}));
  EXPECT_EQ(tokens_of(t, "qqq€", false), Tokens{"[UNK]"});  // a symbol, not punctuation: no split
  EXPECT_EQ(tokens_of(t, "a😀b", false), (Tokens{"a", "##😀", "##b"}));
  // One piece that cannot be matched turns the whole word into [UNK], not just the emoji.
  EXPECT_EQ(tokens_of(t, "a🥑b", false), Tokens{"[UNK]"});  // no avocado in the vocabulary
}

TEST(TokenizerTest, AddedTokensMatchTheRawTextBeforeNormalisation) {
  const Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  EXPECT_EQ(tokens_of(t, "hello[MASK]world", false), (Tokens{"hello", "[MASK]", "world"}));
  // Brackets around an ordinary word are split off as punctuation. The added token matches only
  // its exact raw spelling, so "[mask]" is normalised and split like any other text.
  EXPECT_EQ(tokens_of(t, "[Cake]", false), (Tokens{"[", "cake", "]"}));
  EXPECT_EQ(tokens_of(t, "[mask]", false), (Tokens{"[", "m", "##a", "##s", "##k", "]"}));
}

TEST(TokenizerTest, SingleWordAddedTokenNeedsWordBoundaries) {
  json doc = fixture_json("wordpiece");
  // HELLO is marked single_word, so a match needs no word character directly before or after it.
  doc["added_tokens"].push_back({{"id", 705},
                                 {"content", "HELLO"},
                                 {"single_word", true},
                                 {"lstrip", false},
                                 {"rstrip", false},
                                 {"normalized", false},
                                 {"special", false}});
  const Tokenizer t = Tokenizer::from_json(doc.dump());
  EXPECT_EQ(tokens_of(t, "bake HELLO cake", false), (Tokens{"bake", "HELLO", "cake"}));
  // The H is preceded by the word character "e", so there is no match. The text is then
  // lower-cased and split by WordPiece, and "bakehello" becomes "bake" followed by character
  // pieces.
  EXPECT_EQ(tokens_of(t, "bakeHELLO", false), (Tokens{"bake", "##h", "##e", "##l", "##l", "##o"}));
}

TEST(TokenizerTest, TruncatesToTheLimitWithSpecialTokensAndPadsToFixedLength) {
  Tokenizer t = Tokenizer::from_file(fixture("wordpiece"));
  // Padding is to a fixed 512 with [PAD], whose id is 0 as the empty-text checks show. Truncation
  // allows 512 tokens including [CLS] and [SEP].
  t.enable_padding(0, "[PAD]", 512);
  t.enable_truncation(512);

  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "cake ";
  // 2000 words are cut to 510 so that both specials fit. Index 510 is the last kept "cake", and
  // the total is 510 + 2 = 512.
  const Encoding full = t.encode(long_text);
  ASSERT_EQ(full.ids.size(), 512u);
  EXPECT_EQ(full.tokens.front(), "[CLS]");
  EXPECT_EQ(full.tokens[510], "cake");
  EXPECT_EQ(full.tokens.back(), "[SEP]");
  EXPECT_EQ(full.attention_mask, std::vector<std::int64_t>(512, 1));

  // Empty text gives [CLS] and [SEP] followed by 510 pads, with attention 0 on every pad.
  const Encoding empty = t.encode("");
  ASSERT_EQ(empty.ids.size(), 512u);
  EXPECT_EQ(empty.tokens[0], "[CLS]");
  EXPECT_EQ(empty.tokens[1], "[SEP]");
  EXPECT_EQ(empty.tokens[2], "[PAD]");
  EXPECT_EQ(empty.ids[2], 0);
  EXPECT_EQ(empty.attention_mask[1], 1);
  EXPECT_EQ(empty.attention_mask[2], 0);
  EXPECT_EQ(empty.attention_mask[511], 0);

  t.no_padding();
  t.no_truncation();
  // With both limits off, the result is all 2000 words plus the two specials.
  EXPECT_EQ(t.encode(long_text).ids.size(), 2002u);
}

TEST(TokenizerTest, ReadsTruncationFromTheFile) {
  json doc = fixture_json("wordpiece");
  // A max_length of 5 read from the file leaves room for three words between [CLS] and [SEP].
  doc["truncation"]["max_length"] = 5;
  const Tokenizer t = Tokenizer::from_json(doc.dump());
  EXPECT_EQ(tokens_of(t, "one cake bread four five"), (Tokens{"[CLS]", "one", "cake", "bread", "[SEP]"}));
}

TEST(TokenizerTest, ByteLevelDecodingGivesTheTextBack) {
  const Tokenizer t = Tokenizer::from_file(fixture("byte_level_bpe"));
  for (const std::string text :
       {"Hello world!", "  two  blanks ", "Café 中文 😀🎉 ❤️", "line\nbreak\ttab", ""}) {
    const Encoding e = t.encode(text);
    EXPECT_EQ(t.decode(e.ids, true), text);
  }
  const Encoding e = t.encode("a photo");
  EXPECT_EQ(e.tokens.front(), "<s>");
  EXPECT_EQ(e.tokens.back(), "</s>");
  EXPECT_EQ(t.decode(e.ids, false), "<s>a photo</s>");
  // Ids 0 and 2 are <s> and </s>, and they are left out as specials. <loc_3> is kept, so it is an
  // added token that decoding does not treat as special.
  EXPECT_EQ(t.decode({0, *t.token_to_id("<loc_3>"), 99999, 2}, true), "<loc_3>");  // unknown ids left out
}

TEST(TokenizerTest, ByteLevelDecodingRepairsCutCharacters) {
  const Tokenizer t = Tokenizer::from_file(fixture("byte_level_bpe"));
  const auto emoji = t.encode("🥑", false);  // byte tokens, the first one holding F0 9F
  ASSERT_GE(emoji.ids.size(), 2u);
  // The first byte token alone decodes to an incomplete UTF-8 sequence, which comes out as U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ(t.decode({emoji.ids[0]}, true), "\xEF\xBF\xBD");
  EXPECT_EQ(t.decode(emoji.ids, true), "🥑");
}

TEST(TokenizerTest, StripFlagsOfAddedTokensTakeNeighbouringBlanks) {
  const Tokenizer t = Tokenizer::from_file(fixture("byte_level_bpe"));
  EXPECT_EQ(tokens_of(t, "hello    <mask>", false), tokens_of(t, "hello<mask>", false));
  EXPECT_EQ(tokens_of(t, "<cap>   next", false), tokens_of(t, "<cap>next", false));
  EXPECT_NE(tokens_of(t, "<od>   next", false), tokens_of(t, "<od>next", false));
}

TEST(TokenizerTest, PairMergesAndTextMergesEncodeAlike) {
  const Tokenizer text_form = Tokenizer::from_file(fixture("byte_level_bpe"));
  const Tokenizer pair_form = Tokenizer::from_file(fixture("byte_level_bpe_pairs"));
  for (const std::string text : {"The quick brown fox", "It's a photo of the image", "Café crème 日本語"}) {
    EXPECT_EQ(text_form.encode(text).ids, pair_form.encode(text).ids) << text;
    // With no merges, every byte would be its own token, plus <s> and </s>, giving at least
    // text.size() + 2 ids. A shorter result shows that merges were applied.
    EXPECT_LT(text_form.encode(text).ids.size(), text.size() + 2) << "merges applied to " << text;
  }
}

TEST(TokenizerTest, PrefixSpaceMakesTheFirstWordLikeTheOthers) {
  const Tokenizer plain = Tokenizer::from_file(fixture("byte_level_bpe"));
  const Tokenizer prefixed = Tokenizer::from_file(fixture("byte_level_bpe_prefix"));
  // The prefix space makes "the" at the start of the text encode like " the" after a blank.
  EXPECT_EQ(prefixed.encode("the", false).ids, plain.encode(" the", false).ids);
}

TEST(TokenizerTest, LooksUpTokensAndIds) {
  const Tokenizer t = Tokenizer::from_file(fixture("byte_level_bpe"));
  EXPECT_EQ(t.token_to_id("</s>"), 2);
  EXPECT_EQ(t.id_to_token(0), "<s>");
  // Lookups return an optional: an unknown token and an out-of-range id such as -5 both give
  // nullopt.
  EXPECT_EQ(t.token_to_id("<no such token>"), std::nullopt);
  EXPECT_EQ(t.id_to_token(-5), std::nullopt);
  const Tokenizer w = Tokenizer::from_file(fixture("wordpiece"));
  EXPECT_EQ(w.token_to_id("[PAD]"), 0);
  EXPECT_EQ(w.id_to_token(101), "[CLS]");
}

TEST(TokenizerTest, EncodesTheSameOnManyThreadsAtOnce) {
  const Tokenizer t = Tokenizer::from_file(fixture("byte_level_bpe"));
  const std::string text = "A close up of a plate of food with broccoli, rice and chicken. Café 😀";
  const Encoding expected = t.encode(text);
  std::vector<std::thread> threads;
  // Each thread writes only its own counter slot, so the counters need no lock. A nonzero slot
  // shows which thread saw a different result.
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (t.encode(text).ids != expected.ids) ++failures[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// One edit to a copy of the wordpiece fixture, together with text that the resulting
// TokenizerError message must contain.
struct BrokenCase {
  const char* name;
  const char* pointer;  // JSON pointer into the wordpiece fixture
  json value;
  const char* message;  // part of the error text
};

TEST(TokenizerTest, UnsupportedComponentsFailTheLoadByName) {
  const std::vector<BrokenCase> cases = {
      {"normalizer", "/normalizer", {{"type", "NFKC"}}, "unsupported normalizer type: NFKC"},
      {"pre-tokenizer",
       "/pre_tokenizer",
       {{"type", "Metaspace"}},
       "unsupported pre_tokenizer type: Metaspace"},
      {"model", "/model/type", "Unigram", "unsupported model type: Unigram"},
      {"post-processor",
       "/post_processor",
       {{"type", "ByteLevel"}},
       "unsupported post_processor type: ByteLevel"},
      {"decoder", "/decoder", {{"type", "Metaspace"}}, "unsupported decoder type: Metaspace"},
      {"unknown token", "/model/unk_token", "[NOPE]", "unknown token [NOPE] is not in the vocabulary"},
      {"template", "/post_processor/special_tokens", json::object(), "special token [CLS] is not described"},
  };
  const json base = fixture_json("wordpiece");
  for (const BrokenCase& c : cases) {
    json doc = base;
    // Assigning through a JSON pointer replaces the whole value at that path. For example,
    // /normalizer becomes just {"type": "NFKC"}, and an empty special_tokens object leaves the
    // template's [CLS] undescribed.
    doc[json::json_pointer(c.pointer)] = c.value;
    try {
      Tokenizer::from_json(doc.dump());
      ADD_FAILURE() << c.name << " loaded";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(TokenizerTest, BpeMergesMustUseVocabularyTokens) {
  // Each document must be rejected: a merge naming tokens the vocabulary does not hold, a merge
  // with three parts, and a model with byte_fallback turned on.
  json doc = fixture_json("byte_level_bpe");
  doc["model"]["merges"].push_back("zz qq");
  EXPECT_THROW(Tokenizer::from_json(doc.dump()), TokenizerError);
  doc = fixture_json("byte_level_bpe");
  doc["model"]["merges"].push_back("a b c");
  EXPECT_THROW(Tokenizer::from_json(doc.dump()), TokenizerError);
  doc = fixture_json("byte_level_bpe");
  doc["model"]["byte_fallback"] = true;
  EXPECT_THROW(Tokenizer::from_json(doc.dump()), TokenizerError);
}

TEST(TokenizerTest, UnreadableFilesFailWithTheirPath) {
  // Text that is not JSON and a JSON array in place of an object must both be rejected. A missing
  // file's error must name the path and include the system's error text.
  EXPECT_THROW(Tokenizer::from_json("{not json"), TokenizerError);
  EXPECT_THROW(Tokenizer::from_json("[1, 2]"), TokenizerError);
  try {
    Tokenizer::from_file("/nonexistent/tokenizer.json");
    ADD_FAILURE() << "loaded a missing file";
  } catch (const TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tokenizer.json"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvane
