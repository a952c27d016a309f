/*
 * Checks the built-in answers, the split between standard and non-standard lookups, reading a
 * mime.types file, the shared system registry, path suffixes, and the case lowering the registry
 * depends on.
 */
#include "corvane/utils/mime.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

TEST(MimeRegistry, BuiltInTableGivesTheDocumentTypes) {
  const MimeRegistry registry;
  const std::pair<const char*, const char*> cases[] = {
      {"application/pdf", ".pdf"},    {"text/plain", ".txt"}, {"text/html", ".html"},
      {"application/msword", ".doc"}, {"image/jpeg", ".jpg"}, {"TEXT/HTML", ".html"},
  };
  // "TEXT/HTML" shows that the type is lowered before the lookup.
  for (const auto& [type, ext] : cases) EXPECT_EQ(registry.extension_for_type(type, true), ext) << type;
  EXPECT_EQ(registry.type_for_extension(".PDF"), "application/pdf");
  EXPECT_EQ(registry.type_for_extension(".htm"), "text/html");
  // Office formats and Markdown are left to the system's files.
  EXPECT_EQ(registry.extension_for_type("text/markdown", true), std::nullopt);
  // ".docx" has no built-in entry, so without a system file it has no type.
  EXPECT_EQ(registry.type_for_extension(".docx"), std::nullopt);
}

TEST(MimeRegistry, NonStandardTypesOnlyForLookupsAllowingThem) {
  const MimeRegistry registry;
  // Without allow_non_standard, the non-standard table is invisible in both directions.
  EXPECT_EQ(registry.extension_for_type("application/rtf"), std::nullopt);
  EXPECT_EQ(registry.extension_for_type("application/rtf", true), ".rtf");
  EXPECT_EQ(registry.type_for_extension(".rtf"), std::nullopt);
  EXPECT_EQ(registry.type_for_extension(".rtf", true), "application/rtf");
  // A standard registration wins over a non-standard one for the same extension.
  EXPECT_EQ(registry.type_for_extension(".jpg", true), "image/jpeg");
}

TEST(MimeRegistry, ReadsMimeTypesFilesKeepingTheFirstExtension) {
  mf::test::TempDir folder;
  // The lines cover a comment, tab-separated words, a trailing comment, new extensions for a
  // built-in type, a type that is only non-standard built in, and a type with no extensions.
  const auto file = folder.write("mime.types",
                                 "# comment line\n"
                                 "text/markdown\t\tmd markdown\n"
                                 "application/vnd.oasis.opendocument.text odt # trailing comment ignored\n"
                                 "text/plain txt text conf\n"
                                 "application/rtf rtf\n"
                                 "text/x-lonely\n");
  MimeRegistry registry;
  ASSERT_TRUE(registry.read_file(file));
  EXPECT_EQ(registry.extension_for_type("text/markdown"), ".md");
  EXPECT_EQ(registry.type_for_extension(".markdown"), "text/markdown");
  EXPECT_EQ(registry.type_for_extension(".odt"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(registry.type_for_extension(".ignored"), std::nullopt);
  // add_type appends "txt" only if it is new, so the built-in first extension stays at the front.
  EXPECT_EQ(registry.extension_for_type("text/plain"), ".txt");  // built-in order kept
  EXPECT_EQ(registry.type_for_extension(".conf"), "text/plain");
  // The file puts ".rtf" in the standard table, so it no longer needs allow_non_standard.
  EXPECT_EQ(registry.type_for_extension(".rtf"), "application/rtf");  // now standard
  EXPECT_FALSE(registry.read_file(folder.path() / "missing.types"));
}

TEST(MimeRegistry, SystemRegistryKeepsTheDocumentAnswers) {
  const auto& registry = MimeRegistry::system();
  // A file cannot move a built-in type's first extension, so the pdf, txt and html answers hold
  // whichever system files exist.
  EXPECT_EQ(registry.extension_for_type("application/pdf", true), ".pdf");
  EXPECT_EQ(registry.extension_for_type("text/plain", true), ".txt");
  EXPECT_EQ(registry.extension_for_type("text/html", true), ".html");
  EXPECT_EQ(registry.extension_for_type("application/rtf", true), ".rtf");
  EXPECT_EQ(&registry, &MimeRegistry::system());
}

TEST(PathSuffix, FollowsTheLastNameComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/a.tar.GZ", ".GZ"}, {"/x/.bashrc", ""},        {"/x/a.", ""},   {"/x/noext", ""},
      {"/x.d/file", ""},      {"/x/notes.htm/", ".htm"}, {"a.b.c", ".c"},
  };
  // The cases include a trailing slash, which normalisation removes before the suffix is taken,
  // and a relative path with no separator.
  for (const auto& [path, want] : cases) EXPECT_EQ(path_suffix(path), want) << path;
}

TEST(LowerText, LowersAnyScriptAndKeepsInvalidBytes) {
  // Non-ASCII letters are lowered through their UTF-8 bytes, and an invalid byte such as 0xFF
  // stays in place between lowered letters.
  EXPECT_EQ(common::lower_text(".DOCX"), ".docx");
  EXPECT_EQ(common::lower_text(".\xC3\x96"
                               "DT"),
            ".\xC3\xB6"
            "dt");  // Ö -> ö
  EXPECT_EQ(common::lower_text("A\xFF"
                               "B"),
            "a\xFF"
            "b");
}

}  // namespace
}  // namespace corvane
