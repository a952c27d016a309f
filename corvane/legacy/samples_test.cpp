// Small hand-written documents committed beside the generated fixtures, read through the readers
// and the extractor as the service reads a user's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane/extractors/document.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/utils/doc_text.h"

namespace corvane {
namespace {

std::filesystem::path sample(const std::string& name) {
  return std::filesystem::path(MF_SOURCE_DIR) / "tests" / "fixtures" / "samples" / name;
}

// The single text chunk the extractor makes of a sample.
std::string body_chunk(const std::string& name) {
  const Record record = DocumentExtractor().extract(sample(name), DocumentOptions{});
  EXPECT_EQ(record["chunks"].size(), 1u) << name;
  EXPECT_EQ(record["name"], name);
  return record["chunks"].empty() ? "" : record["chunks"][0]["text"].get<std::string>();
}

TEST(Samples, RtfLetterWithFontTableCodePageEscapesAndUnicode) {
  // Font, colour, style and information groups give no text; \'hh bytes follow the code page of
  // the font in use (1252, 1251, 1250); \uN stands for its character and the "?" after it is
  // dropped; a field shows its result, not its instruction.
  EXPECT_EQ(extract_text_rtf(sample("letter.rtf")),
            "Quarterly letter\n"
            "Dear team,\n"
            "The caf\u00e9 on the corner now charges \u20ac 3 for a cr\u00e8me br\u00fbl\u00e9e.\n"
            "\u041f\u0440\u0438\u0432\u0435\u0442 means hello, and \u0160e\u0165\u00e1k is a name.\n"
            "Prices: \u20ac12\t\u00a310\nsecond line\n"
            "Smile \U0001F600 and \u201cquoted\u201d text.\n"
            "See the site for more.\n"
            "Regards{sic} \\ A.\n");
  EXPECT_TRUE(
      body_chunk("letter.rtf").starts_with("Quarterly letter Dear team, The caf\u00e9 on the corner"));
}

TEST(Samples, HtmlPageWithEntitiesScriptsStylesTemplatesAndComments) {
  const std::string text = extract_text_html(sample("trip.html"));
  // Each text piece stands unchanged (entities decoded, the no-break space kept) on a line of its own.
  EXPECT_NE(text.find("\nCaf\u00e9 \u201cLe Nord\u201d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nFish & chips cost \u20ac12\u00a0or \u00a310 \u2014 cheap.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\none\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntwo <three>\n"), std::string::npos) << text;
  for (const char* hidden : {"font-family", "script text", "document.write", "template text", "comment"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(body_chunk("trip.html"),
            "Trip notes & costs Caf\u00e9 \u201cLe Nord\u201d Fish & chips cost \u20ac12 or \u00a310 \u2014 "
            "cheap. one two <three> Emoji: \U0001F600 and an unknown &bogus; entity. Scripts are off.");
}

TEST(Samples, MarkdownIsPlainTextWithUndecodableBytesDropped) {
  EXPECT_EQ(extract_text_plain(sample("list.md")),
            "# Shopping list\r\n\r\n- caf beans (a stray Latin-1 byte)\r\n- th\u00e9 vert\r\n\r\n"
            "*Done* by **Friday**.\r\n");
  const std::string chunk = body_chunk("list.md");
  EXPECT_EQ(chunk,
            "# Shopping list - caf beans (a stray Latin-1 byte) - th\u00e9 vert *Done* by **Friday**.");
  const Record record = DocumentExtractor().extract(sample("list.md"), DocumentOptions{});
  EXPECT_EQ(build_doc_text(record), chunk);
}

}  // namespace
}  // namespace corvane
