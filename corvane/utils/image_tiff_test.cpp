// TIFF files whose tables and tags alone would take more memory than a request may: refused from
// the directory, before libtiff reads them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/in_child.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

fs::path sparse_tiff(const mf::test::TempDir& dir, const std::string& name,
                     const mf::test::SparseTiff& tiff) {
  const fs::path file = dir.write(name, tiff.head);
  fs::resize_file(file, tiff.size);
  return file;
}

// The strip tables of a 1 x 100,000,000 grey image in strips of one row (800 MB in the file, 1.6 GB
// in libtiff's memory) and private tags of gigabytes: each file is refused, and its probe takes no
// more than a few megabytes on the way. Small tags and tables are read as ever.
TEST(ImageTiff, TablesAndTagsThatWouldPassTheBudgetAreRefusedBeforeTheyAreRead) {
  const mf::test::TempDir dir;
  const struct {
    const char* what;
    mf::test::SparseTiff tiff;
    const char* error;  // "" when the image reads
  } cases[] = {
      {"a 1 x 100000000 TIFF in strips of one row", mf::test::tiff_with_tables(1, 100'000'000, 1),
       "The image is too large to read: 1 \u00d7 100000000"},
      {"a 1 x 1 TIFF with two private tags of 900 MB",
       mf::test::tiff_with_tables(1, 1, 1, {900'000'000, 900'000'000}),
       "The image is too large to read: 1 \u00d7 1"},
      {"a 1 x 1 TIFF with a private tag of 4 kB", mf::test::tiff_with_tables(1, 1, 1, {4096}), ""},
      {"a 1000 x 1000 TIFF in strips of one row", mf::test::tiff_with_tables(1000, 1000, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = sparse_tiff(dir, "tables.tif", c.tiff);
    if (*c.error == '\0') {
      const ImageInfo info = probe_image(file);
      EXPECT_EQ(info.format, "TIFF");
      EXPECT_LE(working_bytes(info), kDecodeBudgetBytes);
      continue;
    }
    try {
      probe_image(file);
      FAIL() << "probed";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    MF_EXPECT_IN_CHILD({
      const std::uint64_t growth = mf::test::peak_growth([&] { probe_image(file); });
      EXPECT_LT(growth, 32 * kMiB) << growth / kMiB << " MiB";
    });
  }
}

}  // namespace
}  // namespace corvane::img
