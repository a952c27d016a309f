// The texts embedded for presentation and spreadsheet records.

#include "corvane/server/handlers.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/utf8.h"
#include "corvane/utils/doc_text.h"

namespace corvane {
namespace {

Record chunks_of(const Record& chunks) {
  return Record{{"chunks", chunks}};
}

// The three empty texts do not count toward ten, so s4 to s13 are kept and s14 and s15 dropped.
TEST(PresentationText, FirstTenNonEmptyTextsJoinedWithBlanks) {
  Record chunks = Record::array();
  for (int i = 1; i <= 3; ++i) chunks.push_back({{"text", ""}});
  for (int i = 4; i <= 15; ++i) chunks.push_back({{"text", "s" + std::to_string(i)}});
  EXPECT_EQ(presentation_text(chunks_of(chunks)), "s4 s5 s6 s7 s8 s9 s10 s11 s12 s13");
}

// A chunk without `text`, a null text, no `chunks` member and an empty array all contribute
// nothing.
TEST(PresentationText, ChunksWithoutTextAreSkipped) {
  const Record chunks = Record::array({Record{{"title", "t"}}, Record{{"text", nullptr}},
                                       Record{{"text", "one"}}, Record{{"text", "two words"}}});
  EXPECT_EQ(presentation_text(chunks_of(chunks)), "one two words");
  EXPECT_EQ(presentation_text(Record::object()), "");
  EXPECT_EQ(presentation_text(chunks_of(Record::array())), "");
}

// Of twelve rows only r1 to r10 are read, and integer cells show as their JSON text.
TEST(SpreadsheetText, OnlyTheFirstTenChunksAreRead) {
  Record chunks = Record::array();
  for (int i = 1; i <= 12; ++i) chunks.push_back({{"values", Record::array({"r" + std::to_string(i), i})}});
  EXPECT_EQ(spreadsheet_text(chunks_of(chunks)), "r1 1 r2 2 r3 3 r4 4 r5 5 r6 6 r7 7 r8 8 r9 9 r10 10");
}

// Chunks one to ten are an empty row, a chunk without values, the real row and seven empty rows.
// So "eleventh" is never reached, and 1.5, true and null show as "1.5", "True" and "None".
TEST(SpreadsheetText, EmptyRowsCountAmongTheTenAndValuesShowAsText) {
  Record chunks = Record::array();
  chunks.push_back({{"values", Record::array()}});
  chunks.push_back({{"text", "no values"}});
  chunks.push_back({{"values", Record::array({1.5, true, nullptr, "x"})}});
  for (int i = 0; i < 7; ++i) chunks.push_back({{"values", Record::array()}});
  chunks.push_back({{"values", Record::array({"eleventh"})}});
  EXPECT_EQ(spreadsheet_text(chunks_of(chunks)), "1.5 True None x");
}

// A huge cell or slide text is cut while the text is put together: more could never be embedded.
TEST(EmbeddedText, HugeValuesAreCutAtACharacterBoundary) {
  std::string huge;
  while (huge.size() < 2 * kEmbedMaxBytes) huge += "a\u00e9";
  const Record row = Record::array({Record{{"values", Record::array({"first", huge})}}});
  const std::string sheet = spreadsheet_text(chunks_of(row));
  EXPECT_LE(sheet.size(), kEmbedMaxBytes);
  EXPECT_GE(sheet.size(), kEmbedMaxBytes - 1);
  // The first eight bytes end with the lead byte of the first é, so the cell starts right after a
  // single blank.
  EXPECT_EQ(sheet.substr(0, 8), "first a\xc3");
  // repair_utf8 changing nothing shows that no character was split.
  EXPECT_EQ(common::repair_utf8(sheet), sheet);
  const Record slide = Record::array({Record{{"text", huge}}, Record{{"text", "second"}}});
  const std::string slides = presentation_text(chunks_of(slide));
  EXPECT_LE(slides.size(), kEmbedMaxBytes);
  EXPECT_EQ(common::repair_utf8(slides), slides);
}

TEST(ElapsedText, MillisecondsWithTwoDecimals) {
  const std::string text = elapsed_text(std::chrono::steady_clock::now());
  // Only the format is checked, since the time measured is close to zero.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9]+\.[0-9]{2}ms)"))) << text;
}

}  // namespace
}  // namespace corvane
