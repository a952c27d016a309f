// Differential test of our tokenizer against the reference JavaScript implementation of the Hugging
// Face tokenizers (npm package @huggingface/tokenizers, installed in tests/node by scripts/setup.sh):
// a few hundred tricky texts are encoded by both on the same tokenizer.json fixtures and must give the
// same ids (and, for the byte-level tokenizers, the same decoded text).
//
// Left out of the cases on purpose, where the reference departs from the Rust library that the models
// were made with and that our reader follows (tokenizer_test.cpp pins our behaviour there):
//   - a capital sigma at the end of a word (the reference lower-cases it to the final form),
//   - CJK ideographs beyond U+FFFF (the reference does not put blanks around them),
//   - U+FEFF, U+0085 and U+180E in byte-level text (the reference's idea of a blank differs).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "corvane/models/tokenizer.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hand-written cases: blanks, case and accents, several scripts, emoji sequences, controls and
// invisible characters, malformed UTF-8, the added tokens of both fixture families, and words of
// 100 and 101 characters on either side of the WordPiece word-length limit.
std::vector<std::string> hand_cases() {
  using namespace std::string_literals;
  // The "nul\0byte"s literal needs the std::string suffix so that the zero byte and the text after
  // it stay in the case. "a\x01b\x7f" and "c" are separate literals because a hex escape takes
  // every hex digit that follows, so a joined "\x7fc" would be one escape and not two characters.
  return {
      "",
      " ",
      "   \t\n ",
      "Hello world!",
      "HELLO World, hello WORLD.",
      "the quick brown fox jumps over the lazy dog",
      "Café crème brûlée",
      "naïve façade über Straße",
      "İstanbul and ISTANBUL",
      "résumé RÉSUMÉ Résumé",
      "ÅNGSTRÖM Ωmega Kelvin \u212A \u212B",
      "中文日本語",
      "我是学生的一人",
      "日本語のテキストです",
      "한국어 문장 가나다",
      "abc中def",
      "东京2024年",
      "Hello, world... (test) [x] {y} <z> \"q\" 'a' `b`",
      "¿Qué? ¡Sí!",
      "«guillemets» “smart” ‘quotes’",
      "em—dash en–dash… ellipsis",
      "$100 + 5% = €105 @home #tag ^caret ~tilde |pipe \\back",
      "a.b,c;d:e!f?g",
      "😀👍🎉❤️",
      "I ❤ NY 🎉🎉",
      "👨‍👩‍👧 family",
      "flag 🇫🇷 and 🏳️‍🌈",
      "a\x01b\x7f"
      "c",
      "tab\there\nnew\rline\r\n",
      "zero\u200bwidth joiner\u200d",
      "soft\u00adhyphen",
      "nbsp\u00a0space",
      "ideographic\u3000space",
      "line\u2028separator\u2029paragraph",
      "private \ue000x \U000F0000y",
      "nul\0byte"s,
      std::string(100, 'a'),
      std::string(101, 'a'),
      "supercalifragilisticexpialidocious supercalifragilisticexpialidocious",
      std::string(500, 'x'),
      "tokenization tokenizer tokens embedding embeddings replay unbelievable playfully",
      "\xff\xfe",
      "abc\xc3(def",
      "\xe2\x82",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 too large",
      "\xc0\xaf overlong",
      "ok\x80ok",
      "[CLS] hello [SEP]",
      "[cls] lower-case specials",
      "hello[MASK]world",
      "[MASK][MASK] [UNK] [PAD]x",
      "<mask>",
      "hello <mask> world",
      "hello    <mask>",
      "<cap>   next",
      "<loc_1><loc_2>",
      "<od>cat</od>",
      "<s>text</s>",
      "<loc_11> <loc_1>1",
      "It's I'm you're we've they'll she'd",
      "'S 'T 'Re",
      "numbers 3.14 1,000 2024",
      "   leading spaces",
      "trailing spaces   ",
      "multiple   spaces   between",
      "\n\nnewlines\n",
      "٣٤٥ Ⅻ ½ ²",
      "ΑΒΓ αβγ σ Σ",
      "Привет мир ЁЖИК",
      "שָׁלוֹם",
      "مَرْحَبًا",
      "हिन्दी",
      "ภาษาไทย",
      "e\u0301 a\u0308\u0301 q\u0323\u0307",
      "\u0301start",
      "Tiếng Việt",
      "don't rock'n'roll",
      "ǅ ǆ Ǆ",
      "\ufb01 ligature",
      "ＡＢＣ ｆｕｌｌ",
      "The image shows a red car parked in front of a white house.",
      "Describe in detail what is shown in the image.",
      "chocolate cake recipe with butter and sugar",
      "quarterly revenue report for the board",
      "smörgåsbord señor piñata",
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9\u00e9\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9",
  };
}

