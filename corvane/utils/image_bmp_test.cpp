// BMP files in their run-length forms (RLE8, RLE4): the pixels their codes give, and the streams
// that run past the image or end before it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;
using Colour = std::array<std::uint8_t, 3>;

// There are four colours, so an index of 4 or more, such as 9 below, is past the palette.
const std::vector<Colour> kPalette = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {250, 250, 250}};
// Negative, so rgb_of can tell it apart from every palette index.
constexpr int kBlack = -1;  // a pixel the codes skip

// Each int becomes one byte, and values above 127, such as 200, still fit through the char cast.
std::string codes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The RGB pixels of palette indices (kBlack for black), top row first.
std::vector<std::uint8_t> rgb_of(const std::vector<int>& indices) {
  std::vector<std::uint8_t> out;
  for (int i : indices) {
    // at() throws for an index outside the four colours, so a case that names a wrong index fails
    // loudly.
    const Colour c = i == kBlack ? Colour{0, 0, 0} : kPalette.at(static_cast<std::size_t>(i));
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

TEST(ImageBmp, RunLengthCodesGiveTheirPixels) {
  const mf::test::TempDir dir;
  // In the first case the bottom row is a run of two 1s, a run of two 2s and an end of line; the
  // middle row is a literal 0 1 2 0, four bytes and so unpadded; the top row is a run of four 3s
  // before the end of bitmap.
  const struct {
    const char* what;
    int width, height, bits;
    // An odd literal carries a pad byte: three RLE8 pixels take 3 bytes plus one, and five RLE4
    // pixels take 3 bytes plus one.
    std::string runs;          // bottom row first
    // In the RLE8 delta case, a 0 is placed at x 0; a delta of 2 right and 1 up puts the 1 at x 3
    // of the middle row; after an end of line, four 2s fill the top row.
    std::vector<int> indices;  // top row first
  } cases[] = {
      {"RLE8 runs, a literal and ends of line",
       4,
       3,
       8,
       codes({2, 1, 2, 2, 0, 0, /**/ 0, 4, 0, 1, 2, 0, 0, 0, /**/ 4, 3, 0, 1}),
       {3, 3, 3, 3, /**/ 0, 1, 2, 0, /**/ 1, 1, 2, 2}},
      {"RLE8 literal of odd length, padded to a word", 3, 1, 8, codes({0, 3, 2, 1, 0, 0, 0, 1}), {2, 1, 0}},
      {"RLE8 end of line after the last row, then the end of the bitmap",
       2,
       2,
       8,
       codes({2, 0, 0, 0, 2, 1, 0, 0, 0, 1}),
       {1, 1, 0, 0}},
      {"RLE8 delta: the skipped pixels are black",
       4,
       3,
       8,
       codes({1, 0, 0, 2, 2, 1, 1, 1, 0, 0, 4, 2, 0, 1}),
       {2, 2, 2, 2, /**/ kBlack, kBlack, kBlack, 1, /**/ 0, kBlack, kBlack, kBlack}},
      {"RLE8 early end of line and of bitmap: the rest is black",
       4,
       3,
       8,
       codes({2, 1, 0, 0, 0, 1}),
       {kBlack, kBlack, kBlack, kBlack, /**/ kBlack, kBlack, kBlack, kBlack, /**/ 1, 1, kBlack, kBlack}},
      {"RLE8 index past the palette is black", 2, 1, 8, codes({1, 9, 1, 3, 0, 1}), {kBlack, 3}},
      {"RLE4 runs alternate two indices",
       5,
       2,
       4,
       codes({5, 0x12, 0, 0, /**/ 0, 3, 0x30, 0x10, 2, 0x23, 0, 1}),
       {3, 0, 1, 2, 3, /**/ 1, 2, 1, 2, 1}},
      {"RLE4 literal of odd length, padded to a word",
       5,
       1,
       4,
       codes({0, 5, 0x01, 0x23, 0x10, 0, 0, 1}),
       {0, 1, 2, 3, 1}},
      {"RLE8 runs and a literal past the right edge (rows padded to whole words) lose those pixels",
       3,
       2,
       8,
       codes({4, 1, 0, 0, 0, 5, 2, 3, 0, 1, 3, 0, 0, 1}),
       {2, 3, 0, /**/ 1, 1, 1}},
      {"RLE8 runs far past the right edge of the bottom row, whose edge is the end of the pixels",
       4,
       2,
       8,
       codes({4, 1, 0, 2, 200, 0, 5, 2, 0, 0, 4, 0, 0, 1}),
       {0, 0, 0, 0, /**/ 1, 1, 1, 1}},
      {"RLE4 delta past the right edge: the rest of its row is black",
       3,
       2,
       4,
       codes({1, 0x10, 0, 2, 7, 0, 1, 0x30, 0, 0, 3, 0x22, 0, 1}),
       {2, 2, 2, /**/ 1, kBlack, kBlack}},
      {"RLE4 delta and early end of line",
       3,
       2,
       4,
       codes({1, 0x20, 0, 2, 1, 1, 1, 0x30, 0, 1}),
       {kBlack, kBlack, 3, /**/ 2, kBlack, kBlack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the far-edge case, a delta of 200 to the right on the bottom row moves x to 204, so the
    // run of five 2s that follows is dropped entirely.
    const fs::path file =
        dir.write("rle.bmp", mf::test::rle_bmp(c.width, c.height, c.bits, kPalette, c.runs));
    const ImageInfo info = probe_image(file);
    EXPECT_EQ(info.format, "BMP");
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    // In the RLE4 run case, a run of 5 with 0x12 alternates its nibbles as 1 2 1 2 1, and the
    // literal 0x30 0x10 gives 3 0 1.
    const Image image = decode_image(file, &info);
    ASSERT_EQ(image.channels, 3);
    // Black is all-zero RGB, so both skipped pixels and out-of-palette indices compare equal to
    // kBlack.
    EXPECT_EQ(image.pixels, rgb_of(c.indices));
  }
}

// Pictures of every width class through a common encoder's codes: runs, literals, ends of line.
TEST(ImageBmp, EncodedPicturesDecodeToTheirPixels) {
  const mf::test::TempDir dir;
  // The seed is fixed, so every run draws the same pictures.
  std::mt19937 random(11);
  for (int bits : {8, 4}) {
    // Widths 300 and 517 exceed the 255 pixels one count byte can hold, so their rows need several
    // codes.
    for (int width : {1, 2, 3, 7, 300, 517}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
      const int height = 9;
      std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) * height);
      // Stretches of one index, of two alternating ones and of noise.
      for (std::size_t i = 0; i < indices.size();) {
        // Stretches are 1 to 40 indices long, each of one index, two alternating indices or noise,
        // all below 4 and so inside the palette.
        const std::size_t length = 1 + random() % 40;
        const int kind = static_cast<int>(random() % 3);
        const auto a = static_cast<std::uint8_t>(random() % 4), b = static_cast<std::uint8_t>(random() % 4);
        for (std::size_t k = 0; k < length && i < indices.size(); ++k, ++i) {
          indices[i] = kind == 0 ? a : kind == 1 ? (k % 2 ? b : a) : static_cast<std::uint8_t>(random() % 4);
        }
      }
      const fs::path file =
          dir.write("encoded.bmp", mf::test::rle_bmp(width, height, bits, kPalette,
                                                     mf::test::rle_encode(indices, width, height, bits)));
      const Image image = decode_image(file);
      EXPECT_EQ(image.pixels, rgb_of(std::vector<int>(indices.begin(), indices.end())));
    }
  }
}

// What an image tool writes for a palette picture (run-length encoded) reads as the same picture
// saved uncompressed.
TEST(ImageBmp, AToolsRunLengthPictureMatchesItsUncompressedTwin) {
  const fs::path images = fs::path(MF_FIXTURE_DIR) / "images";
  const Image rle = decode_image(images / "rose_rle8.bmp");
  const Image plain = decode_image(images / "rose8.bmp");
  EXPECT_EQ(rle.width, 70);
  EXPECT_EQ(rle.height, 46);
  // The run-length fixture must match its uncompressed twin byte for byte.
  EXPECT_EQ(rle.pixels, plain.pixels);
}

TEST(ImageBmp, CodesThatRunPastTheImageOrEndBeforeItFail) {
  const mf::test::TempDir dir;
  // With a single row, an end of line sets y to 1, so a following run, literal or end of line lies
  // past the top; a delta up 3 in a two-row picture does too.
  const struct {
    const char* what;
    int width, height, bits;
    std::string runs;
    // A count of 2 with no index byte after it, and a literal of four with only two of its bytes,
    // both reach the end of the file and fail as truncated.
    const char* error;
  } cases[] = {
      {"a row past the top", 2, 1, 8, codes({2, 1, 0, 0, 2, 1, 0, 1}),
       "the BMP's run-length data runs past the image"},
      {"a literal past the top", 2, 1, 8, codes({2, 1, 0, 0, 0, 3, 1, 1, 1, 0, 0, 1}),
       "the BMP's run-length data runs past the image"},
      {"an end of line past the top", 2, 1, 8, codes({2, 1, 0, 0, 0, 0, 0, 1}),
       "the BMP's run-length data runs past the image"},
      {"a delta past the top", 4, 2, 8, codes({0, 2, 0, 3, 0, 1}),
       "the BMP's run-length data runs past the image"},
      {"data that ends before its end of bitmap", 4, 2, 8, codes({4, 1, 0, 0, 2}), "image file is truncated"},
      {"a literal cut off by the end of the file", 4, 1, 8, codes({0, 4, 1, 2}), "image file is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file =
        dir.write("bad.bmp", mf::test::rle_bmp(c.width, c.height, c.bits, kPalette, c.runs));
    const ImageInfo info = probe_image(file);
    // Probing succeeded above because only the header is read; decoding is where the codes are
    // read.
    try {
      decode_image(file, &info);
      FAIL() << "decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Run-length codes are stored bottom row first only, and each form has its one depth.
  std::string top_down = mf::test::rle_bmp(2, -2, 8, kPalette, codes({0, 1}));
  std::string rle4_in_8_bits = mf::test::rle_bmp(2, 2, 8, kPalette, codes({0, 1}));
  // Byte 30 starts the compression field; 2 selects RLE4, which needs 4 bits a pixel, not the 8
  // given.
  rle4_in_8_bits[30] = 2;
  for (const std::string& bytes : {top_down, rle4_in_8_bits}) {
    // Both files are refused already at probing, since the header checks run before the
    // header-only return.
    EXPECT_THROW(probe_image(dir.write("refused.bmp", bytes)), ImageError);
  }
}

}  // namespace
}  // namespace corvane::img
