// The readable-types table that the page's supported-types overlay lists is the one the
// extractors accept: every listed type is read, and the types the service refuses are not listed.
#include "common/readable_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "corvane/extractors/document.h"
#include "corvane/extractors/image.h"

namespace corvane {
namespace {

// Checks agreement both ways: each extractor's own extension list must equal the table's list for
// its category, and every extension the table lists must pass that extractor's supports check on a
// name built from it.
TEST(ReadableTypes, TheExtractorsAcceptExactlyTheListedTypes) {
  EXPECT_EQ(DocumentExtractor::supported_extensions(), common::readable_extensions("document"));
  EXPECT_EQ(ImageExtractor::supported_extensions(), common::readable_extensions("image"));
  DocumentExtractor documents;
  ImageExtractor images;
  // Categories other than "document" and "image" are walked, but nothing here checks their
  // extensions.
  for (const auto& category : common::readable_types()) {
    for (const auto& type : category.types) {
      for (const auto& extension : type.extensions) {
        SCOPED_TRACE(category.category + " " + extension);
        const std::string file = "file" + extension;
        if (category.category == "document") {
          EXPECT_TRUE(documents.supports(file));
        } else if (category.category == "image") {
          EXPECT_TRUE(images.supports(file, nullptr));
        }
      }
    }
  }
}

TEST(ReadableTypes, TypesTheServiceRefusesAreNotListed) {
  // Extensions and type names are gathered across every category, so a refused type fails the test
  // whichever category lists it.
  std::set<std::string> listed;
  std::set<std::string> names;
  for (const auto& category : common::readable_types()) {
    for (const auto& type : category.types) {
      names.insert(type.name);
      listed.insert(type.extensions.begin(), type.extensions.end());
    }
  }
  ImageExtractor images;
  // Each refused extension must be both absent from the table and rejected by the image extractor.
  for (const std::string extension : {".svg", ".ico", ".heic", ".heif"}) {
    SCOPED_TRACE(extension);
    EXPECT_FALSE(listed.contains(extension));
    EXPECT_FALSE(images.supports("file" + extension, nullptr));
  }
  for (const std::string name : {"SVG", "ICO", "HEIC", "HEIF"}) EXPECT_FALSE(names.contains(name)) << name;
  std::vector<std::string> labels;
  for (const auto& category : common::readable_types()) labels.push_back(category.label);
  // Compared as a vector, so both the category order and the count of four matter.
  EXPECT_EQ(labels, (std::vector<std::string>{"Documents", "Images", "Spreadsheets", "Presentations"}));
}

}  // namespace
}  // namespace corvane
