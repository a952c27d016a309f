/*
 * Tests build_doc_text's character budget, its skipping of unusable chunks and its fallback to
 * topics, and the two limits of cut_for_embedding, on records that hold a topics array and a
 * chunks array.
 */
#include "corvane/utils/doc_text.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace corvane {
namespace {

Record record_of(std::vector<Record> chunks, Record topics = Record::array()) {
  Record r;
  r["topics"] = std::move(topics);
  r["chunks"] = Record::array();
  for (auto& c : chunks) r["chunks"].push_back(std::move(c));
  return r;
}

Record chunk(std::string text) {
  return Record{{"chunkType", "text"}, {"text", std::move(text)}};
}

TEST(BuildDocText, CutsAtTheLimitWithoutCountingSeparators) {
  const Record record = record_of({chunk(std::string(3000, 'a')), chunk(std::string(3000, 'b'))});
  const std::string text = build_doc_text(record, 4000);
  // The 3000 'a' use 3000 of the 4000 characters, which leaves 1000 for the second chunk; the
  // newline is not counted, so the text is 4001 bytes.
  EXPECT_EQ(text, std::string(3000, 'a') + "\n" + std::string(1000, 'b'));
  EXPECT_EQ(text.size(), 4001u);
  EXPECT_EQ(build_doc_text(record), text);  // 4000 is the default
}

TEST(BuildDocText, CountsCharactersNotBytes) {
  const Record record = record_of({chunk("\u00e9\u00e9\u00e9"), chunk("\u65e5\u672c\u8a9e")});
  // Each é is one character of two bytes, so a limit of 4 keeps the three é and the first of the
  // three CJK characters.
  EXPECT_EQ(build_doc_text(record, 4), "\u00e9\u00e9\u00e9\n\u65e5");
  // A limit of 5 keeps five chunk characters, and the newline between the chunks makes six.
  EXPECT_EQ(common::cp_length(build_doc_text(record, 5)), 6u);
}

TEST(BuildDocText, SkipsBlankAndMalformedChunks) {
  Record odd = Record{{"text", 42}};
  // Of these six chunks, only " one " and "\ttwo\n" have non-blank string text; the others are
  // blank, have no text, hold a number or are not objects.
  const Record record = record_of({chunk("  "), chunk(" one "), Record{{"chunkType", "text"}}, odd,
                                   Record("not a chunk"), chunk("\ttwo\n")});
  EXPECT_EQ(build_doc_text(record), "one\ntwo");
}

TEST(BuildDocText, FallsBackToTopicsOnlyWithoutChunkText) {
  EXPECT_EQ(build_doc_text(record_of({})), "");
  // The blank chunk leaves no chunk text, so the topics are used, with the empty string and null
  // dropped.
  EXPECT_EQ(build_doc_text(record_of({chunk(" ")}, Record::array({"alpha", "", nullptr, "beta"}))),
            "alpha beta");
  // Any chunk text takes precedence over the topics.
  EXPECT_EQ(build_doc_text(record_of({chunk("body")}, Record::array({"alpha"}))), "body");
  EXPECT_EQ(build_doc_text(Record::object()), "");
  EXPECT_EQ(build_doc_text(Record("not a record")), "");
}

TEST(BuildDocText, LimitOfZeroOrLessGivesNoChunkText) {
  const Record record = record_of({chunk("text")});
  EXPECT_EQ(build_doc_text(record, 0), "");
  EXPECT_EQ(build_doc_text(record, -5), "");
  EXPECT_EQ(build_doc_text(record, 2), "te");
}

// The cut keeps at most kEmbedVisibleChars characters other than white space and kEmbedAllChars in
// all, counted in characters, and leaves shorter texts as they are.
TEST(CutForEmbedding, KeepsWhatTheModelCanRead) {
  const std::string visible(kEmbedVisibleChars, 'a');
  const std::string blanks(kEmbedAllChars, ' ');
  const std::string wide = "\u65e5";  // three bytes, one character
  std::string wide_text;
  for (std::size_t i = 0; i < kEmbedVisibleChars + 10; ++i) wide_text += wide;
  struct Case {
    std::string text;
    std::string kept;
  };
  // Ten leading spaces are kept because white space does not count toward kEmbedVisibleChars;
  // kEmbedAllChars spaces reach the overall limit before "word"; 4010 three-byte characters keep
  // 4000, which is 12000 bytes.
  const Case cases[] = {
      {"", ""},
      {"short text", "short text"},
      {visible, visible},
      {visible + "b", visible},
      {visible + "  \n", visible},
      {std::string(10, ' ') + visible + "b", std::string(10, ' ') + visible},
      {blanks + "word", blanks},
      {wide_text, wide_text.substr(0, kEmbedVisibleChars * wide.size())},
  };
  for (const auto& c : cases) {
    const std::string kept = cut_for_embedding(c.text);
    // Sizes are compared first and the strings only through EXPECT_TRUE, so a failure prints two
    // numbers instead of texts up to 64000 characters long.
    EXPECT_EQ(kept.size(), c.kept.size());
    EXPECT_TRUE(kept == c.kept);
  }
}

}  // namespace
}  // namespace corvane
