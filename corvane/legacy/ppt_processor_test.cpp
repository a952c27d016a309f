// Presentation records from generated PPTX and ODP files, and the hostile ones.

#include "corvane/legacy/ppt_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/core/errors.h"
#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace corvane::presentation {
namespace {

namespace fs = std::filesystem;

// Resolves a fixture name under the office folder of MF_FIXTURE_DIR.
fs::path office(const std::string& name) {
  return fs::path(MF_FIXTURE_DIR) / "office" / name;
}

// Collects keys in iteration order, which lets the tests check the order the keys were inserted
// in.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// deck.pptx is read at all three levels. Low keeps texts and table rows, medium adds shape labels
// and notes, and high also adds imageSummary.
TEST(PptxReader, SlideTextsHeadingsTablesLabelsAndNotesByLevel) {
  const ReaderResult medium = extract_pptx(office("deck.pptx"), "medium");
  ASSERT_EQ(medium.slide_count, 3);
  EXPECT_EQ(medium.image_count, 2);
  EXPECT_EQ(medium.video_count, 1);
  const Record& first = medium.chunks[0];
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"chunkType", "chunkId", "slide", "heading", "text", "topics"}));
  // The 12-word sentence comes first; the first part of at most ten words is the heading.
  EXPECT_EQ(first["heading"], "Quarterly results");
  // The order is shape texts, then table rows (empty cells leave "a |  | c"), then labels from
  // names, then the notes after "Notes:".
  EXPECT_EQ(first["text"],
            "this sentence on the slide has exactly twelve words in it for sure\nQuarterly results\n"
            "Lighthouse budget review\n"
            "a |  | c\n |  | \n"
            "TextBox 1\nA rising chart\nPicture 3\nPicture 4\nTable 6\nGroup 7\n"
            "Notes:\nRemember the harbour figures");
  // Slide 2's only text has 12 words, so no part qualifies and the heading falls back to "Slide
  // 2"; the labels never feed the heading.
  EXPECT_EQ(medium.chunks[1]["heading"], "Slide 2");
  EXPECT_EQ(medium.chunks[1]["text"],
            "this sentence on the slide has exactly twelve words in it for sure\nTitle 1\nMovie 2");
  EXPECT_EQ(medium.chunks[2]["heading"], "Slide 3");
  // A slide with nothing on it still yields a chunk, with empty text.
  EXPECT_EQ(medium.chunks[2]["text"], "");

  const ReaderResult low = extract_pptx(office("deck.pptx"), "low");
  EXPECT_EQ(low.chunks[0]["text"],
            "this sentence on the slide has exactly twelve words in it for sure\nQuarterly results\n"
            "Lighthouse budget review\na |  | c\n |  | ");
  // Low gives no labels, no notes and no imageSummary.
  EXPECT_FALSE(low.chunks[0].contains("imageSummary"));

  const ReaderResult high = extract_pptx(office("deck.pptx"), "high");
  EXPECT_EQ(high.chunks[0]["imageSummary"], "Images: 2");
  // The single movie on slide 2 counts as a video, not an image.
  EXPECT_EQ(high.chunks[1]["imageSummary"], "Videos: 1");
  EXPECT_FALSE(high.chunks[2].contains("imageSummary"));
  // In PPTX chunks, imageSummary sits between text and topics.
  EXPECT_EQ(keys_of(high.chunks[0]), (std::vector<std::string>{"chunkType", "chunkId", "slide", "heading",
                                                               "text", "imageSummary", "topics"}));
}

TEST(PptxReader, TargetsAreResolvedInsideThePackageOnly) {
  // absolute.pptx uses a '/'-rooted target, read from the package root. escape.pptx must fail with
  // ServiceError.
  EXPECT_EQ(extract_pptx(office("absolute.pptx"), "low").chunks[0]["text"], "absolute target");
  EXPECT_THROW(extract_pptx(office("escape.pptx"), "low"), ServiceError);
}

TEST(PptxReader, NoSlidesGiveNoChunks) {
  const ReaderResult r = extract_pptx(office("empty.pptx"), "medium");
  EXPECT_EQ(r.slide_count, 0);
  EXPECT_TRUE(r.chunks.empty());
}

TEST(PptxReader, BrokenAndHostileFilesFailWithAnError) {
  // Warnings are captured so the size-cap message that read_member logs can be checked.
  mf::test::ServiceLog log("WARNING");
  for (const char* name : {"truncated.pptx", "bomb.pptx", "legacy.ppt"}) {
    // The file name is printed when a case does not throw.
    EXPECT_THROW(extract_pptx(office(name), "medium"), ServiceError) << name;
  }
  EXPECT_NE(log.text().find("past the size caps"), std::string::npos) << log.text();
}