// Texts made of random fragments, so that the components meet each other in many orders.
std::vector<std::string> mixed_cases(std::size_t count) {
  // Fragments are drawn with replacement and joined with no separator. That puts specials, lone
  // invalid bytes and bare combining marks directly against letters, digits and other specials.
  const std::vector<std::string> fragments = {
      "the",
      "Hello",
      "WORLD",
      "café",
      "Ünïcödé",
      "中",
      "文字",
      "日本",
      "한",
      "😀",
      "🎉",
      "❤️",
      "👍🏽",
      ",",
      ".",
      "...",
      "!",
      "?",
      "'s",
      "'ll",
      "don't",
      "(",
      ")",
      "[",
      "]",
      "\"",
      "-",
      "—",
      "…",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "\u00a0",
      "\u3000",
      "\u200b",
      "\u00ad",
      "\x01",
      "\x7f",
      "[MASK]",
      "[CLS]",
      "[SEP]",
      "<mask>",
      "<cap>",
      "<loc_3>",
      "<od>",
      "</od>",
      "<s>",
      "</s>",
      "0",
      "42",
      "3.14",
      "٣",
      "½",
      "recipe",
      "chocolate",
      "tokenization",
      "playing",
      "unbelievable",
      "e\u0301",
      "\u0308",
      "ß",
      "İ",
      "ı",
      "Ω",
      "σ",
      "Привет",
      "שָׁ",
      "हि",
      "ไทย",
      "\xff",
      "\xc3",
      "\xe2\x82",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "$",
      "%",
      "€",
      "@",
      "#",
      "~",
      "|",
      "\\",
  };
  // With a fixed seed, a given standard library yields the same texts on every run, so a failing
  // case index points to the same text when the test is run again.
  std::mt19937 rng(20240501);
  // The distribution's bounds are inclusive, so size() - 1 is the last fragment.
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(1, 8);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    const int n = length(rng);
    for (int j = 0; j < n; ++j) text += fragments[pick(rng)];
    out.push_back(std::move(text));
  }
  return out;
}

// The test requires at least 300 cases, so with 250 mixed texts at least 50 hand cases must
// remain.
std::vector<std::string> all_cases() {
  std::vector<std::string> cases = hand_cases();
  // Mixed cases go after the hand cases, so hand case indices in failure messages stay the same
  // when the mixed count changes.
  for (std::string& text : mixed_cases(250)) cases.push_back(std::move(text));
  return cases;
}

