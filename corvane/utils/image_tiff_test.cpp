// TIFF files whose tables and tags alone would take more memory than a request may: refused from
// the directory, before libtiff reads them. BigTIFF files, read as classic ones are, and their
// directories that point past the end of the file or claim counts near 2^63. Tiles of any size read
// as the same picture in strips, and alpha is left as the file stores it, as in the other formats.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvane/models/adapters/image_tags.h"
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

using mf::test::TiffLayout;

// `count` random samples of `bits` bits (the same ones every time).
std::vector<std::uint16_t> random_samples(std::size_t count, int bits) {
  std::mt19937 random(5);
  std::vector<std::uint16_t> samples(count);
  for (auto& v : samples) v = static_cast<std::uint16_t>(random() & ((1u << bits) - 1));
  return samples;
}

// A sample of `bits` bits in 8 bits: a 16-bit one rounded to the nearest, a narrower one spread
// over 0 to 255.
int level(std::uint16_t v, int bits) {
  return bits == 16 ? (v + 128) / 257 : v * 255 / ((1 << bits) - 1);
}

// The RGBA pixels of the picture of `samples` stored as `layout` says: grey repeated in red, green
// and blue (inverted when white is zero), a palette's colours, alpha as stored (opaque without).
std::vector<std::uint8_t> rgba_of(const TiffLayout& layout, const std::vector<std::uint16_t>& samples) {
  const std::size_t pixels = std::size_t{layout.width} * layout.height;
  const bool rgb = layout.photometric == PHOTOMETRIC_RGB;
  const bool alpha = layout.alpha != EXTRASAMPLE_UNSPECIFIED;
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint16_t* in = samples.data() + p * layout.samples;
    for (int k = 0; k < 3; ++k) {
      int v = level(in[rgb ? k : 0], layout.bits);
      if (layout.photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
      if (layout.photometric == PHOTOMETRIC_PALETTE) {
        v = layout.colour_map[static_cast<std::size_t>(k << layout.bits) + in[0]] / 257;
      }
      out[p * 4 + k] = static_cast<std::uint8_t>(v);
    }
    out[p * 4 + 3] = static_cast<std::uint8_t>(alpha ? level(in[layout.samples - 1], layout.bits) : 255);
  }
  return out;
}

// "" when the RGBA pixels `got` are `expected` (each sample within `tolerance`), else how many
// pixels differ and where the first is.
std::string differences(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected,
                        int width, int tolerance = 0) {
  if (got.size() != expected.size()) return "the pictures differ in size";
  std::size_t wrong = 0, first = 0;
  for (std::size_t p = 0; p < got.size() / 4; ++p) {
    bool same = true;
    for (int k = 0; k < 4; ++k) same = same && std::abs(got[p * 4 + k] - expected[p * 4 + k]) <= tolerance;
    if (!same && wrong++ == 0) first = p;
  }
  if (wrong == 0) return "";
  return std::to_string(wrong) + " pixels differ, the first at (" + std::to_string(first % width) + ", " +
         std::to_string(first / width) + ")";
}

Image read_tiff(const fs::path& file) {
  const ImageInfo info = probe_image(file);
  return decode_image(file, &info);
}

