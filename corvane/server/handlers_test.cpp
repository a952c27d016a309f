#include "corvane/server/handlers.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

Record chunk_with_text(const std::string& text) { return Record{{"chunkType", "slide"}, {"text", text}}; }

TEST(TextToEmbed, PresentationTakesTheFirstTenNonEmptyTexts) {
  Record record;
  record["chunks"] = Record::array();
  for (int i = 1; i <= 3; ++i) record["chunks"].push_back(chunk_with_text(""));
  for (int i = 4; i <= 15; ++i) record["chunks"].push_back(chunk_with_text("s" + std::to_string(i)));
  EXPECT_EQ(presentation_text(record), "s4 s5 s6 s7 s8 s9 s10 s11 s12 s13");
  EXPECT_EQ(presentation_text(Record::object()), "");
}

TEST(TextToEmbed, SpreadsheetLooksOnlyAtTheFirstTenChunks) {
  Record record;
  record["chunks"] = Record::array();
  record["chunks"].push_back(Record{{"values", Record::array()}});
  for (int i = 2; i <= 12; ++i) record["chunks"].push_back(Record{{"values", {"r" + std::to_string(i), i, 1.5}}});
  EXPECT_EQ(spreadsheet_text(record), "r2 2 1.5 r3 3 1.5 r4 4 1.5 r5 5 1.5 r6 6 1.5 r7 7 1.5 r8 8 1.5 r9 9 1.5 r10 10 1.5");
}

}  // namespace
}  // namespace corvane
