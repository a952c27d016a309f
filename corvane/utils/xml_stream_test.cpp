/*
 * Tests XmlStream on small documents: synthetic Ends for empty elements, lookup of namespace,
 * depth and attributes, skipping subtrees, failure on broken or empty input, and entity
 * declarations that are neither fetched nor expanded. walk() flattens a whole stream into one
 * line, so each expectation becomes a single string comparison.
 */
#include "corvane/utils/xml_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The nodes of a document as one line: "<name", ">name" for ends, text as is.
std::string walk(std::string_view xml, bool* failed = nullptr) {
  XmlStream x(xml);
  std::string out;
  while (x.next()) {
    switch (x.kind()) {
      case XmlStream::Kind::Start:
        out += "<" + std::string(x.local_name()) + " ";
        break;
      case XmlStream::Kind::End:
        out += ">" + std::string(x.local_name()) + " ";
        break;
      case XmlStream::Kind::Text:
        out += "'" + std::string(x.text()) + "' ";
        break;
      case XmlStream::Kind::Other:
        break;
    }
  }
  // The failure flag is read after the loop, because a false from next() alone does not tell the
  // end of the document from a parse error.
  if (failed != nullptr) *failed = x.failed();
  return out;
}

TEST(XmlStream, DeliversEndsForEmptyElements) {
  EXPECT_EQ(walk("<a><b/><c>t</c></a>"), "<a <b >b <c 't' >c >a ");
}

TEST(XmlStream, ReportsNamespacesDepthAndAttributes) {
  XmlStream x(R"(<r xmlns:n="urn:n"><n:e n:k="v" plain="p"/></r>)");
  // The first next() yields <r>; the second yields the empty <n:e>, still as a Start, so its
  // attributes can be read.
  ASSERT_TRUE(x.next());
  ASSERT_TRUE(x.next());
  EXPECT_TRUE(x.is("urn:n", "e"));
  EXPECT_EQ(x.depth(), 1);
  EXPECT_EQ(x.attribute("urn:n", "k"), "v");
  EXPECT_EQ(x.attribute("", "plain"), "p");
  EXPECT_EQ(x.attribute("", "missing"), std::nullopt);
}

TEST(XmlStream, SkipsWholeSubtrees) {
  XmlStream x("<a><skip><deep>x</deep></skip><keep>y</keep><last/></a>");
  std::string seen;
  while (x.next()) {
    // "last" is empty, so skipping it only drops its pending End; skipping "skip" moves the reader
    // past <deep> and its text.
    if (x.kind() == XmlStream::Kind::Start && (x.local_name() == "skip" || x.local_name() == "last")) {
      x.skip_subtree();
      continue;
    }
    if (x.kind() == XmlStream::Kind::Text) seen += x.text();
    if (x.kind() == XmlStream::Kind::Start) seen += "<" + std::string(x.local_name());
  }
  // Only Starts and Text are recorded, so no marks appear for the Ends of keep and a.
  EXPECT_EQ(seen, "<a<keepy");
  EXPECT_FALSE(x.failed());
}

TEST(XmlStream, StopsOnBrokenDocuments) {
  // The nodes before the break come through (the parser reads ahead in blocks, so the break
  // follows plenty of content), then the stream reports the failure.
  std::string xml = "<a>";
  for (int i = 0; i < 5000; ++i) xml += "<b>text</b>";
  xml += "<c";
  bool failed = false;
  const std::string out = walk(xml, &failed);
  EXPECT_TRUE(out.starts_with("<a <b 'text' >b <b 'text' >b ")) << out.substr(0, 100);
  // The output must stay shorter than all 5000 <b> groups would give, which shows the walk stopped
  // at the break.
  EXPECT_LT(out.size(), std::string("<b 'text' >b ").size() * 5000 + 3);
  EXPECT_TRUE(failed);
  // An empty document also ends as failed rather than as done.
  EXPECT_FALSE(walk("", &failed).size());
  EXPECT_TRUE(failed);
}

TEST(XmlStream, NeitherFetchesNorExpandsEntities) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY ext SYSTEM \"file:///etc/hostname\">"
      "<!ENTITY e \"EXPANDED\">]><a>x &ext; &e; &amp; y</a>";
  const std::string out = walk(xml);
  // &e; stays an entity reference, delivered as an Other node that walk() ignores, so its
  // replacement text never appears, while &amp; still comes through as "&".
  EXPECT_EQ(out.find("EXPANDED"), std::string::npos) << out;
  EXPECT_NE(out.find("'x '"), std::string::npos) << out;
  EXPECT_NE(out.find("&"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane
