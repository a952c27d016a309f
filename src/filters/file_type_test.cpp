/*
 * Checks extension-based detection against the embedded registry with a table of paths. Each path
 * has an expected lower-cased extension and either its category, type and MIME type or none. The
 * table covers case folding, trailing slashes, non-UTF-8 bytes, the disabled video category and
 * lower_case's special Unicode rules. Further tests pin the JSON field order, the registry's
 * categories, counts and unique extensions, and the parser's error messages for missing fields and
 * wrong types.
 */
#include "filters/file_type.h"

#include <gtest/gtest.h>

#include <set>

#include "utils/json_text.h"

namespace mf {
namespace {

struct Case {
  std::string path;
  std::string extension;
  const char* category;  // nullptr: not supported
  const char* file_type;
  const char* mime_type;
};

TEST(DetectFileType, ByExtension) {
  // A trailing slash still yields an extension. Non-UTF-8 bytes elsewhere in the path leave the
  // extension usable, but one inside the extension empties it. Makefile and .bashrc have none,
  // archive.tar.gz keeps only .gz, and "name." yields "." which matches nothing. The later Unicode
  // cases exercise lower_case's special rules and name no listed type.
  const Case cases[] = {
      {"/x/Report.PDF", ".pdf", "document", "pdf", "application/pdf"},
      {"/x/photo.JPEG", ".jpeg", "image", "jpg", "image/jpeg"},
      {"/x/photo.jpg", ".jpg", "image", "jpg", "image/jpeg"},
      {"/x/letter.rtf", ".rtf", "document", "rtf", "application/rtf"},
      {"/x/page.HTM", ".htm", "document", "html", "text/html"},
      {"/x/scan.TiF", ".tif", "image", "tiff", "image/tiff"},
      {"/x/book.xlsb", ".xlsb", "spreadsheet", "xlsb",
       "application/vnd.ms-excel.sheet.binary.macroEnabled.12"},
      {"/x/table.tsv", ".tsv", "spreadsheet", "tsv", "text/tab-separated-values"},
      {"/x/deck.key", ".key", "presentation", "key", "application/x-iwork-keynote-sffkey"},
      {"/x/deck.odp", ".odp", "presentation", "odp", "application/vnd.oasis.opendocument.presentation"},
      {"relative/notes.md", ".md", "document", "md", "text/markdown"},
      {"/x/dir.pdf/", ".pdf", "document", "pdf", "application/pdf"},
      {"/x/caf\xC3\xA9.txt", ".txt", "document", "txt", "text/plain"},
      {"/x/\xFF\xFEname.pdf", ".pdf", "document", "pdf", "application/pdf"},  // the name is not UTF-8
      {"/x/\xFF/a.docx", ".docx", "document", "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/x/clip.mp4", ".mp4", nullptr, nullptr, nullptr},  // the video category is disabled
      {"/x/clip.MKV", ".mkv", nullptr, nullptr, nullptr},
      {"/x/Makefile", "", nullptr, nullptr, nullptr},
      {"/x/.bashrc", "", nullptr, nullptr, nullptr},
      {"/x/archive.tar.gz", ".gz", nullptr, nullptr, nullptr},
      {"/x/name.", ".", nullptr, nullptr, nullptr},
      {"/x/report.p\xFF"
       "df",
       "", nullptr, nullptr, nullptr},  // the extension is not UTF-8
      {"/x/\xC3\x89T\xC3\x89.\xC3\x89XT", ".\xC3\xA9xt", nullptr, nullptr, nullptr},
      {"/x/a.\xC4\xB0", ".i\xCC\x87", nullptr, nullptr, nullptr},
      {"/x/a.\xCE\x91\xCE\xA3", ".\xCE\xB1\xCF\x82", nullptr, nullptr, nullptr},  // final sigma
      {"/x/a.\xCE\xA3\xCE\x91", ".\xCF\x83\xCE\xB1", nullptr, nullptr, nullptr},
      {"/", "", nullptr, nullptr, nullptr},
      {"", "", nullptr, nullptr, nullptr},
  };
  // A nullptr category means the method must be "unknown", supported false and every optional
  // empty; otherwise all three strings must match exactly.
  for (const auto& c : cases) {
    const FileTypeInfo info = detect_file_type(c.path);
    EXPECT_EQ(info.extension, c.extension) << c.path;
    if (c.category == nullptr) {
      EXPECT_EQ(info.detection_method, "unknown") << c.path;
      EXPECT_FALSE(info.supported) << c.path;
      EXPECT_FALSE(info.category || info.file_type || info.mime_type) << c.path;
    } else {
      EXPECT_EQ(info.detection_method, "extension") << c.path;
      EXPECT_TRUE(info.supported) << c.path;
      EXPECT_EQ(info.category, c.category) << c.path;
      EXPECT_EQ(info.file_type, c.file_type) << c.path;
      EXPECT_EQ(info.mime_type, c.mime_type) << c.path;
    }
  }
}

// Compares serialised text, so both key order and the rendering of absent fields as null are
// fixed.
TEST(DetectFileType, SerialisesInFieldOrder) {
  EXPECT_EQ(compact_json(to_json(detect_file_type("/x/Report.PDF"))),
            R"({"extension":".pdf","detection_method":"extension","category":"document","file_type":"pdf",)"
            R"("mime_type":"application/pdf","supported":true})");
  EXPECT_EQ(
      compact_json(to_json(detect_file_type("/x/Makefile"))),
      R"({"extension":"","detection_method":"unknown","category":null,"file_type":null,"mime_type":null,)"
      R"("supported":false})");
}

// Pins five categories with video the only disabled one and 32 extensions in enabled categories.
// No extension appears twice anywhere, so find_type_by_extension's first-match order never decides
// a result.
TEST(FileTypeRegistry, HoldsEveryCategoryAndTypeWithUniqueExtensions) {
  const auto& categories = file_type_registry().categories;
  const std::pair<const char*, std::size_t> expected[] = {
      {"document", 8}, {"image", 10}, {"video", 9}, {"spreadsheet", 7}, {"presentation", 4}};
  ASSERT_EQ(categories.size(), 5u);
  for (const auto& [name, types] : expected) {
    ASSERT_TRUE(categories.contains(name)) << name;
    EXPECT_EQ(categories.find(name)->second.types.size(), types) << name;
    EXPECT_EQ(categories.find(name)->second.enabled, std::string_view(name) != "video") << name;
  }
  std::set<std::string> seen;
  std::size_t enabled_extensions = 0;
  for (const auto& [name, category] : categories) {
    for (const auto& [key, type] : category.types) {
      EXPECT_FALSE(type.mime_types.empty()) << key;
      // Priority is 1 for types with magic bytes and 2 otherwise, though detection reads neither
      // field.
      EXPECT_EQ(type.priority, type.magic_bytes.empty() ? 2 : 1) << key;
      for (const auto& ext : type.extensions) {
        EXPECT_TRUE(seen.insert(ext).second) << ext;
        if (category.enabled) ++enabled_extensions;
      }
    }
  }
  EXPECT_EQ(enabled_extensions, 32u);
  ASSERT_EQ(categories.find("image")->second.models.size(), 1u);
  EXPECT_EQ(categories.find("image")->second.models[0].file_name, "moondream-0_5b-int8.mf.gz");
  EXPECT_EQ(find_type_config("document", "rtf")->mime_types,
            (std::vector<std::string>{"application/rtf", "text/rtf"}));
  EXPECT_EQ(find_type_config("document", "nope"), nullptr);
  EXPECT_EQ(find_type_config("nope", "pdf"), nullptr);
  // .mp4 is listed only under the disabled video category, so the lookup finds nothing; .jpeg
  // belongs to type key jpg, not a key named jpeg.
  EXPECT_EQ(find_type_by_extension(".mp4"), std::nullopt);
  EXPECT_EQ(find_type_by_extension(".jpeg"), (std::pair<std::string, std::string>{"image", "jpg"}));
}

TEST(FileTypeRegistry, ParserRejectsMissingFieldsAndWrongTypes) {
  // Each document fails at the first problem the reader reaches: enabled parses, then action is
  // missing. The priority case supplies every other field, so only 256 is out of range.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"categories": {"d": {"enabled": true}}})", "missing field `action`"},
      {R"({"categories": {"d": {"enabled": true, "action": "", "embedder": "", "embedding_dir": "", "ndjson_file": "",
           "models": [], "types": {"t": {"extensions": [".a"], "mime_types": [], "magic_bytes": [], "priority": 256}}}}})",
       "invalid type for `priority`: expected an integer from 0 to 255"},
      {R"({"categories": {"d": {"enabled": "yes"}}})", "invalid type for `enabled`: expected a boolean"},
      {R"({"types": {}})", "missing field `categories`"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_file_type_registry(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), message);
  }
  // Text that is not JSON fails too; its message comes from the JSON parser and is not pinned.
  EXPECT_FALSE(parse_file_type_registry("{").ok());
}

}  // namespace
}  // namespace mf
