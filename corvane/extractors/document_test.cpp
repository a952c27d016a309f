/*
 * Exercises the document extractor against fixture files: the chunk and record layout and the key
 * order of the reply, how the extension is chosen from the MIME type, the option and the file
 * name, refusals made before any reading, the chunk size options, a zip bomb, what gets logged,
 * and use of one extractor from many threads. Helpers build options that set only the MIME type
 * and the extension, and capture the text of a thrown ServiceError.
 */
#include "corvane/extractors/document.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json_writer.h"
#include "corvane/core/errors.h"
#include "corvane/utils/doc_text.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

using mf::test::document_fixture;

// All other fields keep the DocumentOptions defaults, so each case differs only in the MIME type
// and the extension option.
DocumentOptions with(std::optional<std::string> mime, std::optional<std::string> ext) {
  DocumentOptions options;
  options.mime_type = std::move(mime);
  options.extension = std::move(ext);
  return options;
}

// The error text of the call, or "" when it threw nothing.
template <typename F>
std::string error_of(F&& call) {
  // Only the ServiceError family is caught; any other exception escapes and fails the test.
  try {
    call();
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "";
}

// The two paragraphs share one text chunk with id 0, and the table becomes a separate chunk with
// id 1 and the label "table"; build_doc_text joins the two chunk texts with a line feed.
TEST(DocumentExtractor, TwoParagraphsAndATableGiveOneTextAndOneTableChunk) {
  DocumentExtractor extractor;
  const Record record = extractor.extract(document_fixture("table.docx"), DocumentOptions{});
  ASSERT_EQ(record["chunks"].size(), 2u);
  EXPECT_EQ(record["chunks"][0]["chunkType"], "text");
  EXPECT_EQ(record["chunks"][0]["chunkId"], 0);
  EXPECT_EQ(record["chunks"][0]["text"], "First paragraph. Second paragraph.");
  EXPECT_EQ(record["chunks"][1]["chunkType"], "table");
  EXPECT_EQ(record["chunks"][1]["chunkId"], 1);
  EXPECT_EQ(record["chunks"][1]["label"], "table");
  EXPECT_EQ(record["chunks"][1]["text"], "a | b c | d");
  EXPECT_EQ(record["tableChunkCount"], 1);
  EXPECT_EQ(record["hasTables"], true);
  EXPECT_EQ(record["name"], "table.docx");
  EXPECT_EQ(record["fileType"], "document");
  EXPECT_EQ(build_doc_text(record), "First paragraph. Second paragraph.\na | b c | d");

  // The key order is checked on the serialized line by finding each key followed by a colon and
  // requiring every key to appear after the one before it; a missing key gives npos, which fails
  // the comparison with the next key.
  const std::string line = common::write_json(record);
  EXPECT_TRUE(line.starts_with(R"({"type": "file", "name": "table.docx", "fullPath": ")")) << line;
  EXPECT_TRUE(line.ends_with(R"("label": "table", "text": "a | b c | d"}], "warnings": []})")) << line;
  const auto at = [&](const char* key) { return line.find(std::string("\"") + key + "\": "); };
  const char* order[] = {
      "type",      "name",          "fullPath",  "createdAt",       "modifiedAt",       "mimeType",
      "fileType",  "fileSizeBytes", "pageCount", "tableChunkCount", "figureChunkCount", "topics",
      "hasTables", "chunks",        "warnings"};
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
}

// A legacy Word file still gives a full record, with an empty chunk list, a null page count (set
// only for PDFs) and the msword MIME type.
TEST(DocumentExtractor, LegacyWordFileGivesARecordWithoutChunks) {
  DocumentExtractor extractor;
  const Record record = extractor.extract(document_fixture("legacy.doc"), DocumentOptions{});
  EXPECT_EQ(record["chunks"], Record::array());
  EXPECT_EQ(record["figureChunkCount"], 0);
  EXPECT_TRUE(record["pageCount"].is_null());
  EXPECT_EQ(record["mimeType"], "application/msword");
  EXPECT_EQ(build_doc_text(record), "");
}

// ".htm" is outside the supported set, so the file is read only when the MIME type "text/html"
// resolves to ".html"; with no MIME type, or an empty one, the ".htm" option is used and refused.
TEST(DocumentExtractor, HtmFileNeedsItsMimeType) {
  DocumentExtractor extractor;
  const auto path = document_fixture("notes.htm");
  const Record record = extractor.extract(path, with("text/html", ".htm"));
  ASSERT_FALSE(record["chunks"].empty());
  EXPECT_TRUE(record["chunks"][0]["text"].get<std::string>().starts_with("Notes title Heading Fish & chips"));
  EXPECT_EQ(record["mimeType"], "text/html");

  EXPECT_EQ(error_of([&] { extractor.extract(path, with(std::nullopt, ".htm")); }),
            "Unsupported file type: .htm (file: notes.htm)");
  EXPECT_THROW(extractor.extract(path, with("", ".htm")), ValueError);
}

// The MIME type takes precedence over the extension option, even when the file's content does not
// match it.
TEST(DocumentExtractor, PdfMimeTypeSendsATextFileToThePdfReader) {
  DocumentExtractor extractor;
  const auto path = document_fixture("plain.txt");
  // The MIME type wins: the PDF reader gets the file and refuses it, since it is no PDF.
  EXPECT_THROW(extractor.extract(path, with("application/pdf", ".txt")), ServiceError);
  // The same file without the MIME type is plain text.
  const Record record = extractor.extract(path, with(std::nullopt, ".txt"));
  EXPECT_EQ(record["chunks"][0]["text"], "a b c caf\u00e9");
}

// Every refusal comes from validate_file or the extension check: an empty file, a missing file, a
// directory, and a name without a suffix, whose empty extension leaves two spaces in the message.
TEST(DocumentExtractor, RefusesBadFilesBeforeReading) {
  DocumentExtractor extractor;
  const auto empty = document_fixture("empty.txt");
  EXPECT_EQ(error_of([&] { extractor.extract(empty, DocumentOptions{}); }), "Empty file: " + empty.string());
  const auto missing = document_fixture("missing.txt");
  EXPECT_THROW(extractor.extract(missing, DocumentOptions{}), FileNotFoundError);
  EXPECT_EQ(error_of([&] { extractor.extract(missing, DocumentOptions{}); }),
            "File not found: " + missing.string());
  EXPECT_EQ(error_of([&] { extractor.extract(document_fixture(""), DocumentOptions{}); }),
            "Not a file: " + document_fixture("").string());
  EXPECT_EQ(error_of([&] { extractor.extract(document_fixture("stamp"), DocumentOptions{}); }),
            "Unsupported file type:  (file: stamp)");
}

// An unknown MIME type falls back to the extension option, lowered; an empty MIME type is skipped;
// an empty extension option falls through to the file name; a name without a suffix gives "".
TEST(DocumentExtractor, ChoosesTheExtensionMimeTypeFirst) {
  DocumentExtractor extractor;
  struct Case {
    const char* path;
    std::optional<std::string> mime;
    std::optional<std::string> ext;
    const char* want;
  };
  const Case cases[] = {
      {"/d/a.txt", "application/pdf", ".txt", ".pdf"},
      {"/d/a.txt", "application/rtf", std::nullopt, ".rtf"},
      {"/d/a.txt", "application/x-unknown-type", ".DOCX", ".docx"},
      {"/d/a.txt", "", ".Md", ".md"},
      {"/d/a.TXT", std::nullopt, std::nullopt, ".txt"},
      {"/d/a.TXT", std::nullopt, "", ".txt"},
      {"/d/noext", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const DocumentOptions options = with(c.mime, c.ext);
    EXPECT_EQ(extractor.get_extension(c.path, &options), c.want) << c.path << " " << c.mime.value_or("-");
  }
  // Without options, only the file name counts.
  EXPECT_EQ(extractor.get_extension("/d/a.HTML", nullptr), ".html");
}

TEST(DocumentExtractor, SupportsByFileName) {
  const DocumentExtractor extractor;
  for (const char* yes :
       {"a.txt", "a.PDF", "a.rtf", "a.html", "a.md", "a.docx", "a.markdown", "a.odt", "a.doc"}) {
    EXPECT_TRUE(extractor.supports(yes)) << yes;
  }
  // ".htm" is refused by name, as are other office types and names without a suffix.
  for (const char* no : {"a.htm", "a.xlsx", "a", "a.pptx"}) EXPECT_FALSE(extractor.supports(no)) << no;
}

// ".markdown" given as the extension option is not mapped to ".md" and yields no chunks, while the
// ".md" file keeps its markdown marks verbatim in the chunk text.
TEST(DocumentExtractor, MarkdownExtensionOptionGivesNoChunks) {
  DocumentExtractor extractor;
  const Record record = extractor.extract(document_fixture("readme.md"), with(std::nullopt, ".markdown"));
  EXPECT_EQ(record["chunks"], Record::array());
  const Record md = extractor.extract(document_fixture("readme.md"), DocumentOptions{});
  EXPECT_EQ(md["chunks"][0]["text"], "# Title Some *markdown* text.");
}

// With max_chars 10 and an overlap of 1, "First" fills a chunk alone; the carried "First" plus "
// paragraph." would be 16 characters, so the carried word stands alone and "paragraph." follows in
// its own chunk. The 11-character table text splits into "a | b c |" and "| d", whose leading "|"
// is the carried word. A limit of 0 is refused by the record builder as a ValueError.
TEST(DocumentExtractor, ChunkOptionsApplyAndABadLimitFailsTheFile) {
  DocumentExtractor extractor;
  DocumentOptions options;
  options.max_chars = 10;
  options.word_overlap = 1;
  const Record record = extractor.extract(document_fixture("table.docx"), options);
  std::vector<std::string> texts;
  for (const auto& chunk : record["chunks"]) texts.push_back(chunk["text"]);
  // A carried word that cannot share a chunk with the next word comes again on its own.
  EXPECT_EQ(texts, (std::vector<std::string>{"First", "First", "paragraph.", "paragraph.", "Second", "Second",
                                             "paragraph.", "a | b c |", "| d"}));
  options.max_chars = 0;
  EXPECT_THROW(extractor.extract(document_fixture("table.docx"), options), ValueError);
}

// The zip bomb gives a record with no chunks instead of an error.
TEST(DocumentExtractor, ZipBombIsAFileWithoutText) {
  DocumentExtractor extractor;
  const Record record = extractor.extract(document_fixture("bomb.docx"), DocumentOptions{});
  EXPECT_EQ(record["chunks"], Record::array());
  EXPECT_EQ(build_doc_text(record), "");
}

// The reader's failure is logged under the "DocumentExtractor" logger name with the path, while
// the ".htm" refusal happens before the logging try block, so the log never mentions notes.htm.
TEST(DocumentExtractor, LogsReaderFailuresButNotRefusals) {
  const mf::test::ServiceLog log;
  DocumentExtractor extractor;
  const auto path = document_fixture("plain.txt");
  EXPECT_THROW(extractor.extract(path, with("application/pdf", std::nullopt)), ServiceError);
  EXPECT_THROW(extractor.extract(document_fixture("notes.htm"), DocumentOptions{}), ValueError);
  const std::string text = log.text();
  EXPECT_NE(text.find("DocumentExtractor"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to extract document " + path.string() + ": "), std::string::npos) << text;
  EXPECT_EQ(text.find("notes.htm"), std::string::npos) << text;
}

// The expected chunks are computed on one thread first; then 8 threads extract the 6 files 20
// times each, and each thread counts its mismatches in its own slot, so no counter is written by
// two threads.
TEST(DocumentExtractor, ManyThreadsExtractAtOnce) {
  const char* files[] = {"table.docx", "rich.docx", "sample.odt", "sample.rtf", "page.html", "plain.txt"};
  std::vector<std::string> expected;
  DocumentExtractor extractor;
  for (const char* f : files) {
    expected.push_back(
        common::write_json(extractor.extract(document_fixture(f), DocumentOptions{})["chunks"]));
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < std::size(files); ++i) {
          const Record record = extractor.extract(document_fixture(files[i]), DocumentOptions{});
          if (common::write_json(record["chunks"]) != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace corvane
