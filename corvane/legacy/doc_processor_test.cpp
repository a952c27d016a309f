#include "corvane/legacy/doc_processor.h"

#include <gtest/gtest.h>

#include "corvane/utils/zip_archive.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

using mf::test::document_fixture;

TEST(DocxReader, ReadsBodyParagraphsAndTopLevelTables) {
  const auto read = extract_text_tables_docx(document_fixture("table.docx"));
  EXPECT_EQ(read.text, "First paragraph.\nSecond paragraph.");
  EXPECT_EQ(read.tables, std::vector<std::string>{"a | b\nc | d"});
}

TEST(DocxReader, TakesRunTextOnlyFromTheParagraphItself) {
  const auto read = extract_text_tables_docx(document_fixture("rich.docx"));
  // Blank paragraphs, deleted text, text boxes, alternate-content fallbacks and paragraphs of
  // content controls are left out; tabs and line breaks stay; page breaks give nothing.
  EXPECT_EQ(read.text,
            "Hello world\nTab\tafter\nline\nlinked text\nkept inserted\nbox:\n"
            "Caf\u00e9 \u65e5\u672c & <tags>");
  // A cell's own paragraphs joined with "\n" and stripped; nested tables and tables without
  // rows give no text.
  EXPECT_EQ(read.tables, std::vector<std::string>{"x \ny | \nn | m"});
}

TEST(DocxReader, FindsTheMainDocumentThroughThePackageRelationships) {
  EXPECT_EQ(extract_text_tables_docx(document_fixture("renamed.docx")).text, "Found through relationships.");
}

TEST(DocxReader, KeepsWhatWasCollectedBeforeABreak) {
  const auto read = extract_text_tables_docx(document_fixture("truncated.docx"));
  EXPECT_TRUE(read.text.starts_with("Before the break 0.\nBefore the break 1.\n")) << read.text.substr(0, 80);
  EXPECT_EQ(read.text.find("After"), std::string::npos);
}

TEST(DocxReader, BrokenAndMissingFilesGiveNothing) {
  for (const char* name : {"broken.docx", "legacy.doc", "missing.docx", "plain.txt"}) {
    const auto read = extract_text_tables_docx(document_fixture(name));
    EXPECT_EQ(read.text, "") << name;
    EXPECT_TRUE(read.tables.empty()) << name;
  }
}

TEST(DocxReader, ZipBombsFailSoftWithoutInflatingAndSayWhy) {
  // 300 MiB (past the size cap) and 80 MiB (past the ratio, beyond 64 MiB) of document part from
  // archives of a few hundred kilobytes.
  const mf::test::ServiceLog log;
  for (const char* name : {"bomb.docx", "bomb_ratio.docx"}) {
    const auto read = extract_text_tables_docx(document_fixture(name));
    EXPECT_EQ(read.text, "") << name;
    EXPECT_TRUE(read.tables.empty()) << name;
    EXPECT_EQ(log.count(document_fixture(name).string() + " is larger than") +
                  log.count(document_fixture(name).string() + " inflates more than"),
              1)
        << log.text();
  }
  EXPECT_EQ(log.count("bomb.docx is larger than 268435456 bytes uncompressed: not read"), 1) << log.text();
  EXPECT_EQ(log.count("bomb_ratio.docx inflates more than 100:1 beyond 67108864 bytes: not read"), 1)
      << log.text();
}

TEST(DocxReader, ReadsAVeryRepetitiveDocumentOfOrdinarySize) {
  // About 2.7 MB of table compressed some 250 times: a legitimate document, not a bomb.
  const auto read = extract_text_tables_docx(document_fixture("repetitive.docx"));
  EXPECT_TRUE(read.text.starts_with("Inventory")) << read.text.substr(0, 40);
  EXPECT_TRUE(read.text.ends_with("total")) << read.text.substr(read.text.size() - 40);
  ASSERT_EQ(read.tables.size(), 1u);
  EXPECT_TRUE(read.tables[0].starts_with("0 | n/a\n0 | n/a")) << read.tables[0].substr(0, 40);
}

TEST(DocxReader, NeitherFetchesNorExpandsEntities) {
  const std::string text = extract_text_tables_docx(document_fixture("entity.docx")).text;
  EXPECT_TRUE(text.starts_with("start")) << text;
  EXPECT_EQ(text.find("BIG"), std::string::npos) << text;
}

TEST(ZipArchive, RefusesMembersPastItsCaps) {
  const auto path = document_fixture("table.docx");
  const auto open = [&](ZipLimits limits) {
    auto archive = ZipArchive::open(path, limits);
    EXPECT_TRUE(archive.has_value());
    return std::move(*archive);
  };
  EXPECT_TRUE(open({}).read("word/document.xml").has_value());
  EXPECT_FALSE(open({}).read("word/none.xml").has_value());
  EXPECT_FALSE(open({.max_member_bytes = 100}).read("word/document.xml").has_value());
  EXPECT_FALSE(open({.max_ratio = 1.0, .ratio_floor_bytes = 10}).read("word/document.xml").has_value());
  EXPECT_TRUE(open({.max_ratio = 1.0, .ratio_floor_bytes = 1 << 20}).read("word/document.xml").has_value());
  EXPECT_FALSE(ZipArchive::open(document_fixture("broken.docx")).has_value());
}