TEST(OdpReader, PagesHeadingsFirstImagesAndNotes) {
  const ReaderResult r = extract_odp(office("deck.odp"), "high");
  ASSERT_EQ(r.slide_count, 3);
  EXPECT_EQ(r.image_count, 2);
  EXPECT_EQ(r.video_count, 0);
  // The first part has eleven words: the heading is "Slide 1" though a later part is short.
  EXPECT_EQ(r.chunks[0]["heading"], "Slide 1");
  EXPECT_EQ(r.chunks[0]["text"],
            "one two three four five six seven eight nine ten eleven\nShort span  end\nodp speaker notes");
  EXPECT_EQ(r.chunks[0]["imageSummary"], "Images: 2");
  // ODP chunks put imageSummary after topics, unlike PPTX chunks.
  EXPECT_EQ(keys_of(r.chunks[0]), (std::vector<std::string>{"chunkType", "chunkId", "slide", "heading",
                                                            "text", "topics", "imageSummary"}));
  // The first part has at most ten words, so it becomes the heading.
  EXPECT_EQ(r.chunks[1]["heading"], "Mountain hiking trail");
  EXPECT_EQ(r.chunks[1]["text"], "Mountain hiking trail\nDetails follow");
  EXPECT_EQ(r.chunks[2]["heading"], "Slide 3");
  EXPECT_EQ(r.chunks[2]["text"], "");
  EXPECT_FALSE(extract_odp(office("deck.odp"), "medium").chunks[0].contains("imageSummary"));
}

TEST(OdpReader, NoPagesGiveOneEmptySlide) {
  const ReaderResult r = extract_odp(office("nopages.odp"), "medium");
  // An ODP with no pages still yields one empty slide, whereas an empty PPTX yields none.
  EXPECT_EQ(r.slide_count, 1);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0]["heading"], "Slide 1");
  EXPECT_EQ(r.chunks[0]["text"], "");
}

TEST(OdpReader, AnUnopenableFileGivesThePlaceholderAndABombFails) {
  const ReaderResult r = extract_odp(office("broken.odp"), "medium");
  EXPECT_EQ(r.slide_count, 1);
  // The file that cannot be opened gives the one-chunk placeholder instead of throwing.
  EXPECT_EQ(r.chunks[0]["text"], "ODP file could not be opened.");
  mf::test::ServiceLog log("WARNING");
  EXPECT_THROW(extract_odp(office("bomb.odp"), "medium"), ServiceError);
}

TEST(PresentationRecord, KeysInOrderEndingWithTheDigest) {
  mf::test::TempDir dir;
  // The upper-case .PPTX suffix checks that the extension is lower-cased before dispatch.
  const fs::path copy = dir.path() / "Deck Copy.PPTX";
  fs::copy_file(office("deck.pptx"), copy);
  const Record record = build_record(copy, "medium", true, std::nullopt);
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"type", "name", "fullPath", "createdAt", "modifiedAt", "mimeType",
                                      "fileType", "fileSizeBytes", "slideCount", "imageCount", "videoCount",
                                      "topics", "chunks", "warnings", "sha256"}));
  EXPECT_EQ(record["fileType"], "presentation");
  EXPECT_EQ(record["slideCount"], 3);
  // A SHA-256 hex digest is 64 characters long.
  EXPECT_EQ(record["sha256"].get<std::string>().size(), 64u);
  EXPECT_FALSE(build_record(copy, "medium", false, std::nullopt).contains("sha256"));
}

TEST(PresentationRecord, PlaceholdersAndUnknownExtensions) {
  const Record ppt = build_record(office("legacy.ppt"), "medium", true, std::nullopt);
  ASSERT_EQ(ppt["chunks"].size(), 1u);
  EXPECT_EQ(ppt["chunks"][0]["heading"], "PowerPoint Presentation");
  EXPECT_EQ(ppt["chunks"][0]["text"],
            "Legacy .ppt extraction requires PowerPoint/COM or conversion; not available in this build.");
  // The explicit ".KEY" overrides the .ppt suffix and is matched regardless of case.
  const Record key = build_record(office("legacy.ppt"), "medium", true, ".KEY");
  EXPECT_EQ(key["chunks"][0]["heading"], "Keynote Presentation");
  // ".pps" is no known extension, so the record is built with zero slides and no chunks.
  const Record other = build_record(office("legacy.ppt"), "medium", true, ".pps");
  EXPECT_EQ(other["slideCount"], 0);
  EXPECT_TRUE(other["chunks"].empty());
}

TEST(RecordDigest, Sha256OfTheWholeFile) {
  mf::test::TempDir dir;
  // Three contents, an empty file, a three-byte file and a million-byte file, each paired with its
  // expected hex digest.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    const fs::path file = dir.write("f", content);
    // ".pps" skips extraction, so only the digest is checked; the content size is printed on
    // failure.
    EXPECT_EQ(build_record(file, "low", true, ".pps")["sha256"], digest) << content.size();
  }
}

}  // namespace
}  // namespace corvane::presentation