// Runs the reference script with node (an argument vector, no shell) and returns its response.
json run_reference(const fs::path& tokenizer, const std::vector<std::string>& cases, bool decode,
                   const fs::path& work) {
  // The request names the fixture, carries every case as an array of byte values, and says whether
  // decoded text is wanted. Bytes are used instead of JSON strings because nlohmann's dump rejects
  // invalid UTF-8 by default, and several cases are malformed on purpose.
  json request = {{"tokenizer", tokenizer.string()}, {"cases", json::array()}, {"decode", decode}};
  for (const std::string& text : cases) {
    json bytes = json::array();
    // Iterating as unsigned char makes bytes 0x80 and up become 128 to 255 and not negative
    // numbers.
    for (unsigned char c : text) bytes.push_back(static_cast<int>(c));
    request["cases"].push_back(std::move(bytes));
  }
  const fs::path request_path = work / "request.json";
  const fs::path response_path = work / "response.json";
  // The temporary stream is flushed and closed at the end of this statement, before the script is
  // started.
  std::ofstream(request_path) << request.dump();

  const std::string script = std::string(MF_SOURCE_DIR) + "/tests/node/encode.mjs";
  const auto node = common::find_executable("node");
  // Without node, the function records a failure and returns a null json. The caller's is_object
  // assertion then stops the test.
  if (!node) {
    ADD_FAILURE() << "cannot find node (scripts/setup.sh installs it)";
    return json();
  }
  // Node gets a plain argument vector: the script, then the request and response paths it reads
  // and writes.
  const common::RunResult run =
      common::run_process({node->string(), script, request_path.string(), response_path.string()});
  // This covers both a process that never started and a script that exited with failure. Either
  // way, the message carries what the run captured.
  if (!run.started || !run.status.success()) {
    ADD_FAILURE() << "the reference script failed; is tests/node/node_modules installed (scripts/setup.sh)? "
                  << run.error << run.err;
    return json();
  }
  std::ifstream in(response_path);
  std::stringstream text;
  text << in.rdbuf();
  // The response must hold an "ids" array with one id list per case, in case order, plus a
  // "decoded" array when decoding was asked for. An unparsable file throws, and gtest reports that
  // as a failure of the test.
  return json::parse(text.str());
}

// Escapes control bytes, DEL and every byte from 0x80 up as \xNN so failure messages show raw
// bytes. For example, "Café" prints as "Caf\xc3\xa9".
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Each test instance gets its own temporary folder for the request and response files.
class TokenizerReferenceTest : public ::testing::TestWithParam<std::string> {
 protected:
  mf::test::TempDir work_;
};

TEST_P(TokenizerReferenceTest, EncodesEveryCaseLikeTheReference) {
  const fs::path path = fs::path(MF_FIXTURE_DIR) / "tokenizers" / (GetParam() + ".json");
  // The comparison of decoded text is chosen by fixture name, so only the three fixtures with
  // "byte_level" in the name check decoding.
  const bool byte_level = GetParam().find("byte_level") != std::string::npos;
  Tokenizer tokenizer = Tokenizer::from_file(path);
  // Truncation and padding from the file are switched off so each case is encoded in full, for
  // example all 500 characters of the long case. The reference is then expected to return the full
  // sequence too.
  tokenizer.no_truncation();
  tokenizer.no_padding();

  const std::vector<std::string> cases = all_cases();
  ASSERT_GE(cases.size(), 300u);
  const json reference = run_reference(path, cases, byte_level, work_.path());
  ASSERT_TRUE(reference.is_object());
  // The i-th id list must belong to the i-th case, so the counts have to agree before indexing.
  ASSERT_EQ(reference["ids"].size(), cases.size());

  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Encoding ours = tokenizer.encode(cases[i]);
    const auto expected = reference["ids"][i].get<std::vector<std::int64_t>>();
    // On an id mismatch the case's decoding check is skipped. Every mismatch is still listed
    // before the final count is checked.
    if (ours.ids != expected) {
      ++mismatches;
      ADD_FAILURE() << "case " << i << " \"" << printable(cases[i])
                    << "\"\n  ours:      " << ::testing::PrintToString(ours.ids)
                    << "\n  reference: " << ::testing::PrintToString(expected);
      continue;
    }
    if (byte_level) {
      // Passing true leaves special tokens such as <s> and </s> out of the decoded text.
      const std::string decoded = tokenizer.decode(ours.ids, true);
      EXPECT_EQ(decoded, reference["decoded"][i].get<std::string>())
          << "decoding case " << i << " \"" << printable(cases[i]) << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Each named fixture is a tokenizer.json in the fixture folder and runs as its own test instance.
INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerReferenceTest,
                         ::testing::Values("wordpiece", "wordpiece_cased", "byte_level_bpe",
                                           "byte_level_bpe_pairs", "byte_level_bpe_prefix"));

}  // namespace
}  // namespace corvane
