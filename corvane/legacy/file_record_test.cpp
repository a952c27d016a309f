/*
 * Tests the file record helpers: chunk_text_word_overlap against worked cases and a sweep that
 * bounds chunk length, build_record for key order, counts and empty text, and the stat-based
 * helpers for times, MIME types and the common head. Each test writes its files into its own
 * TempDir, so sizes and names are known. The `contents` helper builds DocumentContents with
 * has_tables derived from the tables given.
 */
#include "corvane/legacy/file_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json_writer.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

using Chunks = std::vector<std::string>;

// One chunking case: the input text, the two limits and the exact chunk list expected.
struct ChunkCase {
  std::string text;
  int max_chars;
  int word_overlap;
  Chunks want;
};

TEST(ChunkTextWordOverlap, CutsWordsIntoOverlappingChunks) {
  // Trace of the second case: limit 10 with overlap 1 keeps "aaaa bbbb" (9); adding "cccc" would
  // make 14, so that chunk is emitted and "bbbb" carried, giving "bbbb cccc", then "cccc dddd" the
  // same way.
  const ChunkCase cases[] = {
      {"a  b\n\nc", 1800, 10, {"a b c"}},
      {"aaaa bbbb cccc dddd", 10, 1, {"aaaa bbbb", "bbbb cccc", "cccc dddd"}},
      {"abcdefghijkl", 5, 0, {"abcde", "fghij", "kl"}},
      // The carried words and the next word do not fit together: the carried run comes again.
      {"aaaa bbbb ccccccccc", 10, 2, {"aaaa bbbb", "aaaa bbbb", "ccccccccc"}},
      {"", 1800, 10, {}},
      {" \t\n\u00a0\u3000 ", 1800, 10, {}},
      {"aaaa bbbb cccc dddd", 10, 0, {"aaaa bbbb", "cccc dddd"}},
      {"aaaa bbbb cccc dddd", 10, -3, {"aaaa bbbb", "cccc dddd"}},
      {"a b c d e f", 5, 100, {"a b c", "a b c", "d e f"}},
      // A long word is cut from its start; its first piece never joins the carried run.
      {"ab cdefghij", 5, 1, {"ab", "ab", "cdefg", "hij"}},
      {"ab cdefghij k", 8, 1, {"ab", "ab", "cdefghij", "cdefghij", "k"}},
      {"ab cdefghijk l", 8, 1, {"ab", "ab", "cdefghij", "k l"}},
      {"x", 1, 5, {"x"}},
      {"xy z", 1, 0, {"x", "y", "z"}},
      // Lengths in characters, not bytes: four two-byte letters fit in 4.
      {"\u00e9\u00e9\u00e9\u00e9 \u65e5\u672c", 4, 0, {"\u00e9\u00e9\u00e9\u00e9", "\u65e5\u672c"}},
      // Whitespace outside ASCII separates words too.
      {"one\u2003two\u00a0three", 100, 0, {"one two three"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_text_word_overlap(c.text, c.max_chars, c.word_overlap), c.want)
        << "'" << c.text << "' max " << c.max_chars << " overlap " << c.word_overlap;
  }
}

TEST(ChunkTextWordOverlap, NoChunkIsLongerThanTheLimit) {
  std::string text;
  // Words of 1 to 23 letters cycling through the alphabet, so some exceed every small limit and
  // force slicing while others pack together.
  for (int i = 0; i < 400; ++i) text += std::string(static_cast<std::size_t>(i % 23 + 1), 'a' + i % 26) + " ";
  // A limit of 1 makes every chunk a single character; overlaps of 3 and 10 exceed many chunks'
  // word counts and exercise the carried-run repeats.
  for (int max_chars : {1, 2, 7, 10, 50, 333}) {
    for (int overlap : {0, 1, 3, 10}) {
      const auto chunks = chunk_text_word_overlap(text, max_chars, overlap);
      ASSERT_FALSE(chunks.empty());
      for (const auto& chunk : chunks) {
        // cp_length counts code points, the same measure the chunker uses; every chunk must also
        // be non-empty.
        EXPECT_LE(common::cp_length(chunk), static_cast<std::size_t>(max_chars));
        EXPECT_FALSE(chunk.empty());
      }
    }
  }
}

// A zero limit would make the slicing loop step by 0, so limits of 0 and below must throw
// ValueError before any work.
TEST(ChunkTextWordOverlap, RefusesALimitBelowOneInsteadOfLooping) {
  for (int max_chars : {0, -1, -1800}) {
    EXPECT_THROW(chunk_text_word_overlap("some text", max_chars, 10), ValueError) << max_chars;
  }
}

DocumentContents contents(std::string text, std::vector<std::string> tables = {},
                          std::optional<std::int64_t> pages = std::nullopt) {
  DocumentContents c;
  c.text = std::move(text);
  c.tables = std::move(tables);
  c.page_count = pages;
  c.has_tables = !c.tables.empty();
  return c;
}

TEST(BuildRecord, WritesTheDocumentKeysInOrder) {
  mf::test::TempDir folder;
  const auto file = folder.write("report.txt", "hello");
  // The path has a doubled slash and a "./" step; name and fullPath must come out as the plain
  // file path.
  const Record record = build_record(folder.path().string() + "//./report.txt",
                                     contents("one two", {"a | b\nc | d"}), 1800, 10);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The eight head keys from begin_file_record come first, then the document keys build_record
  // adds.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "name", "fullPath", "createdAt", "modifiedAt", "mimeType",
                                      "fileType", "fileSizeBytes", "pageCount", "tableChunkCount",
                                      "figureChunkCount", "topics", "hasTables", "chunks", "warnings"}));
  EXPECT_EQ(record["type"], "file");
  EXPECT_EQ(record["name"], "report.txt");
  EXPECT_EQ(record["fullPath"], file.string());
  EXPECT_TRUE(record["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(record["modifiedAt"].get<std::string>().ends_with("Z"));
  // The MIME type follows the ".txt" suffix of the path, not the chunk text passed in contents.
  EXPECT_EQ(record["mimeType"], "text/plain");
  EXPECT_EQ(record["fileType"], "document");
  // fileSizeBytes is the 5 bytes written to the file, unrelated to the text in contents.
  EXPECT_EQ(record["fileSizeBytes"], 5);
  EXPECT_TRUE(record["pageCount"].is_null());
  EXPECT_EQ(record["tableChunkCount"], 1);
  EXPECT_EQ(record["figureChunkCount"], 0);
  EXPECT_EQ(record["topics"], Record::array());
  EXPECT_EQ(record["hasTables"], true);
  EXPECT_EQ(record["warnings"], Record::array());

  // The written form shows the same order, chunk keys included.
  const std::string line = common::write_json(record);
  // In the written form the table's newline has become a space, because the chunker rejoins words
  // with single spaces.
  EXPECT_NE(
      line.find(R"("chunks": [{"chunkType": "text", "chunkId": 0, "page": null, "heading": null, )"
                R"("section": null, "bbox": null, "label": null, "text": "one two"}, )"
                R"({"chunkType": "table", "chunkId": 1, "page": null, "heading": null, "section": null, )"
                R"("bbox": null, "label": "table", "text": "a | b c | d"}], "warnings": []})"),
      std::string::npos)
      << line;
  EXPECT_TRUE(line.starts_with(R"({"type": "file", "name": "report.txt", "fullPath": ")")) << line;
}

TEST(BuildRecord, CountsTablesNotTableChunks) {
  mf::test::TempDir folder;
  const auto file = folder.write("t.docx", "x");
  std::string long_table;
  for (int i = 0; i < 30; ++i) long_table += "cell" + std::to_string(i) + " | value\n";
  // With limit 40 and no overlap the 30-line table splits into several chunks, the empty table
  // adds none and "x | y" fits in one; tableChunkCount still reports 3 tables.
  const Record record = build_record(file, contents("", {long_table, "", "x | y"}, 3), 40, 0);
  EXPECT_EQ(record["tableChunkCount"], 3);
  EXPECT_EQ(record["pageCount"], 3);
  const auto& chunks = record["chunks"];
  ASSERT_GT(chunks.size(), 3u);
  // The text is empty, so there are no text chunks and ids run from 0 over table chunks only.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["chunkId"], i);
    EXPECT_EQ(chunks[i]["chunkType"], "table");
  }
  EXPECT_EQ(chunks.back()["text"], "x | y");
}

TEST(BuildRecord, EmptyTextGivesNoChunks) {
  mf::test::TempDir folder;
  const auto file = folder.write("blank.md", "   \n");
  // Whitespace-only text and no tables give an empty chunk array and hasTables false.
  const Record record = build_record(file, contents("  \n\t "), 1800, 10);
  EXPECT_EQ(record["chunks"], Record::array());
  EXPECT_EQ(record["hasTables"], false);
  // The expected type comes from guess_mime itself, so the check holds whatever the registry maps
  // ".md" to.
  EXPECT_EQ(record["mimeType"], guess_mime(file));
}

TEST(BuildRecord, VanishedFileIsAnError) {
  mf::test::TempDir folder;
  // The file was never written, so the stat in begin_file_record fails with ENOENT before any
  // chunking.
  EXPECT_THROW(build_record(folder.path() / "gone.txt", contents("text"), 1800, 10), FileNotFoundError);
}

TEST(FileTimeInfo, GivesChangeAndModificationTimes) {
  mf::test::TempDir folder;
  const auto file = folder.write("a.txt", "x");
  // Access time, then modification time with 250 ms, to check the fraction is printed; setting
  // times also moves the status-change time to the call's moment.
  struct timespec times[2] = {{1714558830, 0}, {1714558830, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const FileTimes info = file_time_info(file);
  EXPECT_EQ(info.modified_at, "2024-05-01T10:20:30.250000Z");
  EXPECT_TRUE(info.created_at.ends_with("Z"));
  EXPECT_NE(info.created_at, info.modified_at);  // the change time is now
  EXPECT_THROW(file_time_info(folder.path() / "missing"), FileNotFoundError);
}

TEST(GuessMime, UsesStandardRegistrationsOnly) {
  // The uppercase ".PDF" suffix still maps to the registered PDF type.
  EXPECT_EQ(guess_mime("/x/a.PDF"), "application/pdf");
  EXPECT_EQ(guess_mime("/x/a.html"), "text/html");
  EXPECT_EQ(guess_mime("/x/a.unknown-ext"), "application/octet-stream");
  EXPECT_EQ(guess_mime("/x/noext"), "application/octet-stream");
}

TEST(BeginFileRecord, StartsEveryFileRecordAlike) {
  mf::test::TempDir folder;
  const auto file = folder.write("deck.pptx", "12345678");
  const Record head = begin_file_record(file, "presentation");
  // Eight keys, the common head only, from "type" to "fileSizeBytes"; the size is the 8 bytes
  // written.
  EXPECT_EQ(head.size(), 8u);
  EXPECT_EQ(head["fileType"], "presentation");
  EXPECT_EQ(head["fileSizeBytes"], 8);
  EXPECT_EQ(head.begin().key(), "type");
  EXPECT_EQ((--head.end()).key(), "fileSizeBytes");
}

}  // namespace
}  // namespace corvane
