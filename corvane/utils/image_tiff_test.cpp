// TIFF files whose tables and tags alone would take more memory than a request may: refused from
// the directory, before libtiff reads them. BigTIFF files, read as classic ones are, and their
// directories that point past the end of the file or claim counts near 2^63.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

// A `width` x `height` RGB TIFF of `pixels` in strips of 8 rows, written by libtiff in `mode`
// ("w8" a BigTIFF, "b" big-endian). False when libtiff cannot write it.
bool write_rgb_tiff(const fs::path& file, const char* mode, int width, int height,
                    const std::vector<std::uint8_t>& pixels) {
  TIFF* tiff = TIFFOpen(file.c_str(), mode);
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
  bool written = true;
  for (int y = 0; y < height && written; ++y) {
    written = TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(pixels.data()) + std::size_t{3} * width * y,
                                static_cast<std::uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  return written;
}

TEST(ImageTiff, BigTiffIsReadInEitherByteOrder) {
  const mf::test::TempDir dir;
  constexpr int kWidth = 61, kHeight = 47;
  std::mt19937 random(3);
  std::vector<std::uint8_t> pixels(std::size_t{3} * kWidth * kHeight);
  for (auto& v : pixels) v = static_cast<std::uint8_t>(random() & 0xff);
  const struct {
    const char* mode;
    std::string signature;
  } cases[] = {
      {"w8l", std::string("II+\0", 4)},
      {"w8b", std::string("MM\0+", 4)},
      {"wl", std::string("II*\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path file = dir.path() / "picture.tif";
    ASSERT_TRUE(write_rgb_tiff(file, c.mode, kWidth, kHeight, pixels));
    ASSERT_EQ(mf::test::read_bytes(file).substr(0, 4), c.signature);
    const ImageInfo info = probe_image(file);
    EXPECT_EQ(info.format, "TIFF");
    const Image image = decode_image(file, &info);
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    ASSERT_EQ(image.channels, 4);
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < image.pixel_count(); ++i) {
      rgb.insert(rgb.end(), image.pixels.begin() + 4 * i, image.pixels.begin() + 4 * i + 3);
      EXPECT_EQ(image.pixels[4 * i + 3], 255);
    }
    EXPECT_EQ(rgb, pixels);
  }
}

// The BigTIFF directory is read with 8-byte counts and offsets: a directory far past the end of the
// file, one that claims 2^63 - 1 entries, a table or a size that claims near 2^63 values are each
// refused in libtiff's words, and tables that would take more than the budget before libtiff reads
// them; a private tag that claims near 2^63 values is passed over. Each takes a few megabytes.
TEST(ImageTiff, BigTiffDirectoriesPastTheEndOrClaimingCountsNearTwoToTheSixtyThirdAreRefused) {
  const mf::test::TempDir dir;
  constexpr std::uint64_t kNear63 = (std::uint64_t{1} << 63) - 1;
  constexpr std::uint64_t kFarPastTheEnd = std::uint64_t{1} << 62;
  constexpr std::uint64_t kLong8 = 16;
  constexpr std::uint64_t kRows = 100'000'000;
  // A 1 x 1 grey picture whose one byte follows its directory, with the entries of `changed` in
  // place of those of their tags, its directory claiming `entry_count` entries (their number when 0).
  const auto picture = [](const std::vector<std::array<std::uint64_t, 4>>& changed,
                          std::uint64_t entry_count = 0) {
    std::vector<std::array<std::uint64_t, 4>> entries = {
        {256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
        {273, 4, 1, 0}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1},
    };
    std::erase_if(entries, [&](const auto& e) {
      return std::any_of(changed.begin(), changed.end(), [&](const auto& c) { return c[0] == e[0]; });
    });
    entries.insert(entries.end(), changed.begin(), changed.end());
    std::sort(entries.begin(), entries.end());
    for (auto& e : entries) {
      if (e == std::array<std::uint64_t, 4>{273, 4, 1, 0}) e[3] = 16 + 8 + 20 * entries.size() + 8;
    }
    std::string b = mf::test::big_tiff_header(16);
    mf::test::put_tiff_directory(b, entries, true, entry_count);
    return b + "\x80";
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* error;       // part of the error; "" when the picture reads
    std::uint64_t size = 0;  // of the file, its end a hole; 0: the bytes' own size
  } cases[] = {
      {"a whole picture", picture({}), ""},
      {"a private tag claiming 2^63 - 1 values", picture({{65000, kLong8, kNear63, 64}}), ""},
      {"a first directory far past the end of the file", mf::test::big_tiff_header(kFarPastTheEnd),
       "Failed to read directory at offset 4611686018427387904"},
      {"a directory claiming 2^63 - 1 entries", picture({}, kNear63),
       "Failed to read directory at offset 16"},
      {"strip offsets claiming 2^63 - 1 values far past the end of the file",
       picture({{273, kLong8, kNear63, kFarPastTheEnd}}), "IO error during reading of \"StripOffsets\""},
      {"a width of 2^63 - 1", picture({{256, kLong8, 1, kNear63}}), "Incorrect value for \"ImageWidth\""},
      {"rows per strip of 2^63 - 1", picture({{278, kLong8, 1, kNear63}}),
       "Incorrect value for \"RowsPerStrip\""},
      {"a 1 x 100000000 picture in strips of one row, its tables in a hole of 1.6 GB",
       picture({{257, 4, 1, kRows}, {273, kLong8, kRows, 4096}, {279, kLong8, kRows, 4096 + 8 * kRows}}),
       "The image is too large to read: 1 \u00d7 100000000", 4096 + 16 * kRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.write("big.tif", c.bytes);
    if (c.size != 0) fs::resize_file(file, c.size);
    const auto read = [&file] {
      const ImageInfo info = probe_image(file);
      return decode_image(file, &info);
    };
    if (*c.error == '\0') {
      EXPECT_EQ(read().pixels, (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 255}));
    } else {
      try {
        read();
        FAIL() << "read";
      } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    MF_EXPECT_IN_CHILD({
      const std::uint64_t growth = mf::test::peak_growth(read);
      EXPECT_LT(growth, 32 * kMiB) << growth / kMiB << " MiB";
    });
  }
}

}  // namespace
}  // namespace corvane::img
