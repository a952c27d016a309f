// The texts embedded for presentation and spreadsheet records.

#include "corvane/server/handlers.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvane {
namespace {

Record chunks_of(const Record& chunks) {
  return Record{{"chunks", chunks}};
}

TEST(PresentationText, FirstTenNonEmptyTextsJoinedWithBlanks) {
  Record chunks = Record::array();
  for (int i = 1; i <= 3; ++i) chunks.push_back({{"text", ""}});
  for (int i = 4; i <= 15; ++i) chunks.push_back({{"text", "s" + std::to_string(i)}});
  EXPECT_EQ(presentation_text(chunks_of(chunks)), "s4 s5 s6 s7 s8 s9 s10 s11 s12 s13");
}

TEST(PresentationText, ChunksWithoutTextAreSkipped) {
  const Record chunks = Record::array({Record{{"title", "t"}}, Record{{"text", nullptr}},
                                       Record{{"text", "one"}}, Record{{"text", "two words"}}});
  EXPECT_EQ(presentation_text(chunks_of(chunks)), "one two words");
  EXPECT_EQ(presentation_text(Record::object()), "");
  EXPECT_EQ(presentation_text(chunks_of(Record::array())), "");
}

TEST(SpreadsheetText, OnlyTheFirstTenChunksAreRead) {
  Record chunks = Record::array();
  for (int i = 1; i <= 12; ++i) chunks.push_back({{"values", Record::array({"r" + std::to_string(i), i})}});
  EXPECT_EQ(spreadsheet_text(chunks_of(chunks)), "r1 1 r2 2 r3 3 r4 4 r5 5 r6 6 r7 7 r8 8 r9 9 r10 10");
}

TEST(SpreadsheetText, EmptyRowsCountAmongTheTenAndValuesShowAsText) {
  Record chunks = Record::array();
  chunks.push_back({{"values", Record::array()}});
  chunks.push_back({{"text", "no values"}});
  chunks.push_back({{"values", Record::array({1.5, true, nullptr, "x"})}});
  for (int i = 0; i < 7; ++i) chunks.push_back({{"values", Record::array()}});
  chunks.push_back({{"values", Record::array({"eleventh"})}});
  EXPECT_EQ(spreadsheet_text(chunks_of(chunks)), "1.5 True None x");
}

TEST(ElapsedText, MillisecondsWithTwoDecimals) {
  const std::string text = elapsed_text(std::chrono::steady_clock::now());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9]+\.[0-9]{2}ms)"))) << text;
}

}  // namespace
}  // namespace corvane