// Tiles of any size (their bytes a multiple of 1 KiB or not, partial at the right and bottom edges)
// read as the same picture in strips: stored as they are or compressed, 8 or 16 bits, grey, RGB or
// with alpha, the planes together or apart, a palette, grey of fewer bits.
TEST(ImageTiff, TilesOfAnySizeReadAsTheSamePictureInStrips) {
  const mf::test::TempDir dir;
  std::vector<std::uint16_t> palette(3 * 256);
  for (std::size_t i = 0; i < palette.size(); ++i)
    palette[i] = static_cast<std::uint16_t>((i * 37 % 256) * 257);
  const struct {
    const char* what;
    TiffLayout layout;  // its tiles' side; written again in strips
  } cases[] = {
      {"RGB in uncompressed tiles of 80",
       {.width = 200, .height = 130, .samples = 3, .photometric = PHOTOMETRIC_RGB, .tile = 80}},
      {"RGB in uncompressed tiles of 48",
       {.width = 100, .height = 70, .samples = 3, .photometric = PHOTOMETRIC_RGB, .tile = 48}},
      {"grey in uncompressed tiles of 16", {.width = 37, .height = 21, .tile = 16}},
      {"grey in uncompressed tiles of 80", {.width = 170, .height = 90, .tile = 80}},
      {"16-bit grey of 1021 x 767 in deflated tiles of 64",
       {.width = 1021, .height = 767, .bits = 16, .tile = 64, .compression = COMPRESSION_ADOBE_DEFLATE}},
      {"16-bit grey in uncompressed tiles of 48", {.width = 101, .height = 50, .bits = 16, .tile = 48}},
      {"16-bit RGB in uncompressed tiles of 16",
       {.width = 41, .height = 35, .samples = 3, .bits = 16, .photometric = PHOTOMETRIC_RGB, .tile = 16}},
      {"RGBA of unassociated alpha in uncompressed tiles of 48",
       {.width = 100,
        .height = 60,
        .samples = 4,
        .photometric = PHOTOMETRIC_RGB,
        .alpha = EXTRASAMPLE_UNASSALPHA,
        .tile = 48}},
      {"16-bit RGBA of associated alpha in deflated tiles of 32",
       {.width = 70,
        .height = 40,
        .samples = 4,
        .bits = 16,
        .photometric = PHOTOMETRIC_RGB,
        .alpha = EXTRASAMPLE_ASSOCALPHA,
        .tile = 32,
        .compression = COMPRESSION_ADOBE_DEFLATE}},
      {"grey and unassociated alpha in uncompressed tiles of 16",
       {.width = 40, .height = 20, .samples = 2, .alpha = EXTRASAMPLE_UNASSALPHA, .tile = 16}},
      {"16-bit grey and unassociated alpha in uncompressed tiles of 16",
       {.width = 40, .height = 20, .samples = 2, .bits = 16, .alpha = EXTRASAMPLE_UNASSALPHA, .tile = 16}},
      {"RGB in planes apart, uncompressed tiles of 48",
       {.width = 100,
        .height = 60,
        .samples = 3,
        .photometric = PHOTOMETRIC_RGB,
        .separate = true,
        .tile = 48}},
      {"a palette of 256 colours in uncompressed tiles of 48",
       {.width = 100, .height = 60, .photometric = PHOTOMETRIC_PALETTE, .tile = 48, .colour_map = palette}},
      {"4-bit grey, white at zero, in uncompressed tiles of 16",
       {.width = 37, .height = 21, .bits = 4, .photometric = PHOTOMETRIC_MINISWHITE, .tile = 16}},
      {"1-bit grey in uncompressed tiles of 32", {.width = 70, .height = 33, .bits = 1, .tile = 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TiffLayout& tiled = c.layout;
    TiffLayout striped = tiled;
    striped.tile = 0;
    const std::vector<std::uint16_t> samples =
        random_samples(std::size_t{tiled.width} * tiled.height * tiled.samples, tiled.bits);
    const fs::path tiles_file = dir.path() / "tiles.tif", strips_file = dir.path() / "strips.tif";
    ASSERT_TRUE(mf::test::write_tiff(tiles_file, tiled, samples));
    ASSERT_TRUE(mf::test::write_tiff(strips_file, striped, samples));
    const Image strips = read_tiff(strips_file);
    ASSERT_EQ(strips.channels, 4);
    EXPECT_EQ(differences(strips.pixels, rgba_of(tiled, samples), strips.width, 1), "");
    try {
      const Image tiles = read_tiff(tiles_file);
      ASSERT_EQ(tiles.width, static_cast<int>(tiled.width));
      ASSERT_EQ(tiles.height, static_cast<int>(tiled.height));
      EXPECT_EQ(differences(tiles.pixels, strips.pixels, tiles.width), "");
    } catch (const ImageError& e) {
      ADD_FAILURE() << "the tiles were refused: " << e.what();
    }
  }
}

// A half-transparent red picture is tagged red in every format: alpha is dropped, and the colours of
// a TIFF with unassociated alpha are the picture's own. Associated alpha's colours are left as
// stored (multiplied by their alpha).
TEST(ImageTiff, AHalfTransparentPictureGivesThePngsColours) {
  const mf::test::TempDir dir;
  constexpr int kWidth = 64, kHeight = 48;
  const auto picture = [](std::vector<std::uint16_t> rgba) {
    std::vector<std::uint16_t> samples;
    for (int i = 0; i < kWidth * kHeight; ++i) samples.insert(samples.end(), rgba.begin(), rgba.end());
    return samples;
  };
  const std::vector<std::uint16_t> red8 = picture({255, 0, 0, 128});
  const std::vector<std::uint16_t> red16 = picture({65535, 0, 0, 128 * 257});
  const TiffLayout unassociated{.width = kWidth,
                                .height = kHeight,
                                .samples = 4,
                                .photometric = PHOTOMETRIC_RGB,
                                .alpha = EXTRASAMPLE_UNASSALPHA};
  const auto tiff = [&](const char* name, TiffLayout layout, const std::vector<std::uint16_t>& samples) {
    const fs::path file = dir.path() / name;
    EXPECT_TRUE(mf::test::write_tiff(file, layout, samples));
    return file;
  };
  const std::string webp = [&] {
    const std::vector<std::uint8_t> rgba(red8.begin(), red8.end());
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), kWidth, kHeight, kWidth * 4, &encoded);
    std::string bytes(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return bytes;
  }();
  TiffLayout tiled = unassociated;
  tiled.tile = 16;
  TiffLayout deep = unassociated;
  deep.bits = 16;
  TiffLayout associated = unassociated;
  associated.alpha = EXTRASAMPLE_ASSOCALPHA;
  const struct {
    const char* what;
    fs::path file;
    const char* colour;
  } cases[] = {
      {"PNG", dir.write("red.png", mf::test::sample_png(kWidth, kHeight, 4, 8, false, red8)), "#ff0000"},
      {"WebP", dir.write("red.webp", webp), "#ff0000"},
      {"TIFF of unassociated alpha", tiff("red.tif", unassociated, red8), "#ff0000"},
      {"TIFF of unassociated alpha in tiles", tiff("tiled.tif", tiled, red8), "#ff0000"},
      {"16-bit TIFF of unassociated alpha", tiff("deep.tif", deep, red16), "#ff0000"},
      {"TIFF of associated alpha, stored multiplied",
       tiff("associated.tif", associated, picture({128, 0, 0, 128})), "#800000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Image image = read_tiff(c.file);
    EXPECT_EQ(dominant_colors(image, 3), std::vector<std::string>{c.colour});
  }
}

// The orientation tag turns the picture as libtiff's own RGBA reader does (it flips, never
// transposes).
TEST(ImageTiff, TheOrientationTagFlipsThePictureAsLibtiffsReaderDoes) {
  const mf::test::TempDir dir;
  constexpr std::uint32_t kWidth = 13, kHeight = 9;
  const std::vector<std::uint16_t> samples = random_samples(std::size_t{kWidth} * kHeight * 3, 8);
  for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const fs::path file = dir.path() / "turned.tif";
    ASSERT_TRUE(mf::test::write_tiff(file,
                                     {.width = kWidth,
                                      .height = kHeight,
                                      .samples = 3,
                                      .photometric = PHOTOMETRIC_RGB,
                                      .orientation = orientation},
                                     samples));
    std::vector<std::uint32_t> raster(std::size_t{kWidth} * kHeight);
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    ASSERT_TRUE(TIFFReadRGBAImageOriented(tiff, kWidth, kHeight, raster.data(), ORIENTATION_TOPLEFT, 1));
    TIFFClose(tiff);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t v : raster) {
      expected.insert(expected.end(),
                      {static_cast<std::uint8_t>(TIFFGetR(v)), static_cast<std::uint8_t>(TIFFGetG(v)),
                       static_cast<std::uint8_t>(TIFFGetB(v)), static_cast<std::uint8_t>(TIFFGetA(v))});
    }
    EXPECT_EQ(differences(read_tiff(file).pixels, expected, kWidth), "");
  }
}