TEST(OdtReader, ReadsParagraphsAndTableLikeLines) {
  const auto read = extract_text_odt_tables(document_fixture("sample.odt"));
  // Headings are not paragraphs; paragraphs in notes and table cells are, and a note's text also
  // belongs to the paragraph around it.
  EXPECT_EQ(read.text,
            "First paragraph.\nName   Value\nCol1\tCol2\nLine one\nline two\nNotefootnote text\n"
            "footnote text\ncell a\ncell b");
  EXPECT_EQ(read.tables, std::vector<std::string>{"Name   Value\nCol1\tCol2"});
}

TEST(OdtReader, BrokenDocumentsGiveNothing) {
  for (const char* name : {"broken.odt", "broken.docx", "table.docx", "missing.odt"}) {
    const auto read = extract_text_odt_tables(document_fixture(name));
    EXPECT_EQ(read.text, "") << name;
    EXPECT_TRUE(read.tables.empty()) << name;
  }
}

TEST(RtfReader, KeepsTheTextAndDropsControlsAndDestinations) {
  EXPECT_EQ(extract_text_rtf(document_fixture("sample.rtf")),
            "Hello bold world.\nCaf\u00e9 costs \u20ac 5.\n\u041f\u0440\u0438\u0432\u0435\u0442\nTab\there\n"
            "next {braces} \\ back\nlink text\nSmile \U0001F600end\n");
}

TEST(RtfToText, ConvertsControlWordsAndSymbols) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({\rtf1 plain})", "plain"},
      {R"({\rtf1 a\par b\line c\tab d})", "a\nb\nc\td"},
      {R"({\rtf1 x\~y\-z\_w})", "x\u00a0yz-w"},
      {R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
       "\u2014\u2013\u2022\u2018\u2019\u201c\u201d"},
      {R"({\rtf1 {\*\unknowndest hidden}shown})", "shown"},
      {R"({\rtf1 {\colortbl;\red0;}{\stylesheet{\s1 Heading;}}text})", "text"},
      {R"({\rtf1 \u233?t\'e9})", "\u00e9t\u00e9"},
      {R"({\rtf1\uc0 \u233 x})", "\u00e9x"},
      {R"({\rtf1 a\bin3 {}}b})", "ab"},
      {R"({\rtf1 {\fonttbl{\f0\bin3 }}}Arial;}}a})", "a"},  // binary data in the font table
      {R"({\rtf1\ansi\ansicpg1251 \'cf})", "\u041f"},
      {"{\\rtf1 line\r\nbreaks\n ignored}", "linebreaks ignored"},
      {"{\\rtf1 caf\xc3\xa9}", "caf\u00e9"},  // literal UTF-8 text stays
      {R"({\rtf1 unbalanced}}} text)", "unbalanced text"},
      {"", ""},
  };
  for (const auto& [rtf, want] : cases) EXPECT_EQ(rtf_to_text(rtf), want) << rtf;
}

TEST(RtfToText, DeepNestingKeepsTheTextBeforeItAndWarns) {
  const mf::test::ServiceLog log;
  std::string deep = "{\\rtf1 before";
  deep += std::string(5000, '{') + "text";
  EXPECT_EQ(rtf_to_text(deep), "before");
  EXPECT_EQ(log.count("RTF nested deeper than 4096 groups"), 1) << log.text();
  std::string shallow(100, '{');
  shallow += "text" + std::string(100, '}');
  EXPECT_EQ(rtf_to_text(shallow), "text");
}