// The interrupt is asked between the tiles, and between bands of strips, of the pictures converted
// here; what it throws stops the reading.
TEST(ImageTiff, TheInterruptIsAskedBetweenTilesAndStrips) {
  const mf::test::TempDir dir;
  const struct {
    const char* what;
    TiffLayout layout;
  } cases[] = {
      {"64 x 64 in tiles of 16", {.width = 64, .height = 64, .tile = 16}},
      {"8 x 2000 in strips of 7 rows", {.width = 8, .height = 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "stopped.tif";
    ASSERT_TRUE(mf::test::write_tiff(
        file, c.layout, std::vector<std::uint16_t>(std::size_t{c.layout.width} * c.layout.height)));
    struct Stopped {};
    int asked = 0;
    const Interrupt interrupt = [&asked] {
      if (++asked == 3) throw Stopped{};
    };
    const ImageInfo info = probe_image(file);
    EXPECT_THROW(decode_image(file, &info, interrupt), Stopped);
    EXPECT_EQ(asked, 3);
  }
}

// Tiles cut short, tiles of absurd sizes and tiles that claim more stored bytes than they can need
// are refused in a few megabytes.
TEST(ImageTiff, BrokenAndAbsurdTilesAreRefusedWithinAFewMegabytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const mf::test::TempDir dir;
  const TiffLayout rgb{.width = 300, .height = 200, .samples = 3, .photometric = PHOTOMETRIC_RGB, .tile = 80};
  const std::vector<std::uint16_t> samples = random_samples(std::size_t{300} * 200 * 3, 8);
  ASSERT_TRUE(mf::test::write_tiff(dir.path() / "whole.tif", rgb, samples));
  TiffLayout deflated = rgb;
  deflated.compression = COMPRESSION_ADOBE_DEFLATE;
  ASSERT_TRUE(mf::test::write_tiff(dir.path() / "deflated.tif", deflated, samples));
  const std::string whole = mf::test::read_bytes(dir.path() / "whole.tif");
  const std::string compressed = mf::test::read_bytes(dir.path() / "deflated.tif");
  // A grey picture of `width` x `height` in one tile of `side` x `side` claiming `stored` bytes, of
  // which `present` follow the directory.
  const auto one_tile = [](std::uint64_t width, std::uint64_t height, std::uint64_t side,
                           std::uint64_t stored, std::uint64_t present) {
    std::string b = std::string("II*\0", 4);
    mf::test::put_le(b, 8, 4);
    const std::uint64_t data = 8 + 2 + 10 * 12 + 4;
    mf::test::put_tiff_directory(b, {{256, 4, 1, width},
                                     {257, 4, 1, height},
                                     {258, 3, 1, 8},
                                     {259, 3, 1, 1},
                                     {262, 3, 1, 1},
                                     {277, 3, 1, 1},
                                     {322, 4, 1, side},
                                     {323, 4, 1, side},
                                     {324, 4, 1, data},
                                     {325, 4, 1, stored}});
    return b + std::string(present, '\x40');
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"uncompressed tiles cut off in the middle, the directory after them lost",
       whole.substr(0, whole.size() / 2)},
      {"deflated tiles cut off in the middle, the directory after them lost",
       compressed.substr(0, compressed.size() / 2)},
      {"a 16 x 16 picture in a tile of 65520 x 65520", one_tile(16, 16, 65520, 256, 256)},
      {"a 16 x 16 picture in a tile claiming 2 GB stored", one_tile(16, 16, 16, 2'000'000'000, 4096)},
      {"a 16 x 16 picture in a tile of 256 bytes of which 100 are in the file",
       one_tile(16, 16, 16, 256, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.write("broken.tif", c.bytes);
    EXPECT_THROW(read_tiff(file), ImageError);
    MF_EXPECT_IN_CHILD({
      const std::uint64_t growth = mf::test::peak_growth([&] { read_tiff(file); });
      EXPECT_LT(growth, 32 * kMiB) << growth / kMiB << " MiB";
    });
  }
}

}  // namespace
}  // namespace corvane::img