TEST(HtmlReader, JoinsTextPiecesWithoutScriptsStylesTemplatesOrComments) {
  const std::string text = extract_text_html(document_fixture("notes.htm"));
  EXPECT_NE(text.find("Notes title"), std::string::npos);
  EXPECT_NE(text.find("Heading\n"), std::string::npos);
  EXPECT_NE(text.find("Fish & chips <3 caf\u00e9"), std::string::npos);
  EXPECT_NE(text.find("one\ntwo"), std::string::npos);
  for (const char* hidden : {"color", "script text", "template text", "a comment"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(HtmlToText, SeparatesPiecesWithLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>a<b>b</b>c</p>", "a\nb\nc"},
      {"<p>  spaced  </p>", "  spaced  "},
      {"<div>x<script>y</script><STYLE>z</STYLE><!-- c -->w</div>", "x\nw"},
      {"plain text", "plain text"},
      {"<p>&eacute;&#233;&amp;</p>", "\u00e9\u00e9&"},
      {"<html><head><meta charset=\"iso-8859-1\"></head><body>caf\xc3\xa9</body></html>", "caf\u00e9"},
      {"", ""},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(html_to_text(html), want) << html;
}

TEST(HtmlToText, ReadsPastDeepNestingLongTextsAndNulBytes) {
  // Old pages leave inline tags open: 300 unclosed <font> elements nest 300 deep.
  std::string fonts = "<p>start</p>";
  for (int i = 0; i < 300; ++i) fonts += "<font size=2>line " + std::to_string(i) + "<br>\n";
  const std::string nested = html_to_text(fonts + "<p>end</p>");
  EXPECT_TRUE(nested.starts_with("start\nline 0\n")) << nested.substr(0, 40);
  EXPECT_NE(nested.find("line 299"), std::string::npos);
  EXPECT_TRUE(nested.ends_with("\nend")) << nested.substr(nested.size() - 40);

  // One text piece of 12 MiB (a long <pre>) is kept whole, and so is what follows it.
  const std::string long_piece(std::size_t{12} << 20, 'x');
  EXPECT_EQ(html_to_text("<pre>" + long_piece + "</pre><p>after</p>"), long_piece + "\nafter");

  // A NUL byte is no text and does not end the document.
  EXPECT_EQ(html_to_text(std::string("<p>a</p>\0<p>b\0c</p>", 19)), "a\nbc");

  // Text is gathered at any depth, also after the deep part closes; the depth is logged once.
  const mf::test::ServiceLog log;
  std::string deep = "<p>start</p>";
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "deep";
  for (int i = 0; i < 5000; ++i) deep += "</div>";
  EXPECT_EQ(html_to_text(deep + "<p>end</p>"), "start\ndeep\nend");
  EXPECT_EQ(log.count("HTML nested deeper than 1024 elements"), 1) << log.text();

  // Far deeper nesting, closed by end tags that match nothing, is read in a time that grows with
  // the document, not with its square; the text after it is kept.
  for (const char* close : {"</div>", "</p>"}) {
    std::string deeper;
    for (int i = 0; i < 20000; ++i) deeper += "<div><b/>";
    deeper += "x";
    for (int i = 0; i < 20000; ++i) deeper += close;
    EXPECT_EQ(html_to_text(deeper + "<p>after</p>"), "x\nafter") << close;
  }
}

TEST(HtmlReader, ReadsUtf16TextInTheAsciiRange) {
  // Saved as UTF-16: the byte-order mark is undecodable and dropped, and so are the NUL halves.
  mf::test::TempDir folder;
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("<html><body><p>Saved as Unicode</p></body></html>")) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_EQ(extract_text_html(folder.write("wide.html", utf16)), "Saved as Unicode");
}

TEST(PlainReader, DropsUndecodableBytes) {
  EXPECT_EQ(extract_text_plain(document_fixture("plain.txt")), "a  b\n\nc  caf\u00e9\n");
  EXPECT_EQ(extract_text_plain(document_fixture("readme.md")), "# Title\n\nSome *markdown* text.\n");
  EXPECT_EQ(extract_text_plain(document_fixture("missing.txt")), "");
}

TEST(PlainReader, StopsAtTheTextCap) {
  mf::test::TempDir folder;
  const auto file = folder.write("big.txt", std::string(kMaxDocumentTextBytes + 1000, 'x'));
  EXPECT_EQ(extract_text_plain(file).size(), kMaxDocumentTextBytes);
}

TEST(ExtractDocument, RoutesByExtension) {
  struct Case {
    const char* file;
    std::optional<std::string> ext;
    bool has_text;
    bool has_tables;
  };
  const Case cases[] = {
      {"table.docx", std::nullopt, true, true}, {"table.docx", ".DOCX", true, true},
      {"sample.odt", std::nullopt, true, true}, {"sample.rtf", std::nullopt, true, false},
      {"notes.htm", std::nullopt, true, false}, {"page.html", std::nullopt, true, false},
      {"readme.md", std::nullopt, true, false}, {"plain.txt", ".TXT", true, false},
      {"readme.md", ".markdown", false, false}, {"legacy.doc", std::nullopt, false, false},
      {"plain.txt", ".doc", false, false},      {"table.docx", ".txt", true, false},
  };
  for (const auto& c : cases) {
    const DocumentContents contents = extract_document(document_fixture(c.file), c.ext);
    EXPECT_EQ(!contents.text.empty(), c.has_text) << c.file << " " << c.ext.value_or("-");
    EXPECT_EQ(contents.has_tables, c.has_tables) << c.file;
    EXPECT_EQ(contents.tables.empty(), !c.has_tables) << c.file;
    EXPECT_FALSE(contents.page_count.has_value());
  }
}

}  // namespace
}  // namespace corvane
